// Wire behaviour of the device-side schema, cross-checked by protoc's own codec: every
// case's bytes are compared with a hand-written golden, with what `protoc --encode` makes
// of the case's text form, and with what `protoc --decode_raw` reads back.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "ostrelpb/battery.pb.h"
#include "ostrelpb/bsensor.pb.h"
#include "ostrelpb/carbon_monoxide.pb.h"
#include "ostrelpb/color.pb.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/door.pb.h"
#include "ostrelpb/level.pb.h"
#include "ostrelpb/metadata.pb.h"
#include "ostrelpb/power_source.pb.h"
#include "ostrelpb/sensor.pb.h"
#include "ostrelpb/smoke.pb.h"
#include "ostrelpb/structure.pb.h"
#include "ostrelpb/switch.pb.h"
#include "ostrelpb/tamper.pb.h"
#include "ostrelpb/temperature.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "schema/text.h"
#include "support/temp_dir.h"

namespace hubwarden::schema {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using hubwarden::testing::TempDir;

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned; with a signed char, 0xff would be negative and index outside
  // the digit table. The byte 0xa2 gives "a2".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Spaces are dropped first, so goldens can be grouped freely: "9201 00" gives the three bytes 92,
// 01 and 00. A single digit left at the end is ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs protoc on `input` in a private temporary directory; returns its standard output.
class Protoc {
 public:
  Protoc() {
    // mkdtemp writes the generated name over the X characters, so it needs a modifiable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "wire_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Protoc() {
    std::error_code ec;
    // Using the error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }

  // Input, output and error text go through three fixed file names that each run overwrites. One
  // object can therefore serve many runs in turn, but not two at the same time.
  std::string Run(const std::string& args, const std::string& input) {
    const fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before protoc starts. Binary mode keeps the bytes unchanged.
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = std::string(HW_PROTOC) +
                      " --proto_path=" HW_SOURCE_DIR "/proto --proto_path=/usr/include " + args +
                      " < " + in.string() + " > " + out.string() + " 2> " + err.string();
    int rc = std::system(cmd.c_str());
    // A failed run is recorded with protoc's error text, and whatever output exists is still
    // returned for the caller to compare.
    EXPECT_EQ(rc, 0) << cmd << "\n" << TempDir::Read(err);
    return TempDir::Read(out);
  }

  // Takes just the type and its file name from the message; the values come from the text. The
  // result is thus independent of how the message was filled in C++.
  std::string Encode(const Message& type, const std::string& text) {
    return Run("--encode=" + type.GetDescriptor()->full_name() + " " +
                   type.GetDescriptor()->file()->name(),
               text);
  }
  // Needs no schema, so the result shows field numbers and wire values without names.
  std::string DecodeRaw(const std::string& bytes) { return Run("--decode_raw", bytes); }

 private:
  fs::path dir_;
};

// Makes the address that several cases share. Its own bytes are 0a04 0805 1001: field 1 with four
// bytes, holding node 5 and endpoint 1 when called with (5, 1).
ostrelpb::DeviceMetadata ZWave(int32_t node, int32_t endpoint) {
  ostrelpb::DeviceMetadata md;
  md.mutable_zwave()->set_node_id(node);
  md.mutable_zwave()->set_endpoint_id(endpoint);
  return md;
}

// Describes one message in several independent forms, so a mistake in one of them shows as a
// disagreement with the others.
struct WireCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> build;
  std::string text;  // the same message in text format, for protoc --encode
  std::string hex;   // its bytes
  std::string raw;   // protoc --decode_raw of them
};

template <typename M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M&)> fill) {
  // Captures the filler by value because the returned function outlives this call. Naming M
  // explicitly lets the cases pass lambdas with an auto parameter.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// What protoc reads from 0a06 0a04 0805 1001, the shared address inside field 1 of a request.
const char kZWave51Raw[] = "1 {\n  1 {\n    1: 5\n    2: 1\n  }\n}\n";

// The hex strings are written by hand and not taken from the serialiser, so a change in encoding
// can't change its own expectation. An empty hex string means that the message has no bytes at
// all.
std::vector<WireCase> Cases() {
  using namespace ostrelpb;
  return {
      {"zero set-point writes nothing", Build<ThermostatSetpoint>([](auto& m) {
         // All three fields get their zero value. Such proto3 fields without presence are left
         // out, so this message looks the same as an untouched one.
         m.set_value(0);
         m.set_unit(UNKNOWN);
         m.set_precision(0);
       }),
       "value: 0 unit: UNKNOWN precision: 0", "", ""},
      {"unknown switch value writes nothing",
       Build<SwitchReport>([](auto& m) { m.set_value(SWITCH_UNKNOWN); }), "value: SWITCH_UNKNOWN",
       "", ""},
      {"level 0 is not on the wire", Build<LevelSetRequest>([](auto& m) {
         *m.mutable_metadata() = ZWave(5, 1);
         // Just the address is left in the bytes. A receiver has to take a missing value as level
         // 0, not as a missing request.
         m.set_value(0);
       }),
       "metadata { zwave { node_id: 5 endpoint_id: 1 } } value: 0", "0a06 0a04 0805 1001",
       kZWave51Raw},
      {"mode off is not on the wire", Build<ThermostatModeSetRequest>([](auto& m) {
         *m.mutable_metadata() = ZWave(5, 1);
         // Off has the number 0, so the bytes are the same as for level 0 above.
         m.set_mode(THERMOSTAT_MODE_OFF);
       }),
       "metadata { zwave { node_id: 5 endpoint_id: 1 } } mode: THERMOSTAT_MODE_OFF",
       "0a06 0a04 0805 1001", kZWave51Raw},
      {"fan off is not on the wire", Build<ThermostatFanModeSetRequest>([](auto& m) {
         *m.mutable_metadata() = ZWave(5, 1);
         // Again a zero value; the bytes equal those of the two requests above, so they alone
         // don't tell which request was meant.
         m.set_fan_mode(THERMOSTAT_FAN_MODE_OFF);
       }),
       "metadata { zwave { node_id: 5 endpoint_id: 1 } } fan_mode: THERMOSTAT_FAN_MODE_OFF",
       "0a06 0a04 0805 1001", kZWave51Raw},
      {"open contact writes nothing",
       Build<OpenCloseReport>([](auto& m) { m.set_state(OPEN_CLOSE_STATE_OPEN); }),
       "state: OPEN_CLOSE_STATE_OPEN", "", ""},
      {"closed contact",
       Build<OpenCloseReport>([](auto& m) { m.set_state(OPEN_CLOSE_STATE_CLOSED); }),
       "state: OPEN_CLOSE_STATE_CLOSED", "0801", "1: 1\n"},
      {"removed cover writes nothing",
       Build<TamperReport>([](auto& m) { m.set_state(TAMPER_COVER_REMOVED); }),
       "state: TAMPER_COVER_REMOVED", "", ""},
      {"no motion writes nothing",
       Build<MotionReport>([](auto& m) { m.set_state(MotionReport::IDLE); }), "state: IDLE", "",
       ""},
      {"smoke clear is written",
       Build<SmokeReport>([](auto& m) { m.set_state(SMOKE_STATE_CLEAR); }),
       "state: SMOKE_STATE_CLEAR", "0801", "1: 1\n"},
      {"carbon monoxide clear writes one field",
       Build<CarbonMonoxideStateReport>([](auto& m) { m.set_state(CARBON_MONOXIDE_STATE_CLEAR); }),
       "state: CARBON_MONOXIDE_STATE_CLEAR", "0801", "1: 1\n"},
      {"carbon monoxide unspecified writes nothing", Build<CarbonMonoxideStateReport>([](auto& m) {
         // Unspecified is the zero value here, while clear is 1 and does appear in the case above.
         m.set_state(CARBON_MONOXIDE_STATE_UNSPECIFIED);
       }),
       "state: CARBON_MONOXIDE_STATE_UNSPECIFIED", "", ""},
      {"empty Z-Wave address is a set case",
       Build<DeviceMetadata>([](auto& m) { m.mutable_zwave(); }), "zwave { }", "0a00", "1: \"\"\n"},
      {"empty alias is a set case", Build<DeviceMetadata>([](auto& m) { m.mutable_alias(); }),
       "alias { }", "2a00", "5: \"\"\n"},
      {"empty mqtt id is a set case",
       Build<DeviceMetadata>([](auto& m) { m.mutable_mqtt()->set_device_id(""); }), "mqtt { }",
       "3200", "6: \"\"\n"},
      {"empty capability case is written", Build<Capability>([](auto& m) { m.mutable_nudgle(); }),
       "nudgle { }", "9201 00", "18: \"\"\n"},
      {"power meter with packed units", Build<Capability>([](auto& m) {
         // Packed units form one field: 0a02 0705 is field 1 with two bytes, 7 for KWH and 5 for
         // WATT, in the order added. Without a schema protoc can't tell them from text and prints
         // "\007\005".
         m.mutable_power_meter()->add_units(KWH);
         m.mutable_power_meter()->add_units(WATT);
         m.mutable_power_meter()->set_reset(true);
       }),
       "power_meter { units: KWH units: WATT reset: true }", "1206 0a02 0705 1001",
       "2 {\n  1: \"\\007\\005\"\n  2: 1\n}\n"},
      {"gas meter, same message under field 3", Build<Capability>([](auto& m) {
         // The inner six bytes equal the power meter's. The outer tag alone changes, from 12
         // (field 2) to 1a (field 3).
         m.mutable_gas_meter()->add_units(KWH);
         m.mutable_gas_meter()->add_units(WATT);
         m.mutable_gas_meter()->set_reset(true);
       }),
       "gas_meter { units: KWH units: WATT reset: true }", "1a06 0a02 0705 1001",
       "3 {\n  1: \"\\007\\005\"\n  2: 1\n}\n"},
      {"negative level is a ten-byte varint",
       Build<LevelSetRequest>([](auto& m) { m.set_value(-1); }), "value: -1",
       "10ff ffff ffff ffff ffff 01", "2: 18446744073709551615\n"},
      {"negative direction", Build<DirectionReport>([](auto& m) {
         m.set_unit(DEGREES);
         // A negative value is written as its 64-bit two's complement, so -90 takes ten bytes and
         // reads raw as 18446744073709551526, which is 2^64 - 90.
         m.set_value(-90);
       }),
       "unit: DEGREES value: -90", "080f 10a6 ffff ffff ffff ffff 01",
       "1: 15\n2: 18446744073709551526\n"},
      {"set-point request", Build<ThermostatSetpointSetRequest>([](auto& m) {
         *m.mutable_metadata() = ZWave(5, 1);
         // Cool has the number 1 and is written as 1001; it follows the address, whose last two
         // bytes happen to be the same.
         m.set_type(THERMOSTAT_SETPOINT_TYPE_COOL);
         // A double is sent as eight bytes, lowest first: 21.5 is 0x4035800000000000 and appears
         // as 0000 0000 0080 3540. With its tag and two small fields the set-point has 13 bytes,
         // the 0d in the golden.
         m.mutable_setpoint()->set_value(21.5);
         m.mutable_setpoint()->set_unit(CELSIUS);
         m.mutable_setpoint()->set_precision(1);
       }),
       "metadata { zwave { node_id: 5 endpoint_id: 1 } } type: THERMOSTAT_SETPOINT_TYPE_COOL "
       "setpoint { value: 21.5 unit: CELSIUS precision: 1 }",
       "0a06 0a04 0805 1001 1001 1a0d 0900 0000 0000 8035 4010 0118 01",
       std::string(kZWave51Raw) + "2: 1\n3 {\n  1: 0x4035800000000000\n  2: 1\n  3: 1\n}\n"},
      {"colour set with a zero value and a duration", Build<ColorSetRequest>([](auto& m) {
         auto* red = m.add_values();
         red->set_component(COLOR_RED);
         red->set_value(10);
         // This value is not set, so the entry shrinks to 0804. The entry itself still has to be
         // written, because the number of elements carries meaning.
         m.add_values()->set_component(COLOR_GREEN);
         m.mutable_duration()->set_seconds(1);
         // One second and 500000000 nanoseconds make 1.5 seconds. The nanoseconds need a five-byte
         // varint, 80 ca b5 ee 01.
         m.mutable_duration()->set_nanos(500000000);
       }),
       "values { component: COLOR_RED value: 10 } values { component: COLOR_GREEN } "
       "duration { seconds: 1 nanos: 500000000 }",
       "1204 0803 100a 1202 0804 1a08 0801 1080 cab5 ee01",
       "2 {\n  1: 3\n  2: 10\n}\n2 {\n  1: 4\n}\n3 {\n  1: 1\n  2: 500000000\n}\n"},
      {"device of group other without i18n", Build<Device>([](auto& m) {
         m.set_name("Unknown device");
         // Other is the zero group, so the name is the one field on the wire: 0e announces its 14
         // characters.
         m.set_group(Device::OTHER);
       }),
       "name: \"Unknown device\" group: OTHER", "0a0e 556e 6b6e 6f77 6e20 6465 7669 6365",
       "1: \"Unknown device\"\n"},
      {"dimmer device", Build<Device>([](auto& m) {
         m.set_name("Dimmer");
         *m.mutable_metadata() = ZWave(5, 1);
         // An empty switch capability is still written, as 1a02 0a00, since the choice itself is
         // the information. The underscore in the accessor's name avoids the C++ keyword.
         m.add_capabilities()->mutable_switch_();
         // Level is field 20. Numbers from 16 up need a two-byte tag, here a201, which makes this
         // entry three bytes long.
         m.add_capabilities()->mutable_level();
         m.set_i18n("x");
         m.set_group(Device::POWER);
       }),
       "name: \"Dimmer\" metadata { zwave { node_id: 5 endpoint_id: 1 } } "
       "capabilities { switch { } } capabilities { level { } } i18n: \"x\" group: POWER",
       "0a06 4469 6d6d 6572 1206 0a04 0805 1001 1a02 0a00 1a03 a201 0022 0178 2803",
       "1: \"Dimmer\"\n2 {\n  1 {\n    1: 5\n    2: 1\n  }\n}\n3 {\n  1: \"\"\n}\n"
       "3 {\n  20: \"\"\n}\n4: \"x\"\n5: 3\n"},
      {"empty device list", Build<DevicesListResponse>([](auto&) {}), "", "", ""},
      {"structure report without nodes", Build<StructureReport>([](auto&) {}), "", "", ""},
      {"structure node without uuid",
       Build<StructureNode>([](auto& m) { m.add_capabilities("a"); }), "capabilities: \"a\"",
       "1201 61", "2: \"a\"\n"},
      {"humidity 0.0 writes only the unit", Build<HumidityReport>([](auto& m) {
         m.set_unit(PERCENTAGE);
         // Zero is left out for a double as well, so a reader can't tell 0.0 from a value that was
         // not set.
         m.set_value(0.0);
       }),
       "unit: PERCENTAGE value: 0", "0804", "1: 4\n"},
      {"battery 255 is carried as is", Build<BatteryReport>([](auto& m) { m.set_level(255); }),
       "level: 255", "08ff 01", "1: 255\n"},
      {"thermostat capability range", Build<ThermostatCapability>([](auto& m) {
         auto* r = m.add_ranges();
         // Heat is the zero type and doesn't appear in the bytes, although protoc's text form
         // names it.
         r->set_type(THERMOSTAT_SETPOINT_TYPE_HEAT);
         r->mutable_min()->set_value(5);
         // Touching the accessor marks the upper limit as present but empty, which is written as
         // 1a00. The lower limit of 5 takes nine bytes, 09 and the double.
         r->mutable_max();
       }),
       "ranges { type: THERMOSTAT_SETPOINT_TYPE_HEAT min { value: 5 } max { } }",
       "0a0d 1209 0900 0000 0000 0014 401a 00",
       "1 {\n  2 {\n    1: 0x4014000000000000\n  }\n  3: \"\"\n}\n"},
  };
}

TEST(Wire, GoldensAgreeWithProtoc) {
  Protoc protoc;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    const std::string bytes = m->SerializeAsString();
    // Passing the golden through Unhex and Hex removes its spaces, so a failure prints two strings
    // in the same form.
    EXPECT_EQ(Hex(bytes), Hex(Unhex(c.hex)));
    // protoc builds the message from the text form, so this also checks that the text and the C++
    // filler describe the same message.
    EXPECT_EQ(Hex(protoc.Encode(*m, c.text)), Hex(bytes)) << c.text;
    EXPECT_EQ(protoc.DecodeRaw(bytes), c.raw);

    // New makes an empty message of the same concrete type, although the static type is just
    // Message.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *m)) << back->ShortDebugString();
    // Parsing and writing again has to give the same bytes, not just an equal message.
    EXPECT_EQ(back->SerializeAsString(), bytes);
  }
}

TEST(Wire, UnknownFieldsSurviveARoundTrip) {
  Protoc protoc;
  // SWITCH_ON, then field 99 (varint 7), field 7 ("zz", not a message) and field 5 (fixed32).
  const std::string bytes = Unhex("0801 9806 07 3a02 7a7a 2d01 0203 04");
  ostrelpb::SwitchReport r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.value(), ostrelpb::SWITCH_ON);
  // The unknown fields follow the known one in the order they arrived, 99, 7 and 5, without being
  // sorted. That is why the bytes can be compared exactly.
  EXPECT_EQ(Hex(r.SerializeAsString()), Hex(bytes));
  // The fixed32 bytes 01 02 03 04 are lowest first, so they read as 0x04030201.
  EXPECT_EQ(protoc.DecodeRaw(r.SerializeAsString()), "1: 1\n99: 7\n7: \"zz\"\n5: 0x04030201\n");
  EXPECT_EQ(TextForm(&r), "value: SWITCH_ON 99: 7 7: \"zz\" 5: 0x04030201");
  // Clear has to drop the unknown fields too, or they would leak into the next use of the object.
  r.Clear();
  EXPECT_EQ(r.SerializeAsString(), "");

  // The reserved number 4 of an address reads as an unknown field, not as a kind.
  const std::string reserved = Unhex("2203 6162 63");
  ostrelpb::DeviceMetadata md;
  ASSERT_TRUE(md.ParseFromString(reserved));
  EXPECT_EQ(md.metadata_case(), ostrelpb::DeviceMetadata::METADATA_NOT_SET);
  // The field is kept although this schema gives it no meaning, so passing the address on loses
  // nothing.
  EXPECT_EQ(Hex(md.SerializeAsString()), Hex(reserved));
  EXPECT_EQ(TextForm(&md), "4: \"abc\"");
}

TEST(Wire, UnlistedEnumNumbersSurviveAndPrintAsDecimal) {
  struct Case {
    // Points to the default instance, which lives as long as the program and serves here as a
    // source of type information and new objects.
    const Message* type;
    int field;
    int number;
  };
  const Case cases[] = {
      {&ostrelpb::SwitchReport::default_instance(), 1, 3},
      {&ostrelpb::ColorValue::default_instance(), 1, 6},
      {&ostrelpb::Device::default_instance(), 5, 11},
      {&ostrelpb::CarbonMonoxideStateReport::default_instance(), 1, 7},
      {&ostrelpb::SmokeReport::default_instance(), 1, 7},
      {&ostrelpb::PowerSourceReport::default_instance(), 1, 16},
      {&ostrelpb::DoorReport::default_instance(), 1, 3},
      {&ostrelpb::ThermostatModeReport::default_instance(), 1, 4},
      {&ostrelpb::TemperatureReport::default_instance(), 1, 19},
      {&ostrelpb::MotionReport::default_instance(), 1, 2},
      {&ostrelpb::SwitchReport::default_instance(), 1, -1},
  };
  for (const auto& c : cases) {
    const auto* field = c.type->GetDescriptor()->FindFieldByNumber(c.field);
    SCOPED_TRACE(field->full_name() + " " + std::to_string(c.number));
    ASSERT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_ENUM);
    // Guards the table above: if the schema later gains one of these numbers, the case no longer
    // tests an unlisted value and stops here.
    ASSERT_EQ(field->enum_type()->FindValueByNumber(c.number), nullptr);
    std::unique_ptr<Message> m(c.type->New());
    // Reflection takes the plain number, so a value without a name can be set without a cast to
    // each enum type.
    m->GetReflection()->SetEnumValue(m.get(), field, c.number);
    const std::string bytes = m->SerializeAsString();
    // The numbers in the table are all non-zero, so the field can't be left out as a default.
    ASSERT_FALSE(bytes.empty());

    std::unique_ptr<Message> back(c.type->New());
    ASSERT_TRUE(back->ParseFromString(bytes));
    // The number has to come back as the field's value and not be moved to the unknown fields.
    EXPECT_EQ(back->GetReflection()->GetEnumValue(*back, field), c.number);
    EXPECT_EQ(back->SerializeAsString(), bytes);
    // With no name to print, the text form falls back to the number, for example "value: 3" for
    // the first case.
    EXPECT_EQ(TextForm(back.get()), field->name() + ": " + std::to_string(c.number));
    EXPECT_EQ(EnumName(*field->enum_type(), c.number), std::to_string(c.number));
  }
  // Checks the EnumName form that takes a generated enum value; the one above takes a descriptor
  // and a number.
  EXPECT_EQ(EnumName(ostrelpb::SwitchValue(3)), "3");
  EXPECT_EQ(EnumName(ostrelpb::SWITCH_ON), "SWITCH_ON");
  EXPECT_EQ(EnumName(ostrelpb::Device::LIGHTS), "LIGHTS");
}

TEST(Wire, MeterCasesShareOneMessage) {
  ostrelpb::Capability power;
  power.mutable_power_meter()->add_units(ostrelpb::CUBIC_FEET);
  power.mutable_power_meter()->set_reset(true);
  std::string bytes = power.SerializeAsString();
  // The loop below overwrites one byte, which works because the tag of field 2 takes exactly one
  // byte. The length and content after it stay valid.
  ASSERT_EQ(bytes[0], '\x12');
  for (char tag : {'\x1a', '\x22'}) {  // field 3 (gas), field 4 (water)
    bytes[0] = tag;
    ostrelpb::Capability other;
    ASSERT_TRUE(other.ParseFromString(bytes));
    // The two accessors return the same type, so one reference can hold either and be compared
    // with the power meter.
    const auto& meter = tag == '\x1a' ? other.gas_meter() : other.water_meter();
    EXPECT_EQ(other.capability_case(),
              tag == '\x1a' ? ostrelpb::Capability::kGasMeter : ostrelpb::Capability::kWaterMeter);
    EXPECT_TRUE(MessageDifferencer::Equals(meter, power.power_meter()));
  }
  // The reader takes repeated units unpacked as well; the writer packs them.
  ostrelpb::MeterCapability unpacked;
  // The input repeats field 1 as two single varints, 08 07 and 08 05. Written again, they become
  // one packed field.
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("0807 0805")));
  ASSERT_EQ(unpacked.units_size(), 2);
  EXPECT_EQ(unpacked.units(1), ostrelpb::WATT);
  EXPECT_EQ(Hex(unpacked.SerializeAsString()), "0a020705");
}

TEST(Wire, OneofReading) {
  // Two case fields: the last one read wins.
  ostrelpb::Capability c;
  // Field 1 (switch) comes first and field 20 (level) second, both empty. Reading the second
  // clears the first.
  ASSERT_TRUE(c.ParseFromString(Unhex("0a00 a201 00")));
  EXPECT_EQ(c.capability_case(), ostrelpb::Capability::kLevel);
  EXPECT_FALSE(c.has_switch_());

  // A case other than the set one reads as its zero value.
  ostrelpb::DeviceMetadata md;
  md.mutable_alias()->set_name("hall");
  // The getter returns the default address and doesn't change which case is set, so a caller has
  // to test the case before trusting a zero.
  EXPECT_EQ(md.zwave().node_id(), 0);
  EXPECT_FALSE(md.has_zwave());

  // An empty payload is the empty message: no case set.
  ostrelpb::Capability none;
  ASSERT_TRUE(none.ParseFromString(""));
  // An empty payload parses without error, so success alone doesn't mean that a capability was
  // given.
  EXPECT_EQ(none.capability_case(), ostrelpb::Capability::CAPABILITY_NOT_SET);
  EXPECT_EQ(none.SerializeAsString(), "");
}

TEST(Wire, SameBytesDecodeAsSwitchOrLevelRequest) {
  ostrelpb::SwitchRequest sw;
  *sw.mutable_metadata() = ZWave(5, 1);
  ostrelpb::LevelRequest level;
  // Both requests carry the address under the same field number, so either parses as the other.
  // The bytes don't name their type; it has to be known from the context.
  ASSERT_TRUE(level.ParseFromString(sw.SerializeAsString()));
  EXPECT_EQ(level.metadata().zwave().node_id(), 5);
  EXPECT_EQ(level.SerializeAsString(), sw.SerializeAsString());
}

TEST(Wire, AbsentMessagesReadAsZero) {
  // TextForm accepts a null message and prints a marker instead of reading through the pointer.
  EXPECT_EQ(TextForm(nullptr), "<nil>");
  ostrelpb::LevelStepRequest r;
  EXPECT_FALSE(r.has_dim());
  // Reading through an absent sub-message gives its default, so no null check is needed. Telling
  // absent from zero takes the has accessor.
  EXPECT_EQ(r.dim().seconds(), 0);
  EXPECT_EQ(r.down().nanos(), 0);
  EXPECT_EQ(r.metadata().metadata_case(), ostrelpb::DeviceMetadata::METADATA_NOT_SET);
  ostrelpb::ThermostatSetpointSetRequest s;
  EXPECT_EQ(s.type(), ostrelpb::THERMOSTAT_SETPOINT_TYPE_HEAT);  // no type: heating
  EXPECT_FALSE(s.has_setpoint());
  // Present but empty differs from absent.
  s.mutable_setpoint();
  EXPECT_TRUE(s.has_setpoint());
  // The tag of field 3 and a length of zero are enough to carry the presence. The heating type has
  // the number 0 and adds nothing.
  EXPECT_EQ(Hex(s.SerializeAsString()), "1a00");
}

}  // namespace
}  // namespace hubwarden::schema
