// The worker and the live automations over a stand-in factory (no report schema here, so
// this file also runs under ThreadSanitizer): registry changes of every macro event, runs
// and their events, delays and their reset, the bounded input queues and Stop, and emitters on
// many threads at once. Reports are opaque to the worker; the tests pass placeholders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "command/automation/thread.h"
#include "manual_ticker.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/tracing/tracing.h"
#include "support/assert_ok.h"

// Records are written with designated initializers naming only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hubwarden::automation {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A report the worker passes on without reading.
bus::ReportPtr Placeholder() {
  static const int kAny = 0;
  return bus::ReportPtr(reinterpret_cast<const ostrelpb::DeviceReport*>(&kAny),
                        [](const ostrelpb::DeviceReport*) {});
}

// Answers Fire to the kinds in `fires`, Ignore to the others it handles; with `once`, Idle
// after its first Fire (a trigger with state).
class KindTrigger final : public Trigger {
 public:
  KindTrigger(unsigned handles, unsigned fires, bool once)
      : handles_(handles), fires_(fires), once_(once) {}
  unsigned Handles() const override { return handles_; }
  TriggerResult Answer(const Input& in) override {
    if ((fires_ & in.kind) == 0) return TriggerResult::Ignore;
    if (once_ && fired_) return TriggerResult::Idle;
    fired_ = true;
    return TriggerResult::Fire;
  }
  std::string Describe() const override { return "KindTrigger"; }

 private:
  unsigned handles_, fires_;
  bool once_;
  bool fired_ = false;
};

struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(30), [&] { return lines.size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};

class StepAction final : public Action {
 public:
  StepAction(Journal& j, std::string name, bool fail, std::function<void()> during)
      : j_(j), name_(std::move(name)), fail_(fail), during_(std::move(during)) {}
  Error Execute(const Ctx&) override {
    if (during_) during_();
    j_.Add("action " + name_);
    return fail_ ? Error("boom") : Error();
  }

 private:
  Journal& j_;
  std::string name_;
  bool fail_;
  std::function<void()> during_;
};

class NoteNotification final : public Notification {
 public:
  NoteNotification(Journal& j, std::string text, bool fail)
      : j_(j), text_(std::move(text)), fail_(fail) {}
  Error Send(const Ctx&) override {
    j_.Add("notify " + text_);
    return fail_ ? Error("mail down") : Error();
  }

 private:
  Journal& j_;
  std::string text_;
  bool fail_;
};

// Trigger events "report", "event", "tick", "any" (fires on that kind), "once-tick" (fires
// on the first tick only), "unknown" (no trigger), "bad" (an error); a Duration wraps it
// in a delay. Component functions "ok", "fail", "emit" (emits a report on the worker's
// report bus while it runs), "bad" (an error); notification messages "fail..." fail.
class StandIn final : public Builder {
 public:
  Journal& journal;
  std::shared_ptr<core::Site> site;
  std::function<void()> emit_report;
  explicit StandIn(Journal& j) : journal(j) {}

  Result<TriggerPtr> CreateTrigger(const Ctx&, const core::MacroTrigger& t) override {
    TriggerPtr out;
    if (t.Event == "report")
      out = std::make_shared<KindTrigger>(Input::kReport, Input::kReport, false);
    if (t.Event == "event")
      out = std::make_shared<KindTrigger>(Input::kEvent, Input::kEvent, false);
    if (t.Event == "tick") out = std::make_shared<KindTrigger>(Input::kTime, Input::kTime, false);
    if (t.Event == "once-tick")
      out = std::make_shared<KindTrigger>(Input::kTime, Input::kTime, true);
    if (t.Event == "any") out = std::make_shared<KindTrigger>(kAnyInput, kAnyInput, false);
    if (t.Event == "bad") return Fail(Error("bad trigger"));
    if (out && t.Duration.count() > 0) out = std::make_shared<TriggerDelay>(out, t.Duration);
    return out;
  }
  Result<std::vector<ActionPtr>> CreateActions(
      const core::List<core::SceneComponent>& cs) override {
    std::vector<ActionPtr> out;
    for (const auto& c : cs) {
      if (c->Function == "bad") return Fail(Error("function 'bad' is not supported"));
      std::function<void()> during;
      if (c->Function == "emit") during = emit_report;
      out.push_back(std::make_shared<StepAction>(journal, c->Unit, c->Function == "fail", during));
    }
    return out;
  }
  Result<ScheduleFunc> CreateSchedule(const core::Schedule& s) override {
    return ScheduleFunc([s](const Time& t) { return s.Within(t); });
  }
  Result<std::vector<NotificationPtr>> CreateNotifications(
      const Ctx&, const core::Macro&, const core::MacroNotification& n) override {
    return std::vector<NotificationPtr>{
        std::make_shared<NoteNotification>(journal, n.Message, n.Message.starts_with("fail"))};
  }
  std::string ReportText(const ostrelpb::DeviceReport&) const override { return "a report"; }
  std::shared_ptr<core::Site> GatewaySite() override { return site; }
};

std::shared_ptr<core::MacroTrigger> TriggerOf(int64_t id, std::string event,
                                              std::chrono::nanoseconds d = {}) {
  auto t = std::make_shared<core::MacroTrigger>();
  t->ID = id;
  t->Event = std::move(event);
  t->Duration = d;
  return t;
}

std::shared_ptr<core::MacroAction> ActionOf(
    int64_t id, std::vector<std::pair<std::string, std::string>> steps) {
  auto a = std::make_shared<core::MacroAction>();
  a->ID = id;
  a->Scene = std::make_shared<core::Scene>();
  for (auto& [fn, label] : steps) {
    auto c = std::make_shared<core::SceneComponent>();
    c->Function = fn;
    c->Unit = label;
    a->Scene->Components.push_back(c);
  }
  return a;
}

// Every weekday, the whole day: 00:00-23:59 holds every minute of every hour.
std::shared_ptr<core::Schedule> Always(int64_t id) {
  auto s = std::make_shared<core::Schedule>();
  s->ID = id;
  s->Days.bits = 0x7f;
  s->EndHour = 23;
  s->EndMinute = 59;
  return s;
}
std::shared_ptr<core::Schedule> Never(int64_t id) {
  auto s = Always(id);
  s->Days.bits = 0;
  return s;
}

struct WorkerTest : ::testing::Test {
  Journal journal;
  std::shared_ptr<StandIn> builder = std::make_shared<StandIn>(journal);
  std::shared_ptr<events::Bus> events_bus = std::make_shared<events::Bus>(log::Silent());
  std::shared_ptr<bus::Bus> reports_bus = std::make_shared<bus::Bus>();
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  TickFunc tick;
  std::shared_ptr<Thread> worker;
  events::Unregister unregister_events;
  bus::Unregister unregister_reports;
  std::future<Error> run;
  std::shared_ptr<core::Site> home =
      std::make_shared<core::Site>(core::Site{.ID = 1, .Name = "home"});
  size_t queue_capacity = 256;
  std::chrono::nanoseconds gather = ThreadOptions{}.Gather;

  void SetUp() override {
    ThreadOptions options;
    options.QueueCapacity = queue_capacity;
    options.Now = [] { return Time::Unix(1700000000); };
    options.Ticker = ManualTicker(&tick);
    options.Gather = gather;
    worker = std::make_shared<Thread>(log::NewLogfmt(lines), builder, events_bus, options);
    events_bus->RegisterFunc([this](const events::EventPtr& e) {
      std::string id;
      if (auto* x = dynamic_cast<const events::MacroExecuting*>(e.get()))
        id = std::to_string(x->ID);
      if (auto* x = dynamic_cast<const events::MacroExecutionSkipped*>(e.get()))
        id = std::to_string(x->ID);
      if (auto* x = dynamic_cast<const events::MacroExecuted*>(e.get()))
        id = std::to_string(x->MacroID);
      if (auto* x = dynamic_cast<const events::MacroExecutionFailure*>(e.get()))
        id = std::to_string(x->ID) + " " + x->Err.Message();
      if (!id.empty()) journal.Add(e->TypeName().substr(8) + " " + id);
    });
    unregister_events = events_bus->Register(worker);
    unregister_reports = reports_bus->Register(worker);
    builder->emit_report = [this] { reports_bus->Emit(Placeholder()); };
  }
  void TearDown() override {
    unregister_events();
    unregister_reports();
    worker->Stop();
    if (run.valid()) {
      ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
      EXPECT_FALSE(run.get());
    }
  }
  void Start() {
    run = std::async(std::launch::async, [w = worker] { return w->Run(); });
  }
  std::shared_ptr<core::Macro> MacroOf(int64_t id, bool active = true) {
    auto m = std::make_shared<core::Macro>();
    m->ID = id;
    m->Name = "m" + std::to_string(id);
    m->Active = active;
    m->Site = home;
    return m;
  }
  void Emit(events::EventPtr e) { events_bus->Emit(Ctx::Background(), std::move(e)); }
  void Presence() {
    Emit(events::Make<events::UserEnterSite>(Time::Unix(1), home, std::make_shared<core::User>()));
  }
};

TEST_F(WorkerTest, EveryMacroEventChangesTheLiveForm) {
  auto m = MacroOf(7);
  m->Triggers = {TriggerOf(1, "event"), TriggerOf(2, "unknown")};
  m->Actions = {ActionOf(3, {{"ok", "a"}}), ActionOf(4, {})};
  m->Schedules = {Always(5)};
  Emit(events::Make<events::MacroCreated>(Time(), m));
  auto a = worker->Get(7);
  ASSERT_TRUE(a);
  // The unknown trigger and the empty scene are left out at build.
  EXPECT_EQ(a->TriggerCount(), 1u);
  EXPECT_EQ(a->ActionCount(), 1u);

  struct Step {
    events::EventPtr event;
    size_t triggers, actions, schedules;
    bool active;
  } steps[] = {
      {events::Make<events::MacroTriggerCreated>(Time(), m, TriggerOf(8, "tick")), 2, 1, 1, true},
      // An unknown name gives an entry that never fires.
      {events::Make<events::MacroTriggerCreated>(Time(), m, TriggerOf(9, "unknown")), 3, 1, 1,
       true},
      {events::Make<events::MacroTriggerDeleted>(Time(), m, TriggerOf(1, "")), 2, 1, 1, true},
      {events::Make<events::MacroActionCreated>(Time(), m, ActionOf(10, {})), 2, 2, 1, true},
      {events::Make<events::MacroActionDeleted>(Time(), m, ActionOf(3, {})), 2, 1, 1, true},
      {events::Make<events::MacroScheduleCreated>(Time(), m, Never(11)), 2, 1, 2, true},
      {events::Make<events::MacroScheduleDeleted>(Time(), m, Always(5)), 2, 1, 1, true},
      {events::Make<events::MacroDeactivated>(Time(), m), 2, 1, 1, false},
      {events::Make<events::MacroActivated>(Time(), m), 2, 1, 1, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.event->TypeName());
    Emit(s.event);
    EXPECT_EQ(a->TriggerCount(), s.triggers);
    EXPECT_EQ(a->ActionCount(), s.actions);
    EXPECT_EQ(a->ScheduleCount(), s.schedules);
    EXPECT_EQ(a->IsActive(), s.active);
  }
  EXPECT_TRUE(a->TriggerOf(8));
  EXPECT_FALSE(a->TriggerOf(9));

  // A failed rebuild leaves the macro absent; a later good one brings it back.
  auto broken = MacroOf(7);
  broken->Triggers = {TriggerOf(1, "bad")};
  Emit(events::Make<events::MacroUpdated>(Time(), broken));
  EXPECT_FALSE(worker->Get(7));
  Emit(events::Make<events::MacroUpdated>(Time(), m));
  ASSERT_TRUE(worker->Get(7));
  EXPECT_NE(worker->Get(7), a);
  // Changes of an unregistered macro do nothing.
  Emit(events::Make<events::MacroTriggerCreated>(Time(), MacroOf(99), TriggerOf(1, "tick")));
  EXPECT_FALSE(worker->Get(99));
  Emit(events::Make<events::MacroDeleted>(Time(), m));
  EXPECT_EQ(worker->Size(), 0u);
}

TEST_F(WorkerTest, AnotherSitesMacroStaysOut) {
  builder->site = home;
  auto other = MacroOf(8);
  other->Site = std::make_shared<core::Site>(core::Site{.ID = 2});
  Emit(events::Make<events::MacroCreated>(Time(), other));
  auto no_site = MacroOf(9);
  no_site->Site = nullptr;
  Emit(events::Make<events::MacroCreated>(Time(), no_site));
  Emit(events::Make<events::MacroCreated>(Time(), MacroOf(7)));
  EXPECT_EQ(worker->Size(), 1u);
  ASSERT_TRUE(worker->Get(7));
  // A macro moved to another site leaves the live set.
  other->ID = 7;
  Emit(events::Make<events::MacroUpdated>(Time(), other));
  EXPECT_FALSE(worker->Get(7));
}

TEST_F(WorkerTest, RunsAnnounceTheirEvents) {
  auto ok = MacroOf(1);
  ok->Triggers = {TriggerOf(1, "event")};
  ok->Actions = {ActionOf(1, {{"ok", "1a"}, {"ok", "1b"}}), ActionOf(2, {{"ok", "1c"}})};
  ok->Notifications = {
      std::make_shared<core::MacroNotification>(core::MacroNotification{.Message = "1"})};
  auto failing = MacroOf(2);
  failing->Triggers = {TriggerOf(1, "event")};
  failing->Actions = {ActionOf(1, {{"ok", "2a"}}), ActionOf(2, {{"ok", "2b"}, {"fail", "2c"}}),
                      ActionOf(3, {{"ok", "2d"}})};
  failing->Notifications = {
      std::make_shared<core::MacroNotification>(core::MacroNotification{.Message = "fail 2"}),
      std::make_shared<core::MacroNotification>(core::MacroNotification{.Message = "2"})};
  auto outside = MacroOf(3);
  outside->Triggers = {TriggerOf(1, "event")};
  outside->Schedules = {Always(1), Never(2)};
  outside->Actions = {ActionOf(1, {{"ok", "3a"}})};
  auto inactive = MacroOf(4, false);
  inactive->Triggers = {TriggerOf(1, "event")};
  auto untriggered = MacroOf(5);
  untriggered->Triggers = {TriggerOf(1, "report")};
  for (auto& m : {ok, failing, outside, inactive, untriggered})
    ASSERT_OK(worker->AddMacro(Ctx(), *m));

  Start();
  Presence();
  ASSERT_TRUE(journal.WaitFor(15));
  auto got = journal.Get();
  auto of = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& l : got)
      if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
  };
  EXPECT_THAT(of("1"), ElementsAre("MacroExecuting 1", "action 1a", "action 1b", "action 1c",
                                   "notify 1", "MacroExecuted 1"));
  EXPECT_THAT(of("2"),
              ElementsAre("MacroExecuting 2", "action 2a", "action 2b", "action 2c",
                          "MacroExecutionFailure 2 cannot execute automation m2 step 2: boom",
                          "notify fail 2", "notify 2", "MacroExecuted 2"));
  EXPECT_THAT(of("3"), ElementsAre("MacroExecutionSkipped 3"));
  EXPECT_EQ(got.size(), 15u);
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"handle event\""));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"cannot execute action\" name=m2 action=2 err=boom"));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"execute complete\" name=m1"));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"check schedules\" schedules=2"));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"cannot send notification\" err=\"mail down\""));
}

TEST_F(WorkerTest, DelayFiresOnTheFirstTickAtItsDeadlineAndAnUpdateResetsIt) {
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "report", seconds(10)), TriggerOf(2, "once-tick")};
  m->Actions = {ActionOf(1, {{"ok", "run"}})};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  auto a = worker->Get(1);
  auto* delay = dynamic_cast<TriggerDelay*>(a->TriggerOf(1).get());
  ASSERT_TRUE(delay);

  // Driven pass by pass on this thread: the report arms, the first tick sets the deadline.
  const Ctx ctx;
  worker->HandleTick(ctx, Time::Unix(100));  // the once-tick trigger fires here
  EXPECT_THAT(journal.Get(), ElementsAre("MacroExecuting 1", "action run", "MacroExecuted 1"));
  journal.Clear();
  worker->HandleReport(ctx, Placeholder());
  EXPECT_TRUE(delay->Armed());
  EXPECT_TRUE(delay->Deadline().IsZero());
  worker->HandleTick(ctx, Time::Unix(101));
  EXPECT_EQ(delay->Deadline(), Time::Unix(111));
  worker->HandleTick(ctx, Time::Unix(110, 999999999));
  EXPECT_TRUE(journal.Get().empty());
  worker->HandleTick(ctx, Time::Unix(111));
  EXPECT_THAT(journal.Get(), ElementsAre("MacroExecuting 1", "action run", "MacroExecuted 1"));
  EXPECT_FALSE(delay->Armed());
  journal.Clear();

  // Armed again, then rebuilt: the new live form has neither the delay's nor the tick
  // trigger's state.
  worker->HandleReport(ctx, Placeholder());
  worker->HandleTick(ctx, Time::Unix(200));
  Emit(events::Make<events::MacroUpdated>(Time(), m));
  auto b = worker->Get(1);
  ASSERT_NE(a, b);
  auto* fresh = dynamic_cast<TriggerDelay*>(b->TriggerOf(1).get());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Armed());
  worker->HandleTick(ctx, Time::Unix(300));  // once-tick fires again after the rebuild
  EXPECT_THAT(journal.Get(), ElementsAre("MacroExecuting 1", "action run", "MacroExecuted 1"));
}

// The passes of reports and events run in spans of their own; ticks in none.
TEST_F(WorkerTest, SpansOfReportAndEventPasses) {
  struct Names final : tracing::Provider {
    std::mutex mu;
    std::vector<std::string> names;
    void OnEnd(tracing::SpanData span) override {
      std::lock_guard lock(mu);
      names.push_back(span.scope + " " + span.name);
    }
    bool Recording() const override { return true; }
  };
  auto provider = std::make_shared<Names>();
  tracing::SetProvider(provider);
  worker->HandleReport(Ctx(), Placeholder());
  worker->HandleEvent(Ctx(), events::Make<events::UserLeftSite>(Time(), home, nullptr));
  worker->HandleTick(Ctx(), Time::Unix(5));
  tracing::SetProvider(nullptr);
  EXPECT_THAT(provider->names, ElementsAre("automation Automation/HandleReport",
                                           "automation Automation/HandleEvent"));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"handle report\" report=\"a report\""));
}

// The report passes' spans as they end, each after its "handle report" line.
struct PassSpans final : tracing::Provider {
  Journal ended;
  void OnEnd(tracing::SpanData span) override {
    if (span.name == "Automation/HandleReport") ended.Add(span.name);
  }
  bool Recording() const override { return true; }
};

// Without a macro a report does not wake the worker (its pass runs none): its line and span
// wait for the loop's next wake, the second's tick here; with one, reports wait for the
// worker in their order, and once it is gone again they wait for the tick once more.
TEST_F(WorkerTest, WithoutMacrosReportsAreNotedAtTheWorkersNextWake) {
  auto spans = std::make_shared<PassSpans>();
  tracing::SetProvider(spans);
  auto count = [&] {
    std::string text = lines->Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("handle report", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Start();
  reports_bus->Emit(Placeholder());
  reports_bus->Emit(Placeholder());
  tick(Time::Unix(1));
  ASSERT_TRUE(spans->ended.WaitFor(2));
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "report")};
  m->Actions = {ActionOf(1, {{"ok", "lamp"}})};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  reports_bus->Emit(Placeholder());
  ASSERT_TRUE(journal.WaitFor(3));
  ASSERT_OK(worker->RemoveMacro(*m));
  reports_bus->Emit(Placeholder());
  tick(Time::Unix(2));
  ASSERT_TRUE(spans->ended.WaitFor(4));
  tracing::SetProvider(nullptr);
  EXPECT_EQ(count(), 4u);
  EXPECT_THAT(journal.Get(), ElementsAre("MacroExecuting 1", "action lamp", "MacroExecuted 1"));
}

// Stop notes every report queued without a macro before the loop ends (the loop takes its
// ready inputs at random, the stop among them); half a queue wakes the worker without a tick.
TEST_F(WorkerTest, WithoutMacrosNoReportGoesUnnoted) {
  for (int i = 0; i < 3; ++i) reports_bus->Emit(Placeholder());
  worker->Stop();
  Start();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  std::vector<std::string> got = lines->Lines();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(got[i], HasSubstr("msg=\"handle report\""));
  EXPECT_THAT(got[3], HasSubstr("msg=done"));
}

TEST_F(WorkerTest, ATickFindingTheLastUnreadIsDropped) {
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "tick")};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  tick(Time::Unix(1));
  tick(Time::Unix(2));  // the first is still unread
  Start();
  ASSERT_TRUE(journal.WaitFor(2));
  worker->Stop();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_THAT(journal.Get(), ElementsAre("MacroExecuting 1", "MacroExecuted 1"));
  // Ticks write no log lines.
  EXPECT_THAT(lines->Text(), ::testing::Not(HasSubstr("check trigger")));
}

TEST_F(WorkerTest, AfterStopInputsReturnAtOnceAndRegistryChangesApply) {
  Start();
  worker->Stop();
  worker->Stop();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_THAT(lines->Text(), HasSubstr("msg=done"));
  // Neither call waits, though no one reads the slots any more.
  for (int i = 0; i < 3; ++i) {
    reports_bus->Emit(Placeholder());
    Presence();
  }
  Emit(events::Make<events::MacroCreated>(Time(), MacroOf(5)));
  EXPECT_TRUE(worker->Get(5));
  // A second Run returns at once.
  EXPECT_OK(worker->Run());
}

// The report emitter is the radio's thread: a worker that does not read (here: not yet
// running, as during a long macro run) never holds it up; the oldest inputs make room.
struct SmallQueueTest : WorkerTest {
  SmallQueueTest() { queue_capacity = 2; }
};

// Half a queue of reports wakes a worker without a macro: no tick is needed.
TEST_F(SmallQueueTest, HalfAQueueWakesTheWorkerWithoutAMacro) {
  auto spans = std::make_shared<PassSpans>();
  tracing::SetProvider(spans);
  Start();
  reports_bus->Emit(Placeholder());
  EXPECT_TRUE(spans->ended.WaitFor(1));
  tracing::SetProvider(nullptr);
}

TEST_F(SmallQueueTest, AFullQueueDropsItsOldestAndNeverHoldsTheEmitter) {
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "any")};
  m->Actions = {ActionOf(1, {{"ok", "lamp"}})};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  for (int i = 0; i < 5; ++i) reports_bus->Emit(Placeholder());
  for (int i = 0; i < 3; ++i) Presence();
  EXPECT_EQ(worker->Dropped(), 4u);
  EXPECT_THAT(lines->Text(), HasSubstr("automation queue full (2 reports): dropping the oldest"));
  Start();
  // The two reports and two events kept run the macro four times.
  ASSERT_TRUE(journal.WaitFor(12));
  worker->Stop();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(journal.Get().size(), 12u);
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"automation queue caught up\" dropped=4"));
  // After Stop nothing is queued or counted.
  reports_bus->Emit(Placeholder());
  EXPECT_EQ(worker->Dropped(), 4u);
}

// A report that follows the last closer than the gathering (here an hour) waits for more of
// its stream until an event or a tick ends the wait; Stop ends it too.
struct GatheringTest : WorkerTest {
  GatheringTest() { gather = std::chrono::hours(1); }
};

TEST_F(GatheringTest, AStreamWaitsForTheNextTickOrStop) {
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "report")};
  m->Actions = {ActionOf(1, {{"ok", "lamp"}})};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  Start();
  reports_bus->Emit(Placeholder());
  ASSERT_TRUE(journal.WaitFor(3));  // the first at once
  reports_bus->Emit(Placeholder());
  reports_bus->Emit(Placeholder());
  tick(Time::Unix(5));
  ASSERT_TRUE(journal.WaitFor(9));
  EXPECT_EQ(journal.Get().size(), 9u);
  reports_bus->Emit(Placeholder());  // gathered until Stop
  worker->Stop();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(worker->Dropped(), 0u);
}

TEST_F(WorkerTest, AReportEmittedDuringAnActionDoesNotHang) {
  auto m = MacroOf(1);
  m->Triggers = {TriggerOf(1, "report")};
  m->Actions = {ActionOf(1, {{"emit", "first"}, {"emit", "second"}})};
  ASSERT_OK(worker->AddMacro(Ctx(), *m));
  Start();
  reports_bus->Emit(Placeholder());
  ASSERT_TRUE(journal.WaitFor(4));
  EXPECT_THAT(journal.Get(),
              ElementsAre("MacroExecuting 1", "action first", "action second", "MacroExecuted 1"));
  EXPECT_THAT(lines->Text(), HasSubstr("drop report emitted on the worker's thread"));
}

TEST_F(WorkerTest, SceneRunsOnTheCallersThreadWithoutEvents) {
  core::Scene scene;
  scene.Name = "evening";
  scene.Components =
      ActionOf(0, {{"ok", "lamp"}, {"fail", "blind"}, {"ok", "never"}})->Scene->Components;
  Error err = worker->ExecuteScene(Ctx(), scene);
  EXPECT_EQ(err.Message(), "cannot execute automation evening step 1: boom");
  EXPECT_THAT(journal.Get(), ElementsAre("action lamp", "action blind"));
  EXPECT_EQ(worker->Size(), 0u);
  scene.Components = ActionOf(0, {{"bad", ""}})->Scene->Components;
  EXPECT_EQ(worker->ExecuteScene(Ctx(), scene).Message(), "function 'bad' is not supported");
}

TEST_F(WorkerTest, EmittersOnManyThreadsWhileTheLoopRuns) {
  Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        auto m = MacroOf(k * 1000 + i % 5);
        m->Triggers = {TriggerOf(1, "any", seconds(i % 2))};
        m->Actions = {ActionOf(1, {{"ok", "x"}})};
        Emit(events::Make<events::MacroCreated>(Time(), m));
        Emit(events::Make<events::MacroTriggerCreated>(Time(), m, TriggerOf(2, "tick")));
        Emit(events::Make<events::MacroUpdated>(Time(), m));
        if (i % 3 == 0) Emit(events::Make<events::MacroDeleted>(Time(), m));
        Presence();
        reports_bus->Emit(Placeholder());
      }
    });
  }
  std::thread ticks([&] {
    for (int64_t s = 0; !stop; ++s) {
      tick(Time::Unix(1000 + s));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  ticks.join();
  EXPECT_LE(worker->Size(), 15u);
}

TEST(AutomationTest, TriggersAreAlternativesAndSchedulesAllRequired) {
  struct Fixed final : Trigger {
    TriggerResult r;
    int* asked;
    Fixed(TriggerResult result, int* n) : r(result), asked(n) {}
    unsigned Handles() const override { return kAnyInput; }
    TriggerResult Answer(const Input&) override {
      ++*asked;
      return r;
    }
    std::string Describe() const override { return "Fixed(" + ToString(r) + ")"; }
  };
  auto lines = std::make_shared<log::MemoryWriter>();
  auto logger = log::NewLogfmt(lines);
  Automation a(logger, 1, "hall", true);
  EXPECT_FALSE(a.Triggered(logger, Input::Tick(Time::Unix(0))));
  EXPECT_TRUE(a.Scheduled(Time::Unix(0)));
  int asked_a = 0, asked_b = 0, asked_c = 0;
  a.AddTrigger(1, std::make_shared<Fixed>(TriggerResult::Idle, &asked_a));
  a.AddTrigger(2, std::make_shared<Fixed>(TriggerResult::Fire, &asked_b));
  a.AddTrigger(3, std::make_shared<Fixed>(TriggerResult::Fire, &asked_c));
  EXPECT_TRUE(a.Triggered(logger, Input::Tick(Time::Unix(0))));
  EXPECT_EQ(asked_a + asked_b + asked_c, 2);
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"check trigger\" name=hall trigger=Fixed(fire) "
                                       "value=1970-01-01T00:00:00Z result=fire"));
  a.RemoveTrigger(2);
  a.RemoveTrigger(42);
  EXPECT_TRUE(a.Triggered(logger, Input::Tick(Time::Unix(0))));  // C now
  // No input at all is Idle for everyone.
  EXPECT_FALSE(a.Triggered(logger, Input()));

  // Monday 08:00-12:00 and Monday 10:00-18:00: only what both admit.
  auto monday = [](int from, int to) {
    core::Schedule s;
    s.Days.bits = 1 << 1;
    s.StartHour = from;
    s.EndHour = to;
    s.EndMinute = 59;
    return ScheduleFunc([s](const Time& t) { return s.Within(t); });
  };
  a.AddSchedule(1, monday(8, 12));
  a.AddSchedule(2, monday(10, 18));
  auto at = [](int hour) {
    return Time::Date(2024, 1, 1, hour, 30, 0, 0, absl::UTCTimeZone());
  };  // a Monday
  EXPECT_FALSE(a.Scheduled(at(9)));
  EXPECT_TRUE(a.Scheduled(at(11)));
  EXPECT_FALSE(a.Scheduled(at(14)));
  a.RemoveSchedule(1);
  EXPECT_TRUE(a.Scheduled(at(14)));
  a.RemoveNotification(nullptr);
}

}  // namespace
}  // namespace hubwarden::automation
