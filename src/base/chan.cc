/*
 * Lets threads signal, wait and run as a group over one process-wide mutex and condition variable.
 * Closing a signal wakes every waiter, and each checks its own condition again. RunGroup gathers
 * its actors' results through a Chan.
 */
#include "base/chan.h"

#include <thread>

#include "base/cond_var.h"

namespace hubwarden {

namespace chan_detail {
Mutex& Mu() {
  static Mutex mu;
  return mu;
}
CondVar& Cv() {
  static CondVar cv;
  return cv;
}
}  // namespace chan_detail

bool Signal::Close() {
  MutexLock lock(chan_detail::Mu());
  if (state_->closed) return false;
  state_->closed = true;
  chan_detail::Cv().notify_all();
  return true;
}

bool Signal::Closed() const {
  MutexLock lock(chan_detail::Mu());
  return state_->closed;
}

bool Signal::Wait(const Until& until) const {
  MutexLock lock(chan_detail::Mu());
  return until.WaitLocked(lock, [&] {
    chan_detail::Mu().AssertHeld();
    return state_->closed;
  });
}

void Signal::Wait() const { Wait(Until()); }

bool Until::EndedLocked() const {
  for (const Signal& s : signals_) {
    if (s.state_->closed) return true;
  }
  // A Ctx's end does not notify Cv() itself; the stop token that WaitLocked passes on does.
  return ctx_ && ctx_->Done();
}

bool Sleep(const Until& until) {
  MutexLock lock(chan_detail::Mu());
  // Never ready, so only `until` can end this wait; an empty one would rest forever.
  until.WaitLocked(lock, [] { return false; });
  return until.EndedLocked();
}

void RunGroup::Add(Execute execute, Interrupt interrupt) {
  actors_.emplace_back(std::move(execute), std::move(interrupt));
}

Error RunGroup::Run() {
  if (actors_.empty()) return {};
  // Room for every result, so no Send waits for a receiver, even while the interrupts run.
  Chan<Error> results(actors_.size());
  std::vector<std::jthread> threads;
  threads.reserve(actors_.size());
  for (auto& [execute, interrupt] : actors_) {
    threads.emplace_back([&results, &execute] { results.Send(execute()); });
  }
  Error first = *results.Recv().value;
  for (auto& [execute, interrupt] : actors_) interrupt(first);
  for (size_t i = 1; i < actors_.size(); ++i) (void)results.Recv();
  threads.clear();  // joins
  return first;
}

}  // namespace hubwarden
