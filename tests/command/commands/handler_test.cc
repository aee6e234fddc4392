// The command handler against the recording Z-Wave backend and platform stand-ins: every
// per-device operation's resolution, call and arguments, the value checks before anything
// is sent, the platform slots, the device list.
#include "command/commands/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "command/commands/commands_fixture.h"
#include "ostrelpb/devices.pb.h"
#include "support/assert_ok.h"

namespace hubwarden::commands::testing {
namespace {

using hubwarden::testing::FakeCall;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Checks the handler by what reaches the recording Z-Wave backend: a per-device call first asks
// the backend for a driver of its class, then calls that driver, and the fake notes both steps.
// One table of operations feeds three tests, which run it with a working backend, without a usable
// driver, and with scripted failures. The remaining tests cover value ranges, readings, platform
// slots, copies of the handler, the device list, status events and access tokens. A new device
// operation is covered by the three table tests once it has a row in DeviceOps().
struct DeviceOp {
  const char* name;
  const char* cls;  // the resolver asked
  // Reduced to an Error, so that operations with different result types fit one table.
  std::function<Error(const Handler&, const Ctx&, const MetadataPtr&)> call;
  FakeCall want;  // the driver call, device filled in by the test
};

// Drops the value and keeps the error; success becomes a default Error, which tests as false.
template <typename T>
Error E(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Sets the value without a range check, so that a test can also build a component of 256.
ostrelpb::ColorValue CV(ostrelpb::ColorComponent c, int32_t v) {
  ostrelpb::ColorValue out;
  out.set_component(c);
  out.set_value(v);
  return out;
}

// Built once, on the first call, and shared by the tests as const; a test that needs to change an
// expected call has to copy it.
const std::vector<DeviceOp>& DeviceOps() {
  static const std::vector<DeviceOp> ops = [] {
    // The messages are locals of the building lambda while the table lives on, so the rows that
    // use them capture copies. A capture by reference would dangle after the first call.
    ostrelpb::ThermostatSetpoint sp;
    sp.set_value(21.5);
    sp.set_unit(ostrelpb::CELSIUS);
    sp.set_precision(1);
    ostrelpb::ConfigurationValue cfg;
    cfg.mutable_scalar()->set_uint8_value(7);
    return std::vector<DeviceOp>{
        {"SwitchOn",
         "Switch",
         [](auto& h, auto& c, auto& m) { return h.SwitchOn(c, m); },
         {"Switch.On"}},
        {"SwitchOff",
         "Switch",
         [](auto& h, auto& c, auto& m) { return h.SwitchOff(c, m); },
         {"Switch.Off"}},
        {"LevelGet",
         "Level",
         [](auto& h, auto& c, auto& m) { return E(h.LevelGet(c, m)); },
         {"Level.Get"}},
        {"LevelGetStep",
         "Level",
         [](auto& h, auto& c, auto& m) { return E(h.LevelGetStep(c, m)); },
         {"Level.GetStep"}},
        {"LevelSet",
         "Level",
         [](auto& h, auto& c, auto& m) { return h.LevelSet(c, m, 99); },
         {"Level.Set", "", {"99"}}},
        {"LevelUp",
         "Level",
         [](auto& h, auto& c, auto& m) { return h.LevelUp(c, m, 2s, 500ms); },
         {"Level.Up", "", {"2s", "500ms"}}},
        {"LevelDown",
         "Level",
         [](auto& h, auto& c, auto& m) { return h.LevelDown(c, m, 1s, 0s); },
         {"Level.Down", "", {"1s", "0s"}}},
        {"LevelIncrease",
         "Level",
         [](auto& h, auto& c, auto& m) { return h.LevelIncrease(c, m, 3s, 1s); },
         {"Level.Increase", "", {"3s", "1s"}}},
        {"LevelDecrease",
         "Level",
         [](auto& h, auto& c, auto& m) { return h.LevelDecrease(c, m, 0s, 4s); },
         {"Level.Decrease", "", {"0s", "4s"}}},
        {"ColorSet",
         "Color",
         [](auto& h, auto& c, auto& m) {
           // Red is given twice and the first value wins: the driver gets 10, recorded in hex as
           // "a", and not 20, which would be "14". The 1500 ms are recorded as "1.5s".
           return h.ColorSet(c, m,
                             {CV(ostrelpb::COLOR_RED, 10), CV(ostrelpb::COLOR_RED, 20),
                              CV(ostrelpb::COLOR_GREEN, 5)},
                             1500ms);
         },
         {"Color.Set", "", {"red=a,green=5", "1.5s"}}},
        {"LockSet",
         "Lock",
         [](auto& h, auto& c, auto& m) {
           // The mode reaches the driver as its plain number, 255.
           return h.LockSet(c, m, static_cast<ostrelpb::LockMode>(255));
         },
         {"Lock.Set", "", {"255"}}},
        {"MeterGet",
         "Meter",
         [](auto& h, auto& c, auto& m) { return E(h.MeterGet(c, m, ostrelpb::KWH)); },
         {"Meter.Get", "", {"7"}}},
        {"MeterReset",
         "Meter",
         [](auto& h, auto& c, auto& m) { return h.MeterReset(c, m); },
         {"Meter.Reset"}},
        {"TemperatureGet",
         "Temperature",
         [](auto& h, auto& c, auto& m) { return E(h.TemperatureGet(c, m, false)); },
         {"Temperature.Get"}},
        {"TemperatureRefresh",
         "Temperature",
         [](auto& h, auto& c, auto& m) { return E(h.TemperatureGet(c, m, true)); },
         {"Temperature.Refresh"}},
        {"UltravioletGet",
         "Ultraviolet",
         [](auto& h, auto& c, auto& m) { return E(h.UltravioletGet(c, m)); },
         {"Ultraviolet.Get"}},
        {"CarbonMonoxideGet",
         "CarbonMonoxide",
         [](auto& h, auto& c, auto& m) { return E(h.CarbonMonoxideGet(c, m)); },
         {"CarbonMonoxide.Get"}},
        {"BatteryGet",
         "Battery",
         [](auto& h, auto& c, auto& m) { return E(h.BatteryGet(c, m)); },
         {"Battery.Get"}},
        {"GateOpen",
         "Gate",
         [](auto& h, auto& c, auto& m) { return h.GateOpen(c, m); },
         {"Gate.Open"}},
        {"GateClose",
         "Gate",
         [](auto& h, auto& c, auto& m) { return h.GateClose(c, m); },
         {"Gate.Close"}},
        {"GateCycle",
         "Gate",
         [](auto& h, auto& c, auto& m) { return h.GateCycle(c, m); },
         {"Gate.Cycle"}},
        {"RollerShutterOpen",
         "RollerShutter",
         [](auto& h, auto& c, auto& m) { return h.RollerShutterOpen(c, m); },
         {"RollerShutter.Open"}},
        {"RollerShutterClose",
         "RollerShutter",
         [](auto& h, auto& c, auto& m) { return h.RollerShutterClose(c, m); },
         {"RollerShutter.Close"}},
        {"RollerShutterSet",
         "RollerShutter",
         [](auto& h, auto& c, auto& m) { return h.RollerShutterSet(c, m, 40); },
         {"RollerShutter.Set", "", {"40"}}},
        {"KeyUp",
         "Remote",
         [](auto& h, auto& c, auto& m) { return h.KeyUp(c, m, 65535); },
         {"Remote.Up", "", {"65535"}}},
        {"KeyDown",
         "Remote",
         [](auto& h, auto& c, auto& m) { return h.KeyDown(c, m, 3); },
         {"Remote.Down", "", {"3"}}},
        {"SetNudgleSensitivity",
         "Nudgle",
         [](auto& h, auto& c, auto& m) { return h.SetNudgleSensitivity(c, m, 4); },
         {"Nudgle.SetSensitivity", "", {"4"}}},
        {"ConfigurationGet",
         "Configuration",
         [](auto& h, auto& c, auto& m) { return E(h.ConfigurationGet(c, m, 255)); },
         {"Configuration.Get", "", {"255"}}},
        {"ConfigurationList",
         "Configuration",
         [](auto& h, auto& c, auto& m) { return E(h.ConfigurationList(c, m)); },
         {"Configuration.List"}},
        {"ConfigurationSet",
         "Configuration",
         [cfg](auto& h, auto& c, auto& m) { return h.ConfigurationSet(c, m, 12, cfg); },
         {"Configuration.Set", "", {"12", "scalar { uint8_value: 7 }"}}},
        {"SirenGetTones",
         "Siren",
         [](auto& h, auto& c, auto& m) { return E(h.SirenGetTones(c, m)); },
         {"Siren.GetTones"}},
        {"SirenPlayTone",
         "Siren",
         [](auto& h, auto& c, auto& m) { return h.SirenPlayTone(c, m, 2); },
         {"Siren.PlayTone", "", {"2"}}},
        {"SirenPlayDefaultTone",
         "Siren",
         [](auto& h, auto& c, auto& m) { return h.SirenPlayDefaultTone(c, m); },
         {"Siren.PlayDefaultTone"}},
        {"SirenGetDefaultTone",
         "Siren",
         [](auto& h, auto& c, auto& m) { return E(h.SirenGetDefaultTone(c, m)); },
         {"Siren.GetDefaultTone"}},
        {"SirenSetDefaultTone",
         "Siren",
         [](auto& h, auto& c, auto& m) { return h.SirenSetDefaultTone(c, m, 5); },
         {"Siren.SetDefaultTone", "", {"5"}}},
        {"SirenGetVolume",
         "Siren",
         [](auto& h, auto& c, auto& m) { return E(h.SirenGetVolume(c, m)); },
         {"Siren.GetVolume"}},
        {"SirenSetVolume",
         "Siren",
         [](auto& h, auto& c, auto& m) { return h.SirenSetVolume(c, m, 8); },
         {"Siren.SetVolume", "", {"8"}}},
        {"ThermostatModeSet",
         "Thermostat",
         [](auto& h, auto& c, auto& m) {
           // Enum arguments are recorded by number, so this mode is expected as "1".
           return h.ThermostatModeSet(c, m, ostrelpb::THERMOSTAT_MODE_HEAT);
         },
         {"Thermostat.ModeSet", "", {"1"}}},
        {"ThermostatModeSupGet",
         "Thermostat",
         [](auto& h, auto& c, auto& m) { return E(h.ThermostatModeSupGet(c, m)); },
         {"Thermostat.ModeSupGet"}},
        {"ThermostatSetpointSet",
         "Thermostat",
         [sp](auto& h, auto& c, auto& m) {
           // The pointer goes to the lambda's own copy of the set-point, which lives as long as
           // the table does. The type is recorded by number and the set-point as protobuf short
           // text.
           return h.ThermostatSetpointSet(c, m, ostrelpb::THERMOSTAT_SETPOINT_TYPE_COOL, &sp);
         },
         {"Thermostat.SetpointSet", "", {"1", "value: 21.5 unit: CELSIUS precision: 1"}}},
        {"ThermostatFanModeSet",
         "Thermostat",
         [](auto& h, auto& c, auto& m) {
           // Recorded by its number, 4.
           return h.ThermostatFanModeSet(c, m, ostrelpb::THERMOSTAT_FAN_MODE_HIGH);
         },
         {"Thermostat.FanModeSet", "", {"4"}}},
    };
  }();
  return ops;
}

class HandlerTest : public CommandsHome {};

TEST_F(HandlerTest, EveryDeviceOperationResolvesItsClassAndCallsTheDriverOnce) {
  // Node 5 with endpoint 1 is what the fake records as "zwave(5,1)".
  auto md = ZW(5, 1);
  for (const auto& op : DeviceOps()) {
    SCOPED_TRACE(op.name);
    // Starts each operation with an empty list, since the comparison below covers the whole list.
    zwave_->ClearCalls();
    EXPECT_OK(op.call(handler_, ctx_, md));
    // A copy, because the device belongs to this test and the table is shared.
    FakeCall want = op.want;
    want.device = "zwave(5,1)";
    // Exactly two entries in this order: the resolver with the address and no arguments, then the
    // driver's operation. For LevelSet that is "Level" followed by "Level.Set" with "99". A
    // repeated call or a second lookup fails the test.
    EXPECT_THAT(zwave_->Calls(), ElementsAre(FakeCall{op.cls, "zwave(5,1)", {}}, want));
  }
}

TEST_F(HandlerTest, WithoutADriverEveryDeviceOperationIsDriverNotFoundAndCallsNothing) {
  // An address of another kind: the metadata has a gateway but no Z-Wave part.
  auto gateway_md = std::make_shared<core::Metadata>();
  gateway_md->Gateway = gateway_;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    MetadataPtr md;
  };
  // The last case takes the backend away and nothing puts it back, so a case that needs the
  // backend has to stand before it.
  const std::vector<Case> cases = {
      {"no address", [] {}, nullptr},
      {"gateway address", [] {}, gateway_md},
      {"empty address", [] {}, std::make_shared<core::Metadata>()},
      {"no Z-Wave backend", [this] { manager_->ZWave = nullptr; }, ZW(5)},
  };
  for (const auto& c : cases) {
    c.arrange();
    for (const auto& op : DeviceOps()) {
      SCOPED_TRACE(std::string(c.name) + " " + op.name);
      // Compared with Is and not SameAs, because the error may carry text of its own around
      // driver::ErrDriverNotFound.
      Error err = op.call(handler_, ctx_, c.md);
      EXPECT_TRUE(Is(err, driver::ErrDriverNotFound)) << err.Message();
    }
  }
  // The list is not cleared in between, so one resolver call in any case would show here. The
  // fixture's own pointer keeps the fake alive after its slot was emptied.
  EXPECT_TRUE(zwave_->Calls().empty());
}

TEST_F(HandlerTest, ResolverAndDriverAnswersPassThroughUnchanged) {
  const Error boom("boom");
  for (const auto& op : DeviceOps()) {
    SCOPED_TRACE(op.name);
    // The operation before this one left its last failure scripted; without clearing it, two
    // failures would be active at once.
    zwave_->ClearFailures();
    // A resolver that answers neither a driver nor an error: driver not found.
    zwave_->Absent(op.cls);
    EXPECT_TRUE(Is(op.call(handler_, ctx_, ZW(3)), driver::ErrDriverNotFound));
    zwave_->ClearFailures();
    zwave_->Fail(op.cls, boom);
    // SameAs asks for the very error the resolver gave: the handler must neither wrap it nor
    // replace it.
    EXPECT_TRUE(op.call(handler_, ctx_, ZW(3)).SameAs(boom));
    zwave_->ClearFailures();
    // Here the resolver succeeds and the driver's call fails. The failure is keyed by the
    // operation, such as "Level.Set", and not by the class "Level".
    zwave_->Fail(op.want.op, driver::ErrUnsupportedOperation);
    EXPECT_TRUE(op.call(handler_, ctx_, ZW(3)).SameAs(driver::ErrUnsupportedOperation));
  }
}

TEST_F(HandlerTest, OutOfRangeValuesAreInvalidArgumentsAndNothingIsSent) {
  ostrelpb::ConfigurationValue wide;
  // Protobuf has no 8-bit integer type, so the field can hold 256 and the handler has to check the
  // range itself.
  wide.mutable_scalar()->set_uint8_value(256);
  ostrelpb::ThermostatSetpoint huge;
  // 1e12 is far beyond what a 32-bit integer holds, even before the one decimal place is counted.
  huge.set_value(1e12);
  huge.set_precision(1);
  ostrelpb::ThermostatSetpoint fine;
  // Only the value is set; unit and precision keep their protobuf defaults, and the last line of
  // the test expects that to be accepted.
  fine.set_value(20);
  // Many of these values lie one step past a limit: 256 after 255, 65536 after 65535, 101 after
  // 100, and -1 below zero. The operations table sends 65535 as a key and 255 as a parameter
  // number and expects both to pass, so the upper limits there are pinned from both sides.
  const std::vector<std::pair<const char*, std::function<Error()>>> cases = {
      {"level 256", [&] { return handler_.LevelSet(ctx_, ZW(2), 256); }},
      {"level -1", [&] { return handler_.LevelSet(ctx_, ZW(2), -1); }},
      {"colour 256",
       [&] { return handler_.ColorSet(ctx_, ZW(2), {CV(ostrelpb::COLOR_BLUE, 256)}, 0s); }},
      {"set-point absent",
       [&] { return handler_.ThermostatSetpointSet(ctx_, ZW(2), {}, nullptr); }},
      {"set-point too large",
       [&] { return handler_.ThermostatSetpointSet(ctx_, ZW(2), {}, &huge); }},
      {"key 65536", [&] { return handler_.KeyUp(ctx_, ZW(2), 65536); }},
      {"position 101", [&] { return handler_.RollerShutterSet(ctx_, ZW(2), 101); }},
      {"parameter 256", [&] { return E(handler_.ConfigurationGet(ctx_, ZW(2), 256)); }},
      {"parameter -1", [&] { return handler_.ConfigurationSet(ctx_, ZW(2), -1, {}); }},
      {"scalar 256", [&] { return handler_.ConfigurationSet(ctx_, ZW(2), 1, wide); }},
      {"node 70000", [&] { return handler_.SwitchOn(ctx_, ZW(70000)); }},
      {"endpoint 256", [&] { return handler_.SwitchOn(ctx_, ZW(2, 256)); }},
      {"node id -1", [&] { return handler_.ZWaveRemoveFailed(ctx_, -1); }},
      {"update node 65536", [&] { return handler_.ZWaveUpdateNode(ctx_, 65536); }},
      {"read node 65536", [&] { return E(handler_.ZWaveReadNode(ctx_, 65536)); }},
      {"notification endpoint 300",
       [&] { return E(handler_.ZWaveNotificationItems(ctx_, 2, 300, 1)); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    Error err = call();
    // The error must map to the transport's invalid argument status, which tells a caller that the
    // request was wrong and not the device.
    EXPECT_EQ(TransportStatus(err), transport::kInvalidArgument) << err.Message();
  }
  // Resolver lookups are recorded as well, so an empty list means that the values were refused
  // before a driver was even asked for.
  EXPECT_TRUE(zwave_->Calls().empty());
  // A valid API level that a device may refuse still reaches the driver.
  EXPECT_OK(handler_.LevelSet(ctx_, ZW(2), 200));
  // The address 2 and the level 200 are both in range, so this is the one level call of the test
  // that gets through.
  EXPECT_EQ(zwave_->Count("Level.Set"), 1u);
  EXPECT_OK(handler_.ThermostatSetpointSet(ctx_, ZW(2), {}, &fine));
}

TEST_F(HandlerTest, ReadingsComeBackAsUnitAndValue) {
  zwave_->SetReading({21.5, ostrelpb::CELSIUS});
  ostrelpb::MeterReport m;
  m.set_unit(ostrelpb::WATT);  // another unit than the one asked for
  m.set_value(3.25);
  zwave_->SetMeterReport(m);
  // false goes to the driver's Get and true to its Refresh; the answer must be the same reading
  // either way.
  for (bool refresh : {false, true}) {
    auto t = handler_.TemperatureGet(ctx_, ZW(4), refresh);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Unit, ostrelpb::CELSIUS);
    EXPECT_EQ(t->Value, 21.5);
  }
  auto meter = handler_.MeterGet(ctx_, ZW(4), ostrelpb::KWH);
  ASSERT_TRUE(meter);
  // The unit comes from the report and not from the request: kilowatt hours were asked for and
  // watts came back, so a caller has to read the unit.
  EXPECT_EQ(meter->Unit, ostrelpb::WATT);
  EXPECT_EQ(meter->Value, 3.25);
  zwave_->SetLevel(42);
  // The fallback of -1 turns a failed call into a mismatch instead of reading a value that is not
  // there.
  EXPECT_EQ(handler_.LevelGet(ctx_, ZW(4)).value_or(-1), 42);
}

TEST_F(HandlerTest, PlatformOperationsUseTheirSlots) {
  auto info = handler_.Info(ctx_);
  ASSERT_TRUE(info);
  // The common name is the gateway's address as text, and the version is the one that the status
  // test below compares against.
  EXPECT_EQ(info->CommonName, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(info->FirmwareVersion, "10.3.2");
  EXPECT_OK(handler_.Reboot(ctx_));
  EXPECT_OK(handler_.Restart(ctx_, "sshd"));
  EXPECT_OK(handler_.StartSupport(ctx_));
  EXPECT_OK(handler_.StopSupport(ctx_));
  EXPECT_THAT(gateway_driver_->Calls(),
              ElementsAre("Reboot", "Restart sshd", "StartSupport", "StopSupport"));
  EXPECT_OK(handler_.WiFiConnect(ctx_, "home", "secret"));
  EXPECT_OK(handler_.WiFiConnectEncrypt(ctx_, "open", "", driver::kWiFiNone));
  // The call without an encryption argument passes 3 on, while driver::kWiFiNone is recorded as 1.
  // The two spaces after "open" surround the empty password.
  EXPECT_THAT(wifi_->Calls(), ElementsAre("Connect home secret 3", "Connect open  1"));
  EXPECT_OK(handler_.EnableAdvertising(ctx_));
  EXPECT_OK(handler_.DisableAdvertising(ctx_));
  EXPECT_THAT(ble_->Calls(), ElementsAre("EnableAdvertising", "DisableAdvertising"));
  // 1 means that the first version is the newer one. The fallback 9 cannot be mistaken for a
  // comparison result.
  EXPECT_EQ(handler_.FirmwareCompareVersions("1.0.1", "1.0.0").value_or(9), 1);
  EXPECT_EQ(handler_.FirmwareLatestVersion(ctx_).value_or(""), "10.3.3");
  // All four calls are made while the list is built; the loop only looks at their results.
  for (auto op : {handler_.AutomationList(ctx_), handler_.AutomationCreate(ctx_),
                  handler_.AutomationUpdate(ctx_), handler_.AutomationDelete(ctx_)}) {
    EXPECT_OK(op);
  }

  // Empty slots: driver not found, whatever the slot.
  *manager_ = driver::Manager{};
  // The assignment above writes into the Manager object that handler_ shares, so the handler sees
  // the empty slots at once. The calls run while this vector is built and therefore have to come
  // after it.
  const std::vector<std::pair<const char*, Error>> empty = {
      {"Info", E(handler_.Info(ctx_))},
      {"FirmwareVersion", E(handler_.FirmwareVersion())},
      {"FirmwareLatestVersion", E(handler_.FirmwareLatestVersion(ctx_))},
      {"Reboot", handler_.Reboot(ctx_)},
      {"EnableAdvertising", handler_.EnableAdvertising(ctx_)},
      {"WiFiQuery", E(handler_.WiFiQuery(ctx_))},
      {"WiFiScan", E(handler_.WiFiScan(ctx_))},
      {"SendPush", handler_.SendPush("t", "m", 1, home_)},
      {"ZigbeeGetNodes", E(handler_.ZigbeeGetNodes(ctx_))},
      {"ZigbeeInclude", E(handler_.ZigbeeInclude(ctx_))},
      {"AddonList", E(handler_.AddonList(ctx_))},
      {"AddonAddThermostat", E(handler_.AddonAddThermostat(ctx_, {}))},
      {"ZWaveInclude", handler_.ZWaveInclude(ctx_, false)},
      {"ZWaveReset", handler_.ZWaveReset(ctx_)},
      {"ReadLogs", E(handler_.ReadLogs(ctx_, "", 0))},
      {"WalkNodes", E(handler_.WalkNodes(ctx_))},
      {"FirmwareUpload", E(handler_.FirmwareUpload(ctx_, "x", 0))},
  };
  // The name is part of the failure text, as the calls are already over and a trace could not tell
  // them apart.
  for (const auto& [name, err] : empty) {
    EXPECT_TRUE(Is(err, driver::ErrDriverNotFound)) << name << ": " << err.Message();
  }
  // The retired operations do not look at the backend.
  EXPECT_TRUE(handler_.ZWaveHeal(ctx_, 3, true).SameAs(ErrDeprecated));
  // No node is given here, and the answer is still ErrDeprecated: the arguments are not what
  // decides it.
  EXPECT_TRUE(handler_.ZWaveTest(ctx_, std::nullopt, 1).SameAs(ErrDeprecated));
  EXPECT_TRUE(handler_.ZWaveReplaceFailed(ctx_, 2).SameAs(ErrDeprecated));
}

// Every facet of one Handler works with the same parts, and so does a Handler copied or
// assigned from it, moved or not (each facet assigning the shared parts again must not
// leave them moved-from).
TEST_F(HandlerTest, FacetsShareOneSetOfPartsThroughCopiesAndMoves) {
  const DeviceCommands& devices = handler_;
  const GatewayCommands& gateway = handler_;
  const ZWaveCommands& zwave = handler_;
  EXPECT_EQ(devices.Manager, manager_);
  // Compares the addresses of the members and not just the pointers in them. Separate members
  // holding equal pointers would pass the check above but fail here, and assigning a new Manager
  // through one facet would then miss the others.
  EXPECT_EQ(&devices.Manager, &gateway.Manager);
  EXPECT_EQ(&gateway.Manager, &zwave.Manager);

  Handler copy = handler_;
  Handler assigned;
  assigned = copy;
  Handler moved_into;
  // copy is moved from at this point and is not read again; the checks below look only at the
  // targets.
  moved_into = std::move(copy);
  // Covers copy assignment and move assignment alike. A pointer lost on the way would be null and
  // differ from the fixture's.
  for (const Handler* h : {&assigned, &moved_into}) {
    EXPECT_EQ(h->Manager, manager_);
    EXPECT_EQ(h->Events, handler_.Events);
    EXPECT_EQ(h->UserDeviceLocationProcessor, processor_);
  }
  const PresenceCommands& presence = moved_into;
  EXPECT_EQ(presence.UserDeviceLocationProcessor, processor_);
  // A call through one facet of the moved-into handler still reaches the fixture's fake, and does
  // so once.
  EXPECT_OK(static_cast<const GatewayCommands&>(moved_into).Reboot(ctx_));
  EXPECT_THAT(gateway_driver_->Calls(), ElementsAre("Reboot"));
}

TEST_F(HandlerTest, DevicesListGathersTheBackendsAndStopsAtTheFirstError) {
  ostrelpb::Device a, b;
  a.set_name("Lamp");
  b.set_name("Plug");
  zwave_->SetDevices({a, b});
  auto list = handler_.DevicesList(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The devices keep the order in which the backend gave them.
  EXPECT_EQ((*list)[0]->name(), "Lamp");
  EXPECT_EQ((*list)[1]->name(), "Plug");
  zwave_->Fail("Devices", Error("network down"));
  // An error takes the place of the whole list; no partial list comes back.
  EXPECT_EQ(E(handler_.DevicesList(ctx_)).Message(), "network down");
  // Unlike the per-device operations, listing without a Z-Wave backend is a success with no
  // devices. The failure scripted above is still set, but the fake is no longer in the manager.
  manager_->ZWave = nullptr;
  auto none = handler_.DevicesList(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HandlerTest, StatusCheckAnnouncesVersionUpdateAndSignal) {
  // The outer list holds interfaces and the inner one the signals of their stations: {{}, {-40,
  // -70}} makes one interface without stations and one with two.
  auto wifi_with = [](std::vector<std::vector<int32_t>> signals) {
    driver::WiFiReading r;
    for (const auto& iface : signals) {
      auto i = std::make_shared<ostrelpb::WiFiInterface>();
      for (int32_t s : iface) i->add_stations()->set_signal(s);
      r.Interfaces.push_back(i);
    }
    return r;
  };
  struct Case {
    const char* latest;
    driver::WiFiReading wifi;
    bool update;
    int32_t signal;
  };
  // The running version is 10.3.2, so only 10.3.3 counts as an update; an equal or older latest
  // version does not. The signal is -40 out of -40 and -70, even though the first interface has no
  // stations, and 0 when there is no station at all.
  const std::vector<Case> cases = {
      {"10.3.3", wifi_with({{}, {-40, -70}}), true, -40},
      {"10.3.2", wifi_with({{}}), false, 0},
      {"10.3.1", wifi_with({{-55}}), false, -55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    // Drops the event of the case before, so that the count of one below belongs to this call.
    recorder_->Clear();
    firmware_->latest = c.latest;
    wifi_->Set(c.wifi);
    ASSERT_OK(handler_.StatusCheck(ctx_));
    auto events = recorder_->Events();
    ASSERT_EQ(events.size(), 1u);
    // The cast gives null for another event type, and the ASSERT then ends the test before s is
    // used.
    auto* s = dynamic_cast<const events::Status*>(events[0].get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->FirmwareVersion, "10.3.2");
    EXPECT_EQ(s->FirmwareUpdate, c.update);
    EXPECT_EQ(s->WiFiSignal, c.signal);
  }
  recorder_->Clear();
  // From here on the parts taken away stay away, so the messages also show the order of the
  // checks: a missing info driver is reported before a missing firmware driver, and that one
  // before a missing WiFi driver.
  firmware_->Fail("GetLatestVersion", Error("cloud unreachable"));
  EXPECT_EQ(handler_.StatusCheck(ctx_).Message(), "cloud unreachable");
  manager_->WiFi = nullptr;
  // An empty Error takes the scripted failure back, which leaves the missing WiFi driver as the
  // only fault.
  firmware_->Fail("GetLatestVersion", Error());
  EXPECT_EQ(handler_.StatusCheck(ctx_).Message(), "wifi driver not found");
  manager_->Firmware = nullptr;
  EXPECT_EQ(handler_.StatusCheck(ctx_).Message(), "firmware driver not found");
  manager_->Info = nullptr;
  EXPECT_EQ(handler_.StatusCheck(ctx_).Message(), "info driver not found");
  // None of the four failed checks may announce a status, not even a partly filled one.
  EXPECT_TRUE(recorder_->Events().empty());
}

TEST_F(HandlerTest, AccessTokensAre47CharactersOfUrlSafeBase64) {
  auto a = handler_.CreateAccessToken();
  auto b = handler_.CreateAccessToken();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  // Two calls for the same gateway must differ, so a token cannot be derived from the gateway's
  // data alone.
  EXPECT_NE(*a, *b);
  // "v1-" is 3 characters and the rest is 44: 32 bytes in base64 are ten groups of 3 bytes, giving
  // 40 characters, and 2 bytes left over, giving 3 more and one "=".
  EXPECT_THAT(*a, ::testing::MatchesRegex("v1-[A-Za-z0-9_-]{43}="));
  // The usual notations of one address give the same bytes.
  for (const char* mac : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff"}) {
    // The result is the six raw bytes, not text; a failed parse becomes an empty string and cannot
    // match.
    EXPECT_EQ(ParseMAC(mac).value_or(""), "\xaa\xbb\xcc\xdd\xee\xff") << mac;
  }
  // In turn: nothing at all, five groups instead of six, two separators mixed, a digit that is not
  // hex, and dots mixed with a dash.
  for (const char* bad :
       {"", "aa:bb:cc:dd:ee", "aa:bb-cc:dd:ee:ff", "zz:bb:cc:dd:ee:ff", "aabb.ccdd-eeff"}) {
    EXPECT_FALSE(ParseMAC(bad)) << bad;
  }
  // Before the gateway is registered: 400 Bad Request.
  handler_.Context = std::make_shared<gateway::GatewayContext>();
  handler_.Context->GatewayService = store::NewGatewayService(db_);
  handler_.Context->DeviceService = devices_;
  // The stores are the same as before, but no gateway record has this address, so the lookup finds
  // nothing to make a token for.
  handler_.Context->Mac = "02:00:00:00:00:01";
  auto none = handler_.CreateAccessToken();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Bad Request");
  // The status is also carried as a code in the HTTP domain, so callers need not parse the
  // message.
  EXPECT_EQ(FindCode(none.error(), CodeDomain::kHTTP)->code, 400);
}

}  // namespace
}  // namespace hubwarden::commands::testing
