/*
 * Keeps the parts of one macro in four lists, in the order they were added, and evaluates them on
 * request. A full run is a chain of separate calls: Triggered, Scheduled, Execute,
 * SendNotifications. Each takes the lock for itself, so the lists may change between two of them.
 * None of the four reads the active flag; a caller that cares has to ask IsActive.
 */
#include "command/automation/automation.h"

#include <algorithm>

#include "base/mutex.h"

namespace hubwarden::automation {

namespace {
// All entries with the identifier go, not just the first: removing 3 from 3, 5, 3 leaves 5. An
// unknown identifier changes nothing. The Add methods do not look for duplicates.
template <typename V>
void RemoveID(V& v, int64_t id) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e.ID == id; }), v.end());
}
}  // namespace

void Automation::Activate() {
  MutexLock lock(mu_);
  active_ = true;
}

void Automation::Deactivate() {
  MutexLock lock(mu_);
  active_ = false;
}

bool Automation::IsActive() {
  MutexLock lock(mu_);
  return active_;
}

void Automation::AddTrigger(int64_t id, TriggerPtr trigger) {
  MutexLock lock(mu_);
  triggers_.push_back({id, std::move(trigger)});
}

void Automation::AddAction(int64_t id, std::vector<ActionPtr> actions) {
  MutexLock lock(mu_);
  actions_.push_back({id, std::move(actions)});
}

void Automation::AddSchedule(int64_t id, ScheduleFunc schedule) {
  MutexLock lock(mu_);
  schedules_.push_back({id, std::move(schedule)});
}

void Automation::AddNotification(NotificationPtr notification) {
  MutexLock lock(mu_);
  notifications_.push_back(std::move(notification));
}

void Automation::RemoveTrigger(int64_t id) {
  MutexLock lock(mu_);
  RemoveID(triggers_, id);
}

void Automation::RemoveAction(int64_t id) {
  MutexLock lock(mu_);
  RemoveID(actions_, id);
}

void Automation::RemoveSchedule(int64_t id) {
  MutexLock lock(mu_);
  RemoveID(schedules_, id);
}

void Automation::RemoveNotification(const NotificationPtr&) { MutexLock lock(mu_); }

bool Automation::Triggered(const log::LoggerPtr& logger, const Input& input) {
  MutexLock lock(mu_);
  // The discarding logger of the ticks: the lines are not even built.
  const bool quiet = logger == log::Silent();
  if (!quiet)
    logger->Log({{"msg", "check triggers"}, {"name", Name}, {"triggers", triggers_.size()}});
  // The text is the same for all triggers, so it is built once before the loop, and not at all for
  // the silent logger.
  const std::string value = quiet ? std::string() : input.Text();
  for (const auto& t : triggers_) {
    TriggerResult r = Fires(t.Trigger.get(), input);
    if (!quiet) {
      logger->Log({{"msg", "check trigger"},
                   {"name", Name},
                   {"trigger", t.Trigger ? t.Trigger->Describe() : std::string("<nil>")},
                   {"value", value},
                   {"result", ToString(r)}});
    }
    // Triggers after the one that fired are not asked about this input.
    if (r == TriggerResult::Fire) return true;
  }
  return false;
}

bool Automation::Scheduled(const Time& t) {
  MutexLock lock(mu_);
  Logger->Log({{"msg", "check schedules"}, {"schedules", schedules_.size()}});
  for (const auto& s : schedules_) {
    // An entry with an empty ScheduleFunc answers false and so blocks the macro, unlike an empty
    // list, which admits all times.
    if (!s.Schedule.Within(t)) return false;
  }
  return true;
}

Error Automation::Execute(const Ctx& ctx) {
  MutexLock lock(mu_);
  Logger->Log({{"msg", "execute"}, {"name", Name}, {"actions", actions_.size()}});
  int step = 0;
  for (const auto& entry : actions_) {
    // Counts scenes, not single actions: with two actions in the first scene and one in the
    // second, the third action is reported as step 2.
    ++step;
    for (const auto& action : entry.Actions) {
      Logger->Log({{"msg", "execute action"}, {"name", Name}, {"action", step}});
      // An empty pointer counts as a failure and ends the run like one; actions already executed
      // are not undone.
      Error err = action ? action->Execute(ctx) : Error("missing action");
      if (err) {
        Logger->Log(
            {{"msg", "cannot execute action"}, {"name", Name}, {"action", step}, {"err", err}});
        return Errorw(err, "cannot execute automation {} step {}: {}", Name, step, err);
      }
      Logger->Log({{"msg", "execute action complete"}, {"name", Name}, {"action", step}});
    }
  }
  Logger->Log({{"msg", "execute complete"}, {"name", Name}});
  return {};
}

void Automation::SendNotifications(const Ctx& ctx) {
  MutexLock lock(mu_);
  Logger->Log(
      {{"msg", "send notifications"}, {"name", Name}, {"notifications", notifications_.size()}});
  for (const auto& n : notifications_) {
    if (!n) continue;
    if (Error err = n->Send(ctx)) Logger->Log({{"msg", "cannot send notification"}, {"err", err}});
  }
}

size_t Automation::TriggerCount() {
  MutexLock lock(mu_);
  return triggers_.size();
}
// Counts scene entries, however many actions they hold.
size_t Automation::ActionCount() {
  MutexLock lock(mu_);
  return actions_.size();
}
size_t Automation::ScheduleCount() {
  MutexLock lock(mu_);
  return schedules_.size();
}

// With duplicate identifiers the first entry is returned, whereas RemoveTrigger drops them all.
// The returned shared pointer stays valid after the entry is removed.
TriggerPtr Automation::TriggerOf(int64_t id) {
  MutexLock lock(mu_);
  for (const auto& t : triggers_)
    if (t.ID == id) return t.Trigger;
  return nullptr;
}

}  // namespace hubwarden::automation
