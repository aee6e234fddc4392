#include "util/exec/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>

#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "support/threads.h"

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
  EXPECT_OK(exec::Run(Ctx::Background(), "/bin/true", {}));
}

TEST(ExecTest, ContextEndKillsAndStartDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  Error err = exec::Run(ctx, "/bin/sleep", {"600"});
  t.join();
  EXPECT_EQ(err.Message(), "signal: Killed");
  EXPECT_OK(Start("/bin/sleep", {"0"}));
}

// A started tool that still runs holds no thread of ours, and is not our child: init
// adopts and reaps it, so nothing of ours is left waiting at a stop.
TEST(ExecTest, StartLeavesNoThreadAndNoChildOfOurs) {
  TempDir dir;
  std::string fifo = dir.File("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string ppid = dir.File("ppid");
  // Says its parent, then waits until the test opens the fifo.
  std::string tool = dir.Write("tool",
                               "#!/bin/sh\necho $PPID > " + ppid + ".tmp && mv " + ppid + ".tmp " +
                                   ppid + "\ncat " + fifo + " > /dev/null\n",
                               0755);
  const int before = hubwarden::testing::ThreadCount();
  ASSERT_OK(Start(tool, {}));
  ASSERT_TRUE(TempDir::Eventually([&] { return !TempDir::Read(ppid).empty(); }));
  EXPECT_EQ(hubwarden::testing::ThreadCount(), before);
  EXPECT_NE(std::stoi(TempDir::Read(ppid)), static_cast<int>(::getpid()));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours, running or ended
  EXPECT_EQ(errno, ECHILD);
  int w = ::open(fifo.c_str(), O_WRONLY);  // the tool ends
  ASSERT_GE(w, 0);
  ::close(w);
}

// Our own standard output and error sent to a file while it lives.
class OwnOutputToFile {
 public:
  explicit OwnOutputToFile(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~OwnOutputToFile() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(ExecTest, WhatAToolWritesAndNobodyCapturesGoesToOurOutput) {
  TempDir dir;
  std::string tool = dir.Write(
      "uci", "#!/bin/sh\necho \"set $*\"\necho \"uci: Entry not found\" >&2\nexit 1\n", 0755);
  std::string captured;
  Error run, output;
  {
    OwnOutputToFile own(dir.File("own.txt"));
    run = exec::Run(Ctx::Background(), tool, {"wireless.x=1"});
    output = exec::Output(Ctx::Background(), tool, {"captured"}, &captured);
  }
  EXPECT_EQ(run.Message(), "exit status 1");
  EXPECT_EQ(output.Message(), "exit status 1");
  EXPECT_EQ(captured, "set captured\n");  // standard output to the caller, standard error to ours
  EXPECT_EQ(TempDir::Read(dir.File("own.txt")),
            "set wireless.x=1\nuci: Entry not found\nuci: Entry not found\n");
}

TEST(ExecTest, ContextEndKillsWhatTheToolStartedToo) {
  TempDir dir;
  // The shell waits for a child of its own that holds the output pipe: killing the shell
  // alone would leave the read waiting for that child.
  std::string tool = dir.Write(
      "hang", "#!/bin/sh\necho started > '" + dir.File("started") + "'\nsleep 600\necho late\n",
      0755);
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "output captured" : "output not captured");
    std::filesystem::remove(dir.File("started"));
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    std::string out;
    auto run = std::async(std::launch::async, [&, c = ctx] {
      return exec::Run(c, tool, {}, capture ? &out : nullptr);
    });
    ASSERT_TRUE(TempDir::Eventually([&] { return std::filesystem::exists(dir.File("started")); }));
    cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get().Message(), "signal: Killed");
    EXPECT_EQ(out, "");
  }
}

TEST(ExecTest, LookupAndInitScripts) {
  TempDir dir;
  SetToolDir(dir.path());
  EXPECT_TRUE(Is(LookPath("reboot").error(), kErrNotFound));  // never the real one
  dir.Write("reboot", "#!/bin/sh\n", 0755);
  EXPECT_EQ(*LookPath("reboot"), dir.File("reboot"));
  SetToolDir("");
  EXPECT_EQ(*InitScript("network"), "/etc/init.d/network");
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"})
    EXPECT_FALSE(InitScript(bad)) << bad;
  auto missing = exec::Run(Ctx::Background(), "no-such-tool-here", {});
  EXPECT_TRUE(Is(missing, kErrNotFound));
}

}  // namespace
}  // namespace hubwarden::exec
