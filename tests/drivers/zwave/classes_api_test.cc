// The colour, battery, scene, notification, sensor, meter, thermostat and configuration
// classes through the backend: reports as a consumer of the real report bus gets them, and
// the capability drivers of the real driver manager as the recording port sees their calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "driver_rig.h"
#include "drivers/zwave/backend.h"
#include "drivers/zwave/driver.h"
#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/reports.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "services/bus/report_bus.h"
#include "services/driver/manager.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "support/service_conformance.h"
#include "util/color/color.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using namespace std::chrono_literals;
namespace pb = ::ostrelpb;

// Node 5: a multi-class device on endpoint 0; node 8: meters on endpoints 1 and 2; node 9:
// a three-button scene controller; node 11: the maker's thermostat head.
std::vector<FakeNode> ValueTree() {
  FakeNode gw = FakePort::MakeNode(1, 0, 3, 1);
  gw.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x5F, 1, 1}}));
  FakeNode n5 = FakePort::MakeNode(5, 0x86, 3, 0x70);
  n5.endpoints.push_back(FakePort::MakeEndpoint(5, 0, 0x08, 6,
                                                {{0x31, 11, 11},
                                                 {0x32, 5, 5},
                                                 {0x33, 3, 3},
                                                 {0x40, 3, 3},
                                                 {0x43, 3, 3},
                                                 {0x44, 4, 4},
                                                 {0x70, 1, 1},
                                                 {0x80, 2, 2},
                                                 {0x71, 8, 8},
                                                 {0x30, 2, 2}}));
  FakeNode n8 = FakePort::MakeNode(8, 0x86, 3, 0x80);
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 0, 0x31, 1, {{0x72, 1, 1}}));
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 1, 0x31, 1, {{0x32, 4, 4}}));
  n8.endpoints.push_back(FakePort::MakeEndpoint(8, 2, 0x31, 1, {{0x32, 4, 4}}));
  FakeNode n9 = FakePort::MakeNode(9, 0x86, 3, 0x90);
  for (uint8_t e = 0; e < 3; ++e)
    n9.endpoints.push_back(FakePort::MakeEndpoint(9, e, 0x18, 1, {{0x5B, 3, 3}}));
  FakeNode n11 = FakePort::MakeNode(11, 0x0E51, 0x0010, 0x0004);
  n11.endpoints.push_back(
      FakePort::MakeEndpoint(11, 0, 0x08, 6, {{0x26, 4, 4}, {0x40, 3, 3}, {0x43, 3, 3}}));
  return {gw, n5, n8, n9, n11};
}

CodedValue Value(uint8_t type, uint8_t precision, uint8_t unit, std::vector<uint8_t> data) {
  CodedValue v{type, precision, unit, static_cast<uint8_t>(data.size()), {}};
  for (size_t i = 0; i < data.size() && i < 4; ++i) v.data[i] = data[i];
  return v;
}

struct ValueRig : DriverRig {
  ValueRig() : DriverRig(ValueTree()) {
    // Long enough that an answer is never retried on a loaded machine; the two reads that are
    // never answered wait it out twice.
    ::setenv("RETRY_GET_TIMEOUT", "2s", 1);
    ::unsetenv("RETRY_GET_COUNT");
  }
};

driver::MetadataPtr At(int node, int ep) {
  return std::make_shared<core::Metadata>(ZWaveAddress(node, ep));
}

// Reports of the library callbacks (on the callback thread) as the bus's consumer gets them.
TEST(ZWaveValueReports, DecodedAsTheBusSeesThem) {
  ValueRig r;
  // In 2039, past a signed 32-bit count of seconds: the time stamp reaches the report whole.
  const int64_t ts = 2200000000;
  struct Case {
    FakePort::NetworkStep step;
    std::vector<std::string> want;  // after the address and time
  } const cases[] = {
      {[&](NetworkEvents& e) {
         e.sensorReportCb(5, 0, Value(1, 1, 0, {0x00, 0xD7}), ts);
       },
       {"temperature { unit: CELSIUS value: 21.5 }"}},
      {[&](NetworkEvents& e) {
         e.meterReportCb(5, 0, Value(1, 3, 2, {0x00, 0x00, 0x30, 0x39}), ts);
       },
       {"power_meter { unit: WATT value: 12.345 }"}},
      {[&](NetworkEvents& e) {
         e.thermostatSetpointRptCb(5, 0, Value(1, 1, 0, {0x00, 0xD2}), ts);
       },
       {"thermostat_setpoint { setpoint { value: 21 unit: CELSIUS } }"}},
      {[&](NetworkEvents& e) {
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 6, 0x16}, ts);
       },
       {"open_close { }"}},
      // Extended information 0: logged only; event 0xFE: no report.
      {[&](NetworkEvents& e) {
         e.alarmReportCb(5, 0, AlarmRecord{9, 1, 0, 6, 0x16}, ts);
       },
       {}},
      {[&](NetworkEvents& e) {
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 6, 0xFE}, ts);
       },
       {}},
      // A water alarm speaks of a leak only in its leak events (and its return to idle):
      // pressure, temperature, filter, flow, level and pump events, and the valve's own
      // type, leave a leak as it was.
      {[&](NetworkEvents& e) {
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, 0x02}, ts);
         for (uint8_t other : {0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B})
           e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, other}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 15, 0x01}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, 0x01}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, 0x00}, ts);
       },
       {"flood { state: FLOOD }", "flood { state: FLOOD }", "flood { }"}},
      // An idle that names the event it ends clears only what that event spoke of: the end
      // of a pressure alarm leaves the leak, the end of a leak clears it; the end of a
      // tampering leaves motion as it was, the end of motion ends it.
      {[&](NetworkEvents& e) {
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, 0x00, 0x07}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 5, 0x00, 0x02}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 7, 0x00, 0x03}, ts);
         e.alarmReportCb(5, 0, AlarmRecord{0, 0, 1, 7, 0x00, 0x08}, ts);
       },
       {"flood { }", "motion { }"}},
      {[&](NetworkEvents& e) { e.bsensorReportCb(5, 0, 0xFF, 12, ts); },
       {"motion { state: DETECTED }"}},
      {[&](NetworkEvents& e) { e.batteryReportCb(5, 0, 0xFF, ts); }, {"battery { level: 255 }"}},
      {[&](NetworkEvents& e) {
         e.colorReportCb(5, 0, 2, 255, 255, 0, ts);
         e.colorReportCb(5, 0, 3, 40, 40, 0, ts);
       },
       {"color { values { component: COLOR_RED value: 255 } }",
        "color { values { component: COLOR_GREEN value: 40 } }"}},
      {[&](NetworkEvents& e) { e.thermostatModeCb(5, 0, 1, ts); },
       {"thermostat_mode { mode: THERMOSTAT_MODE_HEAT }"}},
      // The off flag is not passed on: the mode alone is reported.
      {[&](NetworkEvents& e) { e.thermostatFanModeCb(5, 0, 1, 1, ts); },
       {"thermostat_fan_mode { fan_mode: THERMOSTAT_FAN_MODE_LOW }"}},
      // Undecodable values are dropped.
      {[&](NetworkEvents& e) {
         e.thermostatSetpointRptCb(5, 0, Value(1, 1, 0, {0, 0, 0xD2}), ts);
       },
       {}},
      {[&](NetworkEvents& e) {
         e.meterReportCb(5, 0, Value(1, 3, 2, {0, 0, 0x30}), ts);
       },
       {}},
  };
  const std::string head = "metadata { zwave { node_id: 5 } } timestamp { seconds: 2200000000 } ";
  for (size_t i = 0; i < std::size(cases); ++i) {
    r.port->Notify(cases[i].step);
    std::vector<std::string> want;
    for (const auto& w : cases[i].want) want.push_back(head + w);
    EXPECT_EQ(r.Taken(), want) << "case " << i;
  }
  // Central scene: the unhandled frame from endpoint 0 is button 2's; from endpoint 1 it
  // is endpoint 1's; three bytes are ignored; the key attribute's low 3 bits count.
  auto unhandled = [&](uint8_t ep, std::vector<uint8_t> frame) {
    r.port->Notify([ep, frame](NetworkEvents& e) { e.networkUnhandledCmdCb(9, ep, frame); });
    auto got = r.Taken();
    for (auto& g : got)
      g = g.substr(0, g.find(" timestamp")) + g.substr(g.find(" } ", g.find("timestamp")) + 2);
    return got;
  };
  EXPECT_EQ(unhandled(0, {0x5B, 0x03, 0x07, 0x80, 0x02}),
            std::vector<std::string>{"metadata { zwave { node_id: 9 endpoint_id: 2 } } remote { "
                                     "event: PRESSED count: 1 key: 2 }"});
  EXPECT_EQ(unhandled(1, {0x5B, 0x03, 0x07, 0x83, 0x02}),
            std::vector<std::string>{"metadata { zwave { node_id: 9 endpoint_id: 1 } } remote { "
                                     "event: PRESSED count: 2 key: 2 }"});
  EXPECT_EQ(unhandled(0, {0x5B, 0x03, 0x07}), std::vector<std::string>{});
  EXPECT_EQ(unhandled(0, {0x5B, 0x03, 0x07, 0x80, 0x05}), std::vector<std::string>{});
  // The scene report callback.
  r.port->Notify([&](NetworkEvents& e) { e.sceneReportCb(9, 1, 7, 2, 4, 0, ts); });
  EXPECT_EQ(r.Taken(),
            std::vector<std::string>{"metadata { zwave { node_id: 9 endpoint_id: 1 } } timestamp { "
                                     "seconds: 2200000000 } remote { event: HELD_DOWN key: 4 }"});
}

// Colour, thermostat and battery commands as the port records them.
TEST(ZWaveValueDrivers, CommandsAtThePort) {
  ValueRig r;
  const Ctx ctx = Ctx::Background();
  auto color = *r.manager.Color(At(5, 0));
  size_t from = r.Mark();
  ASSERT_OK(color->Set(ctx, color::New(color::kRed, 255), 2s));
  ASSERT_OK(color->Set(ctx, color::New(color::kRed, 10, color::kWarmWhite, 50), 0s));
  ASSERT_OK(color->Set(ctx, color::New(color::kWarmWhite, 80), 0s));
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{"color_set 5 0 (2,255) (0,0) (1,0)",
                                                     "color_set 5 0 (2,10) (0,50) (1,0)",
                                                     "color_set 5 0 (0,80)"}));
  // Refused before anything is sent: an empty list, a value beyond a byte, a component
  // other than the five.
  from = r.Mark();
  EXPECT_EQ(color->Set(ctx, color::Color(), 0s).Message(), "must specify at least 1 color value");
  EXPECT_EQ(color->Set(ctx, color::New(color::kRed, 256), 0s).Message(),
            "color_set: ErrorCodeValue");
  EXPECT_EQ(color->Set(ctx, color::New(color::kBlue, -1), 0s).Message(),
            "color_set: ErrorCodeValue");
  EXPECT_EQ(color->Set(ctx, color::New(static_cast<color::Component>(6), 1), 0s).Message(),
            "color_set: ErrorCodeValue");
  EXPECT_EQ(r.Since(from), std::vector<std::string>{});
  // No colour interface: the library's code.
  EXPECT_EQ((*r.manager.Color(At(42, 0)))->Set(ctx, color::New(color::kRed, 1), 0s).Message(),
            "color_set: ErrorCodeIntfNotFound");

  auto th = *r.manager.Thermostat(At(5, 0));
  pb::ThermostatSetpoint sp;
  sp.set_value(21.5);
  sp.set_unit(pb::CELSIUS);
  sp.set_precision(1);
  from = r.Mark();
  ASSERT_OK(th->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_HEAT, sp));
  sp.set_unit(pb::FAHRENHEIT);
  sp.set_value(70);
  sp.set_precision(0);
  ASSERT_OK(th->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_COOL, sp));
  ASSERT_OK(th->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_AUTO, sp));
  ASSERT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_OFF));
  ASSERT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_HIGH));
  ASSERT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_AUTO_LOW));
  ASSERT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_LOW));
  ASSERT_OK(th->ModeSet(ctx, pb::THERMOSTAT_MODE_COOL));
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{
                               "thermostat_setpoint_set 5 0 {1, 1, 0, 2, 00d70000}",
                               "thermostat_setpoint_set 5 0 {2, 0, 1, 1, 46000000}",
                               "thermostat_setpoint_set 5 0 {10, 0, 1, 1, 46000000}",
                               "thermostat_fan_mode_set 5 0 1 0", "thermostat_fan_mode_set 5 0 0 3",
                               "thermostat_fan_mode_set 5 0 0 0", "thermostat_fan_mode_set 5 0 0 1",
                               "thermostat_mode_set 5 0 2"}));
  sp.set_value(21.5);
  sp.set_precision(8);
  EXPECT_EQ(th->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_HEAT, sp).Message(),
            "thermostat setpoint write value: cannot encode value: 2150000000");
  EXPECT_EQ(th->ModeSet(ctx, static_cast<pb::ThermostatMode>(256)).Message(),
            "thermostat_mode_set: ErrorCodeValue");
  EXPECT_TRUE(Is((*r.manager.Thermostat(At(8, 1)))->ModeSet(ctx, pb::THERMOSTAT_MODE_HEAT),
                 driver::ErrDriverNotFound));
  // Supported modes: 0 to 3 kept in order.
  r.port->answers["thermostat_mode_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.thermostatModeSupCb(5, 0, {1, 11, 0, 3, 31});
  }};
  auto modes = th->ModeSupGet(ctx);
  ASSERT_TRUE(modes) << modes.error().Message();
  EXPECT_EQ(*modes,
            (std::vector<pb::ThermostatMode>{pb::THERMOSTAT_MODE_HEAT, pb::THERMOSTAT_MODE_OFF,
                                             pb::THERMOSTAT_MODE_AUTO}));
  // The thermostat head: setting its mode succeeds and sends nothing; its set-point goes out.
  auto head = *r.manager.Thermostat(At(11, 0));
  from = r.Mark();
  ASSERT_OK(head->ModeSet(ctx, pb::THERMOSTAT_MODE_HEAT));
  sp.set_precision(1);
  ASSERT_OK(head->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_HEAT, sp));
  EXPECT_EQ(r.Since(from),
            std::vector<std::string>{"thermostat_setpoint_set 11 0 {1, 1, 1, 2, 00d70000}"});

  // Battery: a request; the level follows on the bus.
  r.port->answers["battery_get 5 0"] = {
      [](NetworkEvents& e) { e.batteryReportCb(5, 0, 87, 1700000005); }};
  r.port->glue_rc["battery_get"] = zl::kZwQueued;
  r.Taken();
  auto level = (*r.manager.Battery(At(5, 0)))->Get(ctx);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0);
  auto got = r.Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("battery { level: 87 }"), std::string::npos) << got[0];
  EXPECT_EQ((*r.manager.Battery(At(42, 0)))->Get(ctx).error().Message(),
            "battery_get: ErrorCodeIntfNotFound");
}

// The meter: metadata read on first use, the value of the asked API unit from the library's
// cache, the reset only where the meter allows it, refreshes for an unhandled Meter frame.
TEST(ZWaveValueDrivers, Meter) {
  ValueRig r;
  const Ctx ctx = Ctx::Background();
  auto meter = *r.manager.Meter(At(5, 0));
  // Version too low: no capability answer, so no metadata.
  r.port->glue_rc["meter_sup_get"] = zl::kZwErrCmdVersion;
  EXPECT_EQ(meter->Get(ctx, pb::KWH).error().Message(), "missing metadata, node=5,ep=0");
  EXPECT_EQ(meter->Reset(ctx).Message(), "missing metadata, node=5,ep=0");
  r.port->glue_rc.erase("meter_sup_get");
  // An electric meter of kWh and W that cannot be reset.
  r.port->answers["meter_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.meterSupCb(5, 0, MeterCaps{1, 0, 0, 0x05});
  }};
  r.port->answers["meter_get 5 0 2"] = {
      // Another device's report and a report of this device's other class pass by.
      [](NetworkEvents& e) { e.meterReportCb(8, 1, Value(1, 0, 2, {9}), 1600000000); },
      [](NetworkEvents& e) { e.batteryReportCb(5, 0, 50, 1600000000); },
      [](NetworkEvents& e) {
        e.meterReportCb(5, 0, Value(1, 3, 2, {0x00, 0x00, 0x30, 0x39}), 1600000000);
      }};
  size_t from = r.Mark();
  auto w = meter->Get(ctx, pb::WATT);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->unit(), pb::WATT);
  EXPECT_EQ((*w)->value(), 12.345);
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{"meter_sup_get 5 0", "meter_get 5 0 2"}));
  // The metadata stays: the next read asks only for the value (kWh: scale 0; Celsius: 0).
  from = r.Mark();
  EXPECT_TRUE(Is(meter->Get(ctx, pb::CELSIUS).error(), kDeadlineExceeded));
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{"meter_get 5 0 0", "meter_get 5 0 0"}));
  EXPECT_EQ(meter->Reset(ctx).Message(), "reset not supported, node=5,ep=0");
  EXPECT_TRUE(
      Is((*r.manager.Meter(At(9, 0)))->Get(ctx, pb::WATT).error(), driver::ErrDriverNotFound));
  r.port->glue_rc["meter_get"] = zl::kZwErrNoResp;
  EXPECT_EQ(meter->Get(ctx, pb::WATT).error().Message(), "meter_get: ErrorCodeNoResp");
  r.port->glue_rc.erase("meter_get");

  // Node 8: two water meters of two units each, resettable.
  r.port->answers["meter_sup_get 8 1"] = {[](NetworkEvents& e) {
    e.meterSupCb(8, 1, MeterCaps{3, 1, 0, 0x05});
  }};
  r.port->answers["meter_sup_get 8 2"] = {[](NetworkEvents& e) {
    e.meterSupCb(8, 2, MeterCaps{3, 1, 0, 0x0A});
  }};
  r.port->answers["meter_get 8 1 0"] = {[](NetworkEvents& e) {
    e.meterReportCb(8, 1, Value(3, 2, 0, {0x01, 0x00}), 1600000000);
  }};
  auto water = (*r.manager.Meter(At(8, 1)))->Get(ctx, pb::CUBIC_METERS);
  ASSERT_TRUE(water && *water);
  EXPECT_EQ((*water)->unit(), pb::CUBIC_METERS);
  EXPECT_EQ((*water)->value(), 2.56);
  from = r.Mark();
  ASSERT_OK((*r.manager.Meter(At(8, 2)))->Reset(ctx));
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{"meter_sup_get 8 2", "meter_reset 8 2"}));
  // An unhandled Meter frame: a live read per unit of every metered endpoint.
  from = r.Mark();
  r.port->Notify([](NetworkEvents& e) { e.networkUnhandledCmdCb(8, 0, {0x32, 0x02, 0x21}); });
  r.port->Drain();
  EXPECT_EQ(r.Since(from),
            (std::vector<std::string>{"meter_refresh 8 1 0", "meter_refresh 8 1 2",
                                      "meter_refresh 8 2 1", "meter_refresh 8 2 3"}));
}

// The temperature from the library's cache, in the unit the sensor answers in.
TEST(ZWaveValueDrivers, Temperature) {
  ValueRig r;
  const Ctx ctx = Ctx::Background();
  auto t = *r.manager.Temperature(At(5, 0));
  r.port->answers["sensor_get 5 0 1 0 1"] = {[](NetworkEvents& e) {
    e.sensorReportCb(5, 0, Value(1, 1, 1, {0x02, 0xC6}), 1600000000);
  }};
  auto got = t->Get(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Value, 71.0);
  EXPECT_EQ(got->Unit, pb::FAHRENHEIT);
  r.port->answers["sensor_get 5 0 1 0 2"] = {[](NetworkEvents& e) {
    e.sensorReportCb(5, 0, Value(1, 1, 0, {0x00, 0xD7}), 1700000000);
  }};
  got = t->Refresh(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Value, 21.5);
  EXPECT_EQ(got->Unit, pb::CELSIUS);
  // The cached value is reported again, with its old time.
  auto reports = r.Taken();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("seconds: 1600000000 } temperature { unit: FAHRENHEIT value: 71 }"),
            std::string::npos);
  EXPECT_EQ((*r.manager.Temperature(At(42, 0)))->Get(ctx).error().Message(),
            "sensor_get: ErrorCodeIntfNotFound");
}

TEST(ZWaveValueDrivers, Configuration) {
  ValueRig r;
  const Ctx ctx = Ctx::Background();
  auto cfg = *r.manager.Configuration(At(5, 0));
  auto answer = [&](int num, std::vector<uint8_t> bytes) {
    r.port->answers[fmt::format("config_get 5 0 {}", num)] = {[num, bytes](NetworkEvents& e) {
      ConfigParam p;
      p.param_num = static_cast<uint8_t>(num);
      p.size = static_cast<uint8_t>(bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) p.data[i] = bytes[i];
      e.configReportCb(5, 0, p);
    }};
  };
  answer(1, {0xFF, 0xFE});
  answer(2, {0xFF});
  answer(3, {0x00, 0x00, 0x01, 0x00});
  auto v = cfg->Get(ctx, 1);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->ShortDebugString(), "scalar { int16_value: -2 }");
  EXPECT_EQ((*cfg->Get(ctx, 2))->ShortDebugString(), "scalar { uint8_value: 255 }");
  EXPECT_EQ((*cfg->Get(ctx, 3))->ShortDebugString(), "scalar { int32_value: 256 }");
  EXPECT_EQ(cfg->Get(ctx, 256).error().Message(), "get config: config_get: ErrorCodeValue");
  EXPECT_TRUE(Is(cfg->Get(ctx, 4).error(), kDeadlineExceeded));
  EXPECT_EQ((*r.manager.Configuration(At(8, 1)))->Get(ctx, 1).error().Message(),
            "get config: driver not found");
  auto list = cfg->List(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  auto scalar = [](auto set) {
    pb::ConfigurationValue v;
    set(*v.mutable_scalar());
    return v;
  };
  size_t from = r.Mark();
  ASSERT_OK(
      cfg->Set(ctx, 7, scalar([](pb::ConfigurationValueScalar& s) { s.set_int16_value(-2); })));
  ASSERT_OK(
      cfg->Set(ctx, 8, scalar([](pb::ConfigurationValueScalar& s) { s.set_uint8_value(255); })));
  ASSERT_OK(
      cfg->Set(ctx, 9, scalar([](pb::ConfigurationValueScalar& s) { s.set_int32_value(-1); })));
  EXPECT_EQ(r.Since(from), (std::vector<std::string>{"config_set 5 0 7 2 fffe0000 0",
                                                     "config_set 5 0 8 1 ff000000 0",
                                                     "config_set 5 0 9 4 ffffffff 0"}));
  struct Refused {
    pb::ConfigurationValue value;
    int param;
    const char* want;
  } const refused[] = {
      {scalar([](pb::ConfigurationValueScalar& s) { s.set_uint8_value(300); }), 7,
       "set config: config_set: ErrorCodeValue"},
      {scalar([](pb::ConfigurationValueScalar& s) { s.set_int16_value(40000); }), 7,
       "set config: config_set: ErrorCodeValue"},
      {scalar([](pb::ConfigurationValueScalar& s) { s.set_int16_value(1); }), 256,
       "set config: config_set: ErrorCodeValue"},
      {scalar([](pb::ConfigurationValueScalar& s) { s.set_bool_value(true); }), 7,
       "unsupported value type"},
      {scalar([](pb::ConfigurationValueScalar& s) { s.set_uint16_value(1); }), 7,
       "unsupported value type"},
      {scalar([](pb::ConfigurationValueScalar&) {}), 7, "unsupported value type"},
      {pb::ConfigurationValue(), 7, "non-scalar value is not supported"},
  };
  from = r.Mark();
  for (const auto& c : refused) EXPECT_EQ(cfg->Set(ctx, c.param, c.value).Message(), c.want);
  EXPECT_EQ(r.Since(from), std::vector<std::string>{});
  r.port->glue_rc["config_set"] = zl::kZwQueued;
  EXPECT_EQ(cfg->Set(ctx, 7, scalar([](pb::ConfigurationValueScalar& s) { s.set_uint8_value(1); }))
                .Message(),
            "set config: config_set: ErrorCodeQueued");
  EXPECT_EQ((*r.manager.Configuration(At(8, 1)))
                ->Set(ctx, 1, scalar([](pb::ConfigurationValueScalar& s) { s.set_uint8_value(1); }))
                .Message(),
            "set config: driver not found");
}

}  // namespace
}  // namespace hubwarden::zwave
