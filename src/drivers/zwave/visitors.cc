/*
 * Turns an endpoint's command classes into API capabilities and decoded Z-Wave values into API
 * device reports. For capabilities, the visits fill caps_ under string keys, VisitAfterAll lets a
 * product quirk correct the set, and Capabilities then hands it out. For reports, a visit selects
 * one case of the draft's message and fills it; a draft left without a case counts as empty.
 * PbVisitors makes the drafts and chooses a quirk or the plain BaseVisitor by the node's product
 * numbers. Visits downcast the draft to PbDraft, so drafts and visitors have to come from the same
 * factory.
 */
#include "drivers/zwave/visitors.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "drivers/zwave/class_drivers.h"
#include "drivers/zwave/value_drivers.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/reports.pb.h"
#include "util/pbtext/pbtext.h"

namespace hubwarden::zwave {

namespace pb = ::ostrelpb;

namespace {

// ---- report records

const google::protobuf::FieldDescriptor* CaseOf(const pb::DeviceReport& r) {
  // Looked up by name once and kept, since generated descriptors live as long as the program. The
  // function returns null when no case is set.
  static const auto* const kOneof = pb::DeviceReport::descriptor()->FindOneofByName("report");
  return r.GetReflection()->GetOneofFieldDescriptor(r, kOneof);
}

// r() gives the visits the message to change, while Emit and Value pass on that same shared
// message and not a copy. Visits therefore belong before either of them.
class PbDraft final : public ReportDraft {
 public:
  PbDraft(int node, int ep, int64_t seconds, int32_t nanos)
      : r_(std::make_shared<pb::DeviceReport>()) {
    auto* z = r_->mutable_metadata()->mutable_zwave();
    z->set_node_id(node);
    z->set_endpoint_id(ep);
    r_->mutable_timestamp()->set_seconds(seconds);
    r_->mutable_timestamp()->set_nanos(nanos);
  }
  pb::DeviceReport& r() { return *r_; }
  const pb::DeviceReport& r() const { return *r_; }

  // Selecting a case is enough to make a draft non-empty, whatever its fields hold: a level report
  // of 0 is still a report.
  bool Empty() const override { return r_->report_case() == pb::DeviceReport::REPORT_NOT_SET; }
  std::string Kind() const override { return std::string(pbtext::CaseName(*r_)); }
  std::string Text() const override {
    // Appended, not formatted: made for every report on the radio's thread.
    auto fixed = [](std::string out, double v, const std::string& unit) {
      // The label comes in by value and is extended in place: a Celsius temperature reads
      // TEMPERATURE=, then the number, then [CELSIUS].
      AppendFixed(out, v);
      out += " [";
      out += unit;
      out += ']';
      return out;
    };
    switch (r_->report_case()) {
      case pb::DeviceReport::kTemperature:
        return fixed("TEMPERATURE=", r_->temperature().value(),
                     pb::Unit_Name(r_->temperature().unit()));
      case pb::DeviceReport::kIllumination:
        return fixed("ILLUMINATION=", r_->illumination().value(),
                     pb::Unit_Name(r_->illumination().unit()));
      case pb::DeviceReport::kLevel: {
        std::string out = "LEVEL=";
        AppendInt(out, r_->level().value());
        return out;
      }
      case pb::DeviceReport::kOpenClose:
        return "OPEN/CLOSE=" + pb::OpenCloseState_Name(r_->open_close().state());
      case pb::DeviceReport::kSwitch:
        return "SWITCH=" + pb::SwitchValue_Name(r_->switch_().value());
      default:
        // Cases without a wording of their own here share the general one, which is also open to
        // callers that hold only a report.
        return CaseText(*r_);
    }
  }
  void Emit(bus::ReportEmitter<pb::DeviceReport>& e) override { e.Emit(r_); }
  std::shared_ptr<const pb::DeviceReport> Value() const override { return r_; }

 private:
  std::shared_ptr<pb::DeviceReport> r_;
};

// The downcast is unchecked: the draft must be a PbDraft, as NewReport makes them. A mutable_ call
// on the result selects that case and clears any other, so a visit has to decide whether it
// reports at all before making one.
pb::DeviceReport& R(ReportDraft& d) { return static_cast<PbDraft&>(d).r(); }

// ---- conversion tables

pb::Unit MeterUnitToAPI(MeterUnit u) {
  // Electric, gas and water units of the same kind fold into one API unit; which meter it was
  // stays visible in the capability or report case. VisitMeter leaves out UNKNOWN, while
  // VisitMeterReport still sends the value with it.
  switch (u) {
    case MeterUnitElectricKwh:
      return pb::KWH;
    case MeterUnitElectricKvah:
      return pb::KVAH;
    case MeterUnitElectricW:
      return pb::WATT;
    case MeterUnitElectricPulseCount:
    case MeterUnitGasPulseCount:
    case MeterUnitWaterPulseCount:
      return pb::PULSE_COUNT;
    case MeterUnitElectricV:
      return pb::VOLT;
    case MeterUnitElectricA:
      return pb::AMPERE;
    case MeterUnitElectricPowerFactor:
      return pb::POWER_FACTOR;
    case MeterUnitGasCubicMeters:
    case MeterUnitWaterCubicMeters:
      return pb::CUBIC_METERS;
    case MeterUnitGasCubicFeet:
    case MeterUnitWaterCubicFeet:
      return pb::CUBIC_FEET;
    case MeterUnitWaterUsGallons:
      return pb::US_GALLONS;
    default:
      return pb::UNKNOWN;
  }
}

// The API colour component, or COLOR_UNSPECIFIED for one without a counterpart.
pb::ColorComponent ColorToAPI(ColorComponent c) {
  switch (c) {
    case ColorComponentWarmWhite:
      return pb::COLOR_WARM_WHITE;
    case ColorComponentColdWhite:
      return pb::COLOR_COLD_WHITE;
    case ColorComponentRed:
      return pb::COLOR_RED;
    case ColorComponentGreen:
      return pb::COLOR_GREEN;
    case ColorComponentBlue:
      return pb::COLOR_BLUE;
    default:
      return pb::COLOR_UNSPECIFIED;
  }
}

// The way back from SetpointUnitOf in value_drivers.cc, except that an unlisted unit becomes
// UNKNOWN here and does not keep its number.
pb::Unit SetpointUnitToAPI(ThermostatSetpointUnit u) {
  switch (u) {
    case ThermostatSetpointUnitC:
      return pb::CELSIUS;
    case ThermostatSetpointUnitF:
      return pb::FAHRENHEIT;
    default:
      return pb::UNKNOWN;
  }
}

// ---- alarm reports: what an alarm type's events set

void SmokeAlarm(pb::DeviceReport& r, AlarmEvent event) {
  // The case is selected before the event is looked at, so even an unlisted event makes a report,
  // with the state UNSPECIFIED. The carbon monoxide and carbon dioxide alarms work the same way.
  auto* s = r.mutable_smoke();
  switch (event) {
    case AlarmEventInactiveClear:
      s->set_state(pb::SMOKE_STATE_CLEAR);
      break;
    case AlarmEventSmokeL:
    case AlarmEventSmoke:
      s->set_state(pb::SMOKE_STATE_DETECTED);
      break;
    case AlarmEventSmokeTest:
      s->set_state(pb::SMOKE_STATE_TEST);
      break;
    case AlarmEventSmokeRepla:
      s->set_state(pb::SMOKE_STATE_REPLACEMENT_REQUIRED);
      break;
    case AlarmEventSmokeReplaEol:
      // The state is the same as for the plain replacement event; the second field adds the
      // reason. The two maintenance events are told apart in the same manner.
      s->set_state(pb::SMOKE_STATE_REPLACEMENT_REQUIRED);
      s->set_replacement(pb::SMOKE_REPLACEMENT_EOL);
      break;
    case AlarmEventSmokeMaintncPlan:
      s->set_state(pb::SMOKE_STATE_MAINTENANCE_REQUIRED);
      s->set_maintenance(pb::SMOKE_MAINTENANCE_PERIODIC_INSPECTION);
      break;
    case AlarmEventSmokeMaintncDust:
      s->set_state(pb::SMOKE_STATE_MAINTENANCE_REQUIRED);
      s->set_maintenance(pb::SMOKE_MAINTENANCE_DUST_IN_DEVICE);
      break;
    default:
      s->set_state(pb::SMOKE_STATE_UNSPECIFIED);
      break;
  }
}

void CarbonMonoxideAlarm(pb::DeviceReport& r, AlarmEvent event) {
  auto* s = r.mutable_carbon_monoxide_state();
  switch (event) {
    case AlarmEventInactiveClear:
      s->set_state(pb::CARBON_MONOXIDE_STATE_CLEAR);
      break;
    case AlarmEventCoL:
    case AlarmEventCo:
      s->set_state(pb::CARBON_MONOXIDE_STATE_DETECTED);
      break;
    case AlarmEventCoTest:
      s->set_state(pb::CARBON_MONOXIDE_STATE_TEST);
      break;
    default:
      s->set_state(pb::CARBON_MONOXIDE_STATE_UNSPECIFIED);
      break;
  }
}

void CarbonDioxideAlarm(pb::DeviceReport& r, AlarmEvent event) {
  auto* s = r.mutable_carbon_dioxide();
  switch (event) {
    case AlarmEventInactiveClear:
      s->set_state(pb::CARBON_DIOXIDE_STATE_CLEAR);
      break;
    case AlarmEventCo2L:
    case AlarmEventCo2:
      s->set_state(pb::CARBON_DIOXIDE_STATE_DETECTED);
      break;
    case AlarmEventCo2Test:
      s->set_state(pb::CARBON_DIOXIDE_STATE_TEST);
      break;
    default:
      s->set_state(pb::CARBON_DIOXIDE_STATE_UNSPECIFIED);
      break;
  }
}

// The flood case is touched only inside the branches, so other events leave the draft empty.
void WaterAlarm(pb::DeviceReport& r, AlarmEvent event) {
  // Only a leak and the return to idle speak of a leak: a pressure, temperature,
  // filter, flow, level or pump event of the same sensor leaves a leak as it was.
  if (event == AlarmEventWaterLeakL || event == AlarmEventWaterLeak) {
    r.mutable_flood()->set_state(pb::FloodReport::FLOOD);
  } else if (event == AlarmEventInactiveClear) {
    r.mutable_flood()->set_state(pb::FloodReport::CLEAR);
  }
}

// Only the window and door contact events select a case; other lock events, the idle one included,
// leave the draft empty.
void LockAlarm(pb::DeviceReport& r, AlarmEvent event) {
  if (event == AlarmEventLockWindowDoorOpen)
    r.mutable_open_close()->set_state(pb::OPEN_CLOSE_STATE_OPEN);
  if (event == AlarmEventLockWindowDoorClosed) {
    r.mutable_open_close()->set_state(pb::OPEN_CLOSE_STATE_CLOSED);
  }
}

// This alarm type feeds two report cases, motion and tamper, so the case is chosen per event and
// not up front as for smoke.
void BurglarAlarm(pb::DeviceReport& r, AlarmEvent event) {
  switch (event) {
    case AlarmEventInactiveClear:
      r.mutable_motion()->set_state(pb::MotionReport::IDLE);
      return;
    case AlarmEventBurglarTmprCover:
      r.mutable_tamper()->set_state(pb::TAMPER_COVER_REMOVED);
      return;
    case AlarmEventBurglarTmprCode:
      r.mutable_tamper()->set_state(pb::TAMPER_INVALID_CODE);
      return;
    case AlarmEventBurglarMotionDetL:
    case AlarmEventBurglarMotionDet:
      r.mutable_motion()->set_state(pb::MotionReport::DETECTED);
      return;
    case AlarmEventBurglarTmprMoved:
      r.mutable_tamper()->set_state(pb::TAMPER_MOVED);
      return;
    default:
      return;
  }
}

// ---- the plain visitor

class BaseVisitor : public Visitor {
 public:
  explicit BaseVisitor(std::weak_ptr<NodeCommands> network) : network_(std::move(network)) {}

  // -- capabilities
  using Builder = std::function<std::shared_ptr<pb::Capability>(std::shared_ptr<pb::Capability>)>;
  // Stores the builder's result under the key; a key keeps the place of its first addition.
  void addCapability(const std::string& key, const Builder& build) {
    // The builder gets the stored capability, or null for a new key, and must return the one to
    // store. A linear search over a vector keeps the order: adding switch, level and switch again
    // leaves switch before level.
    for (auto& [k, c] : caps_) {
      if (k == key) {
        c = build(c);
        return;
      }
    }
    caps_.emplace_back(key, build(nullptr));
  }
  // The result tells whether the key was there, which FibaroWalliRollerShutter uses as a test. A
  // key that is added again after removal goes to the end.
  bool removeCapability(const std::string& key) {
    for (auto it = caps_.begin(); it != caps_.end(); ++it) {
      if (it->first == key) {
        caps_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool RemoveSwitchCapability() { return removeCapability("switch"); }
  bool RemoveLevelCapability() { return removeCapability("level"); }

  template <typename Set>
  void Add(const std::string& key, Set set) {
    // The stored capability is ignored and a new message is built, so a repeated visit replaces
    // earlier content: after two temperature visits only the second one's units remain.
    addCapability(key, [&](std::shared_ptr<pb::Capability>) {
      auto c = std::make_shared<pb::Capability>();
      set(*c);
      return c;
    });
  }
  void AddSwitchCapability() {
    // Selecting the case is the whole content; no field is filled. The accessor ends in an
    // underscore because switch is a C++ keyword.
    Add("switch", [](pb::Capability& c) { c.mutable_switch_(); });
  }
  void AddLevelCapability() {
    Add("level", [](pb::Capability& c) { c.mutable_level(); });
  }
  void AddRollerShutterCapability() {
    Add("rollershutter", [](pb::Capability& c) { c.mutable_roller_shutter(); });
  }
  void AddNudgleCapability() {
    Add("nudgle", [](pb::Capability& c) { c.mutable_nudgle(); });
  }
  void AddRemoteCapability() {
    Add("remote", [](pb::Capability& c) { c.mutable_remote(); });
  }
  void AddDoorCapability() {
    Add("door", [](pb::Capability& c) { c.mutable_door(); });
  }
  // Keeps an existing thermostat capability (the mode, set-point and fan-mode classes of
  // one endpoint share it).
  pb::ThermostatCapability& AddThermostatCapability() {
    // The builder runs inside addCapability, so out is set by the time that returns. It points
    // into the message that caps_ keeps and holds until the capability is removed. An existing
    // message is returned as it is, so ranges survive a later mode visit.
    pb::ThermostatCapability* out = nullptr;
    addCapability("thermostat", [&](std::shared_ptr<pb::Capability> c) {
      if (!c) {
        c = std::make_shared<pb::Capability>();
        c->mutable_thermostat();
      }
      out = c->mutable_thermostat();
      return c;
    });
    return *out;
  }

  std::vector<std::shared_ptr<pb::Capability>> Capabilities() override {
    std::vector<std::shared_ptr<pb::Capability>> out;
    out.reserve(caps_.size());
    // Pointers are copied and not messages, so a caller that edits a capability edits the
    // visitor's too. Call this after VisitAfterAll, or the quirks' corrections are missing.
    for (const auto& [k, c] : caps_) out.push_back(c);
    return out;
  }

  // -- drivers
  driver::Ptr<driver::Level> Level(const core::Metadata& md) override {
    // lock() gives the driver a strong pointer, or null once the network is gone. The null is
    // passed on here without a test, as in the other driver makers below.
    return NewLevelDriver(network_.lock(), md);
  }
  driver::Ptr<driver::Remote> Remote(const core::Metadata& md) override {
    return NewRemoteDriver(network_.lock(), md);
  }
  driver::Ptr<driver::RollerShutter> RollerShutter(const core::Metadata& md) override {
    return NewRollerShutterDriver(network_.lock(), md);
  }
  driver::Ptr<driver::Switch> Switch(const core::Metadata& md) override {
    return NewSwitchList(network_.lock(), md);
  }
  driver::Ptr<driver::Nudgle> Nudgle(const core::Metadata& md) override {
    return NewNudgleDriver(network_.lock(), md);
  }
  driver::Ptr<driver::Thermostat> Thermostat(const core::Metadata& md) override {
    // For a null network this driver is still made, and its calls answer the no-network error.
    return NewThermostatDriver(network_.lock(), md);
  }

  // -- capability visits
  void VisitBeforeAll() override {}
  // Hook for quirks, which edit the capability set here once the class visits have filled it.
  void VisitAfterAll() override {}
  void VisitSwitch() override { AddSwitchCapability(); }
  void VisitLevel() override {
    // An endpoint with a level can be switched as well, so both are offered. A quirk that hides
    // the level therefore has to remove the switch too.
    AddLevelCapability();
    AddSwitchCapability();
  }
  void VisitBinarySensor(BinarySensorType type) override {
    // The keys match those in VisitAlarm, so an endpoint that tells of smoke through both command
    // classes gets one smoke capability.
    switch (type) {
      case BinarySensorTypeSmoke:
        return AddEmpty("smoke", &pb::Capability::mutable_smoke_detector);
      case BinarySensorTypeCo:
        return AddEmpty("co", &pb::Capability::mutable_carbon_monoxide_detector);
      case BinarySensorTypeCo2:
        return AddEmpty("co2", &pb::Capability::mutable_carbon_dioxide_detector);
      case BinarySensorTypeWater:
        return AddEmpty("flood", &pb::Capability::mutable_flood_detector);
      case BinarySensorTypeTamper:
        return AddEmpty("tamper", &pb::Capability::mutable_tamper);
      case BinarySensorTypeDrWin:
        return AddEmpty("open_close", &pb::Capability::mutable_open_close);
      case BinarySensorTypeMotion:
        return AddEmpty("motion", &pb::Capability::mutable_motion_detector);
      default:
        return;
    }
  }
  void VisitSensor(SensorType type, const std::vector<SensorUnit>& units) override {
    std::vector<pb::Unit> api;
    for (SensorUnit u : units) api.push_back(SensorUnitToAPI(u));
    // Generic in the accessor because each case returns a different message type. The inner lambda
    // runs at once inside Add, so it may capture locals by reference.
    auto with_units = [&](const std::string& key, auto mutable_case) {
      Add(key, [&](pb::Capability& c) {
        auto* m = (c.*mutable_case)();
        for (pb::Unit u : api) m->add_units(u);
      });
    };
    switch (type) {
      case SensorTypeTemp:
        return with_units("temperature", &pb::Capability::mutable_temperature);
      case SensorTypeLum:
        return with_units("illumination", &pb::Capability::mutable_illumination);
      case SensorTypeHumd:
        return with_units("humidity", &pb::Capability::mutable_humidity);
      case SensorTypeDir:
        return with_units("direction", &pb::Capability::mutable_direction);
      default:
        return;
    }
  }
  void VisitMeter(MeterType type, const std::vector<MeterUnit>& units, bool reset) override {
    auto meter = [&](const std::string& key, auto mutable_case) {
      Add(key, [&](pb::Capability& c) {
        auto* m = (c.*mutable_case)();
        for (MeterUnit u : units) {
          // Units without a counterpart are dropped one by one; the meter is offered even when
          // none is left.
          if (pb::Unit a = MeterUnitToAPI(u); a != pb::UNKNOWN) m->add_units(a);
        }
        m->set_reset(reset);
      });
    };
    switch (type) {
      case MeterTypeElec:
        return meter("power_meter", &pb::Capability::mutable_power_meter);
      case MeterTypeGas:
        return meter("gas_meter", &pb::Capability::mutable_gas_meter);
      case MeterTypeWater:
        return meter("water_meter", &pb::Capability::mutable_water_meter);
      default:
        return;
    }
  }
  void VisitColor(const std::vector<ColorComponent>& components) override {
    Add("color", [&](pb::Capability& c) {
      auto* m = c.mutable_color();
      for (ColorComponent k : components) {
        // Filtered like the meter units: an unmatched component is skipped and the colour
        // capability stays.
        if (pb::ColorComponent a = ColorToAPI(k); a != pb::COLOR_UNSPECIFIED) m->add_components(a);
      }
    });
  }
  // Only makes sure that the shared thermostat capability exists; the mode adds no field to it.
  void VisitThermostatMode() override { AddThermostatCapability(); }
  void VisitThermostatFanMode() override { AddThermostatCapability(); }
  void VisitThermostatSetpoint(
      const std::map<ThermostatSetpointType, SetpointRange>& ranges) override {
    // Ranges are appended to the shared capability, so a second set-point visit adds to the list
    // and does not replace it.
    pb::ThermostatCapability& t = AddThermostatCapability();
    for (const auto& [type, range] : ranges) {
      pb::ThermostatSetpointType api;
      switch (type) {
        case ThermostatSetpointTypeHeating:
          api = pb::THERMOSTAT_SETPOINT_TYPE_HEAT;
          break;
        case ThermostatSetpointTypeCooling:
          api = pb::THERMOSTAT_SETPOINT_TYPE_COOL;
          break;
        case ThermostatSetpointTypeAutoChangeover:
          api = pb::THERMOSTAT_SETPOINT_TYPE_AUTO;
          break;
        default:
          // Goes on with the next range, not just past the switch. As this comes before
          // add_ranges, an unlisted type leaves no half-filled entry.
          continue;
      }
      auto* r = t.add_ranges();
      r->set_type(api);
      // Pairs each end of the API range with its device value, so that min and max are converted
      // by the same lines, each with its own unit and precision.
      for (auto [out, in] :
           {std::pair{r->mutable_min(), &range.Min}, std::pair{r->mutable_max(), &range.Max}}) {
        out->set_value(in->Value);
        out->set_unit(SetpointUnitToAPI(in->Unit));
        out->set_precision(static_cast<uint32_t>(in->Precision));
      }
    }
  }
  void VisitScene() override { AddRemoteCapability(); }
  void VisitLock() override { AddEmpty("lock", &pb::Capability::mutable_lock); }
  void VisitAlarm(AlarmEvent event) override {
    // Only events that show what the endpoint can detect add a capability; idle, test, replacement
    // and maintenance events add none. Paired events, such as the two water leaks, meet under one
    // key and count once.
    switch (event) {
      case AlarmEventSmokeL:
      case AlarmEventSmoke:
        return AddEmpty("smoke", &pb::Capability::mutable_smoke_detector);
      case AlarmEventCoL:
      case AlarmEventCo:
        return AddEmpty("co", &pb::Capability::mutable_carbon_monoxide_detector);
      case AlarmEventCo2L:
      case AlarmEventCo2:
        return AddEmpty("co2", &pb::Capability::mutable_carbon_dioxide_detector);
      case AlarmEventWaterLeakL:
      case AlarmEventWaterLeak:
        return AddEmpty("flood", &pb::Capability::mutable_flood_detector);
      case AlarmEventLockWindowDoorOpen:
      case AlarmEventLockWindowDoorClosed:
        return AddEmpty("open_close", &pb::Capability::mutable_open_close);
      case AlarmEventBurglarTmprCover:
      case AlarmEventBurglarTmprCode:
      case AlarmEventBurglarTmprMoved:
        return AddEmpty("tamper", &pb::Capability::mutable_tamper);
      case AlarmEventBurglarMotionDetL:
      case AlarmEventBurglarMotionDet:
        return AddEmpty("motion", &pb::Capability::mutable_motion_detector);
      default:
        return;
    }
  }
  void VisitBattery() override { AddEmpty("battery", &pb::Capability::mutable_battery); }
  void VisitSimpleAvControl() override { AddRemoteCapability(); }
  void VisitRollerShutter() override { AddRollerShutterCapability(); }

  // -- report visits
  void VisitSwitchReport(ReportDraft& d, int value) override {
    // Any value above 0 means on: 0 gives SWITCH_OFF, while 1 and 255 both give SWITCH_ON.
    R(d).mutable_switch_()->set_value(value > 0 ? pb::SWITCH_ON : pb::SWITCH_OFF);
  }
  void VisitLevelReport(ReportDraft& d, int value) override {
    R(d).mutable_level()->set_value(value);
  }
  // Not part of the Visitor interface: the shutter quirks call it from their own VisitLevelReport,
  // so that the same number goes out as a shutter level.
  void VisitRollerShutterLevelReport(ReportDraft& d, int value) {
    R(d).mutable_roller_shutter_level()->set_value(value);
  }
  void VisitBatteryReport(ReportDraft& d, int level) override {
    R(d).mutable_battery()->set_level(level);
  }
  void VisitLockReport(ReportDraft& d, LockMode mode) override {
    // Cast by number without a check, so the two lock enums have to keep equal values.
    R(d).mutable_lock()->set_mode(static_cast<pb::LockMode>(mode));
  }
  void VisitGateReport(ReportDraft& d, pb::GateState state) override {
    R(d).mutable_gate()->set_state(state);
  }
  void VisitThermostatModeReport(ReportDraft& d, ThermostatMode mode) override {
    R(d).mutable_thermostat_mode()->set_mode(static_cast<pb::ThermostatMode>(mode));
  }
  // Fan modes without an API counterpart give no report.
  void VisitThermostatFanModeReport(ReportDraft& d, ThermostatFanMode mode) override {
    pb::ThermostatFanMode api;
    switch (mode) {
      case ThermostatFanModeAutoLo:
        api = pb::THERMOSTAT_FAN_MODE_AUTO_LOW;
        break;
      case ThermostatFanModeLow:
        api = pb::THERMOSTAT_FAN_MODE_LOW;
        break;
      case ThermostatFanModeAutoHi:
        api = pb::THERMOSTAT_FAN_MODE_AUTO_HIGH;
        break;
      case ThermostatFanModeHi:
        api = pb::THERMOSTAT_FAN_MODE_HIGH;
        break;
      default:
        // Leaves before the mutable_ call below, which would already turn the draft into a report.
        return;
    }
    R(d).mutable_thermostat_fan_mode()->set_fan_mode(api);
  }
  void VisitThermostatSetpointReport(ReportDraft& d, double value,
                                     ThermostatSetpointUnit unit) override {
    auto* s = R(d).mutable_thermostat_setpoint()->mutable_setpoint();
    s->set_value(value);
    s->set_unit(SetpointUnitToAPI(unit));
    // The visit is not told a precision, so 0 is stored.
    s->set_precision(0);
  }
  void VisitColorReport(ReportDraft& d, ColorComponent component, int value) override {
    pb::ColorComponent api = ColorToAPI(component);
    // Must stay ahead of mutable_color(), which would select the case and leave a colour report
    // without values.
    if (api == pb::COLOR_UNSPECIFIED) return;
    auto* v = R(d).mutable_color()->add_values();
    v->set_component(api);
    v->set_value(value);
  }
  void VisitMeterReport(ReportDraft& d, MeterType type, MeterUnit unit, double value) override {
    // Set in each case that goes on to the lines after the switch; an unlisted meter type returns
    // with the draft untouched.
    pb::MeterReport* m;
    switch (type) {
      case MeterTypeElec:
        m = R(d).mutable_power_meter();
        break;
      case MeterTypeGas:
        m = R(d).mutable_gas_meter();
        break;
      case MeterTypeWater:
        m = R(d).mutable_water_meter();
        break;
      default:
        return;
    }
    m->set_unit(MeterUnitToAPI(unit));
    m->set_value(value);
  }
  void VisitSensorReport(ReportDraft& d, SensorType type, SensorUnit unit, double value) override {
    const pb::Unit u = SensorUnitToAPI(unit);
    // Shared by the three sensors whose value is stored as it comes. It is called only for a
    // listed type, so another type selects no case.
    auto set = [&](auto* m) {
      m->set_unit(u);
      m->set_value(value);
    };
    switch (type) {
      case SensorTypeTemp:
        return set(R(d).mutable_temperature());
      case SensorTypeLum:
        return set(R(d).mutable_illumination());
      case SensorTypeHumd:
        return set(R(d).mutable_humidity());
      case SensorTypeDir: {
        auto* m = R(d).mutable_direction();
        m->set_unit(u);
        // The direction is stored as a whole number, and the cast cuts toward zero: 359.7 is
        // reported as 359.
        m->set_value(static_cast<int32_t>(value));
        return;
      }
      default:
        return;
    }
  }
  void VisitSceneReport(ReportDraft& d, SceneKeyAttribute attribute, int number) override {
    // Selected before the switch, so an unlisted attribute is reported too, as UNKNOWN with count
    // 0.
    auto* r = R(d).mutable_remote();
    using E = pb::RemoteReport;
    switch (attribute) {
      case SceneKeyAttributeKeyPressed1Time:
        // One to five presses share the event PRESSED, and the count tells them apart: a double
        // press is PRESSED with 2. Release and hold carry 0.
        r->set_event(E::PRESSED), r->set_count(1);
        break;
      case SceneKeyAttributeKeyReleased:
        r->set_event(E::RELEASED), r->set_count(0);
        break;
      case SceneKeyAttributeKeyHelddown:
        r->set_event(E::HELD_DOWN), r->set_count(0);
        break;
      case SceneKeyAttributeKeyPressed2Time:
        r->set_event(E::PRESSED), r->set_count(2);
        break;
      case SceneKeyAttributeKeyPressed3Time:
        r->set_event(E::PRESSED), r->set_count(3);
        break;
      case SceneKeyAttributeKeyPressed4Time:
        r->set_event(E::PRESSED), r->set_count(4);
        break;
      case SceneKeyAttributeKeyPressed5Time:
        r->set_event(E::PRESSED), r->set_count(5);
        break;
      default:
        r->set_event(E::UNKNOWN), r->set_count(0);
        break;
    }
    r->set_key(number);
  }
  void VisitBinarySensorReport(ReportDraft& d, BinarySensorType type,
                               BinarySensorState state) override {
    // True for every state but idle; for a door or window it means open.
    const bool detected = state != BinarySensorStateIdle;
    pb::DeviceReport& r = R(d);
    switch (type) {
      case BinarySensorTypeSmoke:
        r.mutable_smoke()->set_state(detected ? pb::SMOKE_STATE_DETECTED : pb::SMOKE_STATE_CLEAR);
        return;
      case BinarySensorTypeCo:
        r.mutable_carbon_monoxide_state()->set_state(detected ? pb::CARBON_MONOXIDE_STATE_DETECTED
                                                              : pb::CARBON_MONOXIDE_STATE_CLEAR);
        return;
      case BinarySensorTypeCo2:
        r.mutable_carbon_dioxide()->set_state(detected ? pb::CARBON_DIOXIDE_STATE_DETECTED
                                                       : pb::CARBON_DIOXIDE_STATE_CLEAR);
        return;
      case BinarySensorTypeWater:
        r.mutable_flood()->set_state(detected ? pb::FloodReport::FLOOD : pb::FloodReport::CLEAR);
        return;
      case BinarySensorTypeTamper:
        r.mutable_tamper()->set_state(pb::TAMPER_COVER_REMOVED);
        return;
      case BinarySensorTypeDrWin:
        r.mutable_open_close()->set_state(detected ? pb::OPEN_CLOSE_STATE_OPEN
                                                   : pb::OPEN_CLOSE_STATE_CLOSED);
        return;
      case BinarySensorTypeMotion:
        r.mutable_motion()->set_state(detected ? pb::MotionReport::DETECTED
                                               : pb::MotionReport::IDLE);
        return;
      default:
        return;
    }
  }
  void VisitAlarmReport(ReportDraft& d, AlarmType type, AlarmEvent event) override {
    pb::DeviceReport& r = R(d);
    // The type has to choose first because the idle event is shared: AlarmEventInactiveClear
    // clears smoke for a smoke alarm, the flood for a water alarm, and ends motion for a burglar
    // alarm.
    switch (type) {
      case AlarmTypeSmoke:
        return SmokeAlarm(r, event);
      case AlarmTypeCo:
        return CarbonMonoxideAlarm(r, event);
      case AlarmTypeCo2:
        return CarbonDioxideAlarm(r, event);
      case AlarmTypeWater:
        return WaterAlarm(r, event);
      case AlarmTypeLock:
        return LockAlarm(r, event);
      case AlarmTypeBurglar:
        return BurglarAlarm(r, event);
      default:
        return;
    }
  }

 protected:
  // For capabilities that say all they have to say by their case. M is deduced from the accessor
  // passed in, so the accessor's message type need not be named.
  template <typename M>
  void AddEmpty(const std::string& key, M (pb::Capability::*mutable_case)()) {
    Add(key, [&](pb::Capability& c) { (c.*mutable_case)(); });
  }
  // Lock it on each use and keep no strong pointer here: the network's cache owns the visitor, and
  // the two would then keep each other alive.
  std::weak_ptr<NodeCommands> network_;

 private:
  // A vector of pairs, because the order shows in Capabilities. Keys stay unique as long as
  // addCapability is the only place that appends, and they are not handed out.
  std::vector<std::pair<std::string, std::shared_ptr<pb::Capability>>> caps_;
};

// ---- product quirks

// The maker's Nudgle device: its central-scene frames are Nudgle events.
class OstrelNudgle final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;
  // Offers nudgle where the plain visitor offers remote; the report visit below has to match this
  // choice.
  void VisitScene() override { AddNudgleCapability(); }
  void VisitSceneReport(ReportDraft& d, SceneKeyAttribute, int number) override {
    // Only the number is reported; the key attribute plays no part.
    R(d).mutable_nudgle()->set_num(number);
  }
};

// The maker's thermostat head: its switch and level classes are not offered.
class OstrelThermostatHead final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;
  // Removal has to wait until the class visits are over: done earlier, a later VisitSwitch or
  // VisitLevel would add the capabilities again.
  void VisitAfterAll() override {
    RemoveSwitchCapability();
    RemoveLevelCapability();
  }
  // Swaps in the driver that accepts a mode without sending it; set-points and fan modes go the
  // usual way.
  driver::Ptr<driver::Thermostat> Thermostat(const core::Metadata& md) override {
    return NewThermostatHeadDriver(network_.lock(), md);
  }
};

// A roller-shutter module whose position travels through the multilevel switch.
class PhilioPAD08 final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;
  void VisitAfterAll() override {
    // Added whatever classes the endpoint has, unlike in FibaroWalliRollerShutter. A shutter
    // capability that is already there is rebuilt under its key and not doubled.
    AddRollerShutterCapability();
    RemoveSwitchCapability();
    RemoveLevelCapability();
  }
  void VisitLevelReport(ReportDraft& d, int value) override {
    // Keeps the reports in step with the capabilities: the level is no longer offered, so its
    // value has to arrive as a shutter level.
    VisitRollerShutterLevelReport(d, value);
  }
};

class FibaroWalliRollerShutter final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;
  void VisitAfterAll() override {
    // The level capability serves as the sign of a shutter. Without one the set stays as the
    // visits made it, a switch included.
    if (!RemoveLevelCapability()) return;
    RemoveSwitchCapability();
    AddRollerShutterCapability();
  }
  void VisitLevelReport(ReportDraft& d, int value) override {
    VisitRollerShutterLevelReport(d, value);
  }
};

using QuirkFactory = VisitorPtr (*)(std::weak_ptr<NodeCommands>, const Endpoint&);

// For quirks that treat their endpoints alike: the endpoint is ignored. Q needs a constructor from
// the weak network pointer, which the quirks inherit from BaseVisitor.
template <typename Q>
VisitorPtr MakeQuirk(std::weak_ptr<NodeCommands> n, const Endpoint&) {
  return std::make_shared<Q>(std::move(n));
}

VisitorPtr MakeWalli(std::weak_ptr<NodeCommands> n, const Endpoint& ep) {
  // Null is a valid answer and means no visitor for this endpoint. Create returns it as it is, so
  // its callers have to test for it.
  if (ep.EndpointID == 2) return nullptr;
  return std::make_shared<FibaroWalliRollerShutter>(std::move(n));
}

const std::map<VisitorKey, QuirkFactory>& Quirks() {
  // Built once, on first use. All three numbers of a row must match: the first two rows share
  // 0x0E51 and differ in the other two. A new product quirk needs its row here to take effect.
  static const std::map<VisitorKey, QuirkFactory> kQuirks{
      {{0x0E51, 0x0020, 0x0001}, &MakeQuirk<OstrelNudgle>},
      {{0x0E51, 0x0010, 0x0004}, &MakeQuirk<OstrelThermostatHead>},
      {{0x013C, 0x0001, 0x0015}, &MakeQuirk<PhilioPAD08>},
      {{0x010F, 0x1D01, 0x1000}, &MakeWalli},
  };
  return kQuirks;
}

// Holds no state, so one instance can serve all callers.
class PbVisitors final : public Visitors {
 public:
  std::unique_ptr<ReportDraft> NewReport(int node, int endpoint, int64_t seconds,
                                         int32_t nanos) override {
    return std::make_unique<PbDraft>(node, endpoint, seconds, nanos);
  }
  VisitorPtr Plain(std::weak_ptr<NodeCommands> network) override {
    return std::make_shared<BaseVisitor>(std::move(network));
  }
  VisitorPtr Create(std::weak_ptr<NodeCommands> network, const Node& node,
                    const Endpoint& endpoint) override {
    // The fields must stand in the same order as in the table rows. With two of them swapped the
    // lookup would miss, and the product would quietly get the plain visitor.
    auto it = Quirks().find(VisitorKey{node.VendorID, node.VendorProductType, node.ProductID});
    if (it == Quirks().end()) return std::make_shared<BaseVisitor>(std::move(network));
    return it->second(std::move(network), endpoint);
  }
};

}  // namespace

std::shared_ptr<Visitors> NewVisitors() {
  // Despite the function's name, its calls share this one instance, made on the first call.
  static const auto kVisitors = std::make_shared<PbVisitors>();
  return kVisitors;
}

std::string CaseText(const ostrelpb::DeviceReport& report) {
  std::string out;
  // pbtext has the first try; the steps below serve the cases that it does not write.
  if (pbtext::AppendCase(report, out)) return out;
  const auto* f = CaseOf(report);
  // Without a case there is nothing to describe, and GetMessage below needs a field.
  if (!f) return "";
  const auto& m = report.GetReflection()->GetMessage(report, f);
  // Assigned and not appended, so anything the attempt above left in out is dropped. The text
  // becomes the case's name with its fields in braces.
  out = f->name();
  out += '{';
  // Protobuf's own short text is the last resort, for a message that pbtext does not write either.
  if (!pbtext::AppendShort(m, out)) out += m.ShortDebugString();
  out += '}';
  return out;
}

// The cast is unchecked, so the draft must be one that PbVisitors made. The reference points into
// the draft's message and is good only while that message lives.
const ostrelpb::DeviceReport& ReportOf(const ReportDraft& draft) {
  return static_cast<const PbDraft&>(draft).r();
}

}  // namespace hubwarden::zwave
