// Hand-over primitives with the meaning of Go's channels, for services whose tasks pass
// values and stop requests to each other.
//
//   Signal      a one-shot signal: Close() once (later calls do nothing), Closed(), waits.
//   Chan<T>     a queue of capacity 0 (a hand-over: Send returns when a receiver took the
//               value) or more (Send returns once the value is in the buffer); Close()
//               ends it: receivers get what is buffered, then "closed"; senders fail.
//   Until       what else ends a wait: any number of signals, one Ctx, a deadline.
//   RunGroup    actors (execute, interrupt): all start at once, the first result wins,
//               then every interrupt runs in the order of addition, then Run waits for all.
//
// Every wait returns as soon as its condition holds or anything in its Until ends.
// Handles are cheap copies of shared state (like Go's channel references).
//
// All primitives share one process-wide mutex and condition variable: state changes are
// few and short, and a wait on several things at once (a queue, two signals and a Ctx)
// needs no registration with each of them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden {

namespace chan_detail {
// The one mutex of every primitive's state, and the condition variable of every wait.
Mutex& Mu();
CondVar& Cv();
}  // namespace chan_detail

class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}
  // True for the call that closed it.
  bool Close();
  bool Closed() const;
  bool operator==(const Signal& o) const { return state_ == o.state_; }

  // Waits until closed; false when `until` ended first.
  bool Wait(const class Until& until) const;
  void Wait() const;

 private:
  friend class Until;
  struct State {
    bool closed ABSL_GUARDED_BY(chan_detail::Mu()) = false;
  };
  std::shared_ptr<State> state_;
};

// What else ends a wait. Build with Or(): Until().Or(done).Or(ctx).At(deadline).
class Until {
 public:
  using Clock = std::chrono::steady_clock;
  Until() = default;
  Until& Or(const Signal& s) {
    signals_.push_back(s);
    return *this;
  }
  Until& Or(const Ctx& ctx) {
    ctx_ = ctx;
    return *this;
  }
  Until& At(Clock::time_point t) {
    deadline_ = t;
    return *this;
  }
  Until& After(Clock::duration d) { return At(Clock::now() + d); }

  // Whether any signal or the Ctx has ended (not the deadline).
  bool EndedLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(chan_detail::Mu());

  // Waits with `lock` (on the shared mutex) until `ready()` holds (true) or this ends
  // (false); `ready()` is evaluated with the lock held.
  template <typename Pred>
  bool WaitLocked(MutexLock& lock, Pred ready) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(chan_detail::Mu()) {
    std::stop_token token = ctx_ ? ctx_->StopToken() : std::stop_token();
    auto pred = [&] {
      chan_detail::Mu().AssertHeld();
      return ready() || EndedLocked();
    };
    if (deadline_) {
      chan_detail::Cv().wait_until(lock.Native(), token, *deadline_, pred);
    } else {
      chan_detail::Cv().wait(lock.Native(), token, pred);
    }
    return ready();
  }

 private:
  std::vector<Signal> signals_;
  std::optional<Ctx> ctx_;
  std::optional<Clock::time_point> deadline_;
};

// Waits until `until` ends (a rest that a stop cuts short); true when it ended by a
// signal or the Ctx, false when only the deadline passed.
bool Sleep(const Until& until);

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // Hands `v` over: true once a receiver took it (capacity 0) or it is buffered; false
  // when the channel is closed or `until` ended first (the value is then not delivered).
  bool Send(T v, const Until& until = Until()) const {
    MutexLock lock(chan_detail::Mu());
    if (s_->closed) return false;
    auto item = std::make_shared<Item>(Item{std::move(v), false});
    s_->items.push_back(item);
    chan_detail::Cv().notify_all();
    until.WaitLocked(lock, [&] {
      chan_detail::Mu().AssertHeld();
      return item->taken || Buffered(item) || s_->closed;
    });
    // A close keeps what was buffered and drops values still on offer.
    bool ok = item->taken || Buffered(item);
    if (!ok) {
      std::erase(s_->items, item);
      chan_detail::Cv().notify_all();
    }
    return ok;
  }

  // Like Send, but never waits: false when it cannot be delivered at once.
  bool TrySend(T v) const {
    MutexLock lock(chan_detail::Mu());
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::make_shared<Item>(Item{std::move(v), false}));
    chan_detail::Cv().notify_all();
    return true;
  }

  enum class Status { kValue, kClosed, kEnded };
  struct Received {
    Status status = Status::kEnded;
    std::optional<T> value;  // with kValue
  };

  // The next value; kClosed when the channel is closed and empty; kEnded when `until`
  // ended first.
  Received Recv(const Until& until = Until()) const {
    MutexLock lock(chan_detail::Mu());
    until.WaitLocked(lock, [&] {
      chan_detail::Mu().AssertHeld();
      return !s_->items.empty() || s_->closed;
    });
    if (!s_->items.empty()) {
      auto item = s_->items.front();
      s_->items.pop_front();
      item->taken = true;
      chan_detail::Cv().notify_all();
      return Received{Status::kValue, std::move(item->value)};
    }
    return Received{s_->closed ? Status::kClosed : Status::kEnded, std::nullopt};
  }

  // Ends the channel; senders waiting fail, receivers drain what is buffered. Values
  // offered to a hand-over channel and not yet taken are dropped.
  void Close() const {
    MutexLock lock(chan_detail::Mu());
    if (s_->closed) return;
    s_->closed = true;
    if (s_->capacity == 0) s_->items.clear();
    while (s_->items.size() > s_->capacity) s_->items.pop_back();
    chan_detail::Cv().notify_all();
  }
  bool Closed() const {
    MutexLock lock(chan_detail::Mu());
    return s_->closed;
  }

 private:
  struct Item {
    T value ABSL_GUARDED_BY(chan_detail::Mu());
    bool taken ABSL_GUARDED_BY(chan_detail::Mu());
  };
  struct State {
    size_t capacity = 0;  // set before the channel is shared
    bool closed ABSL_GUARDED_BY(chan_detail::Mu()) = false;
    std::deque<std::shared_ptr<Item>> items ABSL_GUARDED_BY(chan_detail::Mu());
  };
  // Whether the item sits within the buffer (capacity > 0).
  bool Buffered(const std::shared_ptr<Item>& item) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(chan_detail::Mu()) {
    size_t n = std::min(s_->capacity, s_->items.size());
    for (size_t i = 0; i < n; ++i) {
      if (s_->items[i] == item) return true;
    }
    return false;
  }
  std::shared_ptr<State> s_;
};

// Actors that run side by side until the first of them returns.
class RunGroup {
 public:
  using Execute = std::function<Error()>;
  using Interrupt = std::function<void(const Error&)>;
  void Add(Execute execute, Interrupt interrupt);
  // Starts every execute function on a thread of its own; when the first returns, calls
  // every interrupt function in order of addition with its result on this thread, then
  // waits for all execute functions and returns the first result. No actors: no error.
  Error Run();

 private:
  std::vector<std::pair<Execute, Interrupt>> actors_;
};

}  // namespace hubwarden
