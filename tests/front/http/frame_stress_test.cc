// The frame under many keep-alive clients at once, pipelined requests, clients that hang up
// inside a request and a stop while requests wait: every answer arrives whole and in order,
// every hung-up request's Ctx ends. Large answers reach a client that reads slowly whole,
// and clients that reset the connection inside one leave the server serving; every
// listener's sockets send at once (TCP_NODELAY). Plain sockets, so that the client adds no threads
// of its own (this program also runs under ThreadSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "front/rest/api_fixture.h"
#include "support/accepted_socket.h"

namespace hubwarden::http::testing_api {

using rest::testing_api::ApiFixture;
namespace {

class FrameStressTest : public ApiFixture {
 protected:
  void Customize() override {
    server_.ConfigureHook = [this](Router& r) {
      auto g = r.MakeGroup("/t");
      g.GET("/hi", [](Context& c) -> Error { return c.String(200, "hi " + c.QueryParam("n")); });
      // Large answers: a text, and kept bytes (sent from their sealed file).
      g.GET("/big", [](Context& c) -> Error { return c.String(200, BigText()); });
      g.GET("/kept", [](Context& c) -> Error {
        static const auto kept = std::make_shared<const KeptBytes>(BigText());
        return c.Kept(200, "text/plain; charset=UTF-8", kept);
      });
      g.GET("/wait", [this](Context& c) -> Error {
        {
          std::lock_guard lk(mu_);
          ++waiting_;
        }
        cv_.notify_all();
        bool ended = c.Ctx.WaitFor(std::chrono::seconds(120));
        {
          std::lock_guard lk(mu_);
          if (ended) ++ended_;
        }
        cv_.notify_all();
        return c.String(200, "late");
      });
    };
  }

  // Larger than a socket's buffers may grow (4 MiB at most by default) and the client's.
  static const std::string& BigText() {
    static const std::string text = [] {
      std::string t;
      for (int i = 0; t.size() < (6u << 20); ++i) t += std::to_string(i) + ",";
      return t;
    }();
    return text;
  }

  // `rcvbuf` (when not 0) is set before the connection, so that the window stays small.
  UniqueFd Connect(int port = 0, int rcvbuf = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port ? port : server_.Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  static bool Send(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // One answer's status line and body (by Content-Length); "" when the connection ended.
  static std::string ReadAnswer(int fd, std::string& buf) {
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
        if (buf.size() >= end + 4 + len) {
          std::string out = buf.substr(0, buf.find("\r\n")) + "|" + buf.substr(end + 4, len);
          buf.erase(0, end + 4 + len);
          return out;
        }
      }
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  bool WaitCount(const int& count, int want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return count >= want; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, ended_ = 0;
};

TEST_F(FrameStressTest, ManyClientsPipelinesHangUpsAndAStop) {
  Start();
  // Keep-alive clients, one request after the other, from one address: more than the
  // address may have served at once, so some wait for a worker.
  constexpr int kClients = 12, kEach = 150;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        UniqueFd fd = Connect();
        std::string buf;
        for (int i = 0; i < kEach; ++i) {
          std::string n = std::to_string(t) + "-" + std::to_string(i);
          if (!Send(fd.get(), Get("/t/hi?n=" + n))) return;
          if (ReadAnswer(fd.get(), buf) == "HTTP/1.1 200 OK|hi " + n) ++good;
        }
      });
    }
    // Meanwhile: clients that hang up inside a request, their first or their second.
    for (int i = 0; i < 4; ++i) {
      UniqueFd fd = Connect();
      if (i % 2 == 1) {
        std::string buf;
        ASSERT_TRUE(Send(fd.get(), Get("/t/hi?n=w")));
        ASSERT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi w");
      }
      ASSERT_TRUE(Send(fd.get(), Get("/t/wait")));
      ASSERT_TRUE(WaitCount(waiting_, i + 1));
    }
    EXPECT_TRUE(WaitCount(ended_, 4)) << ended_;
    // Pipelined: three requests in one send, three answers in order.
    UniqueFd fd = Connect();
    ASSERT_TRUE(Send(fd.get(), Get("/t/hi?n=a") + Get("/t/hi?n=b") + Get("/t/hi?n=c")));
    std::string buf;
    EXPECT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi a");
    EXPECT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi b");
    EXPECT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi c");
  }
  EXPECT_EQ(good.load(), kClients * kEach);

  // A stop with parked keep-alive connections and a request under way: the request's Ctx
  // ends, the parked connections close, Run returns.
  std::vector<UniqueFd> parked;
  for (int i = 0; i < 6; ++i) {
    parked.push_back(Connect());
    std::string buf;
    ASSERT_TRUE(Send(parked.back().get(), Get("/t/hi?n=p")));
    ASSERT_EQ(ReadAnswer(parked.back().get(), buf), "HTTP/1.1 200 OK|hi p");
  }
  UniqueFd slow = Connect();
  ASSERT_TRUE(Send(slow.get(), Get("/t/wait")));
  ASSERT_TRUE(WaitCount(waiting_, 5));
  server_.Stop();
  runner_.join();
  EXPECT_TRUE(WaitCount(ended_, 5));
  for (auto& p : parked) {
    char c;
    EXPECT_LE(recv(p.get(), &c, 1, 0), 0);  // closed by the stop
  }
}

TEST_F(FrameStressTest, LargeAnswersReachAClientThatReadsSlowlyWhole) {
  Start();
  for (const char* path : {"/t/big", "/t/kept"}) {
    SCOPED_TRACE(path);
    // A small window: the server's writes wait for the client again and again, and each
    // goes on where it stopped. Two answers on one connection, then a small one.
    UniqueFd fd = Connect(0, 4096);
    ASSERT_TRUE(Send(fd.get(), Get(path) + Get(path) + Get("/t/hi?n=after")));
    std::string buf;
    for (int i = 0; i < 2; ++i) {
      std::string got = ReadAnswer(fd.get(), buf);
      ASSERT_EQ(got.size(), std::string("HTTP/1.1 200 OK|").size() + BigText().size());
      EXPECT_TRUE(got == "HTTP/1.1 200 OK|" + BigText()) << "answer " << i << " differs";
    }
    EXPECT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi after");
  }
}

TEST_F(FrameStressTest, ClientsThatResetInsideALargeAnswerLeaveTheServerServing) {
  Start();
  for (const char* path : {"/t/kept", "/t/big"}) {
    SCOPED_TRACE(path);
    for (int i = 0; i < 20; ++i) {
      UniqueFd fd = Connect(0, 4096);
      ASSERT_TRUE(Send(fd.get(), Get(path)));
      char chunk[4096];
      ASSERT_GT(recv(fd.get(), chunk, sizeof chunk, 0), 0);  // the answer is on its way
      linger reset{1, 0};                                    // the close resets the connection
      setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  UniqueFd fd = Connect();
  std::string buf;
  ASSERT_TRUE(Send(fd.get(), Get("/t/hi?n=still")));
  EXPECT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi still");
}

class ListenerOptionsTest : public FrameStressTest {
 protected:
  void Customize() override {
    FrameStressTest::Customize();
    server_.TunnelAddr = "127.0.0.1:0";
  }
};

// Each listener's accepted socket has TCP_NODELAY: an answer's last segment never waits for
// the client's delayed acknowledgement of the one before.
TEST_F(ListenerOptionsTest, EveryAcceptedSocketSendsAtOnce) {
  Start();
  for (int port : {server_.Port(), server_.TunnelPort()}) {
    SCOPED_TRACE(port);
    ASSERT_NE(port, 0);
    UniqueFd fd = Connect(port);
    std::string buf;
    ASSERT_TRUE(Send(fd.get(), Get("/t/hi?n=1")));
    ASSERT_EQ(ReadAnswer(fd.get(), buf), "HTTP/1.1 200 OK|hi 1");
    int server_end = hubwarden::testing::AcceptedEnd(fd.get());  // parked, still open
    ASSERT_GE(server_end, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
}

}  // namespace
}  // namespace hubwarden::http::testing_api
