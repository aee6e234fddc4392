#include "util/errtrack/http_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/assert_ok.h"
#include "support/http_stub.h"
#include "support/subprocess.h"
#include "util/errtrack/client.h"

namespace hubwarden::errtrack {
namespace {

using hubwarden::testing::HttpRequest;
using hubwarden::testing::HttpStub;
using namespace std::chrono_literals;

HttpStub::Handler Answer(int code) {
  return [code](const HttpRequest&) { return HttpStub::Response(code, "X", ""); };
}

// Holds every request without an answer until Release().
class Gate {
 public:
  HttpStub::RawHandler Hold() {
    return [this](int, const HttpRequest&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
      return false;  // then the normal handler answers
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (with a generous bound) until the stub has seen `n` requests.
bool WaitRequests(HttpStub& stub, size_t n) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (stub.Requests().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True when `s` has the shape of `pattern`: '9' a decimal digit, 'x' a lower-case hex
// digit, any other character itself.
bool Shaped(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], p = pattern[i];
    bool ok = p == '9'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
              : p == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 &&
                               !std::isupper(static_cast<unsigned char>(c))
                         : c == p;
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<HttpSink> NewSink(HttpSinkOptions opts) {
  auto sink = HttpSink::New(std::move(opts));
  EXPECT_TRUE(sink.has_value());
  return sink ? *sink : nullptr;
}

TEST(HttpSink, PostsEachReportAsAJsonDocument) {
  HttpStub stub(Answer(200));
  auto sink = NewSink({.Endpoint = stub.URL("/api/reports"),
                       .Release = "1.2.3",
                       .Environment = "lab",
                       .ServerName = "gw-1"});
  sink->Capture("store alert: disk full");
  sink->CaptureFatal("unhandled exception: std::bad_alloc: std::bad_alloc");
  ASSERT_TRUE(sink->FlushFor(60s));
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const char* levels[] = {"error", "fatal"};
  const char* messages[] = {"store alert: disk full",
                            "unhandled exception: std::bad_alloc: std::bad_alloc"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/reports");
    EXPECT_EQ(reqs[i].headers["content-type"], "application/json");
    auto doc = nlohmann::json::parse(reqs[i].body);
    EXPECT_EQ(doc["level"], levels[i]);
    EXPECT_EQ(doc["message"], messages[i]);
    EXPECT_EQ(doc["release"], "1.2.3");
    EXPECT_EQ(doc["environment"], "lab");
    EXPECT_EQ(doc["server_name"], "gw-1");
    EXPECT_TRUE(Shaped(doc["event_id"], std::string(32, 'x'))) << doc["event_id"];
    EXPECT_TRUE(Shaped(doc["timestamp"], "9999-99-99T99:99:99.999Z")) << doc["timestamp"];
  }
  EXPECT_NE(nlohmann::json::parse(reqs[0].body)["event_id"],
            nlohmann::json::parse(reqs[1].body)["event_id"]);
  EXPECT_EQ(sink->Sent(), 2u);
  EXPECT_EQ(sink->Failed(), 0u);
}

TEST(HttpSink, RefusesEndpointsThatAreNotHttp) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://",
                          "gopher://127.0.0.1:70/"}) {
    auto sink = HttpSink::New({.Endpoint = url});
    EXPECT_FALSE(sink.has_value()) << url;
  }
  auto bad = HttpSink::New({.Endpoint = "ftp://user:hunter2@127.0.0.1/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "error tracking: invalid endpoint ftp://127.0.0.1/x");
}

TEST(HttpSink, AFailedSendFallsBackToStandardErrorWithoutTheEndpointsSecrets) {
  HttpStub stub(Answer(500));
  std::string port = std::to_string(std::stoi(stub.URL().substr(strlen("http://127.0.0.1:"))));
  auto sink = NewSink({.Endpoint = "http://reporter:hunter2@127.0.0.1:" + port +
                                   "/api/7/store?sentry_key=topsecret#frag"});
  ::testing::internal::CaptureStderr();
  sink->Capture("cannot convert metadata: bad node");
  ASSERT_TRUE(sink->FlushFor(60s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "error-tracking: cannot convert metadata: bad node (not sent to http://127.0.0.1:" +
                port + "/api/7/store: endpoint answered 500)\n");
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(err.find("topsecret"), std::string::npos);
  EXPECT_EQ(sink->Failed(), 1u);
  ASSERT_EQ(stub.Requests().size(), 1u);  // the credential itself did go to the endpoint
  EXPECT_EQ(stub.Requests()[0].target, "/api/7/store?sentry_key=topsecret");
  EXPECT_EQ(RedactedEndpoint("https://u:p@errors.example:8443/x?k=v"),
            "https://errors.example:8443/x");
}

TEST(HttpSink, CaptureNeverWaitsForTheNetworkAndTheQueueIsBounded) {
  Gate gate;
  HttpStub stub(Answer(200), gate.Hold());
  auto sink = NewSink({.Endpoint = stub.URL("/r"), .QueueCapacity = 2});
  sink->Capture("first");  // taken by the sender and held at the endpoint
  ASSERT_TRUE(WaitRequests(stub, 1));
  ::testing::internal::CaptureStderr();
  sink->Capture("second");
  sink->Capture("third");
  sink->Capture("fourth");  // the queue holds two: this one goes to standard error
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "error-tracking: fourth (not sent: queue full)\n");
  EXPECT_EQ(sink->Dropped(), 1u);
  EXPECT_FALSE(sink->FlushFor(50ms));  // the first is still held
  gate.Release();
  ASSERT_TRUE(sink->FlushFor(60s));
  std::vector<std::string> got;
  for (const auto& r : stub.Requests()) got.push_back(nlohmann::json::parse(r.body)["message"]);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(HttpSink, AnEndpointThatNeverAnswersTimesOut) {
  Gate gate;
  HttpStub stub(Answer(200), gate.Hold());
  auto sink = NewSink({.Endpoint = stub.URL("/r"), .Timeout = 200ms});
  ::testing::internal::CaptureStderr();
  sink->Capture("lost cause");
  ASSERT_TRUE(sink->FlushFor(60s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error-tracking: lost cause (not sent to " + stub.URL("/r") +
                     ": Timeout was reached)"),
            std::string::npos)
      << err;
  EXPECT_EQ(sink->Failed(), 1u);
  gate.Release();
}

TEST(HttpSink, DestroyingCutsATransferInProgressShort) {
  Gate gate;
  HttpStub stub(Answer(200), gate.Hold());
  auto sink = NewSink({.Endpoint = stub.URL("/r"), .Timeout = 3600s});
  sink->Capture("held");
  sink->Capture("queued");
  ASSERT_TRUE(WaitRequests(stub, 1));
  ::testing::internal::CaptureStderr();
  sink.reset();  // returns although the endpoint holds the request for an hour
  ::testing::internal::GetCapturedStderr();
  gate.Release();
  EXPECT_EQ(stub.Requests().size(), 1u);
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetSink(nullptr); }
  void TearDown() override {
    unsetenv(kEndpointVariable);
    SetSink(previous_);
  }
  std::shared_ptr<Sink> previous_;
};

TEST_F(ConfigureTest, TheEndpointComesFromTheEnvironmentByDefault) {
  HttpStub stub(Answer(202));
  setenv(kEndpointVariable, stub.URL("/env").c_str(), 1);
  ASSERT_OK(Configure({}));
  ASSERT_NE(std::dynamic_pointer_cast<HttpSink>(CurrentSink()), nullptr);
  CaptureError(Wrap(Errorf("no such table"), "cannot create report alert"));
  EXPECT_TRUE(Shutdown());
  EXPECT_NE(std::dynamic_pointer_cast<StderrSink>(CurrentSink()), nullptr);
  ASSERT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ(stub.Requests()[0].target, "/env");
  EXPECT_EQ(nlohmann::json::parse(stub.Requests()[0].body)["message"],
            "cannot create report alert: no such table");
}

TEST_F(ConfigureTest, WithoutAnEndpointOrWithABadOneReportsGoToStandardError) {
  ASSERT_OK(Configure({}));
  EXPECT_NE(std::dynamic_pointer_cast<StderrSink>(CurrentSink()), nullptr);
  setenv(kEndpointVariable, "smtp://user:pw@127.0.0.1/", 1);
  Error err = Configure({});
  EXPECT_EQ(err.Message(), "error tracking: invalid endpoint smtp://127.0.0.1/");
  EXPECT_NE(std::dynamic_pointer_cast<StderrSink>(CurrentSink()), nullptr);
}

// The terminate path: a child program that ends by an uncaught exception reports it as
// fatal, and then still ends as an uncaught exception does (the standard handler's text,
// SIGABRT).
TEST(Terminate, AnUncaughtExceptionIsReportedAndRaisedAgain) {
  struct Case {
    const char* mode;
    const char* message;
    const char* standard_text;
  } cases[] = {
      {"main", "unhandled exception: std::runtime_error: boom in main",
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"thread", "unhandled exception: std::out_of_range: boom on a thread",
       "terminate called after throwing an instance of 'std::out_of_range'"},
      {"none", "terminate called without an active exception",
       "terminate called without an active exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HttpStub stub(Answer(200));
    auto res = hubwarden::testing::RunProc({HW_TERMINATE_CHILD, c.mode},
                                           {std::string(kEndpointVariable) + "=" + stub.URL("/t")});
    EXPECT_EQ(res.status, 128 + SIGABRT) << res.err;
    EXPECT_NE(res.err.find(c.standard_text), std::string::npos) << res.err;
    ASSERT_EQ(stub.Requests().size(), 1u) << res.err;
    auto doc = nlohmann::json::parse(stub.Requests()[0].body);
    EXPECT_EQ(doc["level"], "fatal");
    EXPECT_EQ(doc["message"], c.message);
  }
  // Without an endpoint the report is a line on standard error, before the standard text.
  auto res = hubwarden::testing::RunProc({HW_TERMINATE_CHILD, "main"});
  EXPECT_EQ(res.status, 128 + SIGABRT);
  auto report =
      res.err.find("error-tracking: unhandled exception: std::runtime_error: boom in main\n");
  ASSERT_NE(report, std::string::npos) << res.err;
  EXPECT_GT(res.err.find("terminate called after throwing"), report);
}

}  // namespace
}  // namespace hubwarden::errtrack
