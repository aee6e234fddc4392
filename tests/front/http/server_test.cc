// The server frame from outside: curl (and jq) against a real Server over real stores.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "command/automation/triggers.h"
#include "front/cloud/client.h"
#include "front/http/body_budget.h"
#include "front/http/peer_scripts.h"
#include "front/http/server_conns.h"
#include "front/proxy/http_proxy.h"
#include "front/rest/api_fixture.h"
#include "services/tracing/tracing.h"
#include "support/assert_ok.h"
#include "support/framing_cases.h"
#include "support/nats/nats_server.h"
#include "support/span_recorder.h"

namespace hubwarden::http::testing_api {

using rest::Server;
using rest::testing_api::ApiFixture;
using rest::testing_api::kMobileSecret;
using rest::testing_api::kOwnerPassword;
using rest::testing_api::RunProc;
namespace {

class FrameTest : public ApiFixture {
 protected:
  void Customize() override {
    server_.ConfigureHook = [this](Router& r) {
      auto g = r.MakeGroup("/test");
      // "X-Test-User: owner" stands for a checked token: the request is the owner's.
      g.Use([this](Handler next) -> Handler {
        return [this, next](Context& c) -> Error {
          if (c.RequestHeader("X-Test-User") == "owner") c.User = owner_;
          return next(c);
        };
      });
      g.GET("/boom", [](Context&) -> Error { throw std::runtime_error("kaboom"); });
      g.GET("/slow", [this](Context& c) -> Error {
        {
          std::lock_guard lk(mu_);
          slow_started_ = true;
        }
        cv_.notify_all();
        bool ended = c.Ctx.WaitFor(std::chrono::seconds(120));
        {
          std::lock_guard lk(mu_);
          slow_ctx_ended_ = ended;
          slow_done_ = true;
        }
        cv_.notify_all();
        return c.String(200, "slow");
      });
      g.GET("/hold", [this](Context& c) -> Error {
        std::unique_lock lk(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::seconds(120), [&] { return released_; });
        return c.String(200, "held");
      });
      g.GET("/big", [this](Context& c) -> Error {
        {
          std::lock_guard lk(mu_);
          ++big_;
        }
        cv_.notify_all();
        return c.String(200, std::string(8u << 20, 'x'));
      });
      g.POST(
          "/upload",
          [](Context& c) -> Error {
            auto files = c.Files();
            if (!files) return files.error();
            size_t n = 0;
            for (const auto& [k, v] : **files) {
              for (const auto& f : v) n += f.Data.size();
            }
            return c.String(200, std::to_string(n));
          },
          Body::Upload({"file"}));
      // The body's size, at the default bound.
      g.POST("/echo",
             [](Context& c) -> Error { return c.String(200, std::to_string(c.Body.size())); });
    };
  }
  bool WaitFlag(bool& flag) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return flag; });
  }
  // curl in the background from `source`: its standard output is the answer's status.
  std::unique_ptr<testing::Proc> CurlFrom(const std::string& source, const std::string& path) {
    return std::make_unique<testing::Proc>(
        std::vector<std::string>{"/usr/bin/curl", "-sS", "-m", "100", "--interface", source, "-o",
                                 "/dev/null", "-w", "%{http_code}", Base() + path});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_started_ = false, slow_done_ = false, slow_ctx_ended_ = false;
  int held_ = 0;  // requests of "/test/hold" under way, until released_
  int big_ = 0;   // answers of "/test/big" begun
  bool released_ = false;
};

TEST_F(FrameTest, AnswersAndErrors) {
  Start();
  std::string token = Token("owner", kOwnerPassword);
  ASSERT_FALSE(token.empty());
  auto bearer = "Authorization: Bearer " + token;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;  // the exact JSON, or "" to skip
  } cases[] = {
      {{"/api/v1/nowhere"}, 401, R"({"message":"invalid access token","status":401})"},
      {{"-H", bearer, "/api/v1/nowhere"}, 404, R"({"message":"Not Found","status":404})"},
      {{"-H", "Authorization: Bearer nope", "/api/v1/nowhere"},
       401,
       R"({"message":"token not found","status":401})"},
      {{"/api/v1/auth/me"}, 401, R"({"message":"invalid access token","status":401})"},
      {{"/api/v2/anything"}, 401, R"({"message":"invalid access token","status":401})"},
      {{"/nowhere"}, 404, R"({"message":"Not Found","status":404})"},
      {{"-X", "DELETE", "/login"}, 405, R"({"message":"Method Not Allowed","status":405})"},
      {{"/api/v1/i18n/devices"},
       200,
       R"([{"key":"device.switch","value":"Switch"},{"key":"device.dimmer","value":"Dimmer"}])"},
      {{"/api/v1/i18n/zwave?lang=EN"}, 200, R"([{"key":"zwave.wall.plug","value":"Wall plug"}])"},
      {{"/api/v1/i18n/zwave?lang=pt"}, 404, ""},
      {{"-H", "Content-Type: text/plain", "--data-binary", "x", "/register"},
       415,
       R"({"message":"Unsupported Media Type","status":415})"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{", "/register"}, 400, ""},
      {{"-H", "Content-Type: application/json", "--data-binary",
        R"({"site":"S","login":"l","password":"p"})", "/register"},
       403,
       ""},
      {{"/test/boom"}, 500, R"({"message":"kaboom","status":500})"},
      {{"-H", bearer, "/api/v1/auth/me"}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n") << c.args.back();
    }
  }
  // Serving goes on after the failure.
  EXPECT_EQ(Curl({"/api/v1/i18n/devices"}).status, 200);
  // The request log: one record per request, secrets masked.
  auto text = log_->Text();
  EXPECT_NE(text.find("uri=/test/boom status=500 "), std::string::npos) << text;
  EXPECT_NE(text.find(" remote-ip=127.0.0.1 "), std::string::npos) << text;
  EXPECT_NE(text.find("[PANIC RECOVER]"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(kOwnerPassword), std::string::npos);
}

TEST_F(FrameTest, BodyLimitsAndUploads) {
  HW_REQUIRE_TOOL("/usr/bin/jq");
  Start();
  std::string big(1100 * 1024, 'a');
  auto json_file = dir_.Write("big.json", "{\"site\":\"" + big + "\"}");
  auto r =
      Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + json_file, "/register"});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"message\":\"Request Entity Too Large\",\"status\":413}\n");
  // Before a token is checked a body is held up to what a form needs; a route's own bound
  // (an upload's 8 MiB, else 1 MiB) once signed in. Chunked or with its length said.
  const std::string owner = "X-Test-User: owner";
  auto form = dir_.Write("form.txt", "login=" + std::string(100 << 10, 'l'));
  auto up = dir_.Write("up.bin", std::string(3 << 20, 'b'));
  auto huge = dir_.Write("huge.bin", std::string(9 << 20, 'c'));
  auto mib2 = dir_.Write("mib2.bin", std::string(2 << 20, 'd'));
  auto kib900 = dir_.Write("kib900.bin", std::string(900 << 10, 'e'));
  const std::string chunked = "Transfer-Encoding: chunked";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;  // "" to skip
  } cases[] = {
      {{"--data-binary", "@" + form, "/login"}, 413, ""},
      {{"-H", chunked, "--data-binary", "@" + form, "/login"}, 413, ""},
      {{"-F", "file=@" + up, "-F", "note=x", "/test/upload"}, 413, ""},
      {{"-H", owner, "-F", "file=@" + up, "-F", "note=x", "/test/upload"},
       200,
       std::to_string(3 << 20)},
      {{"-H", owner, "-H", chunked, "-F", "file=@" + up, "/test/upload"},
       200,
       std::to_string(3 << 20)},
      {{"-H", owner, "-F", "file=@" + huge, "/test/upload"}, 413, ""},
      {{"-H", owner, "-H", chunked, "-F", "file=@" + huge, "/test/upload"}, 413, ""},
      {{"-H", owner, "--data-binary", "@" + kib900, "/test/echo"}, 200, std::to_string(900 << 10)},
      {{"-H", owner, "--data-binary", "@" + mib2, "/test/echo"}, 413, ""},
      {{"--data-binary", "@" + kib900, "/test/echo"}, 413, ""},
      {{"--data-binary", "a=1", "/test/echo"}, 200, "3"},
  };
  for (const auto& c : cases) {
    auto got = Curl(c.args);
    EXPECT_EQ(got.status, c.status)
        << c.args[c.args.size() - 2] << " " << c.args.back() << ": " << got.err;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // Nothing is held once they are answered.
  EXPECT_EQ(BodyBudget::Process().Held(), 0u);
  // The answer is JSON that jq reads.
  auto jq = RunProc(
      {"/bin/sh", "-c",
       "printf '%s' '" + r.body.substr(0, r.body.size() - 1) + "' | /usr/bin/jq -r .status"});
  EXPECT_EQ(jq.out, "413\n");
}

TEST_F(FrameTest, StopEndsASlowRequest) {
  Start();
  testing::Proc client({"/usr/bin/curl", "-sS", "-m", "100", Base() + "/test/slow"});
  ASSERT_TRUE(WaitFlag(slow_started_));
  server_.Stop();  // waits for the request at most its grace time, then ends its Ctx
  ASSERT_TRUE(WaitFlag(slow_done_));
  EXPECT_TRUE(slow_ctx_ended_);
  runner_.join();
  EXPECT_EQ(run_err_.Message(), "http: Server closed");
  client.Wait();
}

// A Shutdown whose context has ended already does not wait for a running request: it
// ends that request's context and returns the context's error (its wake-up, run at once
// for an ended context, once took the lock Shutdown held).
TEST_F(FrameTest, ShutdownWithAnEndedContextEndsTheRunningRequest) {
  Start();
  testing::Proc client({"/usr/bin/curl", "-sS", "-m", "100", Base() + "/test/slow"});
  ASSERT_TRUE(WaitFlag(slow_started_));
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_EQ(server_.Shutdown(ctx).Message(), "context canceled");
  ASSERT_TRUE(WaitFlag(slow_done_));
  EXPECT_TRUE(slow_ctx_ended_);
  runner_.join();
  EXPECT_EQ(run_err_.Message(), "http: Server closed");
  client.Wait();
}

TEST_F(FrameTest, HangUpEndsTheRequestCtx) {
  Start();
  {
    testing::Proc client({"/usr/bin/curl", "-sS", "-m", "100", Base() + "/test/slow"});
    ASSERT_TRUE(WaitFlag(slow_started_));
  }  // the client is killed
  ASSERT_TRUE(WaitFlag(slow_done_));
  EXPECT_TRUE(slow_ctx_ended_);
  EXPECT_EQ(Curl({"/api/v1/i18n/devices"}).status, 200);
}

// An address whose requests fill its places holds back only its own next request: other
// addresses are served meanwhile (no worker watches the waiting connections then: the new
// ones must wake one), and the held-back request is served once a place frees (by the
// worker that frees it, from what arrived meanwhile).
TEST_F(FrameTest, AnAddressAtItsLimitHoldsBackOnlyItsOwnRequests) {
  Start();
  std::vector<std::unique_ptr<testing::Proc>> holding;
  for (int i = 0; i < Server::kMaxPeerConnections; ++i)
    holding.push_back(CurlFrom("127.0.0.20", "/test/hold"));
  {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60),
                             [&] { return held_ == Server::kMaxPeerConnections; }));
  }
  auto held_back = CurlFrom("127.0.0.20", "/api/v1/i18n/devices");
  for (const char* other : {"127.0.0.21", "127.0.0.22", "127.0.0.21"})
    EXPECT_EQ(Curl({"--interface", other, "/api/v1/i18n/devices"}).status, 200) << other;
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(held_, Server::kMaxPeerConnections);
    released_ = true;
  }
  cv_.notify_all();
  EXPECT_EQ(held_back->Wait(std::chrono::seconds(120)).out, "200");
  for (auto& p : holding) EXPECT_EQ(p->Wait(std::chrono::seconds(120)).out, "200");
}

// Clients that ask for a large answer and never read it hold every place of their address;
// its next request is served once they have taken nothing for a while, not refused when
// its wait for a worker runs out (the answers' own deadline is minutes).
TEST_F(FrameTest, AnswersNobodyReadsGiveTheirPlacesUp) {
  Start();
  std::vector<UniqueFd> unread;
  for (int i = 0; i < Server::kMaxPeerConnections; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(fd.get(), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000021);  // 127.0.0.33
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_.Port()));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /test/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    unread.push_back(std::move(fd));
  }
  {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60),
                             [&] { return big_ == Server::kMaxPeerConnections; }));
  }
  EXPECT_EQ(CurlFrom("127.0.0.33", "/api/v1/i18n/devices")->Wait(std::chrono::seconds(120)).out,
            "200");
  // What gave way was shut down: its client gets less than the answer, then the end; the
  // others read theirs whole.
  size_t ended = 0;
  for (auto& fd : unread) {
    timeval wait{30, 0};
    ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char buf[65536];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ++ended;
        break;
      }
      ASSERT_FALSE(n < 0 && errno == EAGAIN) << "an answer stopped without ending";
      if (n > 0) total += static_cast<size_t>(n);
      if (total > (8u << 20)) break;  // head and body: whole
    }
  }
  EXPECT_GE(ended, 1u);
}

TEST_F(FrameTest, StopBeforeRunDoesNothing) {
  server_.Stop();
  Start();
  EXPECT_EQ(Curl({"/api/v1/i18n/devices"}).status, 200);
}

// Oversized or malformed requests get their answer, then the connection closes.
TEST_F(FrameTest, UnreadableRequestsAreAnswered) {
  Start();
  auto headers = dir_.Write("big-header.txt", "X-Big: " + std::string(200 << 10, 'h') + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-H", "@" + headers, "/login"}, 431, "Request Header Fields Too Large"},
      {{"/login/" + std::string(100 << 10, 'p')}, 414, "Request URI Too Long"},
      {{"-H", "Content-Type: application/json", "-H", "Content-Length: -5", "--data-binary", "{}",
        "/register"},
       400,
       "Bad Request"},
      {{"-H", "Bad Header Name: x", "/login"}, 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back().substr(0, 40) << ": " << r.err;
    EXPECT_EQ(r.body,
              "{\"message\":\"" + c.message + "\",\"status\":" + std::to_string(c.status) + "}\n");
    EXPECT_NE(r.headers.find("Connection: close"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(Curl({"/login"}).status, 200);
  EXPECT_NE(log_->Text().find("msg=\"unreadable request\" remote-ip=127.0.0.1 status=431"),
            std::string::npos)
      << log_->Text();
}

// Clients that hold connections and send nothing, or their headers a byte at a time, or
// keep connections alive between requests: none of them hold up another client.
class IdlePeersTest : public FrameTest {
 protected:
  // The clients of `script` (beside this file), handing over through files named `name`.
  std::unique_ptr<testing::Proc> Peers(const std::string& name, std::vector<std::string> args,
                                       const std::string& script = "idle_peers.py") {
    return testing_peers::Peers(script, server_.Port(), dir_, name, std::move(args));
  }
  nlohmann::json Report(const std::string& file) { return testing_peers::Report(dir_.File(file)); }
  void Release(const std::string& name) { testing_peers::Release(dir_, name); }
};

TEST_F(IdlePeersTest, IdleAndTricklingConnectionsLockNobodyOut) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  // 64 connections from one client that never send a byte; 10 from another that send
  // their headers a byte at a time.
  auto idle = Peers("idle", {"--idle", "64", "--source", "127.0.0.3"});
  auto trickle = Peers("trickle", {"--trickle", "10", "--source", "127.0.0.4"});
  auto idle_ready = Report("idle.ready"), trickle_ready = Report("trickle.ready");
  ASSERT_TRUE(idle_ready.is_object() && trickle_ready.is_object())
      << "the clients could not connect";
  EXPECT_EQ(idle_ready.value("connected", 0), 64);
  EXPECT_EQ(trickle_ready.value("connected", 0), 10);
  // A third client's login page is answered while they hold on, and so is the first
  // client's own next request: its oldest idle connection makes room.
  EXPECT_EQ(Curl({"--interface", "127.0.0.2", "/login"}).status, 200);
  EXPECT_EQ(Curl({"--interface", "127.0.0.3", "/login"}).status, 200);
  Release("idle");
  auto still = Report("idle.out");
  ASSERT_TRUE(still.is_object()) << "no report from the idle client";
  EXPECT_LE(still.value("open", 1000), Server::kMaxPeerIdleConnections) << still.dump();
  // The trickled headers are cut at the header deadline, which counts all their reads:
  // long before their last byte.
  Release("trickle");
  auto cut = Report("trickle.out");
  ASSERT_TRUE(cut.contains("trickle")) << cut.dump();
  EXPECT_EQ(cut["trickle"].size(), 10u);
  for (auto& t : cut["trickle"]) EXPECT_TRUE(t.value("closed", false)) << t.dump();
  EXPECT_EQ(idle->Wait(std::chrono::seconds(120)).status, 0);
  EXPECT_EQ(trickle->Wait(std::chrono::seconds(120)).status, 0);
  EXPECT_EQ(Curl({"--interface", "127.0.0.4", "/login"}).status, 200);
}

// Eight addresses whose request heads trickle in (a byte a second, dialled again when
// closed) hold every worker and wait for more: a local client's request, whose head comes
// whole, takes the worker of the head that has been arriving longest, every time (four
// asks of 10 s each: a failure shows within the run's bound).
TEST_F(IdlePeersTest, TricklingHeadsFromEightAddressesLeaveALocalClientServed) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  auto r = testing::RunProc({"/usr/bin/python3",
                             std::string(HW_SOURCE_DIR) + "/tests/support/trickle_peers.py",
                             std::to_string(server_.Port()), "/login", "--per",
                             std::to_string(Server::kMaxPeerConnections), "--asks", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("answered 4 of 4 []"), std::string::npos) << r.out;
  std::printf("%s", r.out.c_str());
}

TEST_F(IdlePeersTest, KeepAliveConnectionsWaitWithoutAThread) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  // More clients than threads, each keeping its connection open after an answer.
  constexpr int kClients = Server::kMaxConnections + 8;
  auto peers = Peers("keep", {"--keepalive", std::to_string(kClients), "--source", "127.0.0.10"});
  auto ready = Report("keep.ready");
  ASSERT_TRUE(ready.is_object()) << "no report from the keep-alive clients";
  EXPECT_EQ(ready.value("first", std::vector<int>{}), std::vector<int>(kClients, 200))
      << ready.dump();
  EXPECT_EQ(Curl({"--interface", "127.0.0.2", "/login"}).status, 200);
  // Each connection serves its next request.
  Release("keep");
  auto second = Report("keep.out");
  ASSERT_TRUE(second.is_object()) << "no second report from the keep-alive clients";
  EXPECT_EQ(second.value("second", std::vector<int>{}), std::vector<int>(kClients, 200))
      << second.dump();
  EXPECT_EQ(peers->Wait(std::chrono::seconds(120)).status, 0);
}

// Many keep-alive clients behind one address (a black-box run of python3 requests, reads
// and writes mixed): none of their connections is cut while in use, no request fails.
TEST_F(IdlePeersTest, ManyKeepAliveClientsFromOneAddressAreAllServed) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  std::string token = Token("owner", kOwnerPassword);
  ASSERT_FALSE(token.empty());
  auto out = dir_.File("load.json");
  // "--token=" keeps a token that starts with '-' from reading as an option.
  auto run = RunProc({"/usr/bin/python3",
                      std::string(HW_HTTP_TEST_DIR) + "/../../../scripts/bench/http-load", "--base",
                      Base(), "--token=" + token, "--user", fmt::format("{:x}", owner_->ID),
                      "--clients", "50", "--seconds", "20", "--source", "127.0.0.5", "--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  auto figures = Report("load.json");
  ASSERT_TRUE(figures.is_object()) << run.out;
  std::printf("http-load: %s\n", figures.dump().c_str());
  EXPECT_GT(figures.value("answers", 0), 50) << figures.dump();
  EXPECT_EQ(figures.value("errors", -1), 0) << figures.dump();
  EXPECT_EQ(figures.value("status_5xx", -1), 0) << figures.dump();
  EXPECT_EQ(figures.value("other", -1), 0) << figures.dump();
}

// An address at its limit of connections, all of them kept alive after an answer: the
// next connection is refused (503, Retry-After), and none of the kept ones is cut.
TEST_F(IdlePeersTest, AnAddressAtItsLimitIsRefusedAndKeepsItsConnections) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  constexpr int kClients = Server::kMaxPeerIdleConnections;
  auto peers = Peers(
      "full", {"--keepalive", std::to_string(kClients), "--source", "127.0.0.6", "--one-address"});
  auto ready = Report("full.ready");
  ASSERT_TRUE(ready.is_object()) << "no report from the keep-alive clients";
  EXPECT_EQ(ready.value("first", std::vector<int>{}), std::vector<int>(kClients, 200))
      << ready.dump();
  auto refused = Curl({"--interface", "127.0.0.6", "/login"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.headers.find("Retry-After: 1"), std::string::npos) << refused.headers;
  EXPECT_NE(refused.headers.find("Connection: close"), std::string::npos) << refused.headers;
  EXPECT_EQ(refused.body, "{\"message\":\"Service Unavailable\",\"status\":503}\n");
  EXPECT_EQ(Curl({"--interface", "127.0.0.2", "/login"}).status, 200);
  Release("full");
  auto second = Report("full.out");
  ASSERT_TRUE(second.is_object()) << "no second report from the keep-alive clients";
  EXPECT_EQ(second.value("second", std::vector<int>{}), std::vector<int>(kClients, 200))
      << second.dump();
  EXPECT_EQ(peers->Wait(std::chrono::seconds(120)).status, 0);
  EXPECT_NE(log_->Text().find("msg=\"connection refused\" remote-ip=127.0.0.6"), std::string::npos)
      << log_->Text();
}

// The cloud's HTTP tunnel on the server's tunnel listener: its requests, all from
// 127.0.0.1 like a local client's, are counted apart. 20 at once through the tunnel (the
// first kTunnelReplays held until a local client from the same address was served) are
// all answered.
// Waits (generously) for what the request bodies hold of the process's budget to reach
// `want` (or, with `at_most`, to come down to it).
bool WaitHeld(size_t want, bool at_most = false) {
  auto& budget = BodyBudget::Process();
  for (int i = 0; i < 6000; ++i) {
    size_t held = budget.Held();
    if (at_most ? held <= want : held >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A connection to the server's port from `source`.
UniqueFd DialFrom(const char* source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd.get() < 0 || inet_pton(AF_INET, source, &a.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// A flood of connections beyond an address's limit: each is refused, but the refusals' lines
// are bounded a second (the rest counted), so that a LAN device's connect loop cannot fill the
// log at its own rate.
TEST_F(IdlePeersTest, RefusalLinesAreBoundedASecond) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  constexpr int kClients = Server::kMaxPeerIdleConnections;
  auto peers = Peers(
      "flood", {"--keepalive", std::to_string(kClients), "--source", "127.0.0.7", "--one-address"});
  ASSERT_TRUE(Report("flood.ready").is_object()) << "no report from the keep-alive clients";
  constexpr int kFlood = 200;
  const auto began = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    UniqueFd fd = DialFrom("127.0.0.7", server_.Port());
    ASSERT_GE(fd.get(), 0);
    char buf[256];
    std::string got;
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    refused += got.starts_with("HTTP/1.1 503");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_EQ(refused, kFlood);
  Release("flood");
  EXPECT_EQ(peers->Wait(std::chrono::seconds(120)).status, 0);
  const std::string text = log_->Text();
  size_t lines = 0;
  for (size_t at = 0;
       (at = text.find("msg=\"connection refused\" remote-ip=127.0.0.7", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(20 * (seconds + 2))) << seconds << " s";
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status of the answer on `fd` (0 when it closed without one).
int ReadStatus(int fd) {
  timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// What the server sends on `fd` until it has sent `statuses` answers' status lines or
// closes the connection.
std::string ReadAnswers(int fd, size_t statuses) {
  timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[4096];
  auto count = [&] {
    size_t n = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1))
      ++n;
    return n;
  };
  while (count() < statuses) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A small body that no route read (refused before it) is dropped and the connection serves
// the next request; one beyond the bound is answered 413 unread and the connection closes.
TEST_F(FrameTest, UnreadBodiesKeepOrCloseTheConnection) {
  Start();
  UniqueFd keep = DialFrom("127.0.0.71", server_.Port());
  ASSERT_GE(keep.get(), 0);
  ASSERT_TRUE(SendAll(keep.get(),
                      "POST /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n"
                      "\r\nname=mine"
                      "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string both = ReadAnswers(keep.get(), 2);
  EXPECT_TRUE(both.starts_with("HTTP/1.1 401 ")) << both;
  EXPECT_NE(both.find("HTTP/1.1 200 "), std::string::npos) << both;
  UniqueFd big = DialFrom("127.0.0.71", server_.Port());
  ASSERT_GE(big.get(), 0);
  ASSERT_TRUE(SendAll(big.get(),
                      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 100000\r\n\r\nlogin=a"));
  std::string refused = ReadAnswers(big.get(), 2);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
}

// A chunked body that does not parse is the client's mistake: answered 400 with why, once,
// and its connection closed (what follows it is no request).
TEST_F(FrameTest, MalformedChunkedBodiesAreAnswered400) {
  Start();
  const std::string head =
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test-User: owner\r\n"
      "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const char* body : {"zz\r\nab\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    auto r = testing::SendRaw(server_.Port(), head + body + next);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r.bytes;
    EXPECT_TRUE(
        r.bytes.ends_with("\r\n\r\n{\"message\":\"malformed chunked body\",\"status\":400}\n"))
        << r.bytes;
    EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes;
    EXPECT_EQ(r.Answers(), 1u) << r.bytes;
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(Curl({"/login"}).status, 200);
}

// Two signed-in uploads at their bound hold the whole budget, one of them an address's
// share: another body of that address, then of any, is answered 503 with Retry-After and
// not read; what holds no body is served; once they are answered the same body is taken.
TEST_F(FrameTest, BodiesBeyondTheBudgetOrAShareAreAnswered503) {
  Start();
  const size_t big = kUploadLimit - 1024;
  static_assert(2 * (kUploadLimit - 1024) <= BodyBudget::kTotal);
  static_assert(kUploadLimit - 1024 + (2 << 20) > BodyBudget::kShare);
  const std::string preamble =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::string ending = "\r\n--b--\r\n";
  std::string body = preamble + std::string(big - preamble.size() - ending.size(), 'u') + ending;
  auto upload = [&](const char* source) {
    UniqueFd fd = DialFrom(source, server_.Port());
    EXPECT_GE(fd.get(), 0) << source;
    std::string head = fmt::format(
        "POST /test/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test-User: owner\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {}\r\n\r\n",
        body.size());
    EXPECT_TRUE(SendAll(fd.get(), head + body.substr(0, 1024)));
    return fd;
  };
  auto& budget = BodyBudget::Process();
  ASSERT_TRUE(WaitHeld(0, true));
  UniqueFd first = upload("127.0.0.61");
  ASSERT_TRUE(WaitHeld(big)) << budget.Held();
  EXPECT_EQ(budget.HeldBy("127.0.0.61"), big);
  auto kib900 = dir_.Write("kib900.bin", std::string(900 << 10, 'e'));
  auto echo = [&](const char* source) {
    return Curl({"--interface", source, "-H", "X-Test-User: owner", "--data-binary", "@" + kib900,
                 "/test/echo"});
  };
  auto mib2 = dir_.Write("mib2.bin", std::string(2 << 20, 'd'));
  auto mine = Curl({"--interface", "127.0.0.61", "-H", "X-Test-User: owner", "-F", "file=@" + mib2,
                    "/test/upload"});
  EXPECT_EQ(mine.status, 503);
  EXPECT_NE(mine.headers.find("Retry-After: 1"), std::string::npos) << mine.headers;
  UniqueFd second = upload("127.0.0.62");
  ASSERT_TRUE(WaitHeld(2 * big)) << budget.Held();
  auto other = echo("127.0.0.63");
  EXPECT_EQ(other.status, 503);
  EXPECT_NE(other.headers.find("Retry-After: 1"), std::string::npos) << other.headers;
  EXPECT_EQ(Curl({"--interface", "127.0.0.63", "/login"}).status, 200);
  EXPECT_LE(budget.Held(), BodyBudget::kTotal);
  for (auto* fd : {&first, &second}) {
    ASSERT_TRUE(SendAll(fd->get(), std::string_view(body).substr(1024)));
    EXPECT_EQ(ReadStatus(fd->get()), 200);
  }
  ASSERT_TRUE(WaitHeld(0, true)) << budget.Held();
  auto later = echo("127.0.0.63");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, std::to_string(900 << 10));
}

// A warning or an error is a record of its level, the level first on its line: at the
// daemon's "-log-level error" the frame's refusal of a body (a warning) is not written, a
// location trigger's report it cannot place (an error) is.
TEST_F(FrameTest, WarningsAndErrorsAreWrittenAtTheirLevels) {
  Start();
  auto& budget = BodyBudget::Process();
  ASSERT_TRUE(WaitHeld(0, true));
  auto automation_log = log::NewLogfmt(log_);
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string head, msg;  // how the line begins, and its message
    bool at_error;          // written at "-log-level error"
  } rows[] = {
      {"refused body",
       [&] {
         ASSERT_TRUE(budget.Take("127.0.0.64", BodyBudget::kShare));
         auto r = Curl({"--interface", "127.0.0.64", "-H", "X-Test-User: owner", "--data-binary",
                        std::string(1024, 'b'), "/test/echo"});
         budget.Give("127.0.0.64", BodyBudget::kShare);
         EXPECT_EQ(r.status, 503) << r.body;
       },
       "level=warn caller=server_frame.cc:",
       "msg=\"request body refused\" remote-ip=127.0.0.64 tunnel=false", false},
      {"location trigger",
       [&] {
         automation::LocationTrigger trigger(automation_log, nullptr, {}, {});
         auto report = std::make_shared<ostrelpb::DeviceReport>();
         EXPECT_EQ(trigger.Answer(automation::Input::Report(report, "r")),
                   automation::TriggerResult::Idle);
       },
       "level=error caller=filters.cc:", "msg=\"cannot convert metadata\" metadata=<nil>", true},
  };
  const log::Level was = log::MinLevel();
  struct Restore {
    log::Level was;
    ~Restore() { log::SetMinLevel(was); }
  } restore{was};
  for (log::Level level : {log::Level::kDebug, log::Level::kError}) {
    log::SetMinLevel(level);
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{} at {}", row.name, log::LevelName(level)));
      log_->Clear();
      row.make();
      size_t said = 0;
      for (const auto& l : log_->Lines()) {
        if (l.find(row.msg) == l.npos) continue;
        ++said;
        EXPECT_TRUE(l.starts_with(row.head)) << l;
      }
      EXPECT_EQ(said, level == log::Level::kDebug || row.at_error ? 1u : 0u) << log_->Text();
    }
  }
}

// A flood of bodies the budget refuses: each is answered 503, but their lines are bounded a
// second as the refusals of connections are.
TEST_F(FrameTest, RefusedBodyLinesAreBoundedASecond) {
  Start();
  auto& budget = BodyBudget::Process();
  ASSERT_TRUE(WaitHeld(0, true));
  ASSERT_TRUE(budget.Take("127.0.0.66", BodyBudget::kShare));
  const std::string request = fmt::format(
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Test-User: owner\r\n"
      "Content-Length: 16\r\nConnection: close\r\n\r\n0123456789abcdef",
      server_.Port());
  constexpr int kFlood = 200;
  const auto began = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    UniqueFd fd = DialFrom("127.0.0.66", server_.Port());
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(SendAll(fd.get(), request));
    refused += ReadStatus(fd.get()) == 503;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  budget.Give("127.0.0.66", BodyBudget::kShare);
  EXPECT_EQ(refused, kFlood);
  const std::string text = log_->Text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("msg=\"request body refused\" remote-ip=127.0.0.66", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(detail::kRefusalLinesPerSecond * (seconds + 2)))
      << seconds << " s";
}

class BodyPeersTest : public IdlePeersTest {
 protected:
  std::unique_ptr<testing::Proc> Bodies(const std::string& name, std::vector<std::string> args) {
    return Peers(name, std::move(args), "body_peers.py");
  }
};

// 32 connections without a token from 4 addresses, each a form of 8 MiB - 1 to the token
// route (half of them chunked): none is held beyond the bound of a form before its token,
// each is answered 413 or 503, and a signed-in client is served while they send.
TEST_F(BodyPeersTest, LargeBodiesWithoutATokenAreNotHeld) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  std::string token = Token("owner", kOwnerPassword);
  ASSERT_FALSE(token.empty());
  auto& budget = BodyBudget::Process();
  ASSERT_TRUE(WaitHeld(0, true));
  budget.ResetPeak();
  auto peers = Bodies("large", {"--large", "--first", "127.0.0.41"});
  int served = 0;
  do {
    auto r = Curl(
        {"--interface", "127.0.0.45", "-H", "Authorization: Bearer " + token, "/api/v1/auth/me"});
    EXPECT_EQ(r.status, 200) << r.body;
    ++served;
  } while (access(dir_.File("large.ready").c_str(), F_OK) != 0 && served < 1000);
  auto ready = Report("large.ready");
  ASSERT_TRUE(ready.is_object()) << "no report from the clients";
  EXPECT_EQ(ready.value("connected", 0), 32);
  EXPECT_EQ(
      Curl({"--interface", "127.0.0.45", "-H", "Authorization: Bearer " + token, "/api/v1/auth/me"})
          .status,
      200);
  Release("large");
  auto out = Report("large.out");
  ASSERT_TRUE(out.contains("statuses")) << out.dump();
  ASSERT_EQ(out["statuses"].size(), 32u);
  for (const auto& st : out["statuses"]) {
    int v = st.get<int>();
    EXPECT_TRUE(v == 413 || v == 503) << out.dump();
  }
  EXPECT_LE(budget.Peak(), 32 * kSmallBodyLimit);
  std::printf("peak held by request bodies: %zu bytes\n", budget.Peak());
  EXPECT_EQ(peers->Wait(std::chrono::seconds(120)).status, 0);
}

// 8 connections from each of 4 addresses send a form's body a byte every half second and
// hold every worker: another address's page is answered while they still send, by the
// worker of one of them (answered 408); the others are neither answered nor closed.
TEST_F(BodyPeersTest, SlowBodiesFromFourAddressesLeaveAnotherServed) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  Start();
  ASSERT_TRUE(WaitHeld(0, true));
  auto peers = Bodies("slow", {"--slow", "--first", "127.0.0.51"});
  auto ready = Report("slow.ready");
  ASSERT_TRUE(ready.is_object()) << "no report from the clients";
  ASSERT_EQ(ready.value("connected", 0), Server::kMaxConnections);
  // Every worker reads one of their bodies (each holds its declared 30000 bytes).
  ASSERT_TRUE(WaitHeld(Server::kMaxConnections * 30000)) << BodyBudget::Process().Held();
  EXPECT_EQ(Curl({"--interface", "127.0.0.55", "/login"}).status, 200);
  Release("slow");
  auto out = Report("slow.out");
  ASSERT_TRUE(out.contains("open")) << out.dump();
  EXPECT_GE(out["open"].get<int>(), Server::kMaxConnections / 2) << out.dump();
  for (const auto& st : out["statuses"]) EXPECT_EQ(st.get<int>(), 408) << out.dump();
  EXPECT_EQ(peers->Wait(std::chrono::seconds(120)).status, 0);
  EXPECT_NE(log_->Text().find("msg=\"slow request body\""), std::string::npos);
  // The body given up is refused with why, as its answer says.
  std::istringstream lines(log_->Text());
  bool said = false;
  for (std::string line; !said && std::getline(lines, line);) {
    said = line.find("msg=\"request body refused\"") != std::string::npos &&
           line.find("err=\"the request body came too slowly\"") != std::string::npos;
  }
  EXPECT_TRUE(said) << log_->Text();
}

class TunnelListenerTest : public FrameTest {
 protected:
  void Customize() override {
    FrameTest::Customize();
    server_.TunnelAddr = "127.0.0.1:0";
    auto hook = server_.ConfigureHook;
    server_.ConfigureHook = [this, hook](Router& r) {
      hook(r);
      auto g = r.MakeGroup("/tunnel");
      g.GET("/gate", [this](Context& c) -> Error {
        std::unique_lock lk(mu_);
        ++inside_;
        cv_.notify_all();
        // Held until the tunnel had kTunnelReplays inside at once and the local client
        // was answered meanwhile.
        bool opened = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return open_; });
        --inside_;
        return c.String(opened ? 200 : 500, opened ? "through" : "gate shut");
      });
    };
  }
  int inside_ = 0;
  bool open_ = false;
};

TEST_F(TunnelListenerTest, TunnelRequestsCountApartFromTheLocalAddress) {
  HW_REQUIRE_TOOL("/usr/bin/python3");
  HW_REQUIRE_PROGRAM("nats-server");
  Start();
  ASSERT_NE(server_.TunnelPort(), 0);
  ASSERT_NE(server_.TunnelPort(), server_.Port());
  auto nats = testing::NatsServer::Start(dir_.path());
  ASSERT_TRUE(nats);
  auto client = cloud::Client::Dial(log::Silent(), "aa:bb", nats->url(), {});
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing::Eventually([&] { return (*client)->Connected(); }));
  auto tunnel = std::make_shared<proxy::HTTPProxy>(
      log::NewLogfmt(log_), *client, proxy::LocalAddress([this] {
        return "http://127.0.0.1:" + std::to_string(server_.TunnelPort());
      }));
  core::AccessToken token;
  token.ID = 1;
  token.Token = "tokGate";
  ASSERT_FALSE(tunnel->Subscribe(token));
  auto run = std::async(std::launch::async, [&] { return tunnel->Run(); });
  ASSERT_TRUE(testing::Eventually([&] {
    return nats->Monitor("/subsz?subs=1").find("proxy.http.tokGate") != std::string::npos;
  }));

  constexpr int kRequests = 20;
  testing::Proc cloud({"/usr/bin/python3", testing::PeerScript(), "requests", nats->addr(),
                       "proxy.http.tokGate",
                       testing::ToHex("GET /tunnel/gate HTTP/1.1\r\nHost: cloud\r\n\r\n"),
                       std::to_string(kRequests), "120"});
  {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      return inside_ == static_cast<int>(proxy::kTunnelReplays);
    })) << inside_;
  }
  // A local client of the tunnel's address is served while the tunnel's requests are held.
  auto local = Curl({"--interface", "127.0.0.1", "/login"});
  EXPECT_EQ(local.status, 200);
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
  auto done = cloud.Wait(std::chrono::seconds(150));
  std::vector<std::string> replies;
  std::istringstream in(done.out);
  for (std::string line; std::getline(in, line);) replies.push_back(testing::FromHex(line));
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests)) << done.err << log_->Text();
  for (const auto& r : replies) EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  tunnel->Stop();
  EXPECT_FALSE(run.get());
  tunnel->Close();
  (*client)->Close();
}

// Requests framed wrongly, raw on the API's port and on the tunnel listener: each answered 400
// alone (what follows a Transfer-Encoding that does not end in chunked is never served as a
// request) and its connection closed; soundly framed ones are served as before.
TEST_F(TunnelListenerTest, WronglyFramedRequestsAreRefusedAndClosed) {
  Start();
  ASSERT_NE(server_.TunnelPort(), 0);
  for (int port : {server_.Port(), server_.TunnelPort()}) {
    SCOPED_TRACE(port);
    for (const auto& c : testing::WronglyFramed("/login")) {
      SCOPED_TRACE(c.name);
      auto r = testing::SendRaw(port, c.request);
      EXPECT_EQ(r.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r.bytes;
      EXPECT_EQ(r.Answers(), 1u) << r.bytes;
      EXPECT_TRUE(r.closed);
    }
    struct Sound {
      std::string request, status;
    } sound[] = {
        {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "200"},
        {"GET /login HTTP/1.0\r\n\r\n", "200"},
        {"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n"
         "Connection: close\r\n\r\n0\r\n\r\n",
         "403"},  // the login form without its token: read, and refused as such
    };
    for (const auto& c : sound) {
      auto r = testing::SendRaw(port, c.request);
      EXPECT_EQ(r.bytes.substr(0, 12).substr(9), c.status) << c.request << r.bytes;
      EXPECT_EQ(r.Answers(), 1u) << r.bytes;
    }
  }
  EXPECT_NE(log_->Text().find("msg=\"unreadable request\" remote-ip=127.0.0.1 status=400 "
                              "err=\"transfer coding other than chunked last\""),
            std::string::npos)
      << log_->Text();
}

// The daemon's tunnel listener: a Unix socket of mode 0600 that only this process's tunnels
// use. Another local process (root's curl, here) gets no answer from it; a tunnelled request
// is answered while 64 connections of 127.0.0.1 are held on the normal listener; and a
// request whose body trickles is ended at the tunnel's body deadline.
class TunnelSocketTest : public FrameTest {
 protected:
  void Customize() override {
    FrameTest::Customize();
    server_.TunnelAddr = "unix:" + Socket();
    auto hook = server_.ConfigureHook;
    server_.ConfigureHook = [hook](Router& r) {
      hook(r);
      auto g = r.MakeGroup("/tunnel");
      g.GET("/here", [](Context& c) -> Error {
        return c.String(200, c.Tunnel ? "through the tunnel" : "not tunnelled");
      });
      g.POST("/body", [](Context& c) -> Error { return c.String(200, c.Body); });
    };
  }
  std::string Socket() const { return dir_.File("http-tunnel.sock"); }
  // A connection of this process to the tunnel socket.
  int Dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Socket().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
};

TEST_F(TunnelSocketTest, OnlyThisProcessReachesTheTunnelListener) {
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE_PROGRAM("nats-server");
  HW_REQUIRE_TOOL("/usr/bin/python3");
  // A stale socket of an earlier run is replaced.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Socket().c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(stale);
  }
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process: connected, then closed unanswered.
  auto squatter = testing::RunProc({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                    "--max-time", "60", "--unix-socket", Socket(),
                                    "http://localhost/tunnel/here"});
  EXPECT_NE(squatter.status, 0);
  EXPECT_EQ(squatter.out, "000") << squatter.err;
  EXPECT_TRUE(testing::Eventually(
      [&] { return log_->Text().find("why=\"not this process\"") != std::string::npos; }));

  // 64 idle connections of 127.0.0.1 held on the normal listener.
  std::vector<UniqueFd> held;
  for (int i = 0; i < Server::kMaxPeerIdleConnections; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(std::move(fd));
  }
  auto nats = testing::NatsServer::Start(dir_.path());
  ASSERT_TRUE(nats);
  auto client = cloud::Client::Dial(log::Silent(), "aa:bb", nats->url(), {});
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing::Eventually([&] { return (*client)->Connected(); }));
  auto tunnel = std::make_shared<proxy::HTTPProxy>(
      log::NewLogfmt(log_), *client, proxy::LocalAddress([this] { return "unix:" + Socket(); }));
  core::AccessToken token;
  token.ID = 1;
  token.Token = "tokSock";
  ASSERT_FALSE(tunnel->Subscribe(token));
  auto run = std::async(std::launch::async, [&] { return tunnel->Run(); });
  ASSERT_TRUE(testing::Eventually([&] {
    return nats->Monitor("/subsz?subs=1").find("proxy.http.tokSock") != std::string::npos;
  }));
  for (const std::string& req :
       {std::string("GET /tunnel/here HTTP/1.1\r\nHost: cloud.example\r\n\r\n"),
        std::string("POST /tunnel/body HTTP/1.1\r\nHost: cloud.example\r\nContent-Length: "
                    "5\r\n\r\nhello")}) {
    auto replies = testing::PeerRequest(nats->addr(), "proxy.http.tokSock", req, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[0];
    EXPECT_TRUE(replies[0].ends_with("\r\n\r\nthrough the tunnel") ||
                replies[0].ends_with("\r\n\r\nhello"))
        << replies[0];
  }
  tunnel->Stop();
  EXPECT_FALSE(run.get());
  tunnel->Close();
  (*client)->Close();
  held.clear();

  // A body that trickles: the connection is ended at the tunnel's body deadline, well before
  // the body deadline of other listeners (kIOTimeout).
  static_assert(Server::kTunnelBodyTimeout * 4 < Server::kIOTimeout);
  UniqueFd slow(Dial());
  const std::string part =
      "POST /tunnel/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(slow.get(), part.data(), part.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(part.size()));
  pollfd p{slow.get(), POLLIN, 0};
  const int wait_ms =
      static_cast<int>(std::chrono::milliseconds(Server::kTunnelBodyTimeout * 4).count());
  ASSERT_EQ(::poll(&p, 1, wait_ms), 1);
  char buf[512];
  ssize_t n = ::recv(slow.get(), buf, sizeof buf, 0);
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A tunnel socket that cannot be made (something else in its place) leaves the API serving
// the box's own clients; it is said once and made as soon as its place is free.
TEST_F(TunnelSocketTest, ASocketThatCannotBeMadeIsSaidAndTriedAgain) {
  std::filesystem::create_directories(Socket() + "/in-the-way");
  Start();
  auto local = testing::SendRaw(
      server_.Port(), "GET /tunnel/here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(local.bytes.ends_with("\r\n\r\nnot tunnelled")) << local.bytes;
  const std::string said = "the cloud's tunnels cannot reach the HTTP API";
  ASSERT_TRUE(testing::Eventually([&] { return log_->Text().find(said) != std::string::npos; }));
  std::filesystem::remove_all(Socket());
  ASSERT_TRUE(testing::Eventually([&] {
    struct stat st {};
    return ::lstat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  })) << log_->Text();
  UniqueFd fd(Dial());
  const std::string req = "GET /tunnel/here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  EXPECT_TRUE(answer.ends_with("\r\n\r\nthrough the tunnel")) << answer;
  const std::string text = log_->Text();
  EXPECT_EQ(text.find(said), text.rfind(said)) << text;  // said once
}

class TLSFrameTest : public FrameTest {
 protected:
  void Customize() override {
    FrameTest::Customize();
    auto sh = [this](const std::string& cmd) {
      auto r = RunProc({"/bin/sh", "-c", "cd " + dir_.path() + " && " + cmd});
      ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
    };
    HW_REQUIRE_TOOL("/usr/bin/openssl");
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
       "/CN=test-ca 2>/dev/null");
    sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost "
       "2>/dev/null");
    dir_.Write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    sh("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
       "2 "
       "-extfile ext.cnf 2>/dev/null");
    auto tls = std::make_shared<http::TLSConfig>();
    ASSERT_OK(tls->LoadRootCA(dir_.File("ca.pem")));
    EXPECT_NE(tls->RootPEM.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_TRUE(tls->LoadCertificate(dir_.File("srv.pem"), dir_.File("ca.key")));  // not its key
    ASSERT_OK(tls->LoadCertificate(dir_.File("srv.pem"), dir_.File("srv.key")));
    server_.TLSConfig = tls;
  }
};

TEST_F(TLSFrameTest, ServesTheSameRoutesOverTLS) {
  Start();
  auto ca = dir_.File("ca.pem");
  EXPECT_EQ(Curl({"--cacert", ca, "/api/v1/i18n/devices"}).status, 200);
  EXPECT_EQ(Curl({"--cacert", ca, "/api/v1/nowhere"}).status, 401);
  auto token = Curl({"--cacert", ca, "-u", std::string("mobile:") + kMobileSecret, "-d",
                     "grant_type=password", "-d", "username=owner", "-d",
                     std::string("password=") + kOwnerPassword, "/oauth/token"});
  ASSERT_EQ(token.status, 200) << token.body;
  auto me = Curl({"--cacert", ca, "-H",
                  "Authorization: Bearer " + token.Json()["access_token"].get<std::string>(),
                  "/api/v1/auth/me"});
  EXPECT_EQ(me.status, 200) << me.body;
  // Without the CA the certificate is refused.
  auto untrusted = RunProc({"/usr/bin/curl", "-sS", "-m", "40", Base() + "/api/v1/i18n/devices"});
  EXPECT_EQ(untrusted.status, 60) << untrusted.err;  // peer certificate cannot be authenticated
}

// A client that offers only suites without forward secrecy or with CBC gets no session;
// TLS 1.3 and TLS 1.2 with ECDHE and an AEAD cipher do.
TEST_F(TLSFrameTest, OffersOnlyForwardSecretAEADSuites) {
  Start();
  const std::string connect = "127.0.0.1:" + std::to_string(server_.Port());
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"-tls1_3"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},     // static RSA key exchange
      {{"-tls1_2", "-cipher", "AES256-SHA256"}, false},         // and CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},  // CBC (LUCKY13)
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, false},
  };
  for (const auto& [offer, served] : cases) {
    std::string cmd = "/usr/bin/openssl s_client -connect " + connect;
    for (const auto& o : offer) cmd += " " + o;
    auto r = RunProc({"/bin/sh", "-c", cmd + " </dev/null"});
    EXPECT_EQ(r.status == 0, served) << offer.back() << "\n" << r.err;
  }
}

}  // namespace
}  // namespace hubwarden::http::testing_api

namespace hubwarden::http::testing_api {
namespace {

TEST_F(FrameTest, OneSpanPerRequest) {
  auto rec = std::make_shared<hubwarden::testing::SpanRecorder>();
  tracing::SetProvider(rec);
  Start();
  EXPECT_EQ(Curl({"/api/v1/i18n/devices?lang=en"}).status, 200);
  EXPECT_EQ(Curl({"/test/boom"}).status, 500);
  server_.Stop();
  runner_.join();
  tracing::SetProvider(nullptr);
  std::vector<std::string> names;
  for (const auto& s : rec->Spans()) {
    if (s.scope != "gateway-http") continue;
    names.push_back(s.name + (s.error.empty() ? "" : " !" + s.error));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/api/v1/i18n/devices", "/test/boom !kaboom"}));
}

}  // namespace
}  // namespace hubwarden::http::testing_api
