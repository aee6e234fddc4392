// The trigger kinds the factory builds: report triggers (one device-report class tested
// against a predicate, and three that test without one), presence triggers (one type of
// presence event), the time trigger, the sunrise/sunset trigger, and the two filters put
// in front of a class trigger (device, location).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/automation/trigger.h"
#include "core/macro.h"
#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "util/log/logger.h"

namespace hubwarden::automation {

// --- report triggers with a predicate: the report's value on the left ---
// Each answers Ignore to another report case, Idle when the report carries no value the
// trigger can compare (an unnamed state, another unit, no set-point) and otherwise Fire
// when the predicate holds.
TriggerPtr NewBatteryTrigger(core::Predicate p, int32_t value);
TriggerPtr NewLevelTrigger(core::Predicate p, int32_t value);
TriggerPtr NewRemoteTrigger(core::Predicate p, int32_t key);
TriggerPtr NewNudgleTrigger(core::Predicate p, int32_t count);
TriggerPtr NewHumidityTrigger(core::Predicate p, double value);
TriggerPtr NewIlluminationTrigger(core::Predicate p, double value);
TriggerPtr NewPowerMeterTrigger(core::Predicate p, double value);  // WATT readings only
// The report's value converted to `unit` ("celsius" or "fahrenheit") through the
// nanokelvin temperature; a report unit other than CELSIUS/FAHRENHEIT, a set-point report
// without a set-point, or a trigger unit that is neither answers Idle.
TriggerPtr NewTemperatureTrigger(core::Predicate p, double value, core::Unit unit);
TriggerPtr NewThermostatSetpointTrigger(core::Predicate p, double value, core::Unit unit);
TriggerPtr NewSmokeTrigger(core::Predicate p, std::string value);  // "CLEAR", "DETECTED", "TEST"
TriggerPtr NewCarbonMonoxideTrigger(core::Predicate p, std::string value);
TriggerPtr NewCarbonDioxideTrigger(core::Predicate p, std::string value);
TriggerPtr NewSwitchTrigger(core::Predicate p, std::string value);  // "UNKNOWN", "ON", "OFF"
TriggerPtr NewTamperTrigger(core::Predicate p, std::string value);
TriggerPtr NewDoorTrigger(core::Predicate p, std::string value);
TriggerPtr NewLockTrigger(core::Predicate p, std::string value);  // "UNLOCKED", "LOCKED"
TriggerPtr NewMotionTrigger(core::Predicate p, bool value);       // DETECTED is true
TriggerPtr NewFloodTrigger(core::Predicate p, bool value);        // FLOOD is true
TriggerPtr NewDoorbellTrigger(core::Predicate p, bool value);     // ACTIVE is true

// --- report triggers without a predicate ---
// The mode named "off", "heat", "cool", "on" (AUTO) or "" (any other) equal to `mode`.
TriggerPtr NewThermostatModeTrigger(std::string mode);
TriggerPtr NewOpenCloseTrigger(ostrelpb::OpenCloseState state);
// Red, green, blue and warm white of the report (the last entry of each; 0 when none)
// each compared with the predicate as integers; intensity is not compared.
TriggerPtr NewColorTrigger(core::Predicate p, core::Color value);

// --- presence triggers ---
enum class Presence {
  kFirstUserEnterSite,
  kLastUserLeftSite,
  kUserEnterSite,
  kUserLeftSite,
  kUserInSite,
  kUserEnterPlace,
  kUserLeftPlace,
  kUserEnterLocation,
  kUserLeftLocation,
};
// Ignore to another event type; Fire when the identifiers compared by that type are
// equal, else Idle. An absent site, place, location or user counts as identifier 0, on
// either side.
struct PresenceRefs {
  std::shared_ptr<core::Site> Site{};
  std::shared_ptr<core::Place> Place{};
  std::shared_ptr<core::Location> Location{};
  std::shared_ptr<core::User> User{};
  bool InSite = false;
};
// Describes itself as "UserEnterSiteTrigger(site=1,user=3)" and so on.
TriggerPtr NewPresenceTrigger(Presence kind, PresenceRefs refs);

// --- clock triggers ---
// Idle before its timer, Idle outside the schedule, else Fire and the timer 60 s on.
class TimeTrigger final : public Trigger {
 public:
  explicit TimeTrigger(core::Schedule schedule) : Schedule(std::move(schedule)) {}
  unsigned Handles() const override { return Input::kTime; }
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override;
  const core::Schedule Schedule;

 private:
  Time timer_;
};

// Fire when the sun event of t's date falls in the same Unix second as t; no event that
// day (polar day or night) is Idle.
using TimeFunc = std::function<std::optional<Time>(const Time&)>;
class SolarTrigger final : public Trigger {
 public:
  SolarTrigger(std::string name, TimeFunc fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  unsigned Handles() const override { return Input::kTime; }
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override { return name_; }

 private:
  std::string name_;
  TimeFunc fn_;
};

// --- filters ---
using Resolver =
    std::function<std::shared_ptr<core::Metadata>(const std::shared_ptr<core::Metadata>&)>;

// Fire for a report of that device (same gateway MAC, or same Z-Wave node and endpoint),
// else Idle; a report address that does not convert writes "metadata trigger: <err>" on
// standard error and answers Idle.
class MetadataTrigger final : public Trigger {
 public:
  MetadataTrigger(Resolver resolver, std::shared_ptr<core::Metadata> metadata)
      : resolver_(std::move(resolver)), metadata_(std::move(metadata)) {}
  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override;

 private:
  Resolver resolver_;
  std::shared_ptr<core::Metadata> metadata_;
};

// Fire when the report's device is found in the site and every record found lies in the
// location; Idle otherwise and on any failure (logged at error level).
class LocationTrigger final : public Trigger {
 public:
  LocationTrigger(log::LoggerPtr logger, std::shared_ptr<core::DeviceService> devices,
                  core::Site site, core::Location location)
      : logger_(std::move(logger)),
        devices_(std::move(devices)),
        site_(std::move(site)),
        location_(std::move(location)) {}
  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override;
  std::string Describe() const override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<core::DeviceService> devices_;
  core::Site site_;
  core::Location location_;
};

}  // namespace hubwarden::automation
