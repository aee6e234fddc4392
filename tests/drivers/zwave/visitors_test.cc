// The visitors in the API's vocabulary (capability and report tables, product quirks),
// reports on a real device-report bus, and the capability drivers through the real
// driver manager, checked at the recording port.
#include "drivers/zwave/visitors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "driver_rig.h"
#include "drivers/zwave/backend.h"
#include "drivers/zwave/network.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/lock.pb.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/driver/manager.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "support/service_conformance.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using namespace std::chrono_literals;

// Joins the text of the visitor's capabilities with " | " in the order Capabilities() returns
// them, so the tests below pin the order as well as the content.
std::string Caps(Visitor& v) {
  std::string out;
  for (const auto& c : v.Capabilities()) {
    if (!out.empty()) out += " | ";
    out += c->ShortDebugString();
  }
  return out;
}

TEST(ZWaveVisitors, CapabilityVisits) {
  struct Case {
    std::string what;
    std::function<void(Visitor&)> visits;
    std::string want;
  } const cases[] = {
      {"multilevel switch", [](Visitor& v) { v.VisitLevel(); }, "level { } | switch { }"},
      {"binary switch", [](Visitor& v) { v.VisitSwitch(); }, "switch { }"},
      {"meter",
       [](Visitor& v) {
         // Three units go in and two come out: the cast value 0x1FF has no match and the meter
         // drops it. The sensor row further down keeps the same number as UNKNOWN, so one shared
         // rule for both would fail a row.
         v.VisitMeter(MeterTypeElec,
                      {MeterUnitElectricKwh, MeterUnitElectricW, static_cast<MeterUnit>(0x1FF)},
                      true);
       },
       "power_meter { units: KWH units: WATT reset: true }"},
      {"meter of another type",
       [](Visitor& v) { v.VisitMeter(static_cast<MeterType>(9), {MeterUnitElectricKwh}, false); },
       ""},
      {"sensor",
       [](Visitor& v) {
         v.VisitSensor(SensorTypeTemp, {SensorUnitTempCel, static_cast<SensorUnit>(0x1FF)});
       },
       "temperature { units: CELSIUS units: UNKNOWN }"},
      // The heat range shows no type: it is the enumeration's zero.
      {"thermostat",
       [](Visitor& v) {
         v.VisitThermostatMode();
         // Three ranges go in and two come out, since the energy-saving heat setpoint makes no
         // range. The mode, setpoint and fan mode visits share a single thermostat entry. A
         // precision of 0 is the field's default and so is missing from the text of the cooling
         // range.
         v.VisitThermostatSetpoint(
             {{ThermostatSetpointTypeHeating,
               {{5, ThermostatSetpointUnitC, 1}, {30, ThermostatSetpointUnitC, 1}}},
              {ThermostatSetpointTypeCooling,
               {{10, ThermostatSetpointUnitF, 0}, {20, ThermostatSetpointUnitF, 0}}},
              {ThermostatSetpointTypeEneSaveHeat,
               {{1, ThermostatSetpointUnitC, 0}, {2, ThermostatSetpointUnitC, 0}}}});
         v.VisitThermostatFanMode();
       },
       "thermostat { ranges { min { value: 5 unit: CELSIUS precision: 1 } "
       "max { value: 30 unit: CELSIUS precision: 1 } } ranges { type: "
       "THERMOSTAT_SETPOINT_TYPE_COOL min { value: 10 "
       "unit: FAHRENHEIT } max { value: 20 unit: FAHRENHEIT } } }"},
      {"colour",
       [](Visitor& v) {
         v.VisitColor(
             {ColorComponentRed, ColorComponentGreen, ColorComponentBlue, ColorComponentAmber});
       },
       "color { components: COLOR_RED components: COLOR_GREEN components: COLOR_BLUE }"},
      {"binary sensors",
       [](Visitor& v) {
         // Eight types give seven capabilities: the glass-break type adds none.
         for (auto t : {BinarySensorTypeSmoke, BinarySensorTypeCo, BinarySensorTypeCo2,
                        BinarySensorTypeWater, BinarySensorTypeTamper, BinarySensorTypeDrWin,
                        BinarySensorTypeMotion, BinarySensorTypeGlassBrk}) {
           v.VisitBinarySensor(t);
         }
       },
       "smoke_detector { } | carbon_monoxide_detector { } | carbon_dioxide_detector { } | "
       "flood_detector { } | "
       "tamper { } | open_close { } | motion_detector { }"},
      {"notifications",
       [](Visitor& v) {
         // Six events give five entries. The smoke test event adds no second smoke_detector, and
         // the two burglar events go to different capabilities, motion_detector and tamper.
         for (auto e : {AlarmEventSmoke, AlarmEventBurglarMotionDet, AlarmEventBurglarTmprMoved,
                        AlarmEventLockWindowDoorOpen, AlarmEventWaterLeakL, AlarmEventSmokeTest}) {
           v.VisitAlarm(e);
         }
       },
       "smoke_detector { } | motion_detector { } | tamper { } | open_close { } | flood_detector { "
       "}"},
      {"scene, AV, lock, battery, roller",
       [](Visitor& v) {
         // Five visits give four entries: the scene and AV control visits together leave a single
         // remote.
         v.VisitScene();
         v.VisitSimpleAvControl();
         v.VisitLock();
         v.VisitBattery();
         v.VisitRollerShutter();
       },
       "remote { } | lock { } | battery { } | roller_shutter { }"},
  };
  auto visitors = NewVisitors();
  for (const auto& c : cases) {
    // Capabilities collect in the visitor, so a shared one would carry them on into the next row's
    // text.
    VisitorPtr v = visitors->Plain({});
    v->VisitBeforeAll();
    c.visits(*v);
    v->VisitAfterAll();
    EXPECT_EQ(Caps(*v), c.want) << c.what;
  }
}

// Runs one report visit on a new draft and returns "kind: text", or an empty string when the visit
// left the draft empty. Without a visitor from the caller a plain one is used; the product test
// passes its own to see how it changes a report.
std::string Fill(const std::function<void(ReportDraft&, Visitor&)>& fill,
                 const VisitorPtr& v = nullptr) {
  auto visitors = NewVisitors();
  auto d = visitors->NewReport(12, 0, 100, 0);
  // The plain visitor is a temporary that lives to the end of this full expression, long enough
  // for the call to fill. Binding it to a reference on a line of its own would leave the reference
  // dangling.
  fill(*d, v ? *v : *visitors->Plain({}));
  // An empty draft is not the same as a report at default values: an unsecured lock still gives
  // "lock: lock{}", while an unmapped sensor type gives nothing.
  if (d->Empty()) return "";
  return d->Kind() + ": " + d->Text();
}

// Some kinds, such as level and temperature, print as NAME=value; others, such as battery and
// lock, print the message name with its fields in braces and leave out fields at their default.
// For a switch, 0 is off, while 99 and 255 are both on.
TEST(ZWaveVisitors, ReportVisits) {
  using F = std::function<void(ReportDraft&, Visitor&)>;
  struct Case {
    F fill;
    std::string want;
  } const cases[] = {
      {[](ReportDraft& r, Visitor& v) { v.VisitSwitchReport(r, 0); }, "switch: SWITCH=SWITCH_OFF"},
      {[](ReportDraft& r, Visitor& v) { v.VisitSwitchReport(r, 255); }, "switch: SWITCH=SWITCH_ON"},
      {[](ReportDraft& r, Visitor& v) { v.VisitSwitchReport(r, 99); }, "switch: SWITCH=SWITCH_ON"},
      {[](ReportDraft& r, Visitor& v) { v.VisitLevelReport(r, 40); }, "level: LEVEL=40"},
      {[](ReportDraft& r, Visitor& v) { v.VisitBatteryReport(r, 80); },
       "battery: battery{level: 80}"},
      {[](ReportDraft& r, Visitor& v) { v.VisitLockReport(r, LockModeUnsec); }, "lock: lock{}"},
      {[](ReportDraft& r, Visitor& v) { v.VisitLockReport(r, LockModeSec); },
       "lock: lock{mode: LOCK_SEC}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitSensorReport(r, SensorTypeTemp, SensorUnitTempCel, 21.5);
       },
       "temperature: TEMPERATURE=21.500000 [CELSIUS]"},
      {[](ReportDraft& r, Visitor& v) {
         // The direction value is cut to a whole number, not rounded: 271.9 becomes 271.
         v.VisitSensorReport(r, SensorTypeDir, SensorUnitDirDeg, 271.9);
       },
       "direction: direction{unit: DEGREES value: 271}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitSensorReport(r, SensorTypeLum, SensorUnitLumLux, 3);
       },
       "illumination: ILLUMINATION=3.000000 [LUX]"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitSensorReport(r, static_cast<SensorType>(0x7F), SensorUnitTempCel, 1);
       },
       ""},
      {[](ReportDraft& r, Visitor& v) {
         // An unmatched unit does not discard the reading: the value 2 is reported with no unit in
         // the text. An unmatched meter type, in the next row, does discard it.
         v.VisitMeterReport(r, MeterTypeElec, static_cast<MeterUnit>(0x1FF), 2);
       },
       "power_meter: power_meter{value: 2}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitMeterReport(r, static_cast<MeterType>(9), MeterUnitElectricW, 2);
       },
       ""},
      {[](ReportDraft& r, Visitor& v) { v.VisitColorReport(r, ColorComponentRed, 200); },
       "color: color{values { component: COLOR_RED value: 200 }}"},
      {[](ReportDraft& r, Visitor& v) { v.VisitColorReport(r, ColorComponentAmber, 200); }, ""},
      {[](ReportDraft& r, Visitor& v) {
         // The key attribute splits into an event and a count, here PRESSED and 3, and the scene
         // number 2 becomes the key.
         v.VisitSceneReport(r, SceneKeyAttributeKeyPressed3Time, 2);
       },
       "remote: remote{event: PRESSED count: 3 key: 2}"},
      {[](ReportDraft& r, Visitor& v) {
         // Idle is the default state of the tamper report, so the body is empty, but the report is
         // still written.
         v.VisitBinarySensorReport(r, BinarySensorTypeTamper, BinarySensorStateIdle);
       },
       "tamper: tamper{}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitBinarySensorReport(r, BinarySensorTypeDrWin, BinarySensorStateIdle);
       },
       "open_close: OPEN/CLOSE=OPEN_CLOSE_STATE_CLOSED"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitBinarySensorReport(r, BinarySensorTypeMotion, static_cast<BinarySensorState>(0xFF));
       },
       "motion: motion{state: DETECTED}"},
      {[](ReportDraft& r, Visitor& v) {
         // An unmatched smoke event still gives a smoke report with default fields, whereas an
         // unmatched burglar event, two rows down, gives none.
         v.VisitAlarmReport(r, AlarmTypeSmoke, static_cast<AlarmEvent>(0x1FE));
       },
       "smoke: smoke{}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitAlarmReport(r, AlarmTypeSmoke, AlarmEventSmokeReplaEol);
       },
       "smoke: smoke{state: SMOKE_STATE_REPLACEMENT_REQUIRED replacement: SMOKE_REPLACEMENT_EOL}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitAlarmReport(r, AlarmTypeBurglar, static_cast<AlarmEvent>(0x7FE));
       },
       ""},
      {[](ReportDraft& r, Visitor& v) {
         // A burglar alarm that clears is reported as motion at its default state, not as tamper.
         v.VisitAlarmReport(r, AlarmTypeBurglar, AlarmEventInactiveClear);
       },
       "motion: motion{}"},
      {[](ReportDraft& r, Visitor& v) {
         // Water pressure comes with the water alarm type but makes no flood report, so the alarm
         // type alone does not decide the outcome.
         v.VisitAlarmReport(r, AlarmTypeWater, AlarmEventWaterPressure);
       },
       ""},
      {[](ReportDraft& r, Visitor& v) { v.VisitThermostatFanModeReport(r, ThermostatFanModeHi); },
       "thermostat_fan_mode: thermostat_fan_mode{fan_mode: THERMOSTAT_FAN_MODE_HIGH}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitThermostatFanModeReport(r, ThermostatFanModeAutoMid);
       },
       ""},
      {[](ReportDraft& r, Visitor& v) { v.VisitThermostatModeReport(r, ThermostatModeHeat); },
       "thermostat_mode: thermostat_mode{mode: THERMOSTAT_MODE_HEAT}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitThermostatSetpointReport(r, 21, ThermostatSetpointUnitF);
       },
       "thermostat_setpoint: thermostat_setpoint{setpoint { value: 21 unit: FAHRENHEIT }}"},
      {[](ReportDraft& r, Visitor& v) {
         v.VisitGateReport(r, static_cast<ostrelpb::GateState>(3));
       },
       "gate: gate{state: GATE_CYCLED}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.fill), c.want);
}

// A reading's text is "%f" of its value, whatever the value.
TEST(ZWaveVisitors, ReadingTextIsFixedWithSixDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list takes in the hard cases for a fixed format: half a unit in the sixth decimal, a
  // negative zero, a value too small to show a digit, 309 digits before the point for -1.7e308,
  // and the infinities and NaN.
  for (double v : {0.0, -0.0, 21.5, -40.25, 0.0000005, 0.0000015, 1.0 / 3, 1e21, -1.7e308,
                   std::numeric_limits<double>::denorm_min(), inf, -inf, std::nan("")}) {
    SCOPED_TRACE(v);
    // Texts are compared, not numbers, so NaN can match itself and -0.0 must keep its sign.
    EXPECT_EQ(Fill([&](ReportDraft& r, Visitor& vis) {
                vis.VisitSensorReport(r, SensorTypeTemp, SensorUnitTempCel, v);
              }),
              fmt::format("temperature: TEMPERATURE={:f} [CELSIUS]", v));
  }
}

// A case's log text is the message's own single-line text form, whichever way it is written.
TEST(ZWaveVisitors, CaseTextIsTheTextForm) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ostrelpb::DeviceReport> cases;
  for (double v : {0.0, -0.0, 12.5, 0.1, 1.0 / 3, 1e6, 1e21, 1e-7, 123456789012345678.0, 2.5e-310,
                   -7.25, inf, -inf, std::nan("")}) {
    cases.emplace_back().mutable_power_meter()->set_value(v);
    // The pointer is used up before the next emplace_back, since growth of the vector moves its
    // elements and may invalidate pointers into them.
    auto* w = cases.emplace_back().mutable_water_meter();
    w->set_unit(ostrelpb::WATT);
    w->set_value(v);
  }
  cases.emplace_back().mutable_gas_meter()->set_unit(static_cast<ostrelpb::Unit>(9999));
  cases.emplace_back().mutable_battery()->set_level(-3);
  // Here the case is chosen but no field is set, which gives "battery{}"; the bare report at the
  // end of the list has no case and gives an empty text.
  cases.emplace_back().mutable_battery();
  cases.emplace_back().mutable_lock()->set_mode(ostrelpb::LOCK_SEC);
  auto* remote = cases.emplace_back().mutable_remote();
  remote->set_event(ostrelpb::RemoteReport::HELD_DOWN);
  remote->set_count(2);
  remote->set_key(7);
  cases.emplace_back().mutable_color()->add_values()->set_value(200);
  cases.emplace_back().mutable_thermostat_setpoint()->mutable_setpoint()->set_value(21);
  cases.emplace_back();
  for (const auto& r : cases) {
    const auto* oneof = ostrelpb::DeviceReport::descriptor()->FindOneofByName("report");
    // Reflection finds which member of the oneof is set, or null when none is, so the expected
    // text is built without naming the cases. A battery level of -3 gives "battery{level: -3}".
    const auto* f = r.GetReflection()->GetOneofFieldDescriptor(r, oneof);
    const std::string want = f ? std::string(f->name()) + "{" +
                                     r.GetReflection()->GetMessage(r, f).ShortDebugString() + "}"
                               : "";
    EXPECT_EQ(CaseText(r), want);
  }
}

Node FixtureNode(int id, int vid, int type, int pid, std::vector<Endpoint> eps) {
  Node n;
  n.NodeID = id;
  n.VendorID = vid;
  n.VendorProductType = type;
  n.ProductID = pid;
  n.Endpoints = std::move(eps);
  return n;
}
Endpoint Ep(int id) {
  Endpoint e;
  e.EndpointID = id;
  return e;
}

// The product quirks: which visitor a node gets and what it changes.
TEST(ZWaveVisitors, ProductQuirks) {
  auto visitors = NewVisitors();
  // Puts the visits of a row between VisitBeforeAll and VisitAfterAll. The body is captured by
  // value because the returned lambda is kept in the table and runs after this call has ended.
  auto visit = [](std::function<void(Visitor&)> f) {
    return [f](Visitor& v) {
      v.VisitBeforeAll();
      f(v);
      v.VisitAfterAll();
    };
  };
  struct Case {
    std::string what;
    Node node;
    int ep;
    std::function<void(Visitor&)> visits;
    std::string caps;
    std::string level_report;  // what a level report of 30 becomes
    std::string scene_report;  // a scene report of scene 3
  } const cases[] = {
      {"nudgle", FixtureNode(2, 0x0E51, 0x0020, 0x0001, {}), 0,
       visit([](Visitor& v) { v.VisitScene(); }), "nudgle { }", "level: LEVEL=30",
       "nudgle: nudgle{num: 3}"},
      {"thermostat head", FixtureNode(2, 0x0E51, 0x0010, 0x0004, {}), 0, visit([](Visitor& v) {
         // The level visit leaves no trace in this product's list, and an empty setpoint map still
         // gives a thermostat. Level reports stay plain.
         v.VisitLevel();
         v.VisitThermostatSetpoint({});
       }),
       "thermostat { }", "level: LEVEL=30", "remote: remote{event: RELEASED key: 3}"},
      {"PAD08 with a meter only", FixtureNode(2, 0x013C, 0x0001, 0x0015, {}), 0,
       visit([](Visitor& v) { v.VisitMeter(MeterTypeElec, {MeterUnitElectricW}, false); }),
       "power_meter { units: WATT } | roller_shutter { }",
       "roller_shutter_level: roller_shutter_level{value: 30}",
       "remote: remote{event: RELEASED key: 3}"},
      {"Walli with level and meter", FixtureNode(2, 0x010F, 0x1D01, 0x1000, {}), 1,
       visit([](Visitor& v) {
         // The level and switch entries that a plain visitor would make are gone, and
         // roller_shutter stands last in the list. In the row above a meter alone is enough for
         // it; in the row below a switch alone is not, though level reports are converted there
         // too.
         v.VisitLevel();
         v.VisitMeter(MeterTypeElec, {MeterUnitElectricW}, false);
       }),
       "power_meter { units: WATT } | roller_shutter { }",
       "roller_shutter_level: roller_shutter_level{value: 30}",
       "remote: remote{event: RELEASED key: 3}"},
      {"Walli without level", FixtureNode(2, 0x010F, 0x1D01, 0x1000, {}), 0,
       visit([](Visitor& v) { v.VisitSwitch(); }), "switch { }",
       "roller_shutter_level: roller_shutter_level{value: 30}",
       "remote: remote{event: RELEASED key: 3}"},
      {"one field off", FixtureNode(2, 0x010F, 0x1D01, 0x1001, {}), 0,
       visit([](Visitor& v) { v.VisitLevel(); }), "level { } | switch { }", "level: LEVEL=30",
       "remote: remote{event: RELEASED key: 3}"},
  };
  for (const auto& c : cases) {
    // The node's product numbers and the endpoint decide the visitor. With one number off, 0x1001
    // for 0x1000, the last row gets plain behaviour.
    VisitorPtr v = visitors->Create({}, c.node, Ep(c.ep));
    ASSERT_TRUE(v) << c.what;
    c.visits(*v);
    EXPECT_EQ(Caps(*v), c.caps) << c.what;
    // The visitor that took the capability visits also shapes the reports, so a quirk that depends
    // on what it has seen shows here.
    EXPECT_EQ(Fill([](ReportDraft& r, Visitor& x) { x.VisitLevelReport(r, 30); }, v),
              c.level_report)
        << c.what;
    EXPECT_EQ(Fill([](ReportDraft& r,
                      Visitor& x) { x.VisitSceneReport(r, SceneKeyAttributeKeyReleased, 3); },
                   v),
              c.scene_report)
        << c.what;
  }
  // The Walli gives its endpoint 2 no visitor.
  EXPECT_FALSE(visitors->Create({}, FixtureNode(2, 0x010F, 0x1D01, 0x1000, {}), Ep(2)));
}

// Gateway, node 5 (binary switch, multilevel, AV), node 6 (multilevel only), node 7
// (door lock), node 8 (a Walli roller shutter on endpoints 1 and 2).
std::vector<FakeNode> ApiTree() {
  FakeNode gw = FakePort::MakeNode(1, 0, 3, 1);
  gw.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x5F, 1, 1}}));
  // Node 5 has both switch kinds and node 6 just the multilevel one; the manager test relies on
  // this difference to see which command a switch driver sends.
  FakeNode n5 = FakePort::MakeNode(5, 0x86, 3, 0x62);
  n5.endpoints.push_back(
      FakePort::MakeEndpoint(5, 0, 0x10, 1, {{0x25, 1, 1}, {0x26, 4, 4}, {0x94, 1, 1}}));
  FakeNode n6 = FakePort::MakeNode(6, 0x86, 3, 0x63);
  n6.endpoints.push_back(FakePort::MakeEndpoint(6, 0, 0x11, 1, {{0x26, 4, 4}}));
  FakeNode n7 = FakePort::MakeNode(7, 0x86, 3, 0x64);
  n7.endpoints.push_back(FakePort::MakeEndpoint(7, 0, 0x40, 1, {{0x62, 2, 2}}));
  // The same three product numbers as in the product test above, so endpoint 1 gets the roller
  // shutter visitor and endpoint 2 gets none.
  FakeNode n8 = FakePort::MakeNode(8, 0x10F, 0x1D01, 0x1000);
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 0, 0x11, 1, {{0x72, 1, 1}}));
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 1, 0x11, 1, {{0x26, 4, 4}, {0x32, 3, 3}}));
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 2, 0x11, 1, {{0x26, 4, 4}}));
  return {gw, n5, n6, n7, n8};
}

struct ApiRig : DriverRig {
  ApiRig() : DriverRig(ApiTree()) {}
};

driver::MetadataPtr Address(int node, int ep) {
  return std::make_shared<core::Metadata>(ZWaveAddress(node, ep));
}

// Reports of the library callbacks as the bus's consumers get them.
TEST(ZWaveReportBus, SwitchAndLockReports) {
  ApiRig r;
  ASSERT_EQ(r.net().Tree().Nodes().size(), 5u);
  // One callback gives two reports with the same timestamp: the switch state, then the raw 0xFF as
  // level 255. The level callback on the next line does the reverse, level 40 first and then
  // SWITCH_ON.
  r.net().Events()->switchReportCb(5, 0, 0xFF, 1700000000);
  r.net().Events()->levelReportCb(6, 0, 40, 50, 5, 1700000001);
  r.net().Events()->lockReportCb(7, 0, 0xFF, 1700000002);
  // 0x00 is the unsecured mode and the field's default, so this lock report has an empty body; it
  // is still published.
  r.net().Events()->lockReportCb(7, 0, 0x00, 1700000003);
  r.net().Events()->switchReportCb(5, 0, 0xFF, 0);               // no time: nothing
  r.net().Events()->levelReportCb(8, 1, 30, 30, 0, 1700000004);  // a roller shutter's level
  const std::string m5 = "metadata { zwave { node_id: 5 } } ";
  // The whole list is compared in order, so a report from the callback without a time would fail
  // here.
  EXPECT_EQ(
      r.Taken(),
      (std::vector<std::string>{
          m5 + "timestamp { seconds: 1700000000 } switch { value: SWITCH_ON }",
          m5 + "timestamp { seconds: 1700000000 } level { value: 255 }",
          "metadata { zwave { node_id: 6 } } timestamp { seconds: 1700000001 } level { value: 40 }",
          "metadata { zwave { node_id: 6 } } timestamp { seconds: 1700000001 } switch { value: "
          "SWITCH_ON }",
          "metadata { zwave { node_id: 7 } } timestamp { seconds: 1700000002 } lock { mode: "
          "LOCK_SEC }",
          "metadata { zwave { node_id: 7 } } timestamp { seconds: 1700000003 } lock { }",
          "metadata { zwave { node_id: 8 endpoint_id: 1 } } timestamp { seconds: 1700000004 } "
          "roller_shutter_level { value: 30 }",
          "metadata { zwave { node_id: 8 endpoint_id: 1 } } timestamp { seconds: 1700000004 } "
          "switch { value: SWITCH_ON }",
      }));
}

// The capability drivers as the command layer reaches them.
TEST(ZWaveManager, CapabilityDriversAtThePort) {
  ApiRig r;
  const Ctx ctx = Ctx::Background();
  // Marks the end of the commands sent so far; Sent(from) then gives the ones after it. The mark
  // moves forward between groups of checks.
  size_t from = r.SentCount();
  // Only a multilevel switch: switching on sends level 255.
  ASSERT_OK((*r.manager.Switch(Address(6, 0)))->On(ctx));
  EXPECT_EQ(r.Sent(from), std::vector<std::string>{"level_set 6 0 255"});
  from = r.SentCount();
  ASSERT_OK((*r.manager.Switch(Address(5, 0)))->On(ctx));
  EXPECT_EQ(r.Sent(from), std::vector<std::string>{"switch_set 5 0 1"});
  from = r.SentCount();
  // The level driver passes 100 through and the port refuses it, while the roller shutter driver
  // turns 100 into 99, as the sent command below shows.
  EXPECT_EQ((*r.manager.Level(Address(5, 0)))->Set(ctx, 100).Message(),
            "level_set: ErrorCodeValue");
  EXPECT_TRUE(
      Is((*r.manager.Level(Address(5, 0)))->Get(ctx).error(), driver::ErrUnsupportedOperation));
  ASSERT_OK((*r.manager.RollerShutter(Address(8, 1)))->Set(ctx, 100));
  EXPECT_EQ(
      (*r.manager.Lock(Address(7, 0)))->Set(ctx, static_cast<ostrelpb::LockMode>(7)).Message(),
      "lock_set: ErrorCodeValue");
  ASSERT_OK((*r.manager.Lock(Address(7, 0)))->Set(ctx, ostrelpb::LOCK_SEC));
  // The refused level 100 and lock mode 7 leave nothing in this list, which holds just the two
  // accepted commands.
  EXPECT_EQ(r.Sent(from), (std::vector<std::string>{"level_set 8 1 99", "lock_set 7 0 255"}));
  // An unknown address: the tree-checked drivers answer "driver not found", the remote the
  // library's code; the factories themselves succeed.
  EXPECT_TRUE(Is((*r.manager.Switch(Address(42, 0)))->On(ctx), driver::ErrDriverNotFound));
  // Node 5 is known but has no endpoint 3, so a missing endpoint answers like a missing node.
  EXPECT_TRUE(Is((*r.manager.Level(Address(5, 3)))->Set(ctx, 3), driver::ErrDriverNotFound));
  EXPECT_EQ((*r.manager.Remote(Address(42, 0)))->Up(ctx, 1).Message(),
            "av_keyup: ErrorCodeIntfNotFound");
  // The roller shutter's endpoint 2 has no visitor: the visitor-made drivers are not found
  // there; endpoint 1 still has its own.
  EXPECT_TRUE(Is(r.manager.Switch(Address(8, 2)).error(), driver::ErrDriverNotFound));
  EXPECT_TRUE(r.manager.Switch(Address(8, 1)));
  // Here the factory itself fails, in contrast to the switch of the unknown node above, where the
  // error came from the call to On.
  EXPECT_TRUE(Is(r.manager.Siren(Address(5, 0)).error(), driver::ErrDriverNotFound));
  // The gate pulse: on, a second, off, then the commanded state on the bus.
  r.Taken();
  from = r.SentCount();
  // Both commands are recorded by the time Open returns, so the test needs no wait of its own.
  ASSERT_OK((*r.manager.Gate(Address(5, 0)))->Open(ctx));
  EXPECT_EQ(r.Sent(from), (std::vector<std::string>{"switch_set 5 0 1", "switch_set 5 0 0"}));
  auto got = r.Taken();
  ASSERT_EQ(got.size(), 1u);
  // A substring is matched because the timestamp is taken during the run and cannot be written
  // into the test.
  EXPECT_NE(got[0].find("gate { state: GATE_OPENED }"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("nanos"), std::string::npos)
      << "the gate report keeps its fraction of a second";
}

}  // namespace
}  // namespace hubwarden::zwave
