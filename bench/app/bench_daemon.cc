// The daemon's start-up on an empty data directory: the real executable from its start to
// "supervisor start" and to the last task's "status=running" line. Each iteration starts
// the daemon in a fresh directory, follows its standard error line by line, waits until
// no line has come for a second after "supervisor start", then stops it with SIGTERM.
// The reported time is the one to the last "status=running".
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
  bool ok = false;
  double to_start = 0;    // seconds to "supervisor start"
  double to_running = 0;  // seconds to the last "status=running"
  int running = 0;        // number of "status=running" lines
};

Timings RunOnce(const std::string& data) {
  Timings t;
  std::vector<std::string> args = {HW_AGENT_PATH,
                                   "daemon",
                                   "-i",
                                   "lo",
                                   "-db-path",
                                   data + "/main.db",
                                   "-http-tls-addr=",
                                   "-reports-live",
                                   data + "/reports.db",
                                   "-reports-backup",
                                   data + "/reports.bak",
                                   "-zwave-workdir",
                                   data + "/zwave"};
  int fds[2];
  if (pipe(fds) != 0) return t;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    setenv("SKIP_ZWAVE", "yes", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string pending;
  bool started = false, stopped = false;
  auto quiet_until = Clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - Clock::now()).count());
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, stopped ? 60000 : std::max(wait_ms, 0));
    if (n == 0 && !stopped) {  // quiet (or the overall bound): stop the daemon
      kill(pid, SIGTERM);
      stopped = true;
      continue;
    }
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    auto now = Clock::now();
    pending.append(buf, static_cast<size_t>(r));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      double at = std::chrono::duration<double>(now - start).count();
      if (stopped) continue;
      if (line.find("msg=\"supervisor start\"") != std::string_view::npos) {
        started = true;
        t.to_start = at;
        t.to_running = at;
      }
      if (started && line.find("status=running") != std::string_view::npos) {
        t.to_running = at;
        ++t.running;
      }
      if (started) quiet_until = now + std::chrono::seconds(1);
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  t.ok = started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

void BM_DaemonStartup(benchmark::State& state) {
  double start_sum = 0;
  int running = 0;
  for (auto _ : state) {
    hubwarden::testing::TempDir dir;
    Timings t = RunOnce(dir.path());
    if (!t.ok) {
      state.SkipWithError("the daemon did not start and stop cleanly");
      return;
    }
    state.SetIterationTime(t.to_running);
    start_sum += t.to_start;
    running = t.running;
  }
  state.counters["to_supervisor_start_ms"] =
      benchmark::Counter(start_sum * 1000, benchmark::Counter::kAvgIterations);
  state.counters["tasks_running"] = running;
}
BENCHMARK(BM_DaemonStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
