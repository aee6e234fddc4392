/*
 * Checks how child processes are run: output and exit status come back to the caller, a cancelled
 * context ends the child, and names resolve to paths in the tool directory or in /etc/init.d. The
 * tests use real system programs and small scripts written to a temporary directory. The tool
 * directory stays set between calls, so the order of steps in the lookup test matters.
 */
#include "exec/exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hubwarden::exec {
namespace {

using testing::TempDir;

TEST(ExecTest, RunReportsExitAndOutputAndClosesDescriptors) {
  TempDir dir;
  // Lists the open descriptors of the child: only 0, 1, 2 (and the shell's own).
  std::string script = dir.Write("fds", "#!/bin/sh\nls /proc/self/fd\nexit 3\n", 0755);
  int null_fd = open("/dev/null", O_RDONLY);
  int leaked = dup2(null_fd, 100);  // not close-on-exec: must still not reach the child
  close(null_fd);
  std::string out;
  Error err = exec::Run(Ctx::Background(), script, {}, &out);
  close(leaked);
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(std::to_string(leaked) + "\n")));
  EXPECT_FALSE(exec::Run(Ctx::Background(), "/bin/true", {}));
}

TEST(ExecTest, ContextEndKillsAndStartDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  // The cancel function is copied under a new name because C++17 lambdas cannot capture a
  // structured binding directly. It fires after 50 ms, long before the 600-second sleep would end.
  std::thread t([c = cancel] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); c(); });
  Error err = exec::Run(ctx, "/bin/sleep", {"600"});
  t.join();
  EXPECT_EQ(err.Message(), "signal: Killed");
  EXPECT_FALSE(Start("/bin/sleep", {"0"}));
}

TEST(ExecTest, LookupAndInitScripts) {
  TempDir dir;
  SetToolDir(dir.path());
  EXPECT_TRUE(Is(LookPath("reboot").error(), kErrNotFound));  // never the real one
  dir.Write("reboot", "#!/bin/sh\n", 0755);
  EXPECT_EQ(*LookPath("reboot"), dir.File("reboot"));
  SetToolDir("");
  EXPECT_EQ(*InitScript("network"), "/etc/init.d/network");
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"}) EXPECT_FALSE(InitScript(bad)) << bad;
  auto missing = exec::Run(Ctx::Background(), "no-such-tool-here", {});
  EXPECT_TRUE(Is(missing, kErrNotFound));
}

}  // namespace
}  // namespace hubwarden::exec
