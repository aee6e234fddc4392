// The trigger model: every live trigger answers one question for one input (a device
// report, a domain event or a clock tick): does it satisfy me?
//
// A trigger handles some kinds of input. The dispatch (Fires) answers Ignore to a kind the
// trigger does not handle, without asking it, so a report trigger is never asked about a
// tick. Two generic triggers join others: the combination (TriggerSlice), which handles the
// kinds of its last member, the class trigger behind the filters, and the delay
// (TriggerDelay), which receives every input.
//
// Triggers are asked only on the worker's thread, under the lock of the automation that
// owns them; they have no locks of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "services/bus/report_bus.h"
#include "services/events/events.h"

namespace hubwarden::automation {

enum class TriggerResult : int {
  Idle = 0,     // the input concerns the trigger and its condition is not met
  Fire = 1,     // the condition is met: the only answer that runs a macro
  Ignore = 2,   // the input is not for this trigger
  Delayed = 3,  // the condition is met and a delay is waiting
};
// "idle", "fire", "ignore", "delayed"; any other value "automation.TriggerResult(<n>)".
std::string ToString(TriggerResult r);

// One input of an evaluation pass.
struct Input {
  enum Kind : unsigned { kNone = 0, kReport = 1, kEvent = 2, kTime = 4 };
  Kind kind = kNone;
  bus::ReportPtr report;
  events::EventPtr event;
  Time time;
  // The report's text for log lines (the worker fills it; reports only).
  std::string report_text;

  static Input Report(bus::ReportPtr r, std::string text);
  static Input Event(events::EventPtr e);
  static Input Tick(const Time& t);
  // For log lines: the report's text, the event's text form, or the time in RFC 3339.
  std::string Text() const;
};

inline constexpr unsigned kAnyInput = Input::kReport | Input::kEvent | Input::kTime;

class Trigger {
 public:
  virtual ~Trigger() = default;
  // The input kinds it handles (a set of Input::Kind bits).
  virtual unsigned Handles() const = 0;
  // Asked only with an input of a handled kind (through Fires below).
  virtual TriggerResult Answer(const Input& input) = 0;
  // For log lines.
  virtual std::string Describe() const = 0;
};

using TriggerPtr = std::shared_ptr<Trigger>;

// The dispatch: no input at all answers Idle; an input of a kind the trigger does not
// handle answers Ignore (an empty entry handles nothing); otherwise the trigger's answer.
TriggerResult Fires(Trigger* trigger, const Input& input);

// The combination of an ordered list. Empty: Idle to everything. Otherwise it handles the
// kinds of its last member; within a handled kind, members that do not handle it are
// passed over; the first Idle ends it with Idle; then Delayed if any member answered
// Delayed, else Ignore if any answered Ignore, else Fire.
class TriggerSlice final : public Trigger {
 public:
  explicit TriggerSlice(std::vector<TriggerPtr> triggers) : triggers_(std::move(triggers)) {}
  unsigned Handles() const override;
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override;
  const std::vector<TriggerPtr>& Members() const { return triggers_; }

 private:
  std::vector<TriggerPtr> triggers_;
};

// A delay of `duration` around an inner trigger. Idle of the inner trigger disarms it;
// Ignore while not armed answers Ignore; any other answer arms it. A report or an event
// then answers Delayed; a tick at t sets the deadline to t + duration when there is none,
// answers Delayed before the deadline and Fire (disarming) at or after it.
class TriggerDelay final : public Trigger {
 public:
  TriggerDelay(TriggerPtr trigger, std::chrono::nanoseconds duration)
      : trigger_(std::move(trigger)), duration_(duration) {}
  unsigned Handles() const override { return kAnyInput; }
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override;
  const TriggerPtr& Inner() const { return trigger_; }
  bool Armed() const { return triggered_; }
  const Time& Deadline() const { return deadline_; }

 private:
  TriggerPtr trigger_;
  std::chrono::nanoseconds duration_;
  bool triggered_ = false;
  Time deadline_;
};

}  // namespace hubwarden::automation
