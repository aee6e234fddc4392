// Runs a command line in this process with standard output and error captured; a parser's
// exit (flag::ErrorHandling::kExitOnError) is recorded as the status it would end the
// process with instead of ending it.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "util/flag/flag_set.h"

namespace hubwarden::testing {

struct CliOutcome {
  int status = 0;
  std::string out, err;
};

// `run` returns the command's status (0, or 1 after an error).
inline CliOutcome CaptureCli(const std::function<int()>& run) {
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  std::optional<int> exit_code;
  flag::FlagSet::SetExitFunc([&exit_code](int code) {
    if (!exit_code) exit_code = code;
  });
  int status = run();
  flag::FlagSet::SetExitFunc(nullptr);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {exit_code ? *exit_code : status, out.str(), err.str()};
}

}  // namespace hubwarden::testing
