// The frame under many keep-alive clients at once, pipelined requests, clients that hang up
// inside a request and a stop while requests wait: every answer arrives whole and in order,
// every hung-up request's Ctx ends. Plain sockets, so that the client adds no threads of its
// own (this program also runs under ThreadSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

namespace hubwarden::http::testing_api {

using rest::testing_api::ApiFixture;
namespace {

class FrameStressTest : public ApiFixture {
 protected:
  void Customize() override {
    server_.ConfigureHook = [this](Router& r) {
      auto g = r.MakeGroup("/t");
      g.GET("/hi", [](Context& c) -> Error { return c.String(200, "hi " + c.QueryParam("n")); });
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

  UniqueFd Connect() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server_.Port()));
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

}  // namespace
}  // namespace hubwarden::http::testing_api
