/*
 * Feeds device reports to a SecurityProcessor and checks what comes out: the alert events, the
 * stored trigger time, the duration histogram and the log. The fixture registers the processor on
 * the report bus and a recording callback on the event bus. A test arms an alarm, emits a report,
 * then drains the recorded events, so it relies on delivery being finished when Emit returns. The
 * alarm rows live in the fixture's database, which the failure test damages step by step.
 */
#include "command/consumers/security.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "command/consumers/home_fixture.h"
#include "services/store/security_store.h"
#include "support/assert_ok.h"

namespace hubwarden::consumers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Fill = std::function<void(ostrelpb::DeviceReport&)>;

// The state is captured by copy because the returned filler runs after this function has returned.
Fill Motion(ostrelpb::MotionReport::State s) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_motion()->set_state(s); };
}
Fill Contact(ostrelpb::OpenCloseState s) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_open_close()->set_state(s); };
}

// Answers 0 while nothing has been collected, so a test may call it before the first observation.
// Only the first series of the first family is read, which is enough for a histogram without
// labels.
uint64_t Observations(const metrics::Histogram& h) {
  auto families = h.Collect();
  return families.empty() || families[0].metrics.empty() ? 0 : families[0].metrics[0].sample_count;
}

class SecurityTest : public testing::Home {
 protected:
  void SetUp() override {
    // Must come first, since the lines below already use members set up by the base fixture, such
    // as db_ and the logger.
    Home::SetUp();
    alarms_ = store::NewSecurityService(db_);
    histogram_ = std::make_shared<metrics::Histogram>(metrics::Opts{"t", "", "h", "help", {}});
    // The fixture keeps ownership of the event bus. The shared_ptr therefore gets a deleter that
    // does nothing; the default one would delete the fixture's bus when the processor goes away.
    processor_ = std::make_shared<SecurityProcessor>(
        logger_, context_, alarms_, devices_,
        std::shared_ptr<events::Emitter>(&event_bus_, [](events::Emitter*) {}), histogram_);
    unregister_report_ = report_bus_.Register(processor_);
    // Turns each event into a short text, for example "*events.MotionAlert(PIR hall,true)", so
    // that a test can compare whole sequences. An event of a type not handled here keeps a null
    // site and fails the site check below.
    unregister_event_ = event_bus_.RegisterFunc([this](const events::EventPtr& e) {
      std::lock_guard lock(mu_);
      std::string text = e->TypeName();
      const core::Device* d = nullptr;
      Time ts;
      const core::Site* site = nullptr;
      if (const auto* m = dynamic_cast<const events::MotionAlert*>(e.get())) {
        d = m->Device.get();
        text += fmt::format("({},{})", d->Name, m->Value);
        ts = m->Timestamp;
        site = m->Site.get();
      } else if (const auto* o = dynamic_cast<const events::OpenCloseAlert*>(e.get())) {
        d = o->Device.get();
        text += fmt::format("({},{})", d->Name, o->Value);
        ts = o->Timestamp;
        site = o->Site.get();
      } else if (const auto* b = dynamic_cast<const events::SecurityAlarmBreached*>(e.get())) {
        ts = b->Timestamp;
        site = b->Site.get();
      }
      // Events must carry the time of the report, not the time at which it was processed.
      EXPECT_EQ(ts.UnixSeconds(), kReportTime);
      EXPECT_TRUE(site != nullptr && site->ID == home_->ID);
      events_.push_back(text);
    });

    // The number is the node that a report addresses. Nodes 31 and 36 have two devices each, so
    // one report can concern both; node 34 has a device without a room.
    Add({"PIR hall", 30, {core::capability::kMotionDetector}, {}, hall_});
    Add({"PIR A", 31, {core::capability::kMotionDetector}, {}, hall_});
    Add({"PIR B", 31, {core::capability::kMotionDetector}, {}, garage_});
    Add({"Contact", 32, {core::capability::kOpenClose}, {}, garage_});
    Add({"PIR kitchen", 33, {core::capability::kMotionDetector}, {}, kitchen_});
    Add({"PIR nowhere", 34, {core::capability::kMotionDetector}});
    Add({"Window", 35, {core::capability::kOpenClose}, {}, hall_});
    Add({"PIR two rooms", 36, {core::capability::kMotionDetector}, {}, hall_});
    Add({"PIR two rooms, other", 36, {core::capability::kMotionDetector}, {}, kitchen_});
  }
  void TearDown() override {
    // Both handlers leave their buses before the base fixture is torn down, as they refer to
    // members of this fixture.
    unregister_report_();
    unregister_event_();
    Home::TearDown();
  }

  // Empties the list while reading it, so events of one step cannot leak into the expectations of
  // the next.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  // Stores an active alarm for the home site. No locations means the whole site is watched, and a
  // null schedule means the alarm applies at any time. The caller keeps the returned object to
  // deactivate it later.
  core::Ref<core::SecurityAlarm> Arm(std::vector<core::Ref<core::Location>> locations,
                                     core::Ref<core::Schedule> schedule) {
    auto a = std::make_shared<core::SecurityAlarm>();
    a->Active = true;
    a->CreatedAt = Time::Unix(1600000000);
    a->Site = home_;
    a->Locations = std::move(locations);
    a->Schedule = std::move(schedule);
    EXPECT_OK(alarms_->Create(*a));
    return a;
  }

  // The stored trigger time of the active alarm (0 when unset or none is active).
  int64_t TriggeredAt() {
    // A failed lookup fails the test here, whereas a successful lookup that finds no active alarm
    // just yields 0.
    auto a = alarms_->FindActive(*home_);
    EXPECT_TRUE(a);
    if (!a || !*a || (*a)->TriggeredAt.IsZero()) return 0;
    return (*a)->TriggeredAt.UnixSeconds();
  }

  static constexpr int64_t kReportTime = 1700000000;  // 2023-11-14T22:13:20Z

  std::shared_ptr<store::SecurityService> alarms_;
  std::shared_ptr<metrics::Histogram> histogram_;
  std::shared_ptr<SecurityProcessor> processor_;
  bus::Unregister unregister_report_, unregister_event_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Sets only the absolute bounds, in Unix seconds; days and clock times keep their defaults.
core::Ref<core::Schedule> Window(int64_t from, int64_t to) {
  auto s = std::make_shared<core::Schedule>();
  s->StartTime = Time::Unix(from);
  s->EndTime = Time::Unix(to);
  return s;
}

// Runs the cases one after another against the same database, with one armed alarm at a time.
TEST_F(SecurityTest, Breaches) {
  // Needed for the schedule that surrounds the present but leaves out the fixed report time. A
  // processor that asked the clock instead of the report would breach in that case.
  const int64_t now = Time::Now().UnixSeconds();
  struct Case {
    const char* name;
    std::vector<core::Ref<core::Location>> locations;
    core::Ref<core::Schedule> schedule;
    int node;
    Fill fill;
    std::vector<std::string> want;  // events in order; empty: no breach
  } cases[] = {
      {"motion detected, whole site",
       {},
       nullptr,
       30,
       Motion(ostrelpb::MotionReport::DETECTED),
       {"*events.MotionAlert(PIR hall,true)", "*events.SecurityAlarmBreached"}},
      {"two devices, one breach",
       {},
       nullptr,
       31,
       Motion(ostrelpb::MotionReport::DETECTED),
       {"*events.MotionAlert(PIR A,true)", "*events.MotionAlert(PIR B,true)",
        "*events.SecurityAlarmBreached"}},
      {"idle motion breaches too",
       {},
       nullptr,
       30,
       Motion(ostrelpb::MotionReport::IDLE),
       {"*events.MotionAlert(PIR hall,false)", "*events.SecurityAlarmBreached"}},
      {"contact closed",
       {},
       nullptr,
       32,
       Contact(ostrelpb::OPEN_CLOSE_STATE_CLOSED),
       {"*events.OpenCloseAlert(Contact,false)", "*events.SecurityAlarmBreached"}},
      {"contact open",
       {},
       nullptr,
       32,
       Contact(ostrelpb::OPEN_CLOSE_STATE_OPEN),
       {"*events.OpenCloseAlert(Contact,true)", "*events.SecurityAlarmBreached"}},
      {"watched room",
       {hall_, garage_},
       nullptr,
       30,
       Motion(ostrelpb::MotionReport::DETECTED),
       {"*events.MotionAlert(PIR hall,true)", "*events.SecurityAlarmBreached"}},
      {"unwatched room",
       {hall_, garage_},
       nullptr,
       33,
       Motion(ostrelpb::MotionReport::DETECTED),
       {}},
      {"device in no room",
       {hall_, garage_},
       nullptr,
       34,
       Motion(ostrelpb::MotionReport::DETECTED),
       {}},
      {"one of two devices outside the watched rooms",
       {hall_},
       nullptr,
       36,
       Motion(ostrelpb::MotionReport::DETECTED),
       {}},
      {"schedule holds the report time",
       {},
       Window(kReportTime - 60, kReportTime + 60),
       30,
       Motion(ostrelpb::MotionReport::DETECTED),
       {"*events.MotionAlert(PIR hall,true)", "*events.SecurityAlarmBreached"}},
      {"schedule holds now but not the report time",
       {},
       Window(now - 3600, now + 3600),
       30,
       Motion(ostrelpb::MotionReport::DETECTED),
       {}},
      {"motion from a contact-only device",
       {},
       nullptr,
       35,
       Motion(ostrelpb::MotionReport::DETECTED),
       {}},
      {"contact from a motion-only device",
       {},
       nullptr,
       30,
       Contact(ostrelpb::OPEN_CLOSE_STATE_OPEN),
       {}},
      {"no device at the address", {}, nullptr, 40, Motion(ostrelpb::MotionReport::DETECTED), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alarm = Arm(c.locations, c.schedule);
    report_bus_.Emit(Report(c.node, c.fill, kReportTime));
    // The order counts: alerts for the single devices come first, then one breach for the whole
    // report, even when two devices are concerned.
    EXPECT_EQ(TakeEvents(), c.want);
    EXPECT_EQ(TriggeredAt(), c.want.empty() ? 0 : kReportTime);
    // Without this the alarm would still be active when the next case arms its own, and that case
    // could be judged by the wrong rooms or schedule.
    ASSERT_OK(alarms_->Deactivate(*alarm));
  }
  // Reports that cause no breach are measured too, so all 14 cases add one sample each.
  EXPECT_EQ(Observations(*histogram_), std::size(cases));
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(SecurityTest, NothingToDo) {
  // No active alarm: measured, nothing emitted.
  report_bus_.Emit(Report(30, Motion(ostrelpb::MotionReport::DETECTED), kReportTime));
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(Observations(*histogram_), 1u);

  // Another report kind: not measured.
  Arm({}, nullptr);
  // A temperature report is dropped before timing starts, so the count stays at 1 although an
  // alarm is now armed.
  report_bus_.Emit(Report(
      30, [](ostrelpb::DeviceReport& r) { r.mutable_temperature()->set_value(20); }, kReportTime));
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(Observations(*histogram_), 1u);
  EXPECT_EQ(TriggeredAt(), 0);

  // Gateway not known: measured, nothing emitted, nothing logged here.
  auto unknown = MakeContext("00:00:00:00:00:01");
  // Shares the histogram with the registered processor, which is why the count goes on from 1 to
  // 2. Its Consume is called directly; a report sent over the bus would reach the other processor
  // instead.
  SecurityProcessor lost(logger_, unknown, alarms_, devices_,
                         std::shared_ptr<events::Emitter>(&event_bus_, [](events::Emitter*) {}),
                         histogram_);
  lost.Consume(Report(30, Motion(ostrelpb::MotionReport::DETECTED), kReportTime));
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(Observations(*histogram_), 2u);
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

// The damage to the database is not undone between steps, so the stages are broken from last to
// first: update, device query, alarm lookup. Breaking the lookup first would hide the later
// stages, because processing stops at the first error.
TEST_F(SecurityTest, Failures) {
  Arm({}, nullptr);

  // An address that does not convert.
  auto none = std::make_shared<ostrelpb::DeviceReport>();
  // Only the motion part is filled in. With no device address there is nothing to convert, hence
  // the <nil> in the expected message.
  none->mutable_motion()->set_state(ostrelpb::MotionReport::DETECTED);
  report_bus_.Emit(none);
  EXPECT_EQ(LogCount("level=error"), 1u);
  EXPECT_EQ(
      LogCount("msg=\"cannot find devices: convert metadata: unsupported device metadata <nil>\""),
      1u);

  // The alarm cannot be updated: no events.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON security_alarm BEGIN "
                "SELECT RAISE(ABORT, 'disk is full'); END"));
  // The trigger rejects updates but not reads. The processor saves the trigger time before it
  // emits, so a refused update leaves neither events nor a stored time.
  report_bus_.Emit(Report(30, Motion(ostrelpb::MotionReport::DETECTED), kReportTime));
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(LogCount("msg=\"cannot update alarm: disk is full\""), 1u);
  EXPECT_EQ(TriggeredAt(), 0);

  // The device query fails.
  ASSERT_TRUE(db_->Exec("DROP TABLE zwave_metadata"));
  report_bus_.Emit(Report(30, Motion(ostrelpb::MotionReport::DETECTED), kReportTime));
  // Matches only the start of the message, since the rest is the database's own text. The earlier
  // conversion error begins differently and is not counted here.
  EXPECT_EQ(LogCount("msg=\"cannot find devices: find devices: "), 1u);

  // The alarm lookup fails.
  ASSERT_TRUE(db_->Exec("DROP TABLE security_alarm"));
  report_bus_.Emit(Report(30, Motion(ostrelpb::MotionReport::DETECTED), kReportTime));
  EXPECT_EQ(LogCount("msg=\"cannot find active security alarm: "), 1u);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(LogCount("level=error"), 4u);
  // Failed reports are timed as well: four reports, four errors, four samples.
  EXPECT_EQ(Observations(*histogram_), 4u);
}

TEST(SecurityHistogram, RegisteredOnceInTheDefaultRegistry) {
  auto h = ConsumeDurationHistogram();
  // Compares the pointers, so a second call has to return the same object and not an equal new
  // one.
  EXPECT_EQ(ConsumeDurationHistogram(), h);
  // The fixture tests use a histogram of their own, so this single observation accounts for the
  // sample count of 1 below.
  h->Observe(0.003);
  bool found = false;
  for (const auto& f : metrics::Default().Gather()) {
    // The default registry may also hold families registered elsewhere, so only the one with this
    // name is checked.
    if (f.name != "ostrel_security_processor_consume_duration_seconds") continue;
    found = true;
    EXPECT_EQ(f.type, metrics::Type::kHistogram);
    EXPECT_EQ(f.help, "Time (in seconds) spent consuming events.");
    ASSERT_EQ(f.metrics.size(), 1u);
    EXPECT_TRUE(f.metrics[0].labels.empty());
    std::vector<double> bounds;
    for (const auto& [bound, count] : f.metrics[0].buckets) bounds.push_back(bound);
    EXPECT_EQ(bounds, metrics::DefBuckets());
    EXPECT_EQ(f.metrics[0].sample_count, 1u);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace hubwarden::consumers
