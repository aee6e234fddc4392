// The status LED: repeats the current Morse sentence with its pause until another message
// replaces it. Messages come from the event bus (network state, inclusion, exclusion)
// through a one-slot queue; a new message takes effect at the start of the next repetition.
//
// Set never waits (its callers are the event bus's emitters: the network check, a command
// reading an inclusion's progress; one repetition can last seconds): a message that finds
// another still waiting replaces it, as only the newest state is worth showing (also between
// a failed run and its restart). Pauses run on a supervisor::Clock; stop state is per run,
// so a restart after a pin failure drives the LED again. MessageFor holds the event table.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"
#include "services/events/bus.h"
#include "util/morse/morse.h"
#include "util/supervisor/clock.h"
#include "util/supervisor/service.h"

namespace hubwarden::status {

struct Message {
  morse::Sentence Sentence;
  std::chrono::nanoseconds Delay{0};  // pause after each repetition
  bool operator==(const Message&) const = default;
};

// One dash, then a 1 s pause: what the LED shows when there is nothing to tell.
Message Heartbeat();

// The message an event sets, or none for an event the LED does not show.
std::optional<Message> MessageFor(const events::Event& event);

class Status : public supervisor::Service, public events::Consumer {
 public:
  // `tx` shows one sentence (the Morse operator); `clock` sleeps the pauses.
  Status(std::shared_ptr<morse::Signaller> tx, std::shared_ptr<supervisor::Clock> clock)
      : tx_(std::move(tx)), clock_(std::move(clock)) {}

  // Starts from the heartbeat; a failing signal ends the run with "signal: <cause>".
  Error Run() override;
  void Stop() override;

  // Queues a message in place of one still waiting, for the next repetition; never waits.
  void Set(morse::Sentence sentence, std::chrono::nanoseconds delay);
  void Clear();
  void ConsumeEvent(const events::EventPtr& event) override;

 private:
  std::shared_ptr<morse::Signaller> tx_;
  std::shared_ptr<supervisor::Clock> clock_;
  supervisor::RunStop run_stop_;
  Mutex mu_;
  std::optional<Message> slot_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::status
