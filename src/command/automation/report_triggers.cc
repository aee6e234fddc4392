/*
 * Triggers that compare the value in a device report with a stored one. Most are a single template
 * given a report case, a small function that takes the value out, and a predicate; thermostat
 * mode, open/close and colour have classes of their own. They share one scheme: Ignore for another
 * kind of report, Idle for a report of the right kind that has no usable value or does not match,
 * Fire for a match. None keeps state between reports, so a repeated matching report fires again.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "command/automation/triggers.h"
#include "core/climate.h"

namespace hubwarden::automation {

namespace {

using Report = ostrelpb::DeviceReport;

// The overloads let the template pick the predicate's method by value type. A new value type needs
// a Compare and a ValueText.
bool Compare(const core::Predicate& p, int32_t a, int32_t b) { return p.Int(a, b); }
bool Compare(const core::Predicate& p, double a, double b) { return p.Float64(a, b); }
bool Compare(const core::Predicate& p, const std::string& a, const std::string& b) {
  return p.String(a, b);
}
bool Compare(const core::Predicate& p, bool a, bool b) { return p.Bool(a, b); }

// Text for descriptions only; strings are quoted, so the text "true" can be told from the boolean.
std::string ValueText(int32_t v) { return std::to_string(v); }
std::string ValueText(double v) { return FormatFloat(v); }
std::string ValueText(const std::string& v) { return Quote(v); }
std::string ValueText(bool v) { return v ? "true" : "false"; }

// The shared trigger: V is the type that the report's value and the stored value are compared in.
template <typename V>
class PredicateTrigger final : public Trigger {
 public:
  // The report's value, or none when it has none to compare.
  using Take = std::optional<V> (*)(const Report&, const core::Unit& unit);

  PredicateTrigger(const char* name, Report::ReportCase report_case, Take take, core::Predicate p,
                   V value, core::Unit unit = {})
      : name_(name),
        case_(report_case),
        take_(take),
        predicate_(std::move(p)),
        value_(std::move(value)),
        unit_(std::move(unit)) {}

  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override {
    const Report& r = *input.report;
    // Must come before take_, which reads its own field without asking whether it is set; protobuf
    // would hand back default values for a different report.
    if (r.report_case() != case_) return TriggerResult::Ignore;
    std::optional<V> got = take_(r, unit_);
    // No value ends in Idle before the predicate is asked, so even a "not equal" predicate does
    // not fire on a reading that cannot be interpreted.
    if (!got) return TriggerResult::Idle;
    // The reported value goes first and the stored one second; swapping them would turn an
    // ordering predicate round.
    return Compare(predicate_, *got, value_) ? TriggerResult::Fire : TriggerResult::Idle;
  }
  std::string Describe() const override {
    if (unit_.empty()) return fmt::format("{}({} {})", name_, predicate_, ValueText(value_));
    return fmt::format("{}({} {} {})", name_, predicate_, ValueText(value_), unit_);
  }

 private:
  const char* name_;
  Report::ReportCase case_;
  // A plain function pointer, so the lambdas passed in cannot capture anything; that is why the
  // unit is handed over as an argument.
  Take take_;
  core::Predicate predicate_;
  V value_;
  core::Unit unit_;
};

// Callers name V explicitly, and the lambda then converts to the function pointer by itself.
template <typename V>
TriggerPtr Make(const char* name, Report::ReportCase c, typename PredicateTrigger<V>::Take take,
                core::Predicate p, V v, core::Unit unit = {}) {
  return std::make_shared<PredicateTrigger<V>>(name, c, take, std::move(p), std::move(v),
                                               std::move(unit));
}

// Takes the states as int so that smoke, carbon monoxide and carbon dioxide, each with its own
// enum, can share it. A state outside the three gives no name.
std::optional<std::string> StateName(int state, int clear, int detected, int test) {
  if (state == clear) return "CLEAR";
  if (state == detected) return "DETECTED";
  if (state == test) return "TEST";
  return std::nullopt;
}

// A reading in CELSIUS or FAHRENHEIT expressed in the trigger's unit; none otherwise.
std::optional<double> InUnit(double value, ostrelpb::Unit unit, const core::Unit& want) {
  // Built from the report's own unit; a reading in any unit but these two is dropped, not assumed
  // to be Celsius.
  core::Unit from;
  if (unit == ostrelpb::CELSIUS) {
    from = core::unit::kCelsius;
  } else if (unit == ostrelpb::FAHRENHEIT) {
    from = core::unit::kFahrenheit;
  } else {
    return std::nullopt;
  }
  // Converts the reading and leaves the trigger's value alone: 20 CELSIUS wanted in Fahrenheit
  // becomes 68. If either conversion step fails there is no value, and the trigger stays Idle.
  auto t = core::TemperatureOf(value, from);
  if (!t) return std::nullopt;
  auto v = t->As(want);
  if (!v) return std::nullopt;
  return *v;
}

// Compares names exactly, without a predicate, so the stored mode has to be spelled in lower case
// like the names in the switch.
class ThermostatModeTrigger final : public Trigger {
 public:
  explicit ThermostatModeTrigger(std::string mode) : mode_(std::move(mode)) {}
  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override {
    const Report& r = *input.report;
    if (!r.has_thermostat_mode()) return TriggerResult::Ignore;
    std::string name;
    switch (r.thermostat_mode().mode()) {
      case ostrelpb::THERMOSTAT_MODE_OFF:
        name = "off";
        break;
      case ostrelpb::THERMOSTAT_MODE_HEAT:
        name = "heat";
        break;
      case ostrelpb::THERMOSTAT_MODE_COOL:
        name = "cool";
        break;
      case ostrelpb::THERMOSTAT_MODE_AUTO:
        name = "on";
        break;
      default:
        break;
    }
    return name == mode_ ? TriggerResult::Fire : TriggerResult::Idle;
  }
  std::string Describe() const override {
    return fmt::format("ThermostatModeTrigger({})", Quote(mode_));
  }

 private:
  std::string mode_;
};

// Compares enum values directly, without a predicate; the enum's name is used only for the
// description.
class OpenCloseTrigger final : public Trigger {
 public:
  explicit OpenCloseTrigger(ostrelpb::OpenCloseState state) : state_(state) {}
  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override {
    const Report& r = *input.report;
    if (!r.has_open_close()) return TriggerResult::Ignore;
    return r.open_close().state() == state_ ? TriggerResult::Fire : TriggerResult::Idle;
  }
  std::string Describe() const override {
    return fmt::format("OpenCloseTrigger({})", ostrelpb::OpenCloseState_Name(state_));
  }

 private:
  ostrelpb::OpenCloseState state_;
};

// Fires only when the predicate holds for red, green, blue and warm white, each tested on its own.
// With "not equal", all four must therefore differ: one matching component is enough for Idle.
class ColorTrigger final : public Trigger {
 public:
  ColorTrigger(core::Predicate p, core::Color value) : predicate_(std::move(p)), value_(value) {}
  unsigned Handles() const override { return Input::kReport; }
  TriggerResult Answer(const Input& input) override {
    const Report& r = *input.report;
    if (!r.has_color()) return TriggerResult::Ignore;
    // The report lists components in any number and order. A component listed twice counts with
    // its last value, and one not listed counts as 0.
    auto last = [&](ostrelpb::ColorComponent c) {
      int32_t v = 0;
      for (const auto& cv : r.color().values())
        if (cv.component() == c) v = cv.value();
      return v;
    };
    // The stored W is held against warm white; other components in the report are not looked at.
    // An equality trigger for R=255 with G, B and W at 0 fires on a report that lists only red
    // 255.
    const std::pair<ostrelpb::ColorComponent, int32_t> pairs[] = {
        {ostrelpb::COLOR_RED, value_.R},
        {ostrelpb::COLOR_GREEN, value_.G},
        {ostrelpb::COLOR_BLUE, value_.B},
        {ostrelpb::COLOR_WARM_WHITE, value_.W}};
    for (const auto& [c, want] : pairs)
      if (!predicate_.Int(last(c), want)) return TriggerResult::Idle;
    return TriggerResult::Fire;
  }
  std::string Describe() const override {
    return fmt::format("ColorTrigger({} {})", predicate_, value_.Format());
  }

 private:
  core::Predicate predicate_;
  core::Color value_;
};

}  // namespace

// Whole-number comparison of the level as reported.
TriggerPtr NewBatteryTrigger(core::Predicate p, int32_t value) {
  return Make<int32_t>(
      "BatteryTrigger", Report::kBattery,
      [](const Report& r, const core::Unit&) -> std::optional<int32_t> {
        return r.battery().level();
      },
      std::move(p), value);
}

TriggerPtr NewLevelTrigger(core::Predicate p, int32_t value) {
  return Make<int32_t>(
      "LevelTrigger", Report::kLevel,
      [](const Report& r, const core::Unit&) -> std::optional<int32_t> {
        return r.level().value();
      },
      std::move(p), value);
}

// The key is compared as a number, so an ordering predicate can cover a range of keys.
TriggerPtr NewRemoteTrigger(core::Predicate p, int32_t key) {
  return Make<int32_t>(
      "RemoteTrigger", Report::kRemote,
      [](const Report& r, const core::Unit&) -> std::optional<int32_t> { return r.remote().key(); },
      std::move(p), key);
}

TriggerPtr NewNudgleTrigger(core::Predicate p, int32_t count) {
  return Make<int32_t>(
      "NudgleTrigger", Report::kNudgle,
      [](const Report& r, const core::Unit&) -> std::optional<int32_t> { return r.nudgle().num(); },
      std::move(p), count);
}

// Has no unit, so the description ends after the value and the reading is compared as it arrives.
TriggerPtr NewHumidityTrigger(core::Predicate p, double value) {
  return Make<double>(
      "HumidityTrigger", Report::kHumidity,
      [](const Report& r, const core::Unit&) -> std::optional<double> {
        return r.humidity().value();
      },
      std::move(p), value);
}

TriggerPtr NewIlluminationTrigger(core::Predicate p, double value) {
  return Make<double>(
      "IlluminationTrigger", Report::kIllumination,
      [](const Report& r, const core::Unit&) -> std::optional<double> {
        return r.illumination().value();
      },
      std::move(p), value);
}

TriggerPtr NewPowerMeterTrigger(core::Predicate p, double value) {
  return Make<double>(
      "PowerMeterTrigger", Report::kPowerMeter,
      [](const Report& r, const core::Unit&) -> std::optional<double> {
        // Only readings in watts can be compared with the stored value; one in another unit counts
        // as no value and gives Idle.
        if (r.power_meter().unit() != ostrelpb::WATT) return std::nullopt;
        return r.power_meter().value();
      },
      std::move(p), value);
}

// The stored value stays in the trigger's unit and each reading is converted to it: for a trigger
// set to 25 Celsius, a report of 86 FAHRENHEIT is compared as 30.
TriggerPtr NewTemperatureTrigger(core::Predicate p, double value, core::Unit unit) {
  return Make<double>(
      "TemperatureTrigger", Report::kTemperature,
      [](const Report& r, const core::Unit& want) {
        return InUnit(r.temperature().value(), r.temperature().unit(), want);
      },
      std::move(p), value, std::move(unit));
}

TriggerPtr NewThermostatSetpointTrigger(core::Predicate p, double value, core::Unit unit) {
  return Make<double>(
      "ThermostatSetpointTrigger", Report::kThermostatSetpoint,
      [](const Report& r, const core::Unit& want) -> std::optional<double> {
        // The setpoint is a nested message that may be absent; without this check protobuf would
        // supply an empty one, whose value reads as 0.
        if (!r.thermostat_setpoint().has_setpoint()) return std::nullopt;
        const auto& s = r.thermostat_setpoint().setpoint();
        return InUnit(s.value(), s.unit(), want);
      },
      std::move(p), value, std::move(unit));
}

// The value has to be CLEAR, DETECTED or TEST in capitals, since the predicate is given exactly
// these names.
TriggerPtr NewSmokeTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "SmokeTrigger", Report::kSmoke,
      [](const Report& r, const core::Unit&) {
        return StateName(r.smoke().state(), ostrelpb::SMOKE_STATE_CLEAR,
                         ostrelpb::SMOKE_STATE_DETECTED, ostrelpb::SMOKE_STATE_TEST);
      },
      std::move(p), std::move(value));
}

// Same three names as for smoke, but from this report's own enum, whose constants must be passed
// in the order clear, detected, test.
TriggerPtr NewCarbonMonoxideTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "CarbonMonoxideTrigger", Report::kCarbonMonoxideState,
      [](const Report& r, const core::Unit&) {
        return StateName(r.carbon_monoxide_state().state(), ostrelpb::CARBON_MONOXIDE_STATE_CLEAR,
                         ostrelpb::CARBON_MONOXIDE_STATE_DETECTED,
                         ostrelpb::CARBON_MONOXIDE_STATE_TEST);
      },
      std::move(p), std::move(value));
}

TriggerPtr NewCarbonDioxideTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "CarbonDioxideTrigger", Report::kCarbonDioxide,
      [](const Report& r, const core::Unit&) {
        return StateName(r.carbon_dioxide().state(), ostrelpb::CARBON_DIOXIDE_STATE_CLEAR,
                         ostrelpb::CARBON_DIOXIDE_STATE_DETECTED,
                         ostrelpb::CARBON_DIOXIDE_STATE_TEST);
      },
      std::move(p), std::move(value));
}

// Here UNKNOWN is a value like ON and OFF: a trigger can ask for it, and "not equal to ON" holds
// for it.
TriggerPtr NewSwitchTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "SwitchTrigger", Report::kSwitch,
      [](const Report& r, const core::Unit&) -> std::optional<std::string> {
        // The generated accessor ends in an underscore because switch is a C++ keyword.
        switch (r.switch_().value()) {
          case ostrelpb::SWITCH_UNKNOWN:
            return "UNKNOWN";
          case ostrelpb::SWITCH_ON:
            return "ON";
          case ostrelpb::SWITCH_OFF:
            return "OFF";
          default:
            return std::nullopt;
        }
      },
      std::move(p), std::move(value));
}

// Three tamper states have a name; a report with another state leaves the trigger Idle, whatever
// its predicate.
TriggerPtr NewTamperTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "TamperTrigger", Report::kTamper,
      [](const Report& r, const core::Unit&) -> std::optional<std::string> {
        switch (r.tamper().state()) {
          case ostrelpb::TAMPER_COVER_REMOVED:
            return "COVER_REMOVED";
          case ostrelpb::TAMPER_INVALID_CODE:
            return "INVALID_CODE";
          case ostrelpb::TAMPER_MOVED:
            return "MOVED";
          default:
            return std::nullopt;
        }
      },
      std::move(p), std::move(value));
}

// Works on the door's event, not on whether it is open, which NewOpenCloseTrigger handles.
TriggerPtr NewDoorTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "DoorTrigger", Report::kDoor,
      [](const Report& r, const core::Unit&) -> std::optional<std::string> {
        switch (r.door().event()) {
          case ostrelpb::DOOR_EVENT_INTRUSION:
            return "INTRUSION";
          case ostrelpb::DOOR_EVENT_HARD_KNOCK:
            return "HARD_KNOCK";
          case ostrelpb::DOOR_EVENT_KNOCK:
            return "KNOCK";
          default:
            return std::nullopt;
        }
      },
      std::move(p), std::move(value));
}

TriggerPtr NewLockTrigger(core::Predicate p, std::string value) {
  return Make<std::string>(
      "LockTrigger", Report::kLock,
      [](const Report& r, const core::Unit&) -> std::optional<std::string> {
        switch (r.lock().mode()) {
          // The three unsecured modes fold into one name, so a trigger on UNLOCKED fires for
          // LOCK_UNSEC_IN as well as for LOCK_UNSEC. A mode not listed is neither locked nor
          // unlocked and gives no value.
          case ostrelpb::LOCK_UNSEC:
          case ostrelpb::LOCK_UNSEC_IN:
          case ostrelpb::LOCK_UNSEC_OUT:
            return "UNLOCKED";
          case ostrelpb::LOCK_SEC:
            return "LOCKED";
          default:
            return std::nullopt;
        }
      },
      std::move(p), std::move(value));
}

TriggerPtr NewMotionTrigger(core::Predicate p, bool value) {
  return Make<bool>(
      "MotionTrigger", Report::kMotion,
      [](const Report& r, const core::Unit&) -> std::optional<bool> {
        // Every state but DETECTED counts as false, so there is always a value; a trigger on false
        // also fires for a state that is neither detected nor clear, unlike the named states
        // above.
        return r.motion().state() == ostrelpb::MotionReport::DETECTED;
      },
      std::move(p), value);
}

TriggerPtr NewFloodTrigger(core::Predicate p, bool value) {
  return Make<bool>(
      "FloodTrigger", Report::kFlood,
      [](const Report& r, const core::Unit&) -> std::optional<bool> {
        // As with motion, any state other than FLOOD is taken as false.
        return r.flood().state() == ostrelpb::FloodReport::FLOOD;
      },
      std::move(p), value);
}

TriggerPtr NewDoorbellTrigger(core::Predicate p, bool value) {
  return Make<bool>(
      "DoorbellTrigger", Report::kDoorbell,
      [](const Report& r, const core::Unit&) -> std::optional<bool> {
        // Only ACTIVE is true; a trigger for a ring needs the value true, since false matches the
        // reports of every other state.
        return r.doorbell().state() == ostrelpb::DoorbellReport::ACTIVE;
      },
      std::move(p), value);
}

TriggerPtr NewThermostatModeTrigger(std::string mode) {
  return std::make_shared<ThermostatModeTrigger>(std::move(mode));
}

TriggerPtr NewOpenCloseTrigger(ostrelpb::OpenCloseState state) {
  return std::make_shared<OpenCloseTrigger>(state);
}

// Takes one predicate for the whole colour; it is applied to each component, not to a combined
// value.
TriggerPtr NewColorTrigger(core::Predicate p, core::Color value) {
  return std::make_shared<ColorTrigger>(std::move(p), value);
}

}  // namespace hubwarden::automation
