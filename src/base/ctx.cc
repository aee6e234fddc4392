#include "base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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

  void End(const Error& reason) {
    {
      MutexLock lock(mu);
      if (err) return;
      err = reason;
    }
    cv.notify_all();
    source.request_stop();
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use and never stopped
// (it sleeps while nothing is due); entries of contexts that are gone are skipped.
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
    {
      MutexLock lock(mu_);
      // Drop entries of contexts that ended or went away, so early-cancelled timeouts
      // do not pile up.
      for (auto it = due_.begin(); it != due_.end();) {
        auto locked = it->second.lock();
        if (!locked || locked->source.stop_requested()) {
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
      due_.emplace(at, s);
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) { thread_.detach(); }
  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock.Native());
        continue;
      }
      auto it = due_.begin();
      const Ctx::Clock::time_point at = it->first;  // the entry may go while we wait
      if (Ctx::Clock::now() < at) {
        cv_.wait_until(lock.Native(), at);
        continue;
      }
      std::weak_ptr<Ctx::State> w = it->second;
      due_.erase(it);
      lock.Unlock();
      if (auto s = w.lock()) s->End(kDeadlineExceeded);
      lock.Lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::multimap<Ctx::Clock::time_point, std::weak_ptr<Ctx::State>> due_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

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
