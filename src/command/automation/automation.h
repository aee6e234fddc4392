// The live form of one stored macro: its triggers (alternatives: any Fire runs it), the
// actions of its scenes, its schedules (all required) and its notifications, with its
// active flag. Every operation holds the automation's own lock (not re-entrant) from start
// to end, Execute included, so a change from another thread waits while the actions run.
//
// Dispatch answers Ignore to a kind a trigger does not handle; a combination handles the
// kinds of its last member and passes over members that do not handle the input.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "command/automation/trigger.h"
#include "util/log/logger.h"

namespace hubwarden::automation {

// One step of a scene made executable (one scene component).
class Action {
 public:
  virtual ~Action() = default;
  virtual Error Execute(const Ctx& ctx) = 0;
};
using ActionPtr = std::shared_ptr<Action>;

// A message sent after every run of its macro.
class Notification {
 public:
  virtual ~Notification() = default;
  virtual Error Send(const Ctx& ctx) = 0;
};
using NotificationPtr = std::shared_ptr<Notification>;

// A test of a point in time (a stored schedule's window).
class ScheduleFunc {
 public:
  ScheduleFunc() = default;
  explicit ScheduleFunc(std::function<bool(const Time&)> within) : within_(std::move(within)) {}
  bool Within(const Time& t) const { return within_ && within_(t); }

 private:
  std::function<bool(const Time&)> within_;
};

struct AutomationTrigger {
  int64_t ID = 0;
  TriggerPtr Trigger;  // may be empty: never fires
};
struct AutomationAction {
  int64_t ID = 0;
  std::vector<ActionPtr> Actions;  // one per component of the scene
};
struct AutomationSchedule {
  int64_t ID = 0;
  ScheduleFunc Schedule;
};

class Automation {
 public:
  Automation(log::LoggerPtr logger, int64_t id, std::string name, bool active)
      : Logger(std::move(logger)), ID(id), Name(std::move(name)), active_(active) {}
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  const log::LoggerPtr Logger;
  const int64_t ID;
  const std::string Name;

  void Activate();
  void Deactivate();
  bool IsActive();

  void AddTrigger(int64_t id, TriggerPtr trigger);
  void AddAction(int64_t id, std::vector<ActionPtr> actions);
  void AddSchedule(int64_t id, ScheduleFunc schedule);
  void AddNotification(NotificationPtr notification);
  // Remove the entry with that identifier, keeping the order of the others.
  void RemoveTrigger(int64_t id);
  void RemoveAction(int64_t id);
  void RemoveSchedule(int64_t id);
  // Takes the lock and changes nothing.
  void RemoveNotification(const NotificationPtr& notification);

  // Asks the triggers in order (log lines to `logger`); true at the first Fire.
  bool Triggered(const log::LoggerPtr& logger, const Input& input);
  // Every schedule admits `t` (true without schedules).
  bool Scheduled(const Time& t);
  // Runs every action of every scene in order, stopping at the first failure, which is
  // returned as "cannot execute automation <name> step <k>: <cause>", k counting scenes
  // from 1.
  Error Execute(const Ctx& ctx);
  // Sends every notification; a failure is logged and the next one sent.
  void SendNotifications(const Ctx& ctx);

  // Counts, for tests and logs.
  size_t TriggerCount();
  size_t ActionCount();
  size_t ScheduleCount();
  // The trigger of that entry (nullptr when none or empty).
  TriggerPtr TriggerOf(int64_t id);

 private:
  Mutex mu_;
  bool active_ ABSL_GUARDED_BY(mu_);
  std::vector<AutomationTrigger> triggers_ ABSL_GUARDED_BY(mu_);
  std::vector<AutomationAction> actions_ ABSL_GUARDED_BY(mu_);
  std::vector<AutomationSchedule> schedules_ ABSL_GUARDED_BY(mu_);
  std::vector<NotificationPtr> notifications_ ABSL_GUARDED_BY(mu_);
};

using AutomationPtr = std::shared_ptr<Automation>;

}  // namespace hubwarden::automation
