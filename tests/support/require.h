// What a test needs from the machine: a program, a privilege, a network namespace. On a
// developer's machine a missing need skips the test with the reason; under CI=true (what
// CI sets) or HW_REQUIRE_TOOLS=1 it fails the test with the reason, since the setup script
// installs every tool the suite uses and a skipped test there would hide a fault.
//
//   HW_REQUIRE_PROGRAM("openssl");
//   HW_REQUIRE(geteuid() == 0, "needs root to create a network namespace");
//   if (!pair.Ok()) HW_SKIP_OR_FAIL(pair.Reason());
//
// They return from the test body (or SetUp), as GTEST_SKIP and FAIL do.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace hubwarden::testing {

// True when the environment variable is set to something other than "", "0" or "false".
inline bool EnvSwitchOn(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return !s.empty() && s != "0" && s != "false";
}

// True under CI=true or HW_REQUIRE_TOOLS=1: a missing need is then a failure.
inline bool NeedsRequired() { return EnvSwitchOn("CI") || EnvSwitchOn("HW_REQUIRE_TOOLS"); }

// True when `name` is an executable regular file: as given when it holds a '/', else in
// one of the folders of PATH (as execvp looks it up).
inline bool HaveProgram(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return executable(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (executable((dir.empty() ? std::string(".") : dir) + "/" + std::string(name))) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace hubwarden::testing

// Skips the test outside CI and fails it under CI=true or HW_REQUIRE_TOOLS=1, with the
// reason (anything a std::string can be made from) in the message.
#define HW_SKIP_OR_FAIL(reason)                                                       \
  do {                                                                                \
    const std::string hw_need_reason_ = (reason);                                     \
    if (::hubwarden::testing::NeedsRequired()) {                                      \
      FAIL() << hw_need_reason_ << " (required under CI=true or HW_REQUIRE_TOOLS=1)"; \
    }                                                                                 \
    GTEST_SKIP() << hw_need_reason_;                                                  \
  } while (false)

// The same unless the condition holds.
#define HW_REQUIRE(condition, reason)          \
  do {                                         \
    if (!(condition)) HW_SKIP_OR_FAIL(reason); \
  } while (false)

// The same unless the program is found (PATH lookup, or the path itself when it has a '/').
#define HW_REQUIRE_PROGRAM(name)                      \
  HW_REQUIRE(::hubwarden::testing::HaveProgram(name), \
             "missing program " + std::string(name) + " (scripts/setup installs it)")
