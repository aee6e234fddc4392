// The device-report bus: the event bus's sibling for one record type, without logging or
// tracing. Delivery is synchronous on the emitter's thread, one consumer after another,
// with no lock held (base/consumer_set.h): a consumer queues slow work (the report store
// queues each report for its own writer thread). Reports are shared, read-only.
//
// ReportBus is generic over its record so that its concurrency is tested (also under
// ThreadSanitizer) without the schema; the daemon's bus is Bus, over the API's
// DeviceReport message, which this header only declares.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/consumer_set.h"

namespace ostrelpb {
class DeviceReport;
}

namespace hubwarden::bus {

// A consumer may also be Stoppable: unregistering it then calls its Stop().
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

template <typename Report>
class ReportConsumer {
 public:
  using ReportPtr = std::shared_ptr<const Report>;
  virtual ~ReportConsumer() = default;
  virtual void Consume(const ReportPtr& report) = 0;
};

// What the Z-Wave driver holds.
template <typename Report>
class ReportEmitter {
 public:
  virtual ~ReportEmitter() = default;
  virtual void Emit(std::shared_ptr<const Report> report) = 0;
};

using Unregister = std::function<void()>;

template <typename Report>
class ReportBus : public ReportEmitter<Report> {
 public:
  using ReportPtr = std::shared_ptr<const Report>;
  using Consumer = ReportConsumer<Report>;

  // Adds the consumer (once, by identity). The returned function removes it and then, when
  // it is Stoppable and was still registered, calls its Stop(); calling it again does
  // nothing.
  Unregister Register(std::shared_ptr<Consumer> consumer) {
    consumers_->Add(consumer);
    std::weak_ptr<Consumer> weak = consumer;
    const Consumer* key = consumer.get();
    std::weak_ptr<ConsumerSet<Consumer>> set = consumers_;
    return [set, key, weak] {
      auto s = set.lock();
      if (!s || !s->Remove(key)) return;
      if (auto c = weak.lock()) {
        if (auto* st = dynamic_cast<Stoppable*>(c.get())) st->Stop();
      }
    };
  }

  // Wraps the function as a new, distinct consumer (which has no Stop).
  Unregister RegisterFunc(std::function<void(const ReportPtr&)> fn) {
    return Register(std::make_shared<FuncConsumer>(std::move(fn)));
  }

  void Emit(ReportPtr report) override { (void)EmitTest(std::move(report)); }

  // Delivers the report; true when at least one consumer received it.
  bool EmitTest(ReportPtr report) {
    bool delivered = false;
    consumers_->ForEach(
        [&](Consumer& c) {
          c.Consume(report);
          delivered = true;
        },
        [&] { return !done_.load(std::memory_order_acquire); });
    return delivered;
  }

  // Closes the stop signal: no delivery starts after it. Later calls do nothing.
  void Stop() { done_.store(true, std::memory_order_release); }

 private:
  class FuncConsumer : public Consumer {
   public:
    explicit FuncConsumer(std::function<void(const ReportPtr&)> fn) : fn_(std::move(fn)) {}
    void Consume(const ReportPtr& report) override { fn_(report); }

   private:
    std::function<void(const ReportPtr&)> fn_;
  };

  // Shared with the unregister functions, which may outlive the bus.
  std::shared_ptr<ConsumerSet<Consumer>> consumers_ = std::make_shared<ConsumerSet<Consumer>>();
  std::atomic<bool> done_{false};
};

// The daemon's device-report bus and its parts.
using Bus = ReportBus<ostrelpb::DeviceReport>;
using Consumer = ReportConsumer<ostrelpb::DeviceReport>;
using Emitter = ReportEmitter<ostrelpb::DeviceReport>;
using ReportPtr = std::shared_ptr<const ostrelpb::DeviceReport>;

}  // namespace hubwarden::bus
