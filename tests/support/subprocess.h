// Runs a program as a child for a test: arguments, extra environment, captured standard
// output and error, exit status; or starts it in the background and signals it later.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hubwarden::testing {

struct ProcResult {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
};

class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int o[2], e[2];
    (void)!pipe(o);
    (void)!pipe(e);
    // Everything the child needs is made before it starts: the child may not allocate.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<char*> envp;
    for (char** p = environ; *p; ++p) {
      std::string_view have(*p);
      bool replaced = false;  // a given "K=V" takes the place of the inherited K
      for (const auto& kv : env) {
        auto eq = kv.find('=');
        if (eq != std::string::npos &&
            have.substr(0, eq + 1) == std::string_view(kv).substr(0, eq + 1))
          replaced = true;
      }
      if (!replaced) envp.push_back(*p);
    }
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    // posix_spawn, not fork: a fork copies the page tables of the whole test process (the
    // sanitizers' shadow memory makes them large), which costs tens of milliseconds of CPU
    // per child; the child's set-up is the same (pipes for output, /dev/null for input, no
    // other descriptor, no blocked signal).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, o[1], 1);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#ifdef __GLIBC__
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    // musl has no closefrom action: each descriptor open now, from /proc/self/fd (musl's
    // child ignores a close that fails, as for one another thread closed meanwhile).
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (dirent* d = readdir(fds)) {
        int fd = std::atoi(d->d_name);
        if (fd > 2 && fd != dirfd(fds)) posix_spawn_file_actions_addclose(&actions, fd);
      }
      closedir(fds);
    }
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, a[0], &actions, &attr, a.data(), envp.data()) != 0) {
      pid_ = -1;  // not started: reported as a program that could not be run
      waited_ = true;
      result_.status = 127;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(o[1]);
    close(e[1]);
    out_fd_ = o[0];
    err_fd_ = e[0];
    if (pid_ < 0) {
      close(out_fd_);
      close(err_fd_);
      return;
    }
    reader_ = std::thread([this] { Drain(); });
  }
  ~Proc() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  // Waits for the end (killing the child after `bound`).
  ProcResult Wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (waited_) return result_;
    auto until = std::chrono::steady_clock::now() + bound;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    reader_.join();
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result_;
  }

 private:
  void Drain() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::thread reader_;
  bool waited_ = false;
  ProcResult result_;
};

inline ProcResult RunProc(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  Proc p(std::move(argv), std::move(env));
  return p.Wait();
}

}  // namespace hubwarden::testing
