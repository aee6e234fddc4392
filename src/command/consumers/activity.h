// The user-activity feed: what happened in the home, as message keys with parameters that
// the apps show in the user's language ("user.activity.lock.open", ...). The consumer asks
// its rules, in order, to turn each device report and each domain event into activity
// records and stores every record through the UserActivityService (reports database).
//
// In the daemon the report worker (report_worker.h) calls ConsumeLooked on its thread;
// Consume, ConsumeLooked and ConsumeEvent (on each event emitter's thread) may overlap with
// themselves and each other; the consumer and its rules keep no mutable state. Nothing leaves the
// consumer: failures are logged and the record is lost.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "command/consumers/lookup.h"
#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/gateway/context.h"
#include "util/log/logger.h"

namespace hubwarden::consumers {

class UserActivityRule {
 public:
  virtual ~UserActivityRule() = default;
  virtual std::optional<core::UserActivity> CreateEventActivity(const events::Event& event) = 0;
  // An error ends the handling of the report (no later rule is asked).
  virtual Result<std::vector<core::UserActivity>> CreateReportActivity(
      const ostrelpb::DeviceReport& report) = 0;
  // The same with the report's shared look-up (by default not used).
  virtual Result<std::vector<core::UserActivity>> CreateReportActivity(
      const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
    (void)lookup;
    return CreateReportActivity(report);
  }
};

// The base of the rules that read device reports: they find the reporting devices of the
// gateway's site through the context and the device store. No event makes a record.
class ReportActivityRule : public UserActivityRule {
 public:
  ReportActivityRule(std::shared_ptr<gateway::GatewayContext> context,
                     std::shared_ptr<core::DeviceService> device_service)
      : context_(std::move(context)), device_service_(std::move(device_service)) {}
  std::optional<core::UserActivity> CreateEventActivity(const events::Event&) override {
    return std::nullopt;
  }
  // Through a look-up of its own.
  Result<std::vector<core::UserActivity>> CreateReportActivity(
      const ostrelpb::DeviceReport& report) final;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override = 0;

 protected:
  // One record per device of the site with the report's address that passes `filter`,
  // with the report's time, the site's and the device's IDs; `make` fills in Name and
  // Parameters and may drop the device (false).
  template <typename Make>
  Result<std::vector<core::UserActivity>> Records(ReportLookup& lookup,
                                                  const core::FilterCondition& filter, Make make);

  std::shared_ptr<gateway::GatewayContext> context_;
  std::shared_ptr<core::DeviceService> device_service_;
};

// The base of the rules that read domain events: no report makes a record.
class EventActivityRule : public UserActivityRule {
 public:
  Result<std::vector<core::UserActivity>> CreateReportActivity(
      const ostrelpb::DeviceReport&) override {
    return std::vector<core::UserActivity>();
  }
};

// Lock opened or closed (capability "lock"): LOCK_UNSEC and LOCK_SEC only.
class LockUserActivity final : public ReportActivityRule {
 public:
  using ReportActivityRule::CreateReportActivity;
  using ReportActivityRule::ReportActivityRule;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override;
};

// The alarm armed or disarmed.
class SecurityAlarmUserActivity final : public EventActivityRule {
 public:
  std::optional<core::UserActivity> CreateEventActivity(const events::Event& event) override;
};

// A user came to or left the site or one of its locations.
class LocationUserActivity final : public EventActivityRule {
 public:
  std::optional<core::UserActivity> CreateEventActivity(const events::Event& event) override;
};

// Roller shutter opened (100), closed (0) or set to a level (capability "rollerShutter").
class RollerShutterUserActivity final : public ReportActivityRule {
 public:
  using ReportActivityRule::CreateReportActivity;
  using ReportActivityRule::ReportActivityRule;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override;
};

// A light or a power socket switched (capability "switch", not in group "gates").
class SwitchUserActivity final : public ReportActivityRule {
 public:
  using ReportActivityRule::CreateReportActivity;
  using ReportActivityRule::ReportActivityRule;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override;
};

// A light or a power device dimmed (capability "switchLevel").
class LevelUserActivity final : public ReportActivityRule {
 public:
  using ReportActivityRule::CreateReportActivity;
  using ReportActivityRule::ReportActivityRule;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override;
};

// A thermostat setting of mode on, off, cool or heat.
class ThermostatUserActivity final : public EventActivityRule {
 public:
  std::optional<core::UserActivity> CreateEventActivity(const events::Event& event) override;
};

// A gate opened, closed or cycled (capability "gate").
class GateUserActivity final : public ReportActivityRule {
 public:
  using ReportActivityRule::CreateReportActivity;
  using ReportActivityRule::ReportActivityRule;
  Result<std::vector<core::UserActivity>> CreateReportActivity(const ostrelpb::DeviceReport& report,
                                                               ReportLookup& lookup) override;
};

class UserActivityConsumer final : public bus::Consumer,
                                   public bus::Stoppable,
                                   public events::Consumer,
                                   public LookupConsumer {
 public:
  UserActivityConsumer(log::LoggerPtr logger, std::shared_ptr<core::UserActivityService> service,
                       std::vector<std::shared_ptr<UserActivityRule>> rules)
      : logger_(std::move(logger)), service_(std::move(service)), Rules(std::move(rules)) {}

  // Every rule in order; a rule's error is logged (msg "cannot create report activity")
  // and ends the handling; a failing store is logged (msg "cannot create user activity")
  // and the next record follows.
  void Consume(const bus::ReportPtr& report) override;
  // The same, the rules sharing the look-up.
  void ConsumeLooked(const ostrelpb::DeviceReport& report, ReportLookup& lookup) override;
  // Every rule in order; each record is stored as above.
  void ConsumeEvent(const events::EventPtr& event) override;
  // Within a run of the report worker the records of its reports are kept and stored at
  // its end in one transaction (UserActivityService::CreateAll; when that fails, one by one
  // as above); records of events and of reports handed over otherwise, at once.
  void RunStarted() override;
  void RunEnded() override;
  // Marks the consumer stopped (once; later calls do nothing). Delivery does not consult it.
  void Stop() override;
  bool Stopped() const { return done_.load(); }

 private:
  void Store(core::UserActivity& activity);
  // Keeps a report's record for the run's end when this thread is in a run; else stores it.
  void StoreLooked(core::UserActivity& activity);

  log::LoggerPtr logger_;
  std::shared_ptr<core::UserActivityService> service_;
  std::atomic<bool> done_{false};
  Mutex run_mu_;
  std::thread::id run_thread_ ABSL_GUARDED_BY(run_mu_);  // the worker's, within a run
  std::vector<core::UserActivity> kept_ ABSL_GUARDED_BY(run_mu_);

 public:
  const std::vector<std::shared_ptr<UserActivityRule>> Rules;
};

// The eight rules in the daemon's order: lock, security alarm, location, roller shutter,
// switch, level, thermostat, gate.
std::vector<std::shared_ptr<UserActivityRule>> DefaultUserActivityRules(
    std::shared_ptr<gateway::GatewayContext> context, std::shared_ptr<core::DeviceService> devices);

std::shared_ptr<UserActivityConsumer> NewUserActivityConsumer(
    log::LoggerPtr logger, std::shared_ptr<core::UserActivityService> service,
    std::shared_ptr<gateway::GatewayContext> context, std::shared_ptr<core::DeviceService> devices);

}  // namespace hubwarden::consumers
