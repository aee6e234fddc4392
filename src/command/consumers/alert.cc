/*
 * Raises alerts from device reports and domain events and stores them through the alert service.
 * Each report rule tests one part of the report, such as smoke or battery, and returns nothing
 * when it is absent or harmless. Otherwise it calls CreateAlerts, which finds the reporting
 * devices of the gateway's site and builds one alert for each that has the rule's capability. The
 * consumers run through all rules and store each alert on its own, so a failure costs only that
 * alert.
 */
#include "command/consumers/alert.h"

#include "command/consumers/lookup.h"
#include "util/errtrack/errtrack.h"

namespace hubwarden::consumers {

namespace {

// The domain name of a report unit; empty for a unit without one.
core::Unit UnitName(ostrelpb::Unit unit) {
  switch (unit) {
    case ostrelpb::CELSIUS:
      return core::unit::kCelsius;
    case ostrelpb::FAHRENHEIT:
      return core::unit::kFahrenheit;
    case ostrelpb::LUX:
      return core::unit::kLux;
    case ostrelpb::PERCENTAGE:
      return core::unit::kPercentage;
    case ostrelpb::WATT:
      return core::unit::kWatt;
    case ostrelpb::VOLT:
      return core::unit::kVolt;
    case ostrelpb::AMPERE:
      return core::unit::kAmpere;
    default:
      return "";
  }
}

// The name comes first, then the description if there is one, then the location's name. Places
// after the first are not fixed: a device without a description has its location second.
std::vector<std::string> DescriptionOf(const core::Device& d) {
  std::vector<std::string> out{d.Name};
  if (!d.Description.empty()) out.push_back(d.Description);
  if (d.Location) out.push_back(d.Location->Name);
  return out;
}

}  // namespace

std::vector<core::Alert> ReportAlertRule::CreateReportAlert(const ostrelpb::DeviceReport& report) {
  // The look-up belongs to this call alone; ConsumeLooked passes one in for all rules instead.
  ReportLookup lookup(*device_service_, report);
  return CreateReportAlert(report, lookup);
}

// Callers have already decided that the report is worth an alert; this only finds whom it
// concerns. An empty result may mean no site, a failed look-up or no device with the capability,
// and the caller cannot tell which.
std::vector<core::Alert> ReportAlertRule::CreateAlerts(ReportLookup& lookup,
                                                       const core::Capability& capability,
                                                       const core::AlertValue& value,
                                                       const core::Event& trigger,
                                                       const std::string& title, bool security) {
  auto site = context_->Site();
  // Without a site there is nothing to attach an alert to, so the report is passed over without a
  // log entry.
  if (!site) return {};
  const auto& md = lookup.Metadata();
  if (!md) {
    // The error is logged and captured here because the return type has no room for it. The
    // consumer sees an empty list and goes on with the next rule.
    logger_->Errorf("cannot convert metadata: {}", md.error());
    errtrack::CaptureError(md.error());
    return {};
  }
  const auto& devices = lookup.Devices(*site);
  if (!devices) {
    logger_->Errorf("cannot find devices: {}", devices.error());
    errtrack::CaptureError(devices.error());
    return {};
  }
  std::vector<core::Alert> out;
  const Time ts = ReportTime(lookup.Report());
  // The devices come from the report's look-up, and only those with the rule's capability stay.
  // All alerts built here share trigger, value, title and time, and differ in device ID and
  // description.
  for (const auto& d : Keep(*devices, HasCapability(capability))) {
    core::Alert a;
    a.Active = true;
    a.SiteID = site->ID;
    a.DeviceID = d->ID;
    a.Trigger = trigger;
    a.Value = value;
    a.Timestamp = ts;
    a.SecurityAlert = security;
    a.Title = title;
    a.Description = DescriptionOf(*d);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<core::Alert> SmokeAlertRule::CreateReportAlert(const ostrelpb::DeviceReport& report,
                                                           ReportLookup& lookup) {
  // The state must be exactly DETECTED; a report of any other smoke state gives no alert and costs
  // no look-up.
  if (!report.has_smoke() || report.smoke().state() != ostrelpb::SMOKE_STATE_DETECTED) return {};
  return CreateAlerts(lookup, core::capability::kSmokeDetector, true, "smoke", "alert.smoke", true);
}

std::vector<core::Alert> FloodAlertRule::CreateReportAlert(const ostrelpb::DeviceReport& report,
                                                           ReportLookup& lookup) {
  if (!report.has_flood() || report.flood().state() != ostrelpb::FloodReport::FLOOD) return {};
  return CreateAlerts(lookup, core::capability::kFloodDetector, true, "flood", "alert.flood", true);
}

std::vector<core::Alert> DoorAlertRule::CreateReportAlert(const ostrelpb::DeviceReport& report,
                                                          ReportLookup& lookup) {
  if (!report.has_door()) return {};
  // The door event is not filtered: every value leads here and is carried in the alert as a 64-bit
  // integer.
  return CreateAlerts(lookup, core::capability::kDoor, int64_t{report.door().event()}, "door",
                      "alert.door", true);
}

Result<core::Temperature> TemperatureAlertRule::TemperatureOf(
    const ostrelpb::TemperatureReport& report) {
  // Goes through the domain's unit name, so the conversion is left to the core function and its
  // failure is returned to the caller.
  return core::TemperatureOf(report.value(), UnitName(report.unit()));
}

std::vector<core::Alert> TemperatureAlertRule::CreateReportAlert(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_temperature()) return {};
  auto t = TemperatureOf(report.temperature());
  // A reading that cannot be converted gives no alert and is not logged. Comparing in nanokelvin
  // lets Celsius and Fahrenheit readings be held against one threshold, and a reading equal to it
  // gives no alert.
  if (!t || t->nanokelvin <= Threshold.nanokelvin) return {};
  return CreateAlerts(lookup, core::capability::kTemperature, *t, "temperature",
                      "alert.temperature", true);
}

std::vector<core::Alert> CarbonMonoxideAlertRule::CreateReportAlert(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_carbon_monoxide_state() ||
      report.carbon_monoxide_state().state() != ostrelpb::CARBON_MONOXIDE_STATE_DETECTED) {
    return {};
  }
  return CreateAlerts(lookup, core::capability::kCoDetector, true, "co", "alert.co", true);
}

std::vector<core::Alert> DeviceTamperAlertRule::CreateReportAlert(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  // As with doors, any tamper state leads to an alert, and its number becomes the value.
  if (!report.has_tamper()) return {};
  return CreateAlerts(lookup, core::capability::kTamper, int64_t{report.tamper().state()},
                      "deviceTamperAlert", "alert.device.tamper", true);
}

std::vector<core::Alert> LowBatteryAlertRule::CreateReportAlert(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  // Only a level strictly below the limit counts: with a limit of 10, a report of 10 gives nothing
  // and 9 gives an alert.
  if (!report.has_battery() || report.battery().level() >= level_) return {};
  // The last argument is false, so this is the one rule here whose alerts are not marked as
  // security alerts.
  return CreateAlerts(lookup, core::capability::kBattery, int64_t{report.battery().level()},
                      "lowBatteryAlert", "alert.low.battery", false);
}

void AlertConsumer::Consume(const bus::ReportPtr& report) {
  if (!report) return;
  for (const auto& rule : Rules) {
    // The returned vector is a temporary that the range-for keeps alive until the loop ends, so
    // the reference to each alert stays valid.
    for (auto& a : rule->CreateReportAlert(*report)) {
      if (Error err = service_->Create(a)) {
        logger_->Errorf("cannot create report alert: {}", err);
        errtrack::CaptureError(err);
      }
    }
  }
}

void AlertConsumer::ConsumeLooked(const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  for (const auto& rule : Rules) {
    // Passing the same look-up to each rule is the only difference from Consume, where each rule
    // builds its own. The report is a reference, so no null test is needed.
    for (auto& a : rule->CreateReportAlert(report, lookup)) {
      if (Error err = service_->Create(a)) {
        logger_->Errorf("cannot create report alert: {}", err);
        errtrack::CaptureError(err);
      }
    }
  }
}

void AlertConsumer::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  for (const auto& rule : Rules) {
    auto a = rule->CreateEventAlert(*event);
    // A rule with nothing to say about this event is skipped, and the later rules are still asked.
    if (!a) continue;
    if (Error err = service_->Create(*a)) {
      logger_->Errorf("cannot create event alert: {}", err);
      errtrack::CaptureError(err);
    }
  }
}

std::vector<std::shared_ptr<AlertRule>> DefaultAlertRules(
    log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
    std::shared_ptr<core::DeviceService> devices) {
  // Each rule gets its own copy of the shared pointers, so all of them use the same logger,
  // context and device service. The two limits are fixed here, at construction.
  return {
      std::make_shared<SmokeAlertRule>(logger, context, devices),
      std::make_shared<FloodAlertRule>(logger, context, devices),
      std::make_shared<DoorAlertRule>(logger, context, devices),
      std::make_shared<TemperatureAlertRule>(logger, context, devices, kFireThreshold),
      std::make_shared<CarbonMonoxideAlertRule>(logger, context, devices),
      std::make_shared<DeviceTamperAlertRule>(logger, context, devices),
      std::make_shared<LowBatteryAlertRule>(logger, context, devices, kLowBatteryLevel),
  };
}

std::shared_ptr<AlertConsumer> NewAlertConsumer(log::LoggerPtr logger,
                                                std::shared_ptr<core::AlertService> service,
                                                std::shared_ptr<gateway::GatewayContext> context,
                                                std::shared_ptr<core::DeviceService> devices) {
  // The logger is copied here because the next line moves it into the consumer; moving it already
  // at this point would leave the consumer with a null logger.
  auto rules = DefaultAlertRules(logger, std::move(context), std::move(devices));
  return std::make_shared<AlertConsumer>(std::move(logger), std::move(service), std::move(rules));
}

}  // namespace hubwarden::consumers
