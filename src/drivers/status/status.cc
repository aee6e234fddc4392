/*
 * Turns network and device events into Morse messages and signals the current one in a loop.
 * ConsumeEvent asks MessageFor for a message and hands it to Set, which leaves it in slot_ under
 * mu_; Run takes it out before each repetition. Run holds the lock only for that hand-over, so a
 * long signal or pause does not block Set.
 */
#include "drivers/status/status.h"

#include "base/mutex.h"
#include "services/events/events.h"

namespace hubwarden::status {

using namespace std::chrono_literals;

Message Heartbeat() { return {{{morse::kDash}}, 1s}; }

std::optional<Message> MessageFor(const events::Event& event) {
  if (auto* net = dynamic_cast<const events::NetcheckStatus*>(&event)) {
    // LAN is tested before WAN, so with both down the LED shows V 1, not V 2.
    if (net->LAN != events::kOnline) return Message{{{morse::kV}, {morse::kOne}}, 3s};
    if (net->WAN != events::kOnline) return Message{{{morse::kV}, {morse::kTwo}}, 3s};
    return Heartbeat();
  }
  if (dynamic_cast<const events::DeviceIncludeStarted*>(&event)) {
    return Message{{{morse::kDot}}, 100ms};
  }
  if (dynamic_cast<const events::DeviceExcludeStarted*>(&event)) {
    return Message{{{morse::kDot}, {morse::kDash}}, 100ms};
  }
  if (dynamic_cast<const events::DeviceIncludeComplete*>(&event) ||
      dynamic_cast<const events::DeviceExcludeComplete*>(&event)) {
    return Heartbeat();
  }
  return std::nullopt;
}

Error Status::Run() {
  std::stop_token stop = run_stop_.Begin();
  auto end = [&](Error err) {
    run_stop_.End();
    return err;
  };
  Message current = Heartbeat();
  while (true) {
    {
      MutexLock lock(mu_);
      if (slot_) {
        current = std::move(*slot_);
        slot_.reset();
      }
    }
    // The stop request is tested once per repetition, before signalling; Signal is not given the
    // token.
    if (stop.stop_requested()) return end({});
    if (Error err = tx_->Signal(current.Sentence)) return end(Wrap(err, "signal"));
    if (current.Delay > 0ns) clock_->Sleep(current.Delay, stop);
  }
}

void Status::Stop() { run_stop_.Stop(); }

void Status::Set(morse::Sentence sentence, std::chrono::nanoseconds delay) {
  MutexLock lock(mu_);
  slot_ = Message{std::move(sentence), delay};  // the newest wins over one still waiting
}

void Status::Clear() {
  Message m = Heartbeat();
  Set(std::move(m.Sentence), m.Delay);
}

void Status::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  if (std::optional<Message> m = MessageFor(*event)) Set(std::move(m->Sentence), m->Delay);
}

}  // namespace hubwarden::status
