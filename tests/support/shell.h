// Shell commands for tests that drive outside tools (sqlite3, ip, python3 clients, mount):
// a command line run by /bin/sh, its exit status and what it printed. An argument vector
// without a shell is `RunProc` (subprocess.h); a file's whole text is `TempDir::Read` and a
// bounded wait `TempDir::Eventually` (temp_dir.h).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hubwarden::testing {

struct ShellResult {
  int status = -1;   // the exit status; -1 when the command did not exit (a signal) or never ran
  std::string text;  // what it printed
};

// Runs `cmd` under /bin/sh: its exit status and its standard output. Its standard error is
// the test's own (in the test's log), unless the command redirects it.
inline ShellResult ShellStdout(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The same with the standard error of `cmd`'s last command in `text` too, in the order
// printed (`cmd 2>&1`).
inline ShellResult Shell(const std::string& cmd) { return ShellStdout(cmd + " 2>&1"); }

// Runs `ip ARGS` with its output dropped: true when it exits 0.
inline bool Ip(const std::string& args) {
  return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Deletes the network namespace `name` (and what runs in it) when it goes out of scope:
// the cleanup of a namespace a test made.
struct DeleteNetns {
  std::string name;
  ~DeleteNetns() { Ip("netns del " + name); }
};

}  // namespace hubwarden::testing
