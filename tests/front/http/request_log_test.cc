// The request log's one record names the status that went out: the error handler's for a
// returned error, the handler's own answer otherwise (also when it answered and then failed);
// a request the frame refuses before its handler (a body beyond its route's bound: 413; a bad
// path) is logged with its status; all of them at info.
#include <gtest/gtest.h>

#include "front/rest/api_fixture.h"

namespace hubwarden::http::testing_api {

using rest::testing_api::ApiFixture;
namespace {

class RequestLogTest : public ApiFixture {
 protected:
  void Customize() override {
    server_.ConfigureHook = [](Router& r) {
      auto g = r.MakeGroup("/logged");
      g.GET("/fails", [](Context&) -> Error { return Error("broken"); });
      g.GET("/teapot", [](Context&) -> Error { return HTTPError(418, "short and stout"); });
      g.GET("/created", [](Context& c) -> Error { return c.String(201, "made"); });
      g.GET("/answered-then-failed", [](Context& c) -> Error {
        if (Error err = c.String(202, "taken")) return err;
        return Error("late failure");
      });
      g.POST("/big", [](Context& c) -> Error { return c.String(200, "read"); });
    };
  }
};

TEST_F(RequestLogTest, LogsTheStatusSent) {
  Start();
  const std::string big = dir_.Write("big.bin", std::string(16 << 20, 'x'));
  struct Case {
    std::vector<std::string> args;
    int status;  // answered and logged
  } cases[] = {
      {{"/nowhere"}, 404},
      {{"-X", "DELETE", "/login"}, 405},
      {{"/api/v1/nowhere"}, 401},
      {{"/logged/fails"}, 500},
      {{"/logged/teapot"}, 418},
      {{"/logged/created"}, 201},
      {{"/logged/answered-then-failed"}, 202},
      // Refused by the frame before the handler (or before any route): in the log all the same.
      {{"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + big, "/logged/big"},
       413},
      {{"--path-as-is", "/logged/bad%zzpath"}, 400},
  };
  for (const auto& c : cases) {
    const std::string path = c.args.back();
    SCOPED_TRACE(path);
    EXPECT_EQ(Curl(c.args).status, c.status);
    const std::string text = log_->Text();
    EXPECT_NE(text.find("uri=" + path + " status=" + std::to_string(c.status) + " "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("uri=" + path + " status=200 "), std::string::npos) << text;
  }
  // The request log is written at info: below the least level none of these lines is.
  struct Restore {
    log::Level was = log::MinLevel();
    ~Restore() { log::SetMinLevel(was); }
  } restore;
  log::SetMinLevel(log::Level::kWarn);
  const size_t before = log_->Text().size();
  for (const auto& c : cases) EXPECT_EQ(Curl(c.args).status, c.status);
  EXPECT_EQ(log_->Text().find("uri=", before), std::string::npos) << log_->Text().substr(before);
}

}  // namespace
}  // namespace hubwarden::http::testing_api
