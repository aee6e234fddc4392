// Alerts: the warnings the apps show and count (smoke, flood, carbon monoxide, fire, door
// knocks, tampering, low battery). Each rule may turn a device report into one alert per
// matching device of the gateway's site; every alert is stored through the AlertService
// (reports database). No event makes an alert. There is no de-duplication and no
// return-to-normal handling: every qualifying report makes new active alerts.
//
// Store, conversion and query failures are logged at error level and handed to the
// error-tracking client; they lose that report's alerts (or that one alert).
// The consumer and its rules keep no mutable state; Consume may overlap with itself. In the
// daemon the report worker (report_worker.h) calls ConsumeLooked on its thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "command/consumers/lookup.h"
#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/gateway/context.h"
#include "util/log/logger.h"

namespace hubwarden::consumers {

class AlertRule {
 public:
  virtual ~AlertRule() = default;
  virtual std::optional<core::Alert> CreateEventAlert(const events::Event& event) = 0;
  virtual std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report) = 0;
  // The same with the report's shared look-up (by default not used).
  virtual std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                                     ReportLookup& lookup) {
    (void)lookup;
    return CreateReportAlert(report);
  }
};

// The base of the seven rules: no event makes an alert; a report that passes the rule's
// test makes one alert per device with the rule's capability.
class ReportAlertRule : public AlertRule {
 public:
  ReportAlertRule(log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
                  std::shared_ptr<core::DeviceService> device_service)
      : logger_(std::move(logger)),
        context_(std::move(context)),
        device_service_(std::move(device_service)) {}
  std::optional<core::Alert> CreateEventAlert(const events::Event&) override {
    return std::nullopt;
  }
  // Through a look-up of its own.
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report) final;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override = 0;

 protected:
  // Active alerts of the gateway's site, one per device with the report's address and
  // `capability`: none without a known site; an address that does not convert or a
  // failing device query is logged ("cannot convert metadata: ...", "cannot find
  // devices: ...") and reported, and makes none.
  std::vector<core::Alert> CreateAlerts(ReportLookup& lookup, const core::Capability& capability,
                                        const core::AlertValue& value, const core::Event& trigger,
                                        const std::string& title, bool security);

  log::LoggerPtr logger_;
  std::shared_ptr<gateway::GatewayContext> context_;
  std::shared_ptr<core::DeviceService> device_service_;
};

// Smoke detected (SMOKE_STATE_DETECTED): "smoke", value true.
class SmokeAlertRule final : public ReportAlertRule {
 public:
  using ReportAlertRule::CreateReportAlert;
  using ReportAlertRule::ReportAlertRule;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
};

// Water detected (FLOOD): "flood", value true.
class FloodAlertRule final : public ReportAlertRule {
 public:
  using ReportAlertRule::CreateReportAlert;
  using ReportAlertRule::ReportAlertRule;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
};

// Any door event: "door", value the event number.
class DoorAlertRule final : public ReportAlertRule {
 public:
  using ReportAlertRule::CreateReportAlert;
  using ReportAlertRule::ReportAlertRule;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
};

// A temperature strictly above Threshold: "temperature", value the temperature.
class TemperatureAlertRule final : public ReportAlertRule {
 public:
  TemperatureAlertRule(log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
                       std::shared_ptr<core::DeviceService> device_service,
                       core::Temperature threshold)
      : ReportAlertRule(std::move(logger), std::move(context), std::move(device_service)),
        Threshold(threshold) {}
  using ReportAlertRule::CreateReportAlert;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
  // The report's temperature; only Celsius and Fahrenheit convert.
  static Result<core::Temperature> TemperatureOf(const ostrelpb::TemperatureReport& report);

  const core::Temperature Threshold;
};

// Carbon monoxide detected (CARBON_MONOXIDE_STATE_DETECTED): "co", value true.
class CarbonMonoxideAlertRule final : public ReportAlertRule {
 public:
  using ReportAlertRule::CreateReportAlert;
  using ReportAlertRule::ReportAlertRule;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
};

// Any tamper report: "deviceTamperAlert", value the state number.
class DeviceTamperAlertRule final : public ReportAlertRule {
 public:
  using ReportAlertRule::CreateReportAlert;
  using ReportAlertRule::ReportAlertRule;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;
};

// A battery strictly below `level` percent: "lowBatteryAlert", value the level; not a
// security alert.
class LowBatteryAlertRule final : public ReportAlertRule {
 public:
  LowBatteryAlertRule(log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
                      std::shared_ptr<core::DeviceService> device_service, int32_t level)
      : ReportAlertRule(std::move(logger), std::move(context), std::move(device_service)),
        level_(level) {}
  using ReportAlertRule::CreateReportAlert;
  std::vector<core::Alert> CreateReportAlert(const ostrelpb::DeviceReport& report,
                                             ReportLookup& lookup) override;

 private:
  const int32_t level_;
};

class AlertConsumer final : public bus::Consumer, public events::Consumer, public LookupConsumer {
 public:
  AlertConsumer(log::LoggerPtr logger, std::shared_ptr<core::AlertService> service,
                std::vector<std::shared_ptr<AlertRule>> rules)
      : logger_(std::move(logger)), service_(std::move(service)), Rules(std::move(rules)) {}

  // Every rule in order; each alert stored, a failing store logged ("cannot create report
  // alert: ...") and reported, and the next alert follows.
  void Consume(const bus::ReportPtr& report) override;
  // The same, the rules sharing the look-up.
  void ConsumeLooked(const ostrelpb::DeviceReport& report, ReportLookup& lookup) override;
  // The same for events ("cannot create event alert: ...").
  void ConsumeEvent(const events::EventPtr& event) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<core::AlertService> service_;

 public:
  const std::vector<std::shared_ptr<AlertRule>> Rules;
};

// The fire threshold: 56 °C.
inline constexpr core::Temperature kFireThreshold{329150000000};
// The low-battery level, in percent.
inline constexpr int32_t kLowBatteryLevel = 50;

// The seven rules in the daemon's order: smoke, flood, door, temperature (kFireThreshold),
// carbon monoxide, tamper, low battery (kLowBatteryLevel).
std::vector<std::shared_ptr<AlertRule>> DefaultAlertRules(
    log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
    std::shared_ptr<core::DeviceService> devices);

std::shared_ptr<AlertConsumer> NewAlertConsumer(log::LoggerPtr logger,
                                                std::shared_ptr<core::AlertService> service,
                                                std::shared_ptr<gateway::GatewayContext> context,
                                                std::shared_ptr<core::DeviceService> devices);

}  // namespace hubwarden::consumers
