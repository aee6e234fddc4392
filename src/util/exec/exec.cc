#include "util/exec/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/errno_error.h"
#include "base/mutex.h"
#include "base/text.h"

namespace hubwarden::exec {

const Error kErrNotFound = Error::Sentinel("executable file not found in $PATH");

namespace {

Mutex dirs_mu;
std::string tool_dir ABSL_GUARDED_BY(dirs_mu);
std::string init_dir ABSL_GUARDED_BY(dirs_mu);

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A started child: pid and, for streams, the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
};

// Forks and execs. stdout_mode: 0 the caller's standard output and error, 1 pipe (out_fd)
// with the caller's standard error, 2 pipe for stdout and stderr. The child leads a
// process group of its own, so that a kill reaches what it started too. With `grandchild`
// the child forks once more and ends at once, and the tool runs in the grandchild, which
// init adopts and reaps: the caller reaps the child (Reap returns at once) and nothing of
// ours waits for the tool.
Result<Child> Spawn(std::string_view program, const std::vector<std::string>& args, int stdout_mode,
                    bool grandchild = false) {
  auto path = LookPath(program);
  if (!path) return Fail(Wrapf(path.error(), "exec: {}", Quote(program)));
  std::vector<std::string> argv_s;
  argv_s.emplace_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (stdout_mode != 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  int err_pipe[2];  // reports an exec failure from the child
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    if (pipe_fds[0] >= 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return Fail(ErrnoError("pipe", e));
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {pipe_fds[0], pipe_fds[1], err_pipe[0], err_pipe[1], null_fd})
      if (fd >= 0) ::close(fd);
    return Fail(ErrnoError("fork", e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    ::setpgid(0, 0);
    ::dup2(null_fd, 0);
    if (stdout_mode != 0) {
      ::dup2(pipe_fds[1], 1);
      if (stdout_mode == 2) ::dup2(pipe_fds[1], 2);
    }
    int keep = err_pipe[1];
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd)
      if (fd != keep) ::close(fd);
    if (grandchild) {
      pid_t g = ::fork();
      if (g < 0) {
        int e = errno;
        (void)!::write(keep, &e, sizeof e);
        ::_exit(127);
      }
      if (g > 0) ::_exit(0);
    }
    ::execv(path->c_str(), argv.data());
    int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here: a kill may come before the child ran its own
  ::close(err_pipe[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == sizeof child_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return Fail(ErrnoError(fmt::format("fork/exec {}", *path), child_errno));
  }
  return Child{pid, pipe_fds[0]};
}

std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  return d ? std::string(d) : fmt::format("signal {}", sig);
}

Error ExitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", SignalName(WTERMSIG(status)));
  return Errorf("unknown exit {}", status);
}

Error Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  return ExitError(status);
}

class CommandStream : public ReadCloser {
 public:
  CommandStream(const Ctx& ctx, Child child) : child_(child) {
    kill_ = ctx.OnDone([pid = child.pid, this] {
      MutexLock lock(mu_);
      if (!reaped_) ::kill(-pid, SIGKILL);
    });
  }
  ~CommandStream() override { (void)Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(child_.out_fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
  }
  Error Close() override {
    MutexLock close_lock(close_mu_);
    if (closed_) return result_;
    closed_ = true;
    ::close(child_.out_fd);
    {
      MutexLock lock(mu_);
      ::kill(-child_.pid, SIGINT);
    }
    result_ = Reap(child_.pid);
    {
      MutexLock lock(mu_);
      reaped_ = true;
    }
    kill_ = {};
    return result_;
  }

 private:
  Child child_;
  Mutex mu_;  // the kill on ctx end against the reap
  bool reaped_ ABSL_GUARDED_BY(mu_) = false;
  Mutex close_mu_;
  bool closed_ ABSL_GUARDED_BY(close_mu_) = false;
  Error result_ ABSL_GUARDED_BY(close_mu_);
  Ctx::DoneHandle kill_;
};

}  // namespace

void SetToolDir(std::string dir) {
  MutexLock lock(dirs_mu);
  tool_dir = std::move(dir);
}
void SetInitDir(std::string dir) {
  MutexLock lock(dirs_mu);
  init_dir = std::move(dir);
}
std::string ToolDir() {
  MutexLock lock(dirs_mu);
  return tool_dir;
}
std::string InitDir() {
  MutexLock lock(dirs_mu);
  return init_dir.empty() ? "/etc/init.d" : init_dir;
}

Result<std::string> LookPath(std::string_view program) {
  if (program.empty()) return Fail(kErrNotFound);
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    if (Executable(p)) return p;
    return Fail(ErrnoError(fmt::format("stat {}", p), errno != 0 ? errno : ENOENT));
  }
  if (std::string dir = ToolDir(); !dir.empty()) {
    std::string p = dir + "/" + std::string(program);
    if (Executable(p)) return p;
    return Fail(kErrNotFound);
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + std::string(program);
    if (Executable(p)) return p;
    if (colon == std::string_view::npos) break;
    path = path.substr(colon + 1);
  }
  return Fail(kErrNotFound);
}

Result<std::string> InitScript(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid service name {}", Quote(name)));
  }
  return InitDir() + "/" + std::string(name);
}

namespace {
Error RunMode(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
              std::string* output, int mode);
}  // namespace

Error Run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
          std::string* output) {
  return RunMode(ctx, program, args, output, output ? 2 : 0);
}

Error Output(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
             std::string* out) {
  return RunMode(ctx, program, args, out, 1);
}

namespace {
Error RunMode(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
              std::string* output, int mode) {
  auto child = Spawn(program, args, mode);
  if (!child) return child.error();
  Mutex mu;
  bool reaped = false;
  auto kill = ctx.OnDone([&] {
    MutexLock lock(mu);
    if (!reaped) ::kill(-child->pid, SIGKILL);
  });
  if (output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(child->out_fd, buf, sizeof buf);
      if (n > 0) {
        output->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(child->out_fd);
  }
  // Hold mu while reaping so that the kill never hits a reused pid.
  int status = 0;
  Error err;
  for (;;) {
    pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      MutexLock lock(mu);
      reaped = true;
      err = ExitError(status);
      break;
    }
    if (r < 0 && errno != EINTR) {
      err = ErrnoError("wait", errno);
      break;
    }
    // Block until the child changes state without reaping it, then reap under mu.
    siginfo_t info;
    ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT);
  }
  kill = {};
  return err;
}
}  // namespace

// No thread waits for the tool: joining one at stop would wait for a tool that may be the
// one stopping this daemon (an init script's restart). The tool runs as a grandchild
// (Spawn), and the middle process that ended at once is reaped here.
Error Start(std::string_view program, const std::vector<std::string>& args) {
  auto child = Spawn(program, args, 0, true);
  if (!child) return child.error();
  (void)Reap(child->pid);  // the middle process's own exit status says nothing of the tool
  return {};
}

Result<std::unique_ptr<ReadCloser>> StartCommand(const Ctx& ctx, std::string_view program,
                                                 const std::vector<std::string>& args) {
  auto child = Spawn(program, args, 1);
  if (!child) return Fail(child.error());
  return std::unique_ptr<ReadCloser>(std::make_unique<CommandStream>(ctx, *child));
}

}  // namespace hubwarden::exec
