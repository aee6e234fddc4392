/*
 * Runs macros in answer to reports, presence events and clock ticks. Producers call Consume,
 * ConsumeEvent or Tick from their own threads; these leave the input under mu_, and Run, on one
 * worker thread, takes one input at a time and passes it to the registered automations. Macro
 * events do not queue: they change the registry at once, on the caller's thread, under the
 * separate map_mu_. Stop makes Run return, but does not wait for it.
 */
#include "command/automation/thread.h"

#include <type_traits>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "services/tracing/tracing.h"

namespace hubwarden::automation {

namespace {

// Calls tick once a period on a thread of its own until it is stopped. The callback may call Stop
// itself.
class SystemTicker final : public Ticker {
 public:
  SystemTicker(std::chrono::nanoseconds period, TickFunc tick)
      : thread_([this, period, tick = std::move(tick)](std::stop_token stop) {
          auto next = std::chrono::steady_clock::now() + period;
          MutexLock lock(mu_);
          // The predicate is constantly false, so the wait ends with false both at the deadline
          // and on a stop request; the check that follows tells the two apart.
          while (!cv_.wait_until(lock.Native(), stop, next, [] { return false; })) {
            if (stop.stop_requested()) return;
            // The lock serves only the wait. It is released so that a slow callback does not hold
            // it.
            lock.Unlock();
            tick(Time::Now());
            lock.Lock();
            // Counted from the last deadline and not from now, so the time spent in tick does not
            // add up to a drift. Deadlines missed meanwhile fire back to back: with a period of 1
            // s, a tick that starts at 1 s and takes 2.5 s is followed at once by those due at 2 s
            // and 3 s.
            next += period;
          }
        }) {}
  ~SystemTicker() override { Stop(); }
  void Stop() override {
    thread_.request_stop();
    // A thread cannot join itself, so a Stop from within the callback only requests the end; the
    // loop then leaves at its next wait. After a join the thread is no longer joinable, which
    // makes a repeated Stop harmless.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Declared last: the thread starts in the constructor and uses mu_ and cv_, so these must be
  // built before it and destroyed after it.
  std::jthread thread_;
};

// The registry changes of the macro events (the presence events are queued instead).
struct MacroEventVisitor final : events::BaseVisitor {
  Thread& t;
  // Set by the presence visits below and read by ConsumeEvent after the visit, to decide whether
  // the event goes to the worker's queue.
  bool presence = false;
  explicit MacroEventVisitor(Thread& thread) : t(thread) {}
  Ctx ctx = Ctx::Background();

  static bool Has(const std::shared_ptr<core::Macro>& m) { return m != nullptr; }

  // Only these two add a macro: one of another site is not followed (identifiers are
  // unique across sites, so the other events cannot touch another site's macro).
  void VisitMacroCreated(const events::MacroCreated& e) override {
    if (Has(e.Macro) && t.OwnSite(*e.Macro)) (void)t.AddMacro(ctx, *e.Macro);
  }
  void VisitMacroUpdated(const events::MacroUpdated& e) override {
    if (!Has(e.Macro)) return;
    (void)t.RemoveMacro(*e.Macro);
    // The old entry is already gone here, so a macro that has moved to another site is no longer
    // followed.
    if (t.OwnSite(*e.Macro)) (void)t.AddMacro(ctx, *e.Macro);
  }
  void VisitMacroDeleted(const events::MacroDeleted& e) override {
    if (Has(e.Macro)) (void)t.RemoveMacro(*e.Macro);
  }
  void VisitMacroActivated(const events::MacroActivated& e) override {
    if (Has(e.Macro)) (void)t.ActivateMacro(*e.Macro);
  }
  void VisitMacroDeactivated(const events::MacroDeactivated& e) override {
    if (Has(e.Macro)) (void)t.DeactivateMacro(*e.Macro);
  }
  void VisitMacroTriggerCreated(const events::MacroTriggerCreated& e) override {
    if (Has(e.Macro) && e.Trigger) (void)t.AddTrigger(ctx, *e.Macro, *e.Trigger);
  }
  void VisitMacroTriggerDeleted(const events::MacroTriggerDeleted& e) override {
    if (Has(e.Macro) && e.Trigger) (void)t.RemoveTrigger(*e.Macro, *e.Trigger);
  }
  void VisitMacroActionCreated(const events::MacroActionCreated& e) override {
    if (Has(e.Macro) && e.Action) (void)t.AddAction(*e.Macro, *e.Action);
  }
  void VisitMacroActionDeleted(const events::MacroActionDeleted& e) override {
    if (Has(e.Macro) && e.Action) (void)t.RemoveAction(*e.Macro, *e.Action);
  }
  void VisitMacroScheduleCreated(const events::MacroScheduleCreated& e) override {
    if (Has(e.Macro) && e.Schedule) (void)t.AddSchedule(*e.Macro, *e.Schedule);
  }
  void VisitMacroScheduleDeleted(const events::MacroScheduleDeleted& e) override {
    if (Has(e.Macro) && e.Schedule) (void)t.RemoveSchedule(*e.Macro, *e.Schedule);
  }
  void VisitFirstUserEnterSite(const events::FirstUserEnterSite&) override { presence = true; }
  void VisitLastUserLeftSite(const events::LastUserLeftSite&) override { presence = true; }
  void VisitUserEnterSite(const events::UserEnterSite&) override { presence = true; }
  void VisitUserLeftSite(const events::UserLeftSite&) override { presence = true; }
  void VisitUserInSite(const events::UserInSite&) override { presence = true; }
  void VisitUserEnterPlace(const events::UserEnterPlace&) override { presence = true; }
  void VisitUserLeftPlace(const events::UserLeftPlace&) override { presence = true; }
  void VisitUserEnterLocation(const events::UserEnterLocation&) override { presence = true; }
  void VisitUserLeftLocation(const events::UserLeftLocation&) override { presence = true; }
};

}  // namespace

std::unique_ptr<Ticker> NewSystemTicker(std::chrono::nanoseconds period, TickFunc tick) {
  return std::make_unique<SystemTicker>(period, std::move(tick));
}

Thread::Thread(const log::LoggerPtr& logger, std::shared_ptr<Builder> factory,
               std::shared_ptr<events::Emitter> emitter, ThreadOptions options)
    : logger_((logger ? logger : log::Silent())->With({{"component", "automation"}})),
      factory_(std::move(factory)),
      emitter_(std::move(emitter)),
      now_(options.Now ? std::move(options.Now) : [] { return Time::Now(); }),
      reports_(options.QueueCapacity),
      events_(options.QueueCapacity),
      gather_(options.Gather) {
  TickFunc tick = [this](const Time& t) { Tick(t); };
  // Made last, since a ticker may call Tick as soon as it exists and Tick needs the mutex and the
  // condition variable.
  ticker_ = options.Ticker ? options.Ticker(tick) : NewSystemTicker(std::chrono::seconds(1), tick);
}

// Stop does not wait for the worker, so the owner must see Run return before destroying the
// object. The ticker goes before the other members, because its callback holds this.
Thread::~Thread() {
  Stop();
  ticker_.reset();
}

// Fails only when the macros cannot be listed. A macro that cannot be built is logged and left
// out, and the rest still load.
Error Thread::Load(const Ctx& ctx, core::MacroService& macros, const core::Site& site) {
  auto all = macros.FindAll(site);
  if (!all) return all.error();
  {
    // The site is set before the first macro is added, so that macro events arriving during the
    // load are already compared with it.
    MutexLock lock(map_mu_);
    site_ = std::make_shared<core::Site>(site);
  }
  logger_->Log({{"msg", "load"}, {"macros", all->size()}});
  for (const auto& m : *all) {
    if (!m) continue;
    logger_->Log({{"msg", "load macro"}, {"id", m->ID}, {"active", m->Active}});
    if (Error err = AddMacro(ctx, *m))
      logger_->Log({{"msg", "cannot load macro"}, {"id", m->ID}, {"err", err}});
  }
  return {};
}

// Builds the whole automation before touching the registry, so an error at any part leaves the
// registry as it was. An entry with the same ID is replaced.
Error Thread::AddMacro(const Ctx& ctx, const core::Macro& macro) {
  auto a = std::make_shared<Automation>(logger_, macro.ID, macro.Name, macro.Active);
  logger_->Log({{"msg", "add macro"},
                {"id", macro.ID},
                {"triggers", macro.Triggers.size()},
                {"actions", macro.Actions.size()},
                {"schedules", macro.Schedules.size()},
                {"notifications", macro.Notifications.size()}});
  for (const auto& t : macro.Triggers) {
    if (!t) continue;
    auto trigger = factory_->CreateTrigger(ctx, *t);
    if (!trigger) return trigger.error();
    // The factory may succeed and still give no trigger; such a one is left out.
    if (*trigger) a->AddTrigger(t->ID, *trigger);
  }
  for (const auto& action : macro.Actions) {
    if (!action) continue;
    // An action without a scene is treated as one with no components.
    auto actions = factory_->CreateActions(action->Scene ? action->Scene->Components
                                                         : core::List<core::SceneComponent>{});
    if (!actions) return actions.error();
    if (!actions->empty()) a->AddAction(action->ID, std::move(*actions));
  }
  for (const auto& s : macro.Schedules) {
    if (!s) continue;
    auto schedule = factory_->CreateSchedule(*s);
    if (!schedule) return schedule.error();
    a->AddSchedule(s->ID, std::move(*schedule));
  }
  for (const auto& n : macro.Notifications) {
    if (!n) continue;
    auto notifications = factory_->CreateNotifications(ctx, macro, *n);
    if (!notifications) return notifications.error();
    for (auto& one : *notifications) a->AddNotification(std::move(one));
  }
  MutexLock lock(map_mu_);
  automations_[macro.ID] = std::move(a);
  // Updated together with the map under map_mu_. Being atomic, it lets Put and Run ask whether
  // there are automations while they hold mu_, without taking map_mu_ as well.
  live_.store(automations_.size());
  return {};
}

// Removing an unknown ID does nothing. A pass already under way holds its own pointer to the
// automation and may still run it.
Error Thread::RemoveMacro(const core::Macro& macro) {
  MutexLock lock(map_mu_);
  automations_.erase(macro.ID);
  live_.store(automations_.size());
  return {};
}

Error Thread::ActivateMacro(const core::Macro& macro) {
  if (auto a = Get(macro)) a->Activate();
  return {};
}

Error Thread::DeactivateMacro(const core::Macro& macro) {
  if (auto a = Get(macro)) a->Deactivate();
  return {};
}

// A macro that is not registered, such as one of another site, counts as success, and the factory
// is not asked. The other methods that change a part of a macro do the same.
Error Thread::AddTrigger(const Ctx& ctx, const core::Macro& macro,
                         const core::MacroTrigger& trigger) {
  auto a = Get(macro);
  if (!a) return {};
  auto t = factory_->CreateTrigger(ctx, trigger);
  if (!t) return t.error();
  a->AddTrigger(trigger.ID, *t);
  return {};
}

Error Thread::RemoveTrigger(const core::Macro& macro, const core::MacroTrigger& trigger) {
  if (auto a = Get(macro)) a->RemoveTrigger(trigger.ID);
  return {};
}

Error Thread::AddAction(const core::Macro& macro, const core::MacroAction& action) {
  auto a = Get(macro);
  if (!a) return {};
  auto actions = factory_->CreateActions(action.Scene ? action.Scene->Components
                                                      : core::List<core::SceneComponent>{});
  if (!actions) return actions.error();
  a->AddAction(action.ID, std::move(*actions));
  return {};
}

Error Thread::RemoveAction(const core::Macro& macro, const core::MacroAction& action) {
  if (auto a = Get(macro)) a->RemoveAction(action.ID);
  return {};
}

Error Thread::AddSchedule(const core::Macro& macro, const core::Schedule& schedule) {
  auto a = Get(macro);
  if (!a) return {};
  auto s = factory_->CreateSchedule(schedule);
  if (!s) return s.error();
  a->AddSchedule(schedule.ID, std::move(*s));
  return {};
}

Error Thread::RemoveSchedule(const core::Macro& macro, const core::Schedule& schedule) {
  if (auto a = Get(macro)) a->RemoveSchedule(schedule.ID);
  return {};
}

AutomationPtr Thread::Get(const core::Macro& macro) { return Get(macro.ID); }

// Returns a shared pointer, or null for an unknown ID. The caller can use the automation after the
// lock is released, even if it is erased meanwhile.
AutomationPtr Thread::Get(int64_t id) {
  MutexLock lock(map_mu_);
  auto it = automations_.find(id);
  return it == automations_.end() ? nullptr : it->second;
}

size_t Thread::Size() {
  MutexLock lock(map_mu_);
  return automations_.size();
}

// Queues an input for the worker and wakes it if needed. Returns false when the input is refused:
// on the worker's own thread, or after Stop.
template <typename T>
bool Thread::Put(DropOldestQueue<T> Thread::*queue_of, T value, const char* what) {
  // An event that a macro causes while it executes can come back here on the worker's thread.
  // Queueing it would let a macro set itself off again without end. Before Run starts, worker_
  // holds the empty id, which matches no running thread.
  if (worker_.load() == std::this_thread::get_id()) {
    logger_->Debugf("drop {} emitted on the worker's thread", what);
    return false;
  }
  MutexLock lock(mu_);
  if (done_) return false;
  DropOldestQueue<T>& queue = this->*queue_of;
  // Read before Push, since the push may itself begin a run of drops. Only the first drop of a run
  // is logged here, whichever queue it is in; Take logs the total at the end.
  const bool in_run = reports_.InRun() || events_.InRun();
  if (queue.Push(std::move(value)) && !in_run) {
    logger_->Errorf("automation queue full ({} {}s): dropping the oldest", queue.Capacity(), what);
  }
  // A report of a stream waits for the loop's next look (the end of its gathering or run);
  // without an automation every report does (its pass runs no macro: only its line and span
  // are due, and the loop's next tick, at most a second away, writes them).
  constexpr bool report = std::is_same_v<T, bus::ReportPtr>;
  // The bound is at least 1, so that a capacity of 1 does not give 0. With a capacity of 64 the
  // worker is woken from the 32nd waiting report on, before the queue overflows.
  const bool half = queue.Size() >= std::max<size_t>(queue.Capacity() / 2, 1);
  if (!report || half || (idle_ && live_.load() != 0)) cv_.notify_all();
  return true;
}

// Takes the oldest value; the caller holds mu_ and has checked that the queue is not empty. A run
// of drops ends only when both queues are empty, and the sum of both is then logged once.
template <typename T>
T Thread::Take(DropOldestQueue<T>& queue) {
  T value = queue.Pop();
  if (reports_.Empty() && events_.Empty()) {
    if (uint64_t run = reports_.CaughtUp() + events_.CaughtUp()) {
      logger_->Log({{"msg", "automation queue caught up"}, {"dropped", std::to_string(run)}});
    }
  }
  return value;
}

uint64_t Thread::Dropped() {
  MutexLock lock(mu_);
  return reports_.Dropped() + events_.Dropped();
}

void Thread::Consume(const bus::ReportPtr& report) {
  if (report) (void)Put(&Thread::reports_, report, "report");
}

bool Thread::OwnSite(const core::Macro& macro) {
  std::shared_ptr<core::Site> site;
  {
    MutexLock lock(map_mu_);
    site = site_;
  }
  // Until Load has set a site, the factory is asked on each call, outside the lock, and its answer
  // is not stored.
  if (!site) site = factory_->GatewaySite();
  if (!site) return true;  // not registered yet: there is no other site
  // Once a site is known, a macro that names no site does not count as its own.
  return macro.Site && macro.Site->ID == site->ID;
}

// A macro change takes effect before this returns, and so ahead of inputs still in the queues.
// Presence events wait their turn for the worker.
void Thread::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  MacroEventVisitor v(*this);
  event->Visit(v);
  if (v.presence) (void)Put(&Thread::events_, event, "event");
}

void Thread::Tick(const Time& t) {
  MutexLock lock(mu_);
  // There is one slot and the older tick stays in it, so after a long pass the worker gets a
  // single tick, whose time may lie behind the clock.
  if (done_ || tick_.has_value()) return;  // the previous tick is still unread: dropped
  tick_ = t;
  cv_.notify_all();
}

// Runs on the caller's thread through a temporary automation that is never registered. It
// therefore has no triggers, schedules or notifications, and no macro events are emitted for it
// here. The worker is not involved.
Error Thread::ExecuteScene(const Ctx& ctx, const core::Scene& scene) {
  auto actions = factory_->CreateActions(scene.Components);
  if (!actions) return actions.error();
  Automation a(logger_, 0, scene.Name, true);
  a.AddAction(0, std::move(*actions));
  return a.Execute(ctx);
}

// The worker's loop, to be run on one thread only, as worker_ holds a single id. It returns after
// Stop, and each turn handles exactly one input.
Error Thread::Run() {
  worker_.store(std::this_thread::get_id());
  bool stream = false;  // the last reports came closer together than gather_
  // Reports already queued when the loop begins came within the worker's start, the quiet
  // spell's beginning as an idle wait's is (see consumers::ReportWorker::Loop).
  bool first = true;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    bus::ReportPtr report;
    events::EventPtr event;
    std::optional<Time> tick;
    {
      MutexLock lock(mu_);
      // Inputs that end either wait at once, unlike a report during gathering.
      auto other = [&] {
        mu_.AssertHeld();
        return done_ || !events_.Empty() || tick_.has_value();
      };
      // In a stream, an empty queue is left to fill for up to gather_, so that one wake serves
      // several reports. With a gather_ of 50 ms and a report every 10 ms, about five are found
      // together. A half full queue ends the wait early.
      if (stream && reports_.Empty() && !other()) {
        gathering_ = true;
        cv_.wait_for(lock.Native(), gather_, [&] {
          mu_.AssertHeld();
          return other() || reports_.Size() >= std::max<size_t>(reports_.Capacity() / 2, 1);
        });
        gathering_ = false;
        // When the gathering brought no report the stream is over, and the next report is met by
        // the idle wait, without delay.
        stream = !reports_.Empty();
      }
      if (reports_.Empty() && !other()) {
        const auto since = std::chrono::steady_clock::now();
        // Tells Put to wake the worker for a single report. It is set only here, so reports that
        // come during a gathering or a pass cause no wake of their own.
        idle_ = true;
        cv_.wait(lock.Native(), [&] {
          mu_.AssertHeld();
          return other() || !reports_.Empty();
        });
        idle_ = false;
        // A report that ends the idle wait sooner than gather_ starts a stream. With 50 ms, one
        // after 20 ms does and one after 3 s does not. A gather_ of zero turns streams off.
        stream = gather_.count() > 0 && !reports_.Empty() &&
                 std::chrono::steady_clock::now() - since < gather_;
      } else if (first) {
        stream = gather_.count() > 0 && !reports_.Empty() &&
                 std::chrono::steady_clock::now() - began < gather_;
      }
      first = false;
      // Every ready input, done included, has the same chance.
      int ready[4];
      int n = 0;
      if (done_) ready[n++] = 0;
      if (tick_) ready[n++] = 1;
      if (!events_.Empty()) ready[n++] = 2;
      if (!reports_.Empty()) ready[n++] = 3;
      // At least one input is ready here, as the idle wait ends only with one and mu_ has been
      // held since, so the range is never empty.
      int pick = ready[std::uniform_int_distribution<int>(0, n - 1)(random_)];
      // Inputs may still be handled after Stop until this pick falls on done. With done, a tick
      // and a report ready, the chance is one in three. Put and Tick refuse new input by then, so
      // the loop is sure to end; what is still queued is given up if there are automations.
      if (pick == 0) {
        // Without an automation the queued reports wait for no pass, only for their line and
        // span, which they are not to go without.
        std::vector<bus::ReportPtr> unnoted;
        while (live_.load() == 0 && !reports_.Empty()) unnoted.push_back(Take(reports_));
        // Handling calls the factory and the logger, so it is done without mu_, as it is for the
        // inputs below.
        lock.Unlock();
        for (const auto& r : unnoted) HandleReport(Ctx::Background(), r);
        logger_->Log({{"msg", "done"}});
        worker_.store(std::thread::id{});
        return {};
      }
      // Empties the slot, so that Tick can accept the next one while this one is being handled.
      if (pick == 1) tick = std::exchange(tick_, std::nullopt);
      if (pick == 2) event = Take(events_);
      if (pick == 3) report = Take(reports_);
    }
    if (tick) HandleTick(Ctx::Background(), *tick);
    if (event) HandleEvent(Ctx::Background(), event);
    if (report) HandleReport(Ctx::Background(), report);
  }
}

// Only the first call acts. It asks for the end and returns without waiting for Run.
void Thread::Stop() {
  std::call_once(stop_once_, [this] {
    // Must come before mu_ is taken: the system ticker's Stop joins its thread, which may be
    // inside Tick waiting for mu_, and holding it here would deadlock.
    if (ticker_) ticker_->Stop();
    MutexLock lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

void Thread::HandleReport(const Ctx& ctx, const bus::ReportPtr& report) {
  // Made once and used both for the log line and for the input that the triggers see.
  std::string text = report ? factory_->ReportText(*report) : "<nil>";
  logger_->Log({{"msg", "handle report"}, {"report", text}});
  auto [span_ctx, span] = tracing::GetTracer("automation").Start(ctx, "Automation/HandleReport");
  Pass(span_ctx, Input::Report(report, std::move(text)), logger_);
  span->End();
}

void Thread::HandleEvent(const Ctx& ctx, const events::EventPtr& event) {
  logger_->Log({{"msg", "handle event"}, {"event", event ? event->String() : "<nil>"}});
  auto [span_ctx, span] = tracing::GetTracer("automation").Start(ctx, "Automation/HandleEvent");
  Pass(span_ctx, Input::Event(event), logger_);
  span->End();
}

// Ticks come every second by default, so they get no log line and no span, and the triggers are
// given a silent logger.
void Thread::HandleTick(const Ctx& ctx, const Time& t) { Pass(ctx, Input::Tick(t), log::Silent()); }

// Works on a copy of the registry, so map_mu_ is free while macros run and an event emitted by one
// of them can change the registry. A macro added during the pass waits for the next input. The
// macros run one after another, so a slow one delays the rest and the queued inputs.
void Thread::Pass(const Ctx& ctx, const Input& input, const log::LoggerPtr& logger) {
  std::vector<AutomationPtr> snapshot;
  {
    MutexLock lock(map_mu_);
    snapshot.reserve(automations_.size());
    for (const auto& [id, a] : automations_) snapshot.push_back(a);
  }
  for (const auto& a : snapshot) RunMacro(ctx, *a, input, logger);
}

void Thread::RunMacro(const Ctx& ctx, Automation& a, const Input& input,
                      const log::LoggerPtr& logger) {
  if (!a.IsActive()) return;
  if (!a.Triggered(logger, input)) return;
  // Asked only after the trigger has matched, so a skip is reported only for a macro that would
  // otherwise have run. The schedule is checked against the present time, not the time the input
  // arrived.
  if (!a.Scheduled(now_())) {
    emitter_->Emit(ctx, events::Make<events::MacroExecutionSkipped>(now_(), a.ID));
    return;
  }
  emitter_->Emit(ctx, events::Make<events::MacroExecuting>(now_(), a.ID));
  if (Error err = a.Execute(ctx))
    emitter_->Emit(ctx, events::Make<events::MacroExecutionFailure>(now_(), a.ID, err));
  // A failure does not end the sequence: notifications are still sent, and the events are then
  // executing, failure and executed, in that order.
  a.SendNotifications(ctx);
  emitter_->Emit(ctx, events::Make<events::MacroExecuted>(now_(), a.ID));
}

}  // namespace hubwarden::automation
