// Runs command lines of the client in this process against a fake daemon and compares
// printed text, exit status and the requests the fake received with a table row.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "cli/client/commands.h"
#include "cli/client/fake_daemon.h"
#include "support/cli_capture.h"
#include "support/require.h"
#include "util/flag/flag_set.h"

namespace hubwarden::testing {

// One command line through the tree: standard output and error captured, a parser exit
// recorded as the status it would end the process with. `setup` gets the tree's shared
// configuration before the run (a test's dial function).
inline CliOutcome RunCli(std::vector<std::string> args, const Ctx& ctx = Ctx::Background(),
                         const std::function<void(cmd::RootConfig&)>& setup = {}) {
  return CaptureCli([&] {
    cmd::ConfigPtr config;
    auto root = cmd::BuildClientTree(std::cout, &config);
    if (setup) setup(*config);
    return cmd::ExecuteCommand(*root, ctx, args, std::cerr);
  });
}

using Answer = FakeDaemon::Answer;

struct CliRow {
  std::string name;
  std::vector<std::string> args;
  std::vector<Answer> answers;
  int status = 0;
  std::string out;                 // exact, or "re:" and a pattern for the whole text
  std::vector<std::string> calls;  // "<method> <request text>", in order
  std::string err;                 // a part of standard error ("" checks nothing)
};

// The fakes a table runs against.
enum class FakeKind { kInProcess, kPython };
inline std::string FakeName(const ::testing::TestParamInfo<FakeKind>& p) {
  return p.param == FakeKind::kInProcess ? "InProcess" : "Python";
}

class CliTable : public ::testing::TestWithParam<FakeKind> {
 protected:
  void SetUp() override {
    if (GetParam() == FakeKind::kInProcess) {
      daemon_ = StartInProcessDaemon();
    } else {
      HW_REQUIRE_PROGRAM("/usr/bin/python3");
      std::string why;
      daemon_ = StartPythonDaemon(&why);
      if (!daemon_) HW_SKIP_OR_FAIL(why);
    }
  }

  // Runs every row with the fake's address given first.
  void RunRows(const std::vector<CliRow>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      daemon_->Script(row.answers);
      std::vector<std::string> args = {"-addr", daemon_->Address()};
      args.insert(args.end(), row.args.begin(), row.args.end());
      auto got = RunCli(args);
      EXPECT_EQ(got.status, row.status) << got.err;
      if (row.out.rfind("re:", 0) == 0) {
        EXPECT_TRUE(std::regex_match(got.out, std::regex(row.out.substr(3)))) << got.out;
      } else {
        EXPECT_EQ(got.out, row.out);
      }
      if (!row.err.empty()) {
        EXPECT_NE(got.err.find(row.err), std::string::npos) << got.err;
      }
      std::vector<std::string> calls;
      for (const auto& c : daemon_->Calls()) calls.push_back(c.method + " " + c.request);
      EXPECT_EQ(calls, row.calls);
    }
  }

  std::unique_ptr<FakeDaemon> daemon_;
};

// Shorthands of the tables.
inline Answer Ok(std::string method, std::vector<std::string> responses = {""}) {
  return Answer{std::move(method), std::move(responses)};
}
inline Answer Stream(std::string method, std::vector<std::string> responses) {
  return Answer{std::move(method), std::move(responses)};
}
inline Answer Failing(std::string method, int code, std::string message) {
  return Answer{std::move(method), {}, code, std::move(message)};
}

inline constexpr const char* kZW51 = "metadata { zwave { node_id: 5 endpoint_id: 1 } }";

}  // namespace hubwarden::testing
