// Cancellation, deadline and tracing span of one operation (the caller's "context").
//
// A Ctx is a cheap, copyable handle on shared state. It ends once, for good: when its
// canceller runs, when its deadline passes, or when its parent ends. Err() is then
// kCanceled ("context canceled") or kDeadlineExceeded ("context deadline exceeded"), the
// reason of whichever came first (a child inherits its parent's reason); before that Err()
// is no error. Background() never ends.
//
// Waiting and waking:
//   - Wait(), WaitFor(d), WaitUntil(t) block until the context ends (or the time passes);
//   - OnDone(fn) runs fn once when it ends (at once when it already has), on the thread
//     that ends it; the returned handle unregisters fn when destroyed;
//   - StopToken() gives a std::stop_token that is stopped when the context ends, for
//     std::condition_variable_any waits and std::jthread-style code.
// Deadlines are enforced by one process-wide timer thread, started on first use; arming a
// deadline wakes it only when that deadline comes before every other one it waits for.
//
// A context may carry a tracing span (WithSpan / GetSpan); a context without one yields a
// span that records nothing.
//
// The name is Ctx so that it does not clash with the gateway context (GatewayContext).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hubwarden {

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// One tracing span. The tracing component implements it; Ctx only carries it.
class Span {
 public:
  virtual ~Span() = default;
  using Attributes = std::vector<std::pair<std::string, std::string>>;
  virtual void AddEvent(std::string_view name, const Attributes& attributes) = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void RecordError(const Error& err) = 0;
  virtual void End() = 0;
  virtual bool Recording() const { return true; }
};

// The span of a context without one: records nothing.
std::shared_ptr<Span> NoopSpan();

class Canceller;

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;
  class DoneHandle;

  // A context that never ends and carries no span.
  static Ctx Background();
  Ctx() : Ctx(Background()) {}

  // No error while the context lives; kCanceled or kDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  void Wait() const;
  // True when the context ended before the time passed.
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;

  [[nodiscard]] DoneHandle OnDone(std::function<void()> fn) const;
  std::stop_token StopToken() const;

  std::shared_ptr<Span> GetSpan() const;
  // The same cancellation with another span.
  Ctx WithSpan(std::shared_ptr<Span> span) const;

  struct State;
  // The timer's wake-ups by a new deadline and its queued deadlines, process-wide (tests).
  struct DeadlineTimerCounts {
    uint64_t Wakes = 0;
    size_t Pending = 0;
  };
  static DeadlineTimerCounts TimerCounts();

 private:
  friend class Canceller;
  friend std::pair<Ctx, Canceller> WithCancel(const Ctx&);
  friend std::pair<Ctx, Canceller> WithDeadline(const Ctx&, Clock::time_point);
  Ctx(std::shared_ptr<State> state, std::shared_ptr<Span> span)
      : state_(std::move(state)), span_(std::move(span)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Span> span_;
};

class Ctx::DoneHandle {
 public:
  DoneHandle() = default;
  DoneHandle(DoneHandle&&) noexcept = default;
  DoneHandle& operator=(DoneHandle&&) noexcept = default;
  ~DoneHandle() = default;

 private:
  friend class Ctx;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

// Ends its context (kCanceled) when called; later calls do nothing. Copies share the
// context. Destroying it does not cancel (call it, like Go's cancel function).
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend std::pair<Ctx, Canceller> WithCancel(const Ctx&);
  friend std::pair<Ctx, Canceller> WithDeadline(const Ctx&, Ctx::Clock::time_point);
  explicit Canceller(std::shared_ptr<Ctx::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Ctx::State> state_;
};

// A child of `parent` that also ends when the canceller runs.
std::pair<Ctx, Canceller> WithCancel(const Ctx& parent);
// A child that also ends at `deadline` (the earlier of it and the parent's deadline).
std::pair<Ctx, Canceller> WithDeadline(const Ctx& parent, Ctx::Clock::time_point deadline);
inline std::pair<Ctx, Canceller> WithTimeout(const Ctx& parent, Ctx::Clock::duration d) {
  return WithDeadline(parent, Ctx::Clock::now() + d);
}

}  // namespace hubwarden
