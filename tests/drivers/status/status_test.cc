#include "drivers/status/status.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/events/events.h"
#include "support/assert_ok.h"
#include "support/manual_clock.h"
#include "support/service_conformance.h"
#include "util/morse/recording_pin.h"

namespace {

using namespace std::chrono_literals;
using hubwarden::Error;
using hubwarden::Errorf;
using hubwarden::morse::Operator;
using hubwarden::status::Status;
using hubwarden::testing::VirtualPin;
namespace events = hubwarden::events;

// The LED at a 100 ms unit on a virtual clock, its run ended after `changes` changes.
struct Led {
  std::shared_ptr<VirtualPin> pin = std::make_shared<VirtualPin>();
  std::shared_ptr<Status> status =
      std::make_shared<Status>(std::make_shared<Operator>(pin, pin->UnitSleep(100ms)), pin);

  Error RunFor(size_t changes, std::function<void(size_t)> at = nullptr) {
    pin->on_change = [this, changes, at](size_t n) {
      if (at) at(n);
      if (n == changes) status->Stop();
      return Error{};
    };
    return status->Run();
  }
};

// Repeats `once` (ms between changes of one repetition, ending with its pause) `times`.
std::vector<long> Repeat(std::vector<long> once, int times) {
  std::vector<long> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), once.begin(), once.end());
  return out;
}

const std::vector<long> kLanOffline = {100, 100, 100, 100, 100, 100, 300, 700, 100,
                                       100, 300, 100, 300, 100, 300, 100, 300, 3000};
const std::vector<long> kWanOffline = {100, 100, 100, 100, 100, 100, 300, 700, 100,
                                       100, 100, 100, 300, 100, 300, 100, 300, 3000};
const std::vector<long> kOnline = {300, 1000};
const std::vector<long> kIncluding = {100, 100};
const std::vector<long> kExcluding = {100, 700, 300, 100};

std::vector<long> WithoutLast(std::vector<long> v) {
  v.pop_back();  // the run ends on the last change: its pause is not seen
  return v;
}

TEST(Status, EventPatternsRepeatInMilliseconds) {
  struct Case {
    const char* name;
    events::EventPtr event;
    std::vector<long> once;
  };
  const Case cases[] = {
      {"no event: heartbeat", nullptr, kOnline},
      {"lan offline", std::make_shared<events::NetcheckStatus>(events::kOffline, events::kOnline),
       kLanOffline},
      {"lan offline wins over wan offline",
       std::make_shared<events::NetcheckStatus>(events::kOffline, events::kOffline), kLanOffline},
      {"wan offline", std::make_shared<events::NetcheckStatus>(events::kOnline, events::kOffline),
       kWanOffline},
      {"both online", std::make_shared<events::NetcheckStatus>(events::kOnline, events::kOnline),
       kOnline},
      {"inclusion started", std::make_shared<events::DeviceIncludeStarted>(), kIncluding},
      {"exclusion started", std::make_shared<events::DeviceExcludeStarted>(), kExcluding},
      {"inclusion complete", std::make_shared<events::DeviceIncludeComplete>(), kOnline},
      {"exclusion complete", std::make_shared<events::DeviceExcludeComplete>(), kOnline},
      {"other events are not shown", std::make_shared<events::DeviceIncludeFound>(), kOnline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Led led;
    led.status->ConsumeEvent(c.event);
    std::vector<long> want = WithoutLast(Repeat(c.once, 3));
    ASSERT_OK(led.RunFor(want.size() + 1));
    EXPECT_TRUE(led.pin->FirstHigh());
    EXPECT_EQ(led.pin->Durations(), want);
  }
}

TEST(Status, NewMessageTakesEffectAtTheNextRepetition) {
  Led led;
  // Set while the first heartbeat dash is high (on the task's own thread: the slot is free).
  ASSERT_FALSE(led.RunFor(2 + 4, [&](size_t n) {
    if (n == 1) led.status->ConsumeEvent(std::make_shared<events::DeviceIncludeStarted>());
  }));
  EXPECT_EQ(led.pin->Durations(), (std::vector<long>{300, 1000, 100, 100, 100}));
}

// Set never holds up the event's emitter (an inclusion's command, say), and of two messages
// within one repetition the newer is shown.
TEST(Status, SetNeverWaitsAndTheNewestWaitingMessageWins) {
  Led led;
  led.status->ConsumeEvent(std::make_shared<events::DeviceIncludeStarted>());
  led.status->ConsumeEvent(std::make_shared<events::DeviceExcludeStarted>());
  std::vector<long> want = WithoutLast(Repeat(kExcluding, 2));
  ASSERT_OK(led.RunFor(want.size() + 1));
  EXPECT_EQ(led.pin->Durations(), want);
  // After the run, too.
  led.status->Clear();
  led.status->Clear();
}

TEST(Status, PinFailureEndsTheRunAndARestartDrivesTheLedAgain) {
  Led led;
  led.pin->on_change = [](size_t n) { return n == 3 ? Errorf("write pin: busy") : Error{}; };
  Error err = led.status->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "signal: write pin: busy");

  // The supervisor stops the ended task, then runs it again: the heartbeat goes on.
  led.status->Stop();
  // Changes 3 to 6: the first run's dash and pause, then two dashes of the second run.
  ASSERT_OK(led.RunFor(6));
  EXPECT_EQ(led.pin->Durations(), (std::vector<long>{300, 1000, 300, 1000, 300}));
}

TEST(Status, ServiceConformance) {
  hubwarden::testing::ExpectServiceConformance([] {
    auto clock = std::make_shared<hubwarden::testing::ManualClock>();
    auto pin = std::make_shared<VirtualPin>();
    return std::make_shared<Status>(std::make_shared<Operator>(pin, pin->UnitSleep(1ms)), clock);
  });
}

}  // namespace
