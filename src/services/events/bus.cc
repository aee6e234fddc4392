/*
 * Delivers an event by logging it, adding it to the trace span and then handing it to the
 * registered consumers. Functions are wrapped as consumers, so both kinds share one set. The
 * handle returned on registration holds that set weakly and does nothing once the set is gone.
 */
#include "services/events/bus.h"

namespace hubwarden::events {

namespace {

class FuncConsumer : public Consumer {
 public:
  explicit FuncConsumer(std::function<void(const EventPtr&)> fn) : fn_(std::move(fn)) {}
  void ConsumeEvent(const EventPtr& event) override { fn_(event); }

 private:
  std::function<void(const EventPtr&)> fn_;
};

}  // namespace

Bus::Bus(const log::LoggerPtr& logger) : logger_(logger->With({{"component", "events"}})) {}

Unregister Bus::Register(std::shared_ptr<Consumer> consumer) {
  const Consumer* key = consumer.get();
  consumers_->Add(consumer);
  std::weak_ptr<ConsumerSet<Consumer>> set = consumers_;  // may outlive the bus
  return [set, key] {
    if (auto s = set.lock()) s->Remove(key);
  };
}

Unregister Bus::RegisterFunc(std::function<void(const EventPtr&)> fn) {
  return Register(std::make_shared<FuncConsumer>(std::move(fn)));
}

void Bus::Emit(const Ctx& ctx, EventPtr event) {
  std::string text = event ? event->String() : std::string("<nil>");
  (void)logger_->Log({{"msg", "emit"}, {"event", text}});
  ctx.GetSpan()->AddEvent("emit event", {{"event", text}});
  // A null event is still logged and traced as <nil> but reaches no consumer, so ConsumeEvent gets
  // non-null events from here.
  if (!event) return;
  consumers_->ForEach([&](Consumer& c) { c.ConsumeEvent(event); },
                      [&] { return !done_.load(std::memory_order_acquire); });
}

void Bus::Stop() { done_.store(true, std::memory_order_release); }

}  // namespace hubwarden::events
