// The automation worker: keeps the live form of every stored macro of the gateway's site
// and evaluates it against device reports, presence events and a clock tick every second.
//
// Threads: Run is the worker's own thread and does every macro run; Consume and
// ConsumeEvent run on the emitters' threads (the buses deliver synchronously), ExecuteScene
// on its caller's. The inputs wait in a report queue, an event queue and a one-item tick
// slot, which the loop takes in random order when several are ready (each queue in its own
// order). Consume and ConsumeEvent never wait: the report emitter is the radio's thread,
// which a long macro run must not hold up. A full queue drops its oldest input; each drop
// is counted (Dropped), the first of a run is logged at error level ("automation queue
// full") and the count once the queue is empty again ("automation queue caught up"). After
// Stop both return at once. Reports that come one by one closer together than
// ThreadOptions::Gather (a stream) are taken together: once nothing is left after such a
// report, the loop waits up to Gather for more reports before it takes them, and Consume does
// not wake it meanwhile (nor while it is busy); an event, a tick, half a queue of reports or
// Stop ends the wait. A report after a quiet spell is taken at once. A tick that finds the previous
// one unread is dropped. A report or event that arrives on the worker's own thread (a driver
// emitting during an action) is dropped with a debug line, as it was read while the worker is busy
// with its cause. While no automation is registered a report does not wake the worker: its
// pass runs no macro, and its line and span wait for the loop's next wake (the second's tick,
// an event, half a queue of reports or Stop; at Stop the loop notes every report queued).
//
// The registry is a map under its own mutex; a pass iterates a snapshot of it, so registry
// changes never wait for driver calls, only for the automation they change (its own lock).
// Macro events of another site than the gateway's are not followed, so the live set is the
// one a restart would load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/drop_oldest_queue.h"
#include "base/mutex.h"
#include "command/automation/automation.h"
#include "core/services.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "util/log/logger.h"

namespace hubwarden::automation {

// What the worker needs to build live forms (the Factory implements it).
class Builder {
 public:
  virtual ~Builder() = default;
  // No trigger (nullptr) and no error for an event name it does not know.
  virtual Result<TriggerPtr> CreateTrigger(const Ctx& ctx, const core::MacroTrigger& trigger) = 0;
  virtual Result<std::vector<ActionPtr>> CreateActions(
      const core::List<core::SceneComponent>& components) = 0;
  virtual Result<ScheduleFunc> CreateSchedule(const core::Schedule& schedule) = 0;
  virtual Result<std::vector<NotificationPtr>> CreateNotifications(
      const Ctx& ctx, const core::Macro& macro, const core::MacroNotification& notification) = 0;
  // The text of a report in log lines.
  virtual std::string ReportText(const ostrelpb::DeviceReport& report) const = 0;
  // The gateway's own site, or nullptr while it is not known.
  virtual std::shared_ptr<core::Site> GatewaySite() = 0;
};

// Delivers the current time every period on a thread of its own until destroyed.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};
using TickFunc = std::function<void(const Time&)>;
using TickerFactory = std::function<std::unique_ptr<Ticker>(TickFunc tick)>;
// The wall-clock ticker (Time::Now() every period).
std::unique_ptr<Ticker> NewSystemTicker(std::chrono::nanoseconds period, TickFunc tick);

struct ThreadOptions {
  std::function<Time()> Now = [] { return Time::Now(); };
  // The most reports, and the most presence events, waiting for the worker.
  size_t QueueCapacity = 256;
  // Default: the system ticker with a period of 1 s.
  TickerFactory Ticker;
  // The longest a report of a stream waits for the ones after it; zero: none waits.
  std::chrono::nanoseconds Gather = std::chrono::milliseconds(20);
};

class Thread final : public bus::Consumer, public events::Consumer {
 public:
  // The logger gains component="automation". The ticker starts here.
  Thread(const log::LoggerPtr& logger, std::shared_ptr<Builder> factory,
         std::shared_ptr<events::Emitter> emitter, ThreadOptions options = {});
  ~Thread() override;

  // Reads the site's macros and adds each; a macro that cannot be built is logged and
  // skipped. Only the store's error is returned.
  Error Load(const Ctx& ctx, core::MacroService& macros, const core::Site& site);

  // Builds the whole live form and only then registers it (replacing an earlier one).
  Error AddMacro(const Ctx& ctx, const core::Macro& macro);
  Error RemoveMacro(const core::Macro& macro);
  Error ActivateMacro(const core::Macro& macro);
  Error DeactivateMacro(const core::Macro& macro);
  Error AddTrigger(const Ctx& ctx, const core::Macro& macro, const core::MacroTrigger& trigger);
  Error RemoveTrigger(const core::Macro& macro, const core::MacroTrigger& trigger);
  Error AddAction(const core::Macro& macro, const core::MacroAction& action);
  Error RemoveAction(const core::Macro& macro, const core::MacroAction& action);
  Error AddSchedule(const core::Macro& macro, const core::Schedule& schedule);
  Error RemoveSchedule(const core::Macro& macro, const core::Schedule& schedule);
  // The registered automation of the macro, nullptr when none.
  AutomationPtr Get(const core::Macro& macro);
  AutomationPtr Get(int64_t id);
  size_t Size();
  // Reports and events dropped from the full queues so far.
  uint64_t Dropped();

  void Consume(const bus::ReportPtr& report) override;
  void ConsumeEvent(const events::EventPtr& event) override;

  // Runs the scene's components once on the caller's thread; no event, never registered.
  Error ExecuteScene(const Ctx& ctx, const core::Scene& scene);

  // The worker loop until Stop; no error.
  Error Run();
  // Once: stops the ticker and ends Run; later calls do nothing.
  void Stop();

  // Whether a macro belongs to the gateway's site (the one Load read, else the factory's
  // answer); true while the gateway has no site yet.
  bool OwnSite(const core::Macro& macro);

  // One evaluation pass for one input (called by Run).
  void HandleReport(const Ctx& ctx, const bus::ReportPtr& report);
  void HandleEvent(const Ctx& ctx, const events::EventPtr& event);
  void HandleTick(const Ctx& ctx, const Time& t);

 private:
  void Tick(const Time& t);
  // Queues `value` in `queue` (reports_ or events_, reached under mu_), dropping the oldest
  // when full; false when stopped (or on the worker's thread: dropped). The two queues make
  // one run of drops: logged when it begins, and when both have emptied.
  template <typename T>
  bool Put(DropOldestQueue<T> Thread::*queue, T value, const char* what) ABSL_LOCKS_EXCLUDED(mu_);
  // Takes the front of `queue`; says when a run of drops has caught up.
  template <typename T>
  T Take(DropOldestQueue<T>& queue) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Pass(const Ctx& ctx, const Input& input, const log::LoggerPtr& logger);
  void RunMacro(const Ctx& ctx, Automation& a, const Input& input, const log::LoggerPtr& logger);

  log::LoggerPtr logger_;
  std::shared_ptr<Builder> factory_;
  std::shared_ptr<events::Emitter> emitter_;
  std::function<Time()> now_;

  Mutex map_mu_;
  std::map<int64_t, AutomationPtr> automations_ ABSL_GUARDED_BY(map_mu_);
  std::shared_ptr<core::Site> site_ ABSL_GUARDED_BY(map_mu_);  // set by Load
  std::atomic<size_t> live_{0};  // automations_.size(), for Consume without map_mu_

  Mutex mu_;
  CondVar cv_;
  DropOldestQueue<bus::ReportPtr> reports_ ABSL_GUARDED_BY(mu_);
  DropOldestQueue<events::EventPtr> events_ ABSL_GUARDED_BY(mu_);
  std::optional<Time> tick_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  const std::chrono::nanoseconds gather_;
  bool idle_ ABSL_GUARDED_BY(mu_) = false;       // the loop waits for any input
  bool gathering_ ABSL_GUARDED_BY(mu_) = false;  // the loop waits for more of a stream
  std::atomic<std::thread::id> worker_{};
  std::minstd_rand random_{std::random_device{}()};

  std::once_flag stop_once_;
  std::unique_ptr<Ticker> ticker_;
};

}  // namespace hubwarden::automation
