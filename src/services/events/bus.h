// The event bus: carries domain events from whoever announces them to every registered
// consumer, synchronously on the emitter's thread (see base/consumer_set.h for the
// concurrency rules). A consumer with slow work hands the event to its own queue; it may
// emit further events from inside ConsumeEvent, which are delivered at once, nested.
// After Stop nothing is delivered any more; Emit still logs and traces.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/consumer_set.h"
#include "base/ctx.h"
#include "services/events/events.h"
#include "util/log/logger.h"

namespace hubwarden::events {

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void ConsumeEvent(const EventPtr& event) = 0;
};

// What components that only announce events hold.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const Ctx& ctx, EventPtr event) = 0;
};

// Removes a registration; calling it again does nothing.
using Unregister = std::function<void()>;

class Bus : public Emitter {
 public:
  // The bus's logger is `logger` with "component"="events".
  explicit Bus(const log::LoggerPtr& logger);

  // Registering the same consumer again keeps one entry.
  Unregister Register(std::shared_ptr<Consumer> consumer);
  // Each call wraps the function as a new, distinct consumer.
  Unregister RegisterFunc(std::function<void(const EventPtr&)> fn);

  // Logs "msg"="emit" "event"=<text form> (no level), adds the span event "emit event"
  // with attribute "event" to ctx's span, then calls every consumer until stopped.
  void Emit(const Ctx& ctx, EventPtr event) override;
  // No delivery starts after it; later calls do nothing.
  void Stop();

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<ConsumerSet<Consumer>> consumers_ = std::make_shared<ConsumerSet<Consumer>>();
  std::atomic<bool> done_{false};
};

}  // namespace hubwarden::events
