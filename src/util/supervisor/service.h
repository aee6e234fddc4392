// The contract of every supervised service.
//
//   Run()  blocks for the life of the service and returns the error that ended it (or none);
//   Stop() asks a Run in progress to return soon. It may be called more than once and also
//          when no Run is in progress (before every restart the supervisor calls it on a
//          service whose Run has already returned); such a Stop must not poison the next
//          Run. The supervisor re-sends Stop while it waits for a stop, so a Stop that
//          arrives just before Run begins is not lost. A Stop also ends the run's waits
//          on other services and its tools: a wait across services takes the run's
//          context or a bound, never neither.
// A service that reports progress derives from NotifyingService: the supervisor then calls
// RunNotify, and every notify(text) becomes a TaskMsg event.
//
// RunStop gives a service per-run stop state: Begin() at the start of Run hands out a token
// that the next Stop() ends; a Stop() while no run is in progress changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::supervisor {

// "http: Server closed": what the HTTP servers' Run returns once a Stop ended it. A halt
// whose error is this or kCanceled (a run whose context the stop ended) is the stop itself,
// not a failure (consumers.h).
extern const Error kErrServerClosed;
// Whether `err` is what a run ended by Stop returns (above).
bool EndedByStop(const Error& err);

class Service {
 public:
  virtual ~Service() = default;
  virtual Error Run() = 0;
  virtual void Stop() = 0;
};

using Notify = std::function<void(std::string_view text)>;

class NotifyingService : public Service {
 public:
  virtual Error RunNotify(const Notify& notify) = 0;
  Error Run() override {
    return RunNotify([](std::string_view) {});
  }
};

class RunStop {
 public:
  // Starts a run; the token ends at the next Stop().
  std::stop_token Begin() {
    MutexLock lock(mu_);
    source_.emplace();
    return source_->get_token();
  }
  // Ends the run (a later Stop() changes nothing).
  void End() {
    MutexLock lock(mu_);
    source_.reset();
  }
  void Stop() {
    MutexLock lock(mu_);
    if (source_) source_->request_stop();
  }

 private:
  Mutex mu_;
  std::optional<std::stop_source> source_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::supervisor
