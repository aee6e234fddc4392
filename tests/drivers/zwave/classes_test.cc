// The command classes beyond the switches over the recording port: each handler's set-up,
// the capability data its read stores (answered on the callback thread as the library
// answers from its cache), how those reads degrade, whose answer a wait takes, and the
// coded-value conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "drivers/zwave/error_code.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/setpoint.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using Step = FakePort::NetworkStep;
using namespace std::chrono_literals;

// Node 5: one interface of every class served here, on endpoint 0. Node 6: a sensor and a
// set-point interface, to answer beside node 5.
std::vector<FakeNode> ClassTree() {
  // Node 1 stands for the gateway. It has none of the classes the tests look at, so the calls they
  // count come from nodes 5 and 6.
  FakeNode gw = FakePort::MakeNode(1, 0, 3, 1);
  gw.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x5F, 1, 1}}));
  FakeNode n5 = FakePort::MakeNode(5, 0x86, 3, 0x70);
  // The order of these entries matters: SetupRegistersEveryReport expects the set-up calls in
  // exactly this order, from 0x70 (config) to 0x80 (battery). A class added here also needs its
  // call added there.
  n5.endpoints.push_back(FakePort::MakeEndpoint(5, 0, 0x08, 6,
                                                {{0x70, 1, 1},
                                                 {0x33, 3, 3},
                                                 {0x30, 2, 2},
                                                 {0x31, 11, 11},
                                                 {0x32, 5, 5},
                                                 {0x40, 3, 3},
                                                 {0x43, 3, 3},
                                                 {0x44, 4, 4},
                                                 {0x71, 8, 8},
                                                 {0x5B, 3, 3},
                                                 {0x80, 2, 2}}));
  FakeNode n6 = FakePort::MakeNode(6, 0x86, 3, 0x71);
  // Node 6 has no 0x70 interface. ConfigurationReadAndSet relies on that to get "driver not found"
  // for this node.
  n6.endpoints.push_back(FakePort::MakeEndpoint(6, 0, 0x21, 1, {{0x31, 11, 11}, {0x43, 3, 3}}));
  return {gw, n5, n6};
}

// Builds a coded value whose size is the number of bytes given, with the most significant byte
// first. Coded(1, 1, 0, {0x01, 0x2C}) holds 300 with one decimal, which is 30.0. The size is not
// checked here, so a test can build one that does not decode, such as three bytes.
CodedValue Coded(uint8_t type, uint8_t precision, uint8_t unit, std::vector<uint8_t> data) {
  CodedValue v{type, precision, unit, static_cast<uint8_t>(data.size()), {}};
  // Copies at most four bytes, while the size above still counts all of them. Bytes not given stay
  // zero.
  for (size_t i = 0; i < data.size() && i < 4; ++i) v.data[i] = data[i];
  return v;
}

// The answers node `n` gives from the library's cache.
void AnswerAll(FakePort& port, uint16_t n) {
  // Answers are looked up by the text of the call: name, node, endpoint, then any further
  // arguments. For node 5 the suffix is " 5 0", so the unit read of sensor type 1 is
  // "sensor_unit_get 5 0 1".
  const std::string at = fmt::format(" {} 0", n);
  // Each entry is a list of steps, so a test can put further callbacks in front of the real
  // answer, or erase the entry to leave the call unanswered.
  port.answers["color_sup_get" + at] = {[n](NetworkEvents& e) {
    e.colorSupCb(n, 0, {0, 2, 3, 4});
  }};
  port.answers["bsensor_sup_get" + at] = {[n](NetworkEvents& e) { e.bsensorSupCb(n, 0, {12, 8}); }};
  port.answers["sensor_sup_get" + at] = {[n](NetworkEvents& e) { e.sensorSupCb(n, 0, {1, 5, 3}); }};
  // The last argument is a bit mask of units. 0x05 has bits 0 and 2 set, which become units 0x100
  // and 0x102 of type 1.
  port.answers["sensor_unit_get" + at + " 1"] = {
      [n](NetworkEvents& e) { e.sensorUnitCb(n, 0, 1, 0x05); }};
  port.answers["sensor_unit_get" + at + " 5"] = {
      [n](NetworkEvents& e) { e.sensorUnitCb(n, 0, 5, 0x01); }};
  port.answers["sensor_unit_get" + at + " 3"] = {
      [n](NetworkEvents& e) { e.sensorUnitCb(n, 0, 3, 0xF0); }};
  port.answers["meter_sup_get" + at] = {[n](NetworkEvents& e) {
    // The mask 0x0B has bits 0, 1 and 3 set, so three units are expected and the one for bit 2 is
    // left out.
    e.meterSupCb(n, 0, MeterCaps{2, 1, 0, 0x0B});
  }};
  port.answers["thermostat_mode_sup_get" + at] = {[n](NetworkEvents& e) {
    e.thermostatModeSupCb(n, 0, {0, 1, 2, 11});
  }};
  port.answers["thermostat_setpoint_sup_get" + at] = {[n](NetworkEvents& e) {
    e.thermostatSetpointSupCb(n, 0, {1, 2});
  }};
  // Heating: Celsius then Fahrenheit (the first is kept); cooling: one entry.
  port.answers["thermostat_setpoint_sup_range_get" + at + " 1"] = {[n](NetworkEvents& e) {
    // With one decimal, 0x0032 is 50, hence 5.0, and 0x012C is 300, hence 30.0. The second entry
    // runs from 42 to 86 in unit 1 and must not show up in the metadata.
    e.thermostatSetpointSupRangeCb(n, 0, 1,
                                   {{Coded(1, 1, 0, {0x00, 0x32}), Coded(1, 1, 0, {0x01, 0x2C})},
                                    {Coded(1, 0, 1, {0x2A}), Coded(1, 0, 1, {0x56})}});
  }};
  port.answers["thermostat_setpoint_sup_range_get" + at + " 2"] = {[n](NetworkEvents& e) {
    e.thermostatSetpointSupRangeCb(n, 0, 2, {{Coded(2, 0, 0, {0x10}), Coded(2, 0, 0, {0x1E})}});
  }};
  // Two types are announced, and the events of each are then read with a call of its own, answered
  // below.
  port.answers["alarm_sup_get" + at] = {[n](NetworkEvents& e) { e.alarmSupCb(n, 0, {6, 7}); }};
  port.answers["alarm_sup_evt_get" + at + " 6"] = {[n](NetworkEvents& e) {
    e.alarmSupEvtCb(n, 0, 6, {0x16, 0x17});
  }};
  port.answers["alarm_sup_evt_get" + at + " 7"] = {[n](NetworkEvents& e) {
    // Three kinds of event number: 0x03 is combined with its type to 0x703, while 0x00 and 0xFE
    // are expected back as plain 0 and 254.
    e.alarmSupEvtCb(n, 0, 7, {0x00, 0x03, 0xFE});
  }};
}

// A network on the recording port, with its log kept in memory. The port is scripted through its
// answers and return codes. Tests then look at the calls it recorded, the log lines and the node
// data read back.
struct ClassRig {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<Network> net;
  // The 200 ms limit keeps reads that are meant to go unanswered short. Pass false to change the
  // port before the node walk runs, because return codes set after the walk cannot affect the
  // registrations made in it.
  explicit ClassRig(bool initialise = true) {
    ::setenv("RETRY_GET_TIMEOUT", "200ms", 1);
    ::unsetenv("RETRY_GET_COUNT");
    port->nodes = ClassTree();
    net = std::make_shared<Network>(
        Network::Options{.Logger = log::NewLogfmt(out), .Addr = Chan<Addr>(1), .Port = port});
    // The network's callbacks must be connected before Initialise, which sends the first
    // notification through them.
    port->SetNetworkEvents(net->Events());
    if (initialise) Initialise();
  }
  // Starts the instance, reports a successful initialisation and drains the port. Tests check
  // calls and log lines as soon as this returns, so the drain must stay last.
  void Initialise() {
    port->StartInstance();
    port->Notify(testing::Notify(zl::OP_INITIALIZE, 0));
    port->Drain();
  }
  // The network is shut down first, then whatever is still queued is drained while its event sink
  // is attached, and only then is the sink removed. The members are destroyed after this body, so
  // the network still exists throughout.
  ~ClassRig() {
    net->Shutdown();
    port->Drain();
    port->SetNetworkEvents(nullptr);
  }
  bool Logged(const std::string& text) {
    for (const auto& l : out->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The recorded calls that start with the prefix, in call order. A match further inside the text
  // does not count.
  std::vector<std::string> CallsOf(const std::string& prefix) {
    std::vector<std::string> got;
    for (const auto& c : port->Calls()) {
      if (c.rfind(prefix, 0) == 0) got.push_back(c);
    }
    return got;
  }
  // Reads a node together with its capability data. A failed read is recorded as a test failure
  // and yields a default Node, so the test itself goes on.
  Node Read(int id) {
    auto n = net->ReadNode(Ctx::Background(), id);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : Node{};
  }
};

// Looks only at endpoint 0 and returns null if the class is missing. The pointer refers into `n`,
// so the caller must keep that Node alive while using it; passing a temporary would leave it
// dangling.
const Interface* Find(const Node& n, CommandClass cc) {
  for (const Interface& i : n.Endpoints.at(0).Interfaces) {
    if (i.CommandClass == cc) return &i;
  }
  return nullptr;
}

TEST(ZWaveClasses, SetupRegistersEveryReport) {
  ClassRig r;
  // In the interface order; configuration also reads its parameter information.
  std::vector<std::string> got;
  for (const auto& c : r.port->Calls()) {
    // Keeps the calls addressed to node 5, endpoint 0, which drops those of the gateway and node
    // 6.
    if (c.find(" 5 0") != std::string::npos) got.push_back(c);
  }
  // The comparison is exact, so it also shows that set-up reads no capabilities: a "..._sup_get"
  // call here would fail the test. Those reads happen when the node is read.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "config_rpt_set 5 0", "config_info_get 5 0", "color_rpt_set 5 0",
                     "bsensor_rpt_set 5 0", "sensor_rpt_set 5 0", "meter_rpt_set 5 0",
                     "thermostat_mode_rpt_set 5 0", "thermostat_setpoint_rpt_set 5 0",
                     "thermostat_fan_mode_rpt_set 5 0", "alarm_rpt_set 5 0", "scene_rpt_set 5 0",
                     "battery_rpt_set 5 0"}));
  EXPECT_FALSE(r.Logged("walk node failed"));
}

// A refused report registration stops the node; a refused information read does not.
TEST(ZWaveClasses, SetupFailures) {
  // Each case makes one library call return a given code. The pending code from battery_rpt_set
  // counts as accepted, so that case expects no failed walk.
  struct Case {
    const char* glue;
    int rc;
    const char* line;  // what the walk logs, "" for nothing
  } const cases[] = {
      {"sensor_rpt_set", zl::kZwErrRptNotFound,
       "walk node failed, id: 5, err: cannot set sensor rpt: ErrorCodeRptNotFound"},
      {"config_rpt_set", zl::kZwErrIntfNotFound,
       "walk node failed, id: 5, err: cannot set config report: ErrorCodeIntfNotFound"},
      {"battery_rpt_set", zl::kZwSendPending, ""},
      {"config_info_get", zl::kZwErrUnsupported,
       "cannot get config info, err: ErrorCodeUnsupported"},
  };
  for (const auto& c : cases) {
    // Every case needs a new rig that is not yet initialised, since the code has to be in place
    // before the walk makes the call.
    ClassRig r(false);
    r.port->glue_rc[c.glue] = c.rc;
    r.Initialise();
    if (*c.line) {
      EXPECT_TRUE(r.Logged(c.line)) << c.glue;
    } else {
      EXPECT_FALSE(r.Logged("walk node failed")) << c.glue;
    }
  }
}

// Every class's capability data, as one table over the interfaces of node 5.
TEST(ZWaveClasses, MetadataOfEveryClass) {
  ClassRig r;
  // Setting the answers after the walk is early enough, because the capability reads are made by
  // Read below.
  AnswerAll(*r.port, 5);
  const Node n = r.Read(5);
  ASSERT_EQ(n.Endpoints.size(), 1u);
  const Interface* color = Find(n, CommandClassSwitchColor);
  ASSERT_TRUE(color && color->ColorMetadata());
  // The components keep the order of the answer {0, 2, 3, 4}; they are not sorted or grouped.
  EXPECT_EQ(color->ColorMetadata()->Components,
            (std::vector<ColorComponent>{ColorComponentWarmWhite, ColorComponentRed,
                                         ColorComponentGreen, ColorComponentBlue}));
  const Interface* bs = Find(n, CommandClassSensorBinary);
  ASSERT_TRUE(bs && bs->BinarySensorMetadata());
  EXPECT_EQ(bs->BinarySensorMetadata()->Types,
            (std::vector<BinarySensorType>{BinarySensorTypeMotion, BinarySensorTypeTamper}));
  const Interface* sensor = Find(n, CommandClassSensorMultilevel);
  ASSERT_TRUE(sensor && sensor->SensorMetadata());
  // Mask 0x05 of type 1: units 256 and 258; mask 0xF0 of type 3: no unit, type kept.
  EXPECT_EQ(sensor->SensorMetadata()->Types,
            (std::map<SensorType, std::vector<SensorUnit>>{
                {SensorTypeTemp, {static_cast<SensorUnit>(256), static_cast<SensorUnit>(258)}},
                {SensorTypeLum, {}},
                {SensorTypeHumd, {static_cast<SensorUnit>(0x500)}}}));
  const Interface* meter = Find(n, CommandClassMeter);
  ASSERT_TRUE(meter && meter->MeterMetadata());
  EXPECT_EQ(meter->MeterMetadata()->Type, MeterTypeGas);
  // Mask 0x0B is binary 1011, so bits 0, 1 and 3 give these three units in ascending bit order.
  EXPECT_EQ(meter->MeterMetadata()->Units,
            (std::vector<MeterUnit>{MeterUnitGasCubicMeters, MeterUnitGasCubicFeet,
                                    MeterUnitGasPulseCount}));
  EXPECT_TRUE(meter->MeterMetadata()->Reset);
  const Interface* mode = Find(n, CommandClassThermostatMode);
  ASSERT_TRUE(mode && mode->ThermostatModeMetadata());
  // Mode 11 is passed through as its number and not dropped.
  EXPECT_EQ(mode->ThermostatModeMetadata()->Modes,
            (std::vector<ThermostatMode>{ThermostatModeOff, ThermostatModeHeat, ThermostatModeCool,
                                         static_cast<ThermostatMode>(11)}));
  const Interface* setp = Find(n, CommandClassThermostatSetpoint);
  ASSERT_TRUE(setp && setp->ThermostatSetpointMetadata());
  // Each bound is decoded with its own precision: 300 with one decimal gives 30.0, and 0x1E with
  // none also gives 30.0.
  EXPECT_EQ(setp->ThermostatSetpointMetadata()->TypeRange,
            (std::map<ThermostatSetpointType, SetpointRange>{
                {ThermostatSetpointTypeHeating,
                 {{5.0, ThermostatSetpointUnitC, 1}, {30.0, ThermostatSetpointUnitC, 1}}},
                {ThermostatSetpointTypeCooling,
                 {{16.0, ThermostatSetpointUnitC, 0}, {30.0, ThermostatSetpointUnitC, 0}}}}));
  const Interface* alarm = Find(n, CommandClassAlarmNotification);
  ASSERT_TRUE(alarm && alarm->AlarmMetadata());
  // An event is stored as type * 256 + number, so 0x16 of type 6 becomes 0x616. The numbers 0 and
  // 254 are stored without the type.
  EXPECT_EQ(alarm->AlarmMetadata()->Types,
            (std::map<AlarmType, std::vector<AlarmEvent>>{
                {static_cast<AlarmType>(6),
                 {static_cast<AlarmEvent>(0x616), static_cast<AlarmEvent>(0x617)}},
                {static_cast<AlarmType>(7),
                 {static_cast<AlarmEvent>(0), static_cast<AlarmEvent>(0x703),
                  static_cast<AlarmEvent>(254)}}}));
  // No metadata: fan mode, scene, battery, configuration.
  for (CommandClass cc : {CommandClassThermostatFanMode, CommandClassCentralScene,
                          CommandClassBattery, CommandClassConfiguration}) {
    // Checked first so that missing metadata cannot be confused with a missing interface, and so
    // that the next line does not dereference null.
    ASSERT_TRUE(Find(n, cc));
    EXPECT_FALSE(Find(n, cc)->Metadata.has_value()) << cc;
  }
  // An accessor answers only for its own record.
  EXPECT_EQ(meter->AlarmMetadata(), nullptr);
  EXPECT_EQ(alarm->MeterMetadata(), nullptr);
}

// An interface of too low a version: the library answers -23 and the interface has no
// metadata; a time-out leaves it without; sensor units and set-point ranges degrade per
// type, notification events drop everything.
TEST(ZWaveClasses, MetadataDegrades) {
  {
    ClassRig r;
    AnswerAll(*r.port, 5);
    for (const char* g :
         {"color_sup_get", "bsensor_sup_get", "sensor_sup_get", "meter_sup_get",
          "thermostat_mode_sup_get", "thermostat_setpoint_sup_get", "alarm_sup_get"}) {
      // Only the first read of each class is refused. That is enough to leave the interface
      // without metadata, even though the answers to the follow-up reads are still in place.
      r.port->glue_rc[g] = zl::kZwErrCmdVersion;
    }
    const Node n = r.Read(5);
    // Goes over all interfaces of the node, including those that have no metadata in the good case
    // either.
    for (const Interface& i : n.Endpoints[0].Interfaces)
      EXPECT_FALSE(i.Metadata.has_value()) << i.CommandClass;
    for (const char* line :
         {"cannot get color sup: color_sup_get: ErrorCodeCmdVersion",
          "cannot get bsensor sup: bsensor_sup_get: ErrorCodeCmdVersion",
          "cannot get sensor sup: sensor_sup_get: ErrorCodeCmdVersion",
          "cannot get meter sup: meter_sup_get: ErrorCodeCmdVersion",
          "cannot get thermostat mode sup: thermostat_mode_sup_get: ErrorCodeCmdVersion",
          "cannot get thermostat setpoint sup: thermostat_setpoint_sup_get: ErrorCodeCmdVersion",
          "cannot get alarm sup: ErrorCodeCmdVersion"}) {
      EXPECT_TRUE(r.Logged(line)) << line;
    }
  }
  {
    ClassRig r;
    AnswerAll(*r.port, 5);
    // Humidity's units, cooling's range and the second notification type get no answer.
    r.port->answers.erase("sensor_unit_get 5 0 5");
    r.port->answers.erase("thermostat_setpoint_sup_range_get 5 0 2");
    r.port->answers.erase("alarm_sup_evt_get 5 0 7");
    const Node n = r.Read(5);
    // A type whose unit read fails is left out altogether. That differs from luminance, whose
    // answer arrived but named no unit: it stays with an empty list, which is why two types
    // remain.
    EXPECT_EQ(Find(n, CommandClassSensorMultilevel)->SensorMetadata()->Types.count(SensorTypeHumd),
              0u);
    EXPECT_EQ(Find(n, CommandClassSensorMultilevel)->SensorMetadata()->Types.size(), 2u);
    EXPECT_TRUE(r.Logged(
        "cannot get sensor units, sup type: SENSOR_TYPE_HUMD, err: context deadline exceeded"));
    EXPECT_EQ(
        Find(n, CommandClassThermostatSetpoint)->ThermostatSetpointMetadata()->TypeRange.size(),
        1u);
    EXPECT_TRUE(r.Logged("cannot get thermostat setpoint sup range: context deadline exceeded"));
    // The events of type 6 were answered, yet they are dropped too: one failed event read costs
    // the interface its whole alarm record.
    EXPECT_FALSE(Find(n, CommandClassAlarmNotification)->Metadata.has_value());
    EXPECT_TRUE(r.Logged("cannot get alarm sup event: context deadline exceeded"));
    // Each unanswered read was sent twice (the retry).
    EXPECT_EQ(r.port->Count("sensor_unit_get 5 0 5"), 2);
    EXPECT_EQ(r.port->Count("alarm_sup_evt_get 5 0 7"), 2);
  }
  {
    ClassRig r;
    AnswerAll(*r.port, 5);
    r.port->answers.erase("sensor_unit_get 5 0 3");
    // Now the unit reads are refused at once instead of timing out. Every type is lost, but the
    // sensor record itself still exists and is empty.
    r.port->glue_rc["sensor_unit_get"] = zl::kZwErrValue;
    const Node n = r.Read(5);
    EXPECT_TRUE(Find(n, CommandClassSensorMultilevel)->SensorMetadata()->Types.empty());
    EXPECT_TRUE(r.Logged(
        "cannot get sensor units, sup type=SENSOR_TYPE_TEMP: sensor_unit_get: ErrorCodeValue"));
  }
}

// A read takes its own device's answer of the asked kind and type: answers of another
// node, another sensor type, set-point type or notification type pass it by.
TEST(ZWaveClasses, ReadsTakeTheirOwnAnswers) {
  ClassRig r;
  AnswerAll(*r.port, 5);
  // Before each answer of node 5 the library delivers a stranger's.
  auto before = [&](const std::string& key, Step stranger) {
    // The stranger goes in front of the step that AnswerAll stored, so it is delivered first. The
    // key must match an existing one exactly, because operator[] would otherwise create a new
    // entry that no call uses.
    auto& steps = r.port->answers[key];
    steps.insert(steps.begin(), std::move(stranger));
  };
  before("sensor_sup_get 5 0", [](NetworkEvents& e) { e.sensorSupCb(6, 0, {64}); });
  // Right node, wrong sensor type. If this mask 0x0F were taken for type 1, it would give four
  // units instead of the two checked below.
  before("sensor_unit_get 5 0 1", [](NetworkEvents& e) { e.sensorUnitCb(5, 0, 5, 0x0F); });
  // A range for set-point type 1 arrives while type 2 is being asked. Taking it would make the
  // cooling minimum 1 instead of 16.
  before("thermostat_setpoint_sup_range_get 5 0 2", [](NetworkEvents& e) {
    e.thermostatSetpointSupRangeCb(5, 0, 1, {{Coded(1, 0, 0, {0x01}), Coded(1, 0, 0, {0x02})}});
  });
  before("alarm_sup_evt_get 5 0 6", [](NetworkEvents& e) { e.alarmSupEvtCb(5, 0, 7, {0x01}); });
  before("meter_sup_get 5 0", [](NetworkEvents& e) {
    e.meterSupCb(6, 0, MeterCaps{1, 0, 0, 0x7F});
  });
  const Node n = r.Read(5);
  EXPECT_EQ(
      Find(n, CommandClassSensorMultilevel)->SensorMetadata()->Types.at(SensorTypeTemp).size(), 2u);
  EXPECT_EQ(Find(n, CommandClassSensorMultilevel)
                ->SensorMetadata()
                ->Types.count(static_cast<SensorType>(64)),
            0u);
  EXPECT_EQ(Find(n, CommandClassThermostatSetpoint)
                ->ThermostatSetpointMetadata()
                ->TypeRange.at(ThermostatSetpointTypeCooling)
                .Min.Value,
            16.0);
  EXPECT_EQ(Find(n, CommandClassAlarmNotification)
                ->AlarmMetadata()
                ->Types.at(static_cast<AlarmType>(6))
                .size(),
            2u);
  EXPECT_EQ(Find(n, CommandClassMeter)->MeterMetadata()->Type, MeterTypeGas);
}

// The cached sensor read: flag 1, the value delivered through the report callback, of the
// asked device, type and unit; concurrent reads of two nodes each get their own.
TEST(ZWaveClasses, SensorReads) {
  ClassRig r;
  // Makes a step that reports a temperature with one decimal: {0x00, 0xD7} is 215, hence 21.5, and
  // {0x00, 0x64} is 100, hence 10.0.
  auto temp = [](uint16_t n, std::vector<uint8_t> data, uint8_t scale = 0) {
    return [n, data, scale](NetworkEvents& e) {
      e.sensorReportCb(n, 0, Coded(1, 1, scale, data), 1700000000);
    };
  };
  // Node 5 answers its cached 21.5 °C after another sensor type and another node's value.
  r.port->answers["sensor_get 5 0 1 0 1"] = {
      [](NetworkEvents& e) { e.sensorReportCb(5, 0, Coded(5, 0, 0, {40}), 1700000000); },
      temp(6, {0x00, 0x64}), temp(5, {0x00, 0xD7})};
  auto v = r.net->GetSensor(Ctx::Background(), ZWaveAddress(5, 0), SensorTypeTemp,
                            static_cast<SensorUnit>(0));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Value, 21.5);
  // The read asked for unit 0 but returns the unit actually reported, type 1 with scale 0, which
  // is 1 * 256 + 0 = 256.
  EXPECT_EQ(v->Unit, static_cast<SensorUnit>(256));
  // A live read asks the device (flag 2); an exact unit is matched.
  r.port->answers["sensor_get 5 0 1 1 2"] = {temp(5, {0x00, 0xD7}), temp(5, {0x02, 0xC6}, 1)};
  v = r.net->RefreshSensor(Ctx::Background(), ZWaveAddress(5, 0), SensorTypeTemp,
                           static_cast<SensorUnit>(257));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Value, 71.0);
  // An undecodable report is logged and publishes nothing: the read times out.
  r.port->answers["sensor_get 5 0 1 0 1"] = {[](NetworkEvents& e) {
    e.sensorReportCb(5, 0, Coded(1, 1, 0, {0, 0, 1}), 1700000000);
  }};
  v = r.net->GetSensor(Ctx::Background(), ZWaveAddress(5, 0), SensorTypeTemp,
                       static_cast<SensorUnit>(0));
  EXPECT_TRUE(Is(v.error(), kDeadlineExceeded));
  EXPECT_TRUE(r.Logged("read data failed, err: cannot decode value, size=3"));
  // An unknown node: the library's code at once.
  v = r.net->GetSensor(Ctx::Background(), ZWaveAddress(42, 0), SensorTypeTemp,
                       static_cast<SensorUnit>(0));
  EXPECT_EQ(v.error().Message(), "sensor_get: ErrorCodeIntfNotFound");
  EXPECT_EQ(CodeOf(v.error()), ErrorCodeIntfNotFound);

  // Two reads at once: each node's answer is delivered only after both asked.
  ::setenv("RETRY_GET_TIMEOUT", "30s", 1);
  // With no scripted answers left, the reads can finish only through the two Notify calls below.
  // The longer limit above keeps a retry from being counted as the second reader.
  r.port->answers.clear();
  std::promise<void> both;
  std::atomic<int> asked{0};
  r.port->on_glue = [&](const std::string& call) {
    // The reads run on threads of their own, hence the atomic counter. Comparing with exactly 2
    // sets the promise once; setting it a second time would throw.
    if (call.rfind("sensor_get", 0) == 0 && ++asked == 2) both.set_value();
  };
  auto read = [&](int node) {
    return std::async(std::launch::async, [&r, node] {
      return r.net->GetSensor(Ctx::Background(), ZWaveAddress(node, 0), SensorTypeTemp,
                              static_cast<SensorUnit>(0));
    });
  };
  auto five = read(5), six = read(6);
  both.get_future().wait();
  // Node 6's value is delivered first while both reads are waiting, so the read of node 5 has to
  // let 10.0 pass and wait for its own 21.5.
  r.port->Notify(temp(6, {0x00, 0x64}));
  r.port->Notify(temp(5, {0x00, 0xD7}));
  auto a = five.get(), b = six.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Value, 21.5);
  EXPECT_EQ(b->Value, 10.0);
  // The hook refers to `both` and `asked`, which are destroyed before the rig. It has to be gone
  // before the rig's destructor uses the port again.
  r.port->on_glue = nullptr;
}

// A configuration read takes the report of its own device and parameter; numbers that do
// not fit a byte and sets that were only queued are refused.
TEST(ZWaveClasses, ConfigurationReadAndSet) {
  ClassRig r;
  // Makes a step that reports a parameter's raw bytes, with the size taken from their number. The
  // bytes are copied without a bound, so pass no more than the parameter's data can hold.
  auto param = [](uint16_t node, uint8_t num, std::vector<uint8_t> bytes) {
    return [node, num, bytes](NetworkEvents& e) {
      ConfigParam p;
      p.param_num = num;
      p.size = static_cast<uint8_t>(bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) p.data[i] = bytes[i];
      e.configReportCb(node, 0, p);
    };
  };
  // First the same parameter of another node, then another parameter of the same node, and last
  // the report that matches both. Only the last may end the read.
  r.port->answers["config_get 5 0 7"] = {param(6, 7, {1}), param(5, 8, {2}),
                                         param(5, 7, {0xFF, 0xFE})};
  auto got = r.net->GetConfig(Ctx::Background(), ZWaveAddress(5, 0), 7);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<uint8_t>{0xFF, 0xFE}));
  EXPECT_EQ(r.net->GetConfig(Ctx::Background(), ZWaveAddress(5, 0), 256).error().Message(),
            "config_get: ErrorCodeValue");
  EXPECT_EQ(r.net->GetConfig(Ctx::Background(), ZWaveAddress(6, 0), 1).error().Message(),
            "driver not found");
  const size_t sets = r.CallsOf("config_set").size();
  // -1 is refused before the library is called, as the unchanged number of recorded calls shows.
  EXPECT_EQ(r.net->SetConfig(Ctx::Background(), ZWaveAddress(5, 0), -1, {1}, false).Message(),
            "config_set: ErrorCodeValue");
  EXPECT_EQ(r.CallsOf("config_set").size(), sets);
  ASSERT_OK(r.net->SetConfig(Ctx::Background(), ZWaveAddress(5, 0), 7, {0xFF, 0xFE}, false));
  ASSERT_OK(r.net->SetConfig(Ctx::Background(), ZWaveAddress(5, 0), 9, {}, true));
  // Unlike the refusal of -1, this set does reach the library and is recorded as the third call
  // below, but the caller still gets an error because it was only queued.
  r.port->glue_rc["config_set"] = zl::kZwQueued;
  EXPECT_EQ(r.net->SetConfig(Ctx::Background(), ZWaveAddress(5, 0), 7, {1}, false).Message(),
            "config_set: ErrorCodeQueued");
  EXPECT_EQ(r.CallsOf("config_set"), (std::vector<std::string>{"config_set 5 0 7 2 fffe0000 0",
                                                               "config_set 5 0 9 0 00000000 1",
                                                               "config_set 5 0 7 1 01000000 0"}));
}

TEST(ZWaveSetpointData, EncodeAndDecode) {
  // The value is multiplied by 10^precision, cut towards zero and stored in the smallest of 1, 2
  // or 4 signed bytes. 12.7 gives 127 and fits one byte, 12.8 gives 128 and needs two, 32768 needs
  // four. 0.29 * 100 falls just below 29 in floating point, so it is stored as 28 (0x1c).
  struct Enc {
    double value;
    int precision;
    std::string hex;  // "" : refused
  } const enc[] = {
      {21.5, 1, "00d7"},     {-0.5, 1, "fb"},    {-5.5, 1, "c9"},
      {12.7, 1, "7f"},       {12.8, 1, "0080"},  {327.68, 2, "00008000"},
      {0.29, 2, "1c"},       {19.99, 2, "07ce"}, {20, 0, "14"},
      {1, 8, "05f5e100"},    {21.5, 8, ""},      {NAN, 1, ""},
      {INFINITY, 0, ""},     {-INFINITY, 0, ""}, {-2147483648.0, 0, "80000000"},
      {2147483648.0, 0, ""},
  };
  for (const auto& c : enc) {
    // Starts with recognisable bytes, size 0 and precision 9, so that a refused Encode can be
    // shown to have changed none of them.
    SetpointData d({0xAA, 0xBB, 0xCC, 0xDD}, 0, 9);
    Error err = d.Encode(c.value, c.precision);
    if (c.hex.empty()) {
      ASSERT_TRUE(err) << c.value;
      EXPECT_EQ(err.Message().rfind("cannot encode value: ", 0), 0u) << err.Message();
      EXPECT_EQ(d, SetpointData({0xAA, 0xBB, 0xCC, 0xDD}, 0, 9)) << "unchanged";
      continue;
    }
    ASSERT_OK(err) << c.value;
    EXPECT_EQ(d.String(), c.hex) << c.value;
    EXPECT_EQ(d.Precision(), c.precision);
    // Only success is checked, not the value, because cutting can lose a step: 0.29 comes back as
    // 0.28.
    auto back = d.Decode();
    ASSERT_TRUE(back);
  }
  SetpointData nan;
  EXPECT_EQ(nan.Encode(NAN, 1).Message(), "cannot encode value: NaN");
  // The message shows the scaled number, 21.5 * 10^8, which is above the 32-bit limit of
  // 2147483647.
  EXPECT_EQ(nan.Encode(21.5, 8).Message(), "cannot encode value: 2150000000");
  // Bytes after the value keep what they held; precision keeps its low 8 bits.
  SetpointData keep({9, 9, 0x11, 0x22}, 0, 0);
  ASSERT_OK(keep.Encode(21.5, 1));
  EXPECT_EQ(keep.Data(), (std::array<uint8_t, 4>{0x00, 0xD7, 0x11, 0x22}));
  // Zero needs one byte, so only the first byte is written, and it was already 0x00. The 0xD7 of
  // the earlier value stays behind it. 257 is 0x101, and its low byte is 1.
  ASSERT_OK(keep.Encode(0, 257));
  EXPECT_EQ(keep.Data(), (std::array<uint8_t, 4>{0x00, 0xD7, 0x11, 0x22}));
  EXPECT_EQ(keep.Precision(), 1);

  // Decoding reads `size` bytes as a signed number, highest byte first, and divides by
  // 10^precision: 0xFF38 is -200, which with two decimals is -2.0. Sizes 0, 3 and 5 are refused
  // with the size in the message.
  struct Dec {
    std::array<uint8_t, 4> data;
    uint8_t size, precision;
    double want;
    const char* err;
  } const dec[] = {
      {{0xFF, 0x38}, 2, 2, -2.0, nullptr},
      {{0x80}, 1, 0, -128, nullptr},
      {{0x00, 0xD7}, 2, 1, 21.5, nullptr},
      {{0x00, 0x00, 0x30, 0x39}, 4, 3, 12.345, nullptr},
      {{0x7F, 0xFF, 0xFF, 0xFF}, 4, 0, 2147483647.0, nullptr},
      {{0, 0, 0}, 3, 0, 0, "cannot decode value, size=3"},
      {{}, 0, 0, 0, "cannot decode value, size=0"},
      {{}, 5, 0, 0, "cannot decode value, size=5"},
  };
  for (const auto& c : dec) {
    SetpointData d(c.data, c.size, c.precision);
    auto v = d.Decode();
    if (c.err) {
      EXPECT_EQ(v.error().Message(), c.err);
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
  // The text and bytes never read past the 4 data bytes.
  EXPECT_EQ(SetpointData({0x00, 0xD7}, 2, 1).String(), "00d7");
  EXPECT_EQ(SetpointData({0x00, 0xD7}, 0, 1).String(), "");
  // A size of 200 is cut to the four bytes that exist.
  EXPECT_EQ(SetpointData({1, 2, 3, 4}, 200, 0).Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Pow10(2), 100.0);
  // 1e22 is the largest power of ten that a double holds exactly, so an exact comparison is
  // justified here.
  EXPECT_EQ(Pow10(22), 1e22);
  // 10^309 is beyond the largest double and becomes infinity; 10^-324 is too small for even the
  // smallest one and becomes zero.
  EXPECT_TRUE(std::isinf(Pow10(309)));
  EXPECT_EQ(Pow10(-324), 0.0);
}

}  // namespace
}  // namespace hubwarden::zwave
