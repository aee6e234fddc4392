// The README's first steps as a newcomer takes them: `scripts/run` starts the daemon (the
// program built here stands in for its build), then each of the README's blocks is pasted
// whole, as one input into a shell (so a `read` would swallow the line after it), in order,
// from the folder of a clone, and the answers the README shows are checked. The daemon runs in a
// network namespace of its own with a veth pair of a known MAC address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/require.h"
#include "support/shell.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace hubwarden::cmd {
namespace {

using ::testing::HasSubstr;
using testing::Ip;
using ::testing::Not;
using testing::Proc;
using testing::RunProc;
using testing::TempDir;

// The shell block between "<!-- NAME:begin -->" and "<!-- NAME:end -->" of the README.
std::string ReadmeBlock(const std::string& readme, const std::string& name) {
  const std::string begin = "<!-- " + name + ":begin -->", end = "<!-- " + name + ":end -->";
  size_t at = readme.find(begin), stop = readme.find(end);
  if (at == std::string::npos || stop == std::string::npos || stop < at) return "";
  std::string block = readme.substr(at + begin.size(), stop - at - begin.size());
  size_t open = block.find("```sh\n"), close = block.rfind("```");
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  return block.substr(open + 6, close - open - 6);
}

TEST(FirstStepsTest, TheReadmeTakesANewcomerToTheApiAndTheCommandLine) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  HW_REQUIRE(Ip("netns list"), "ip netns does not work here (iproute2)");
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE_PROGRAM("jq");
  const std::string readme = TempDir::Read(HW_SOURCE_DIR "/README.md");
  const std::string steps = ReadmeBlock(readme, "first-steps");
  const std::string browser = ReadmeBlock(readme, "first-steps-browser");
  ASSERT_FALSE(steps.empty()) << "README.md has no first-steps block";
  ASSERT_FALSE(browser.empty()) << "README.md has no first-steps-browser block";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      readme, m, std::regex(R"(http://127\.0\.0\.1:8080/oauth/authorize\?[^ >)\n]*)")));
  const std::string authorize = m.str();

  const std::string ns = "hwf" + std::to_string(getpid());
  ASSERT_TRUE(Ip("netns add " + ns));
  testing::DeleteNetns cleanup{ns};
  ASSERT_TRUE(Ip("-n " + ns + " link add hw0 address 02:ab:cd:0e:f1:30 type veth peer name hw1"));
  ASSERT_TRUE(Ip("-n " + ns + " link set lo up"));

  // The clone's folder: its scripts, and the release program where scripts/run installs it.
  TempDir clone;
  namespace fs = std::filesystem;
  fs::create_symlink(HW_SOURCE_DIR "/scripts", clone.File("scripts"));
  fs::create_directories(clone.File("build/run/root/bin"));
  fs::create_symlink(HW_AGENT_PATH, clone.File("build/run/root/bin/agent"));
  // The router's tools are recording stand-ins: none runs for real.
  for (const char* tool : {"ping", "ip", "iw", "uci", "wifi", "ifconfig"}) {
    clone.StandIn(std::string("tools/") + tool, clone.File("tools.log"));
  }
  const std::string log = clone.File("daemon.log");
  const std::string in_ns = "ip netns exec " + ns + " ";
  Proc daemon({"/bin/sh", "-c",
               "cd " + clone.path() + " && exec " + in_ns +
                   "env HUBWARDEN_AGENT=build/run/root/bin/agent " +
                   "HUBWARDEN_TOOL_DIR=" + clone.File("tools") + " scripts/run 2>" + log});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (TempDir::Read(log).find("msg=\"supervisor start\"") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT(TempDir::Read(log), HasSubstr("msg=\"supervisor start\""));
  // Every listener answers before the first command is pasted.
  ASSERT_EQ(RunProc({"/bin/sh", "-c",
                     in_ns + "curl -sS --retry 30 --retry-connrefused --retry-delay 1 -o /dev/null "
                             "http://127.0.0.1:8080/login"})
                .status,
            0);

  // The block is the shell's standard input, as a paste into a terminal is.
  auto paste = [&](const std::string& name, const std::string& input) {
    const std::string stdin_file = clone.Write(name + ".in", input);
    return RunProc(
        {"/bin/sh", "-c",
         "cd " + clone.path() + " && " + in_ns + "bash -euo pipefail -s <" + stdin_file});
  };
  auto first = paste("steps", steps);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, ::testing::StartsWith("[]\n"));  // registered
  EXPECT_THAT(first.out,
              HasSubstr("\n[{\"id\":\"1\",\"name\":\"Home\"}]\n"));  // the sites, signed in
  EXPECT_THAT(
      first.out,
      HasSubstr(
          "\n{\"id\":\"1\",\"login\":\"owner\",\"name\":\"\",\"active\":true,"
          "\"pending\":false,\"permissions\":[\"read\",\"write\",\"admin\"],\"siteId\":\"1\"}\n"));
  // The member made by the owner, with a starting password of its own.
  EXPECT_TRUE(std::regex_search(
      first.out, std::regex("\n\\{\"id\":\"2\",\"login\":\"guest\",\"name\":\"\",\"active\":true,"
                            "\"pending\":false,\"permissions\":\\[\"read\"\\],\"siteId\":\"1\","
                            "\"initial_password\":\"[A-Za-z0-9]{16}\"\\}\n")))
      << first.out;
  // The websocket's first message.
  EXPECT_THAT(
      first.out,
      HasSubstr(R"({"channel":"1","event":"gatewayOnline","data":"{\"name\":\"gatewayOnline\",)"));
  EXPECT_THAT(first.out, HasSubstr(R"(\"siteId\":\"1\",\"value\":\")"));
  EXPECT_THAT(first.out,
              HasSubstr("Common Name: 02:AB:CD:0E:F1:30\nDaemon\n  Version: "));  // agent info
  EXPECT_THAT(first.out, HasSubstr("\nnode_load1 "));                             // metrics
  // A mistyped password stops the block at the token, with the token endpoint's answer.
  std::string wrong = steps;
  for (size_t at; (at = wrong.find("password=change-me-now")) != std::string::npos;) {
    wrong.replace(at, 22, "password=wrong-password");
  }
  auto mistyped = paste("wrong", wrong);
  EXPECT_NE(mistyped.status, 0);
  EXPECT_THAT(mistyped.err, HasSubstr("\"error\":\"invalid_grant\"")) << mistyped.err;
  EXPECT_THAT(mistyped.out + mistyped.err, Not(HasSubstr("token not found")));

  auto code = RunProc({"/bin/sh", "-c",
                       in_ns + "/usr/bin/python3 " + std::string(HW_SOURCE_DIR) +
                           "/tests/app/agent/first_steps_browser.py '" + authorize +
                           "' owner change-me-now"});
  ASSERT_EQ(code.status, 0) << code.err;
  std::string code_text = code.out;
  while (!code_text.empty() && code_text.back() == '\n') code_text.pop_back();
  // The README's one line by hand, then the block.
  auto signed_in = paste("browser", "code=" + code_text + "\n" + browser);
  EXPECT_EQ(signed_in.status, 0) << signed_in.out << signed_in.err;
  auto lines = [](const std::string& out) {
    std::vector<std::string> v;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) {
      if (!l.empty()) v.push_back(l);
    }
    return v;
  };
  auto answers = lines(signed_in.out);
  ASSERT_EQ(answers.size(), 2u) << signed_in.out;
  for (const auto& answer : answers) {  // the code's pair, then the refreshed one
    EXPECT_THAT(answer, HasSubstr("\"access_token\":\"")) << answer;
    EXPECT_THAT(answer, HasSubstr("\"expires_in\":7200")) << answer;
    EXPECT_THAT(answer, HasSubstr("\"refresh_token\":\"")) << answer;
  }
  EXPECT_NE(answers[0], answers[1]);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait().status, 0);
  const std::string text = TempDir::Read(log);
  EXPECT_THAT(text, HasSubstr("msg=\"supervisor done\""));
  // Nothing left the machine: no DNS-SD task, no network check's ping or neighbour flush,
  // and the settings file that scripts/run wrote is complete.
  EXPECT_THAT(text, HasSubstr("msg=\"skip dnssd\""));
  EXPECT_THAT(text, Not(HasSubstr("task=dnssd")));
  EXPECT_THAT(text, Not(HasSubstr("http-secrets file")));
  EXPECT_THAT(text, Not(HasSubstr("unknown key")));
  const std::string tools = TempDir::Read(clone.File("tools.log"));
  EXPECT_THAT(tools, Not(HasSubstr("ping ")));
  EXPECT_THAT(tools, Not(HasSubstr("neigh")));
}

}  // namespace
}  // namespace hubwarden::cmd
