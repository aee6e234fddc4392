// CondVar: a condition variable whose deadlines are kept on the monotonic clock with every C
// library. libstdc++ waits for a steady_clock deadline on CLOCK_MONOTONIC only where the C
// library has pthread_cond_clockwait (glibc); with musl, the board's, it turns the deadline
// into a wall-clock one, so a clock step (the board starts near 1970 and steps forward at its
// first time sync, and may be set back) would end such waits at once or stretch them by the
// step. CondVar waits on a condition set to CLOCK_MONOTONIC.
//
// Its interface is std::condition_variable_any's: notify_one/notify_all, wait, wait_until and
// wait_for with and without a predicate, for any lock (std::unique_lock<std::mutex> mostly),
// and the forms with a std::stop_token, which also end when a stop is requested. A deadline
// of another clock is taken as the span from now. Notifying with or without the lock held
// never loses a wake-up.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace hubwarden {

class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  template <typename Lock>
  void wait(Lock& lock) {
    Once(lock, nullptr, nullptr);
  }
  template <typename Lock, typename Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) Once(lock, nullptr, nullptr);
  }

  template <typename Lock, typename C, typename D>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<C, D>& t) {
    const Clock::time_point until = Steady(t);
    timespec ts = Spec(until);
    Once(lock, &ts, nullptr);
    return Clock::now() < until ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <typename Lock, typename C, typename D, typename Pred>
  bool wait_until(Lock& lock, const std::chrono::time_point<C, D>& t, Pred pred) {
    const Clock::time_point until = Steady(t);
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <typename Lock, typename R, typename P>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<R, P>& d) {
    return wait_until(lock, After(d));
  }
  template <typename Lock, typename R, typename P, typename Pred>
  bool wait_for(Lock& lock, const std::chrono::duration<R, P>& d, Pred pred) {
    return wait_until(lock, After(d), std::move(pred));
  }

  // The stop forms: false when a stop was requested before `pred` held.
  template <typename Lock, typename Pred>
  bool wait(Lock& lock, std::stop_token stop, Pred pred) {
    return StopWait(lock, stop, pred, Clock::time_point::max());
  }
  template <typename Lock, typename C, typename D, typename Pred>
  bool wait_until(Lock& lock, std::stop_token stop, const std::chrono::time_point<C, D>& t,
                  Pred pred) {
    return StopWait(lock, stop, pred, Steady(t));
  }
  template <typename Lock, typename R, typename P, typename Pred>
  bool wait_for(Lock& lock, std::stop_token stop, const std::chrono::duration<R, P>& d, Pred pred) {
    return StopWait(lock, stop, pred, After(d));
  }

 private:
  template <typename R, typename P>
  static Clock::time_point After(const std::chrono::duration<R, P>& d) {
    if (d <= d.zero()) return Clock::now();
    if (d >= std::chrono::duration<R, P>(std::chrono::hours(24 * 365 * 100)))
      return Clock::time_point::max();
    return Clock::now() + std::chrono::ceil<Clock::duration>(d);
  }
  template <typename C, typename D>
  static Clock::time_point Steady(const std::chrono::time_point<C, D>& t) {
    if constexpr (std::is_same_v<C, Clock>) {
      return std::chrono::time_point_cast<Clock::duration>(t);
    } else {
      return After(t - C::now());
    }
  }
  // The absolute CLOCK_MONOTONIC time of `until`, at most a day ahead (a farther deadline is
  // waited for in steps by the callers' loops; a wait may end early).
  static timespec Spec(Clock::time_point until);

  // One wait. `lock` is let go only once the inner mutex is held, so a notify (which takes
  // the inner mutex) cannot fall between the caller's check and the wait.
  template <typename Lock>
  void Once(Lock& lock, const timespec* until, const std::stop_token* stop) {
    std::unique_lock inner(mu_);
    if (stop != nullptr && stop->stop_requested()) return;
    lock.unlock();
    WaitInner(until);
    inner.unlock();
    lock.lock();
  }
  void WaitInner(const timespec* until);

  template <typename Lock, typename Pred>
  bool StopWait(Lock& lock, std::stop_token& stop, Pred& pred, Clock::time_point until) {
    if (stop.stop_requested()) return pred();
    std::stop_callback wake(stop, [this] { notify_all(); });
    while (!pred()) {
      if (stop.stop_requested()) return false;
      if (until != Clock::time_point::max() && Clock::now() >= until) return pred();
      if (until == Clock::time_point::max()) {
        Once(lock, nullptr, &stop);
      } else {
        timespec ts = Spec(until);
        Once(lock, &ts, &stop);
      }
    }
    return true;
  }

  std::mutex mu_;
  pthread_cond_t cond_;
};

}  // namespace hubwarden
