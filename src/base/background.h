// BackgroundThreads: the owner of threads that outlive the call that starts them (a stream's
// producer, a waiter on a future), so that each is joined at its owner's stop.
//
//   BackgroundThreads threads_{4};
//   if (Error err = threads_.Start([op](std::stop_token stop) { op->Run(stop); })) return err;
//   ...
//   threads_.Join();  // at stop; the destructor does it too
//
// Join() asks every thread to stop through its std::stop_token and waits for each; a thread's
// function that can wait long watches that token. At most `max` threads run at once: a Start
// beyond that is kErrTooManyThreads, so callers that never come back cannot pile threads up.
// Threads that ended are joined at the next Start. Start may be called again after Join.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden {

// "too many background threads"
extern const Error kErrTooManyThreads;

class BackgroundThreads {
 public:
  explicit BackgroundThreads(size_t max) : max_(max) {}
  ~BackgroundThreads() { Join(); }
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs fn(stop) on a thread of its own; kErrTooManyThreads when `max` are running.
  Error Start(std::function<void(std::stop_token)> fn);
  // Requests every thread's stop and waits for them all. A thread that ends its owner itself
  // (its function held the owner's last reference) is let go instead: it cannot wait for
  // itself, and it touches nothing of the owner once its function returned.
  void Join();
  // The threads started and not yet ended.
  size_t Running();

 private:
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  const size_t max_;
  Mutex mu_;
  std::list<Job> jobs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden
