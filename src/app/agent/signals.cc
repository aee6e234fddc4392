#include "app/agent/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/heap.h"

namespace hubwarden::cmd {

namespace {

// How often the idle watcher gives the C library's free heap back (base/heap.h).
constexpr int kReleaseHeapEveryMs = 5 * 60 * 1000;

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SignalContext::Block() {
  sigset_t set = Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext() {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  Block();
  sigset_t set = Signals();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int ready = poll(fds, 2, kReleaseHeapEveryMs);
      if (ready < 0) continue;
      if (ready == 0) {
        ReleaseFreeHeap();
        continue;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (read(signal_fd_, &info, sizeof info) == sizeof info) cancel_();
      }
    }
  });
}

void SignalContext::Stop() {
  if (!watcher_.joinable()) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  watcher_.join();
  close(signal_fd_);
  close(wake_fd_);
  sigset_t set = Signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace hubwarden::cmd
