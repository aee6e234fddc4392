#include "base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/cond_var.h"
#include "base/mutex.h"

namespace hubwarden {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

class Noop : public Span {
 public:
  void AddEvent(std::string_view, const Attributes&) override {}
  void SetAttribute(std::string_view, std::string_view) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  bool Recording() const override { return false; }
};

}  // namespace

std::shared_ptr<Span> NoopSpan() {
  static const std::shared_ptr<Span> kNoop = std::make_shared<Noop>();
  return kNoop;
}

namespace ctx_timer {

// The deadline timer's queue (see DeadlineTimer below): by due time, each entry naming its
// state (alive while the entry is queued: a state leaves the queue before it is freed).
struct DueEntry {
  Ctx::State* state;
  std::weak_ptr<Ctx::State> weak;
};
using DueQueue = std::multimap<Ctx::Clock::time_point, DueEntry>;

}  // namespace ctx_timer

using ctx_timer::DueEntry;
using ctx_timer::DueQueue;

namespace {

// The timer's lock: its queue and each state's place in it. Made on first use, never freed
// (the timer outlives every state).
Mutex& TimerMu() {
  static Mutex* mu = new Mutex();
  return *mu;
}

// Takes the state's entry out of the timer's queue, when it has one.
void Disarm(Ctx::State& s);

}  // namespace

struct Ctx::State : std::enable_shared_from_this<Ctx::State> {
  std::stop_source source;
  Mutex mu;
  CondVar cv;
  Error err ABSL_GUARDED_BY(mu);  // set once, before source is stopped
  std::optional<Clock::time_point> deadline;
  // Keeps the parent link alive: ends this state when the parent ends.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_cb;
  std::shared_ptr<State> parent;  // keeps the parent's source alive
  bool never = false;             // Background
  // Given to the timer before it ended: its entry is the state's to take out (once).
  bool armed ABSL_GUARDED_BY(mu) = false;
  // Its deadline's entry in the timer's queue, until the timer takes it or the state ends.
  std::optional<DueQueue::iterator> timer_entry ABSL_GUARDED_BY(TimerMu());

  ~State() {
    if (TakeArmed()) Disarm(*this);
  }

  void End(const Error& reason) {
    bool was_armed;
    {
      MutexLock lock(mu);
      if (err) return;
      err = reason;
      was_armed = std::exchange(armed, false);
    }
    cv.notify_all();
    source.request_stop();
    // An ended context leaves the queue: the timer never wakes for it.
    if (was_armed) Disarm(*this);
  }

 private:
  bool TakeArmed() {
    MutexLock lock(mu);
    return std::exchange(armed, false);
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use and never stopped
// (it sleeps while nothing is due). A context that ends (or goes away) takes its entry out,
// so the queue holds only live deadlines, and an entry wakes the thread only when it comes
// due before the time the thread already waits for: calls that arm and end a deadline one
// after another wake it at most once per deadline's length, not once each.
// It is the one thread of ours that no stop joins, as none can: every component's contexts,
// and those made on threads not ours (gRPC's), arm it until the process ends, so no one
// service's stop may end it, and a join at exit would race their last deadlines. It holds
// nothing but weak references to the contexts it ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Ctx::Clock::time_point at, const std::shared_ptr<Ctx::State>& s) {
    bool wake = false;
    {
      MutexLock lock(TimerMu());
      {
        // Ended already: no entry is needed. Else its End (or its end) takes the entry out.
        MutexLock state_lock(s->mu);
        if (s->err) return;
        s->armed = true;
      }
      s->timer_entry = due_.emplace(at, DueEntry{s.get(), s});
      if (at < wake_at_) {
        wake_at_ = at;
        wake = true;
        ++wakes_;
      }
    }
    if (wake) cv_.notify_one();
  }
  void Remove(Ctx::State& s) {
    MutexLock lock(TimerMu());
    if (!s.timer_entry) return;
    due_.erase(*s.timer_entry);
    s.timer_entry.reset();
  }
  Ctx::DeadlineTimerCounts Counts() {
    MutexLock lock(TimerMu());
    return {wakes_, due_.size()};
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) { thread_.detach(); }
  void Loop() {
    MutexLock lock(TimerMu());
    for (;;) {
      if (due_.empty()) {
        wake_at_ = Ctx::Clock::time_point::max();
        cv_.wait(lock.Native());
        wake_at_ = Ctx::Clock::time_point::min();  // awake: it looks at the queue anyway
        continue;
      }
      auto it = due_.begin();
      const Ctx::Clock::time_point at = it->first;  // the entry may go while we wait
      if (Ctx::Clock::now() < at) {
        wake_at_ = at;
        cv_.wait_until(lock.Native(), at);
        wake_at_ = Ctx::Clock::time_point::min();
        continue;
      }
      // The state is alive while its entry is queued (its destructor takes it out first).
      std::weak_ptr<Ctx::State> w = std::move(it->second.weak);
      it->second.state->timer_entry.reset();
      due_.erase(it);
      lock.Unlock();
      if (auto s = w.lock()) s->End(kDeadlineExceeded);
      lock.Lock();
    }
  }
  CondVar cv_;
  DueQueue due_ ABSL_GUARDED_BY(TimerMu());
  // When the thread looks at the queue next: max while it waits for an entry, min while it
  // is awake.
  Ctx::Clock::time_point wake_at_ ABSL_GUARDED_BY(TimerMu()) = Ctx::Clock::time_point::min();
  uint64_t wakes_ ABSL_GUARDED_BY(TimerMu()) = 0;
  std::thread thread_;
};

void Disarm(Ctx::State& s) { DeadlineTimer::Get().Remove(s); }

std::shared_ptr<Ctx::State> NewChild(const std::shared_ptr<Ctx::State>& parent) {
  auto s = std::make_shared<Ctx::State>();
  s->deadline = parent->deadline;
  if (parent->never) return s;
  s->parent = parent;
  std::weak_ptr<Ctx::State> weak = s;
  std::weak_ptr<Ctx::State> weak_parent = parent;
  // Runs at once when the parent has already ended.
  s->parent_cb = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([weak, weak_parent] {
        auto child = weak.lock();
        auto p = weak_parent.lock();
        if (!child || !p) return;
        Error reason;
        {
          MutexLock lock(p->mu);
          reason = p->err;
        }
        child->End(reason ? reason : kCanceled);
      }));
  return s;
}

}  // namespace

Ctx Ctx::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Ctx(kBackground, nullptr);
}

Error Ctx::Err() const {
  if (state_->never) return {};
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const { return state_->deadline; }

void Ctx::Wait() const {
  MutexLock lock(state_->mu);
  state_->cv.wait(lock.Native(), [&] {
    state_->mu.AssertHeld();
    return static_cast<bool>(state_->err);
  });
}

bool Ctx::WaitUntil(Clock::time_point t) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_until(lock.Native(), t, [&] {
    state_->mu.AssertHeld();
    return static_cast<bool>(state_->err);
  });
}

Ctx::DoneHandle Ctx::OnDone(std::function<void()> fn) const {
  DoneHandle h;
  h.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                      std::move(fn));
  return h;
}

std::stop_token Ctx::StopToken() const { return state_->source.get_token(); }

std::shared_ptr<Span> Ctx::GetSpan() const { return span_ ? span_ : NoopSpan(); }

Ctx Ctx::WithSpan(std::shared_ptr<Span> span) const { return Ctx(state_, std::move(span)); }

void Canceller::operator()() const {
  if (state_) state_->End(kCanceled);
}

std::pair<Ctx, Canceller> WithCancel(const Ctx& parent) {
  auto s = NewChild(parent.state_);
  return {Ctx(s, parent.span_), Canceller(s)};
}

Ctx::DeadlineTimerCounts Ctx::TimerCounts() { return DeadlineTimer::Get().Counts(); }

std::pair<Ctx, Canceller> WithDeadline(const Ctx& parent, Ctx::Clock::time_point deadline) {
  auto s = NewChild(parent.state_);
  if (s->deadline && *s->deadline <= deadline) {
    // The parent ends first; nothing more to arm.
    return {Ctx(s, parent.span_), Canceller(s)};
  }
  s->deadline = deadline;
  if (Ctx::Clock::now() >= deadline) {
    s->End(kDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {Ctx(s, parent.span_), Canceller(s)};
}

}  // namespace hubwarden
