/*
 * Wraps a pthread condition that times its waits on the monotonic clock. Notifiers take mu_, which
 * a waiter holds until the pthread wait releases it. Spec turns deadlines into the absolute times
 * WaitInner takes.
 */
#include "base/cond_var.h"

#include <cerrno>

namespace hubwarden {

CondVar::CondVar() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&cond_); }

void CondVar::notify_one() noexcept {
  std::lock_guard inner(mu_);
  pthread_cond_signal(&cond_);
}

void CondVar::notify_all() noexcept {
  std::lock_guard inner(mu_);
  pthread_cond_broadcast(&cond_);
}

timespec CondVar::Spec(Clock::time_point until) {
  const auto cap = Clock::now() + std::chrono::hours(24);
  if (until > cap) until = cap;
  // steady_clock is CLOCK_MONOTONIC.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  timespec ts{};
  // A time at or before the clock's zero stays {0, 0}, already past; 1500000000 ns becomes 1 s and
  // 500000000 ns.
  if (ns > 0) {
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  return ts;
}

// Needs mu_ held. A time-out is not reported: wait_until and StopWait read the clock again
// instead.
void CondVar::WaitInner(const timespec* until) {
  if (until == nullptr) {
    pthread_cond_wait(&cond_, mu_.native_handle());
  } else {
    (void)pthread_cond_timedwait(&cond_, mu_.native_handle(), until);
  }
}

}  // namespace hubwarden
