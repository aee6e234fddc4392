// The capability tests and the rule table over capability lists of API messages.
#include "drivers/zwave/mapping.h"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrelpb/devices.pb.h"
#include "util/capability/capability.h"

namespace hubwarden::mapping {
namespace {

using capability::CapabilityPtr;
using C = ostrelpb::Capability;

// A capability of one case by its field name ("switch", "power_meter", ...), and an
// optional text form of its content (units of a temperature).
CapabilityPtr Cap(const std::string& field, std::vector<ostrelpb::Unit> units = {}) {
  // The field is found by name through reflection, so one helper builds each kind of capability
  // the tests need. The name must be a field of the message type, and that field must itself hold
  // a message.
  auto c = std::make_shared<C>();
  const auto* f = C::descriptor()->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  // Asking for the mutable sub-message is enough to select its case: Cap("switch") has the switch
  // case set although nothing is written into the sub-message.
  auto* m = c->GetReflection()->MutableMessage(c.get(), f);
  if (!units.empty()) {
    // Looked up only when units are given, so cases without a "units" field work as long as the
    // argument stays empty. Values are appended in argument order, which the equality table uses:
    // Celsius, Fahrenheit and Fahrenheit, Celsius are different messages there.
    const auto* uf = m->GetDescriptor()->FindFieldByName("units");
    for (auto u : units) m->GetReflection()->AddEnumValue(m, uf, u);
  }
  return c;
}
// The case number of a oneof is the field number of the member that is set, or 0 when none is. No
// field can have number 0, so the lookup then returns null and the result is "none".
std::string CaseName(const C& c) {
  const auto* f = C::descriptor()->FindFieldByNumber(c.capability_case());
  return f ? std::string(f->name()) : "none";
}
// "Name [case, case, ...]".
std::string Text(const ostrelpb::Device& d) {
  // Capabilities keep the device's own order, so a table that compares these texts checks order as
  // well as content.
  std::vector<std::string> cases;
  for (const auto& c : d.capabilities()) cases.push_back(CaseName(c));
  return fmt::format("{} [{}]", d.name(), fmt::join(cases, ", "));
}
// The second member stays empty, which leaves the device name to the rule; a name given there
// takes precedence, as the last check of KeysGroupsAndNames shows.
std::vector<Capability> List(std::initializer_list<const char*> fields) {
  std::vector<Capability> out;
  for (const char* f : fields) out.push_back({Cap(f), ""});
  return out;
}
ostrelpb::DeviceMetadata Address(int node, int ep) {
  ostrelpb::DeviceMetadata md;
  md.mutable_zwave()->set_node_id(node);
  md.mutable_zwave()->set_endpoint_id(ep);
  return md;
}

// The field names are distinct, so each predicate may hold on exactly one row: its own. A new
// predicate needs a row here to be checked against the others.
TEST(CapabilityTests, EachTestNamesItsCase) {
  struct Case {
    capability::Predicate test;
    const char* field;
  } const cases[] = {
      {capability::IsTemperature, "temperature"},
      {capability::IsIllumination, "illumination"},
      {capability::IsHumidity, "humidity"},
      {capability::IsMotion, "motion_detector"},
      {capability::IsSmoke, "smoke_detector"},
      {capability::IsCarbonMonoxide, "carbon_monoxide_detector"},
      {capability::IsCarbonDioxide, "carbon_dioxide_detector"},
      {capability::IsFlood, "flood_detector"},
      {capability::IsOpenClose, "open_close"},
      {capability::IsSwitch, "switch"},
      {capability::IsLevel, "level"},
      {capability::IsColor, "color"},
      {capability::IsPowerMeter, "power_meter"},
      {capability::IsBattery, "battery"},
      {capability::IsPowerSource, "power_source"},
      {capability::IsThermostat, "thermostat"},
      {capability::IsNudgle, "nudgle"},
      {capability::IsLock, "lock"},
      {capability::IsDoorbell, "doorbell"},
      {capability::IsRollerShutter, "roller_shutter"},
      {capability::IsTamper, "tamper"},
      {capability::IsConfiguration, "configuration"},
  };
  // Crosses the 22 rows with themselves, 484 checks in all, so a predicate that also accepts a
  // neighbouring case fails and names both fields.
  for (const auto& c : cases) {
    for (const auto& other : cases) {
      EXPECT_EQ(c.test(*Cap(other.field)), std::string(c.field) == other.field)
          << c.field << " on " << other.field;
    }
    // A message with no case set must match no predicate.
    EXPECT_FALSE(c.test(C())) << c.field;
  }
  // A meter of another kind is not a power meter.
  EXPECT_FALSE(capability::IsPowerMeter(*Cap("gas_meter")));
}

TEST(CapabilityTests, RemoveByEquality) {
  // The two temperatures share a case and differ only in their units, so a removal that looked at
  // the case alone would drop both.
  auto celsius = Cap("temperature", {ostrelpb::Unit::CELSIUS});
  auto fahrenheit = Cap("temperature", {ostrelpb::Unit::FAHRENHEIT});
  std::vector<CapabilityPtr> list = {Cap("switch"), celsius, fahrenheit, Cap("switch")};
  // The argument is a freshly built message rather than a pointer from the list, so the match has
  // to be by content. Of switch, Celsius, Fahrenheit, switch only the second goes, which moves
  // Fahrenheit to index 1.
  auto rest = capability::Remove(list, *Cap("temperature", {ostrelpb::Unit::CELSIUS}));
  ASSERT_EQ(rest.size(), 3u);
  // Compares pointers: the result holds the same capability objects as the input, not copies of
  // them.
  EXPECT_EQ(rest[1], fahrenheit);
  // Both equal switches go, 4 - 2 = 2. The count also shows that the earlier call left the input
  // list whole, since three remaining entries would have given 1. Without a match all four come
  // back.
  EXPECT_EQ(capability::Remove(list, *Cap("switch")).size(), 2u);
  EXPECT_EQ(capability::Remove(list, *Cap("level")).size(), 4u);
}

// Equal is protobuf's own message equality: the differencer (the reference here) agrees
// on every pair of a table with nested messages, repeated fields, doubles (±0, NaN) and
// unknown fields.
TEST(CapabilityTests, EqualIsMessageEquality) {
  // Builds a thermostat with one range. The unit is set on the minimum only, so two ranges can
  // differ in a single field two levels down.
  auto range = [](double min, double max, ostrelpb::Unit unit) {
    auto c = std::make_shared<C>();
    auto* r = c->mutable_thermostat()->add_ranges();
    r->mutable_min()->set_value(min);
    r->mutable_min()->set_unit(unit);
    r->mutable_max()->set_value(max);
    return c;
  };
  // NaN is unequal to itself, so a message holding it may differ even from its own copy. The
  // wanted result is therefore taken from the differencer and not assumed to be true for i == j.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fields of message type track presence: here the minimum is set but empty, while the next
  // message has a range with no minimum at all. They hold the same values and still differ.
  auto empty_min = std::make_shared<C>();
  empty_min->mutable_thermostat()->add_ranges()->mutable_min();
  auto no_min = std::make_shared<C>();
  no_min->mutable_thermostat()->add_ranges();
  // The two messages below match a plain switch in their known fields. They differ from it, and
  // from each other, only in unknown field 9, with value 1 or 2.
  auto unknown = Cap("switch");
  unknown->mutable_switch_()
      ->GetReflection()
      ->MutableUnknownFields(unknown->mutable_switch_())
      ->AddVarint(9, 1);
  auto unknown2 = Cap("switch");
  unknown2->mutable_switch_()
      ->GetReflection()
      ->MutableUnknownFields(unknown2->mutable_switch_())
      ->AddVarint(9, 2);
  const std::vector<CapabilityPtr> all = {
      std::make_shared<C>(),
      Cap("switch"),
      Cap("level"),
      Cap("power_meter"),
      Cap("gas_meter"),
      Cap("temperature", {ostrelpb::Unit::CELSIUS}),
      Cap("temperature", {ostrelpb::Unit::FAHRENHEIT}),
      Cap("temperature", {ostrelpb::Unit::CELSIUS, ostrelpb::Unit::FAHRENHEIT}),
      Cap("temperature", {ostrelpb::Unit::FAHRENHEIT, ostrelpb::Unit::CELSIUS}),
      range(5, 30, ostrelpb::Unit::CELSIUS),
      range(5, 30, ostrelpb::Unit::FAHRENHEIT),
      range(5.5, 30, ostrelpb::Unit::CELSIUS),
      range(0.0, 30, ostrelpb::Unit::CELSIUS),
      range(-0.0, 30, ostrelpb::Unit::CELSIUS),
      range(nan, 30, ostrelpb::Unit::CELSIUS),
      empty_min,
      no_min,
      unknown,
      unknown2};
  // Covers both orders of each pair and the diagonal, 19 * 19 = 361 comparisons, so a comparison
  // that is not symmetric shows up too.
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      // Equal copies too: a message against a copy of another.
      const C copy = *all[j];
      const bool want = google::protobuf::util::MessageDifferencer::Equals(*all[i], copy);
      EXPECT_EQ(capability::Equal(*all[i], copy), want)
          << all[i]->ShortDebugString() << " | " << copy.ShortDebugString();
    }
  }
}

TEST(MappingTake, AllOrNothing) {
  // Everything a predicate holds for, in order; a predicate that matches nothing puts
  // what was taken back at the end.
  capabilitySlice list(List({"switch", "level", "switch", "battery"}));
  // The switches at positions 0 and 2 are taken first, then IsColor finds nothing. Level and
  // battery have stayed in the list and the two switches are appended behind them, so a failed
  // Take keeps the contents but may change the order.
  auto [none, ok] = list.Take({capability::IsSwitch, capability::IsColor});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(none.empty());
  std::vector<std::string> order;
  for (const auto& c : list.List()) order.push_back(CaseName(*c.C));
  EXPECT_EQ(order, (std::vector<std::string>{"level", "battery", "switch", "switch"}));
  // Starts from the order the failed call left: level, battery, switch, switch.
  auto [taken, ok2] = list.Take({capability::IsSwitch, capability::IsLevel});
  EXPECT_TRUE(ok2);
  ASSERT_EQ(taken.size(), 3u);
  // The result follows the order of the predicates, not of the list: both switches come first,
  // then the level that stood ahead of them. Only the battery remains.
  EXPECT_EQ(CaseName(*taken[2].C), "level");
  EXPECT_EQ(list.List().size(), 1u);
  // With no predicates there is nothing to miss, so the call succeeds and takes nothing.
  auto [empty, ok3] = list.Take({});
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(empty.empty());
}

TEST(MappingRules, DevicesOfOneEndpoint) {
  // Each row gives one endpoint's capabilities and the devices wanted from them, in order. In the
  // dimmer row, level and switch go to the dimmer; the power meter is left over and becomes an
  // unknown device. Each wanted device starts with a power source, though only one row lists one
  // in its input.
  struct Case {
    std::vector<Capability> caps;
    std::vector<std::string> want;
    // The wanted second half of the CreateDevices result. It is true only in the thermostat row,
    // where the switch ends up on no device at all.
    bool exclusive = false;
  } const cases[] = {
      {List({"switch", "power_meter"}), {"Energy sensor [power_source, switch, power_meter]"}},
      {List({"level", "switch", "power_meter"}),
       {"Dimmer [power_source, level, switch]", "Unknown device [power_source, power_meter]"}},
      {List({"color", "level", "switch"}), {"Color light [power_source, color, switch]"}},
      {List({"thermostat", "temperature", "battery", "switch"}),
       {"Thermostat [power_source, battery, thermostat, temperature]"},
       true},
      // The multi-sensor's order is the table's, each with the common capabilities first.
      {List({"motion_detector", "temperature", "illumination", "battery", "tamper"}),
       {"Temperature sensor [power_source, battery, tamper, temperature]",
        "Illumination sensor [power_source, battery, tamper, illumination]",
        "Motion sensor [power_source, battery, tamper, motion_detector]"}},
      {List({"roller_shutter"}), {"Unknown device [power_source, roller_shutter]"}},
      {List({"roller_shutter", "power_meter"}),
       {"Roller shutter [power_source, roller_shutter, power_meter]"}},
      // A power source of its own is not duplicated; nothing else: no device.
      {List({"power_source", "configuration"}), {}},
      {List({"lock", "doorbell", "nudgle", "flood_detector", "carbon_dioxide_detector",
             "carbon_monoxide_detector", "smoke_detector", "humidity", "open_close"}),
       {"Open/Close sensor [power_source, open_close]", "Humidity sensor [power_source, humidity]",
        "Smoke sensor [power_source, smoke_detector]",
        "CO sensor [power_source, carbon_monoxide_detector]",
        "CO2 sensor [power_source, carbon_dioxide_detector]",
        "Flood sensor [power_source, flood_detector]", "Nudgle [power_source, nudgle]",
        "Door lock [power_source, lock]", "Doorbell [power_source, doorbell]"}},
      // Leftovers keep their list order.
      {List({"remote", "switch", "direction", "door"}),
       {"Switch [power_source, switch]", "Unknown device [power_source, remote, direction, door]"}},
  };
  for (const auto& c : cases) {
    // Node 5 and endpoint 1 are different numbers, so an exchange of the two would be noticed in
    // the metadata checks below.
    auto [devices, exclusive] = CreateDevices(Address(5, 1), c.caps);
    std::vector<std::string> got;
    for (const auto& d : devices) {
      got.push_back(Text(*d));
      EXPECT_EQ(d->metadata().zwave().node_id(), 5);
      EXPECT_EQ(d->metadata().zwave().endpoint_id(), 1);
    }
    // One comparison covers the number of devices, their order, their names and the order of their
    // capabilities.
    EXPECT_EQ(got, c.want);
    // Rows have no name of their own, so the first wanted device labels a failure; the row that
    // wants no devices has none to use.
    EXPECT_EQ(exclusive, c.exclusive) << (c.want.empty() ? "" : c.want[0]);
  }
}

TEST(MappingRules, KeysGroupsAndNames) {
  // Each field is given alone and must yield exactly one device. The last row is a capability
  // without a rule of its own: it falls to the unknown device, with an empty i18n key and group
  // OTHER.
  struct Case {
    const char* field;
    const char* name;
    const char* i18n;
    ostrelpb::Device::Group group;
  } const cases[] = {
      {"temperature", "Temperature sensor", "device.temperature", ostrelpb::Device::CLIMATE},
      {"illumination", "Illumination sensor", "device.illumination", ostrelpb::Device::OTHER},
      {"motion_detector", "Motion sensor", "device.motion", ostrelpb::Device::SECURITY},
      {"open_close", "Open/Close sensor", "device.open.close", ostrelpb::Device::SECURITY},
      {"humidity", "Humidity sensor", "device.humidity", ostrelpb::Device::CLIMATE},
      {"smoke_detector", "Smoke sensor", "device.smoke", ostrelpb::Device::SECURITY},
      {"carbon_monoxide_detector", "CO sensor", "device.co", ostrelpb::Device::SECURITY},
      {"carbon_dioxide_detector", "CO2 sensor", "device.co2", ostrelpb::Device::SECURITY},
      {"flood_detector", "Flood sensor", "device.flood", ostrelpb::Device::SECURITY},
      {"nudgle", "Nudgle", "device.nudgle", ostrelpb::Device::OTHER},
      {"lock", "Door lock", "device.lock", ostrelpb::Device::SECURITY},
      {"doorbell", "Doorbell", "device.doorbell", ostrelpb::Device::DOORBELLS},
      {"switch", "Switch", "device.switch", ostrelpb::Device::POWER},
      {"remote", "Unknown device", "", ostrelpb::Device::OTHER},
  };
  for (const auto& c : cases) {
    auto [devices, exclusive] = CreateDevices(Address(2, 0), List({c.field}));
    // Must stop the test on a wrong count, because the lines below read the first device.
    ASSERT_EQ(devices.size(), 1u) << c.field;
    EXPECT_EQ(devices[0]->name(), c.name);
    EXPECT_EQ(devices[0]->i18n(), c.i18n);
    EXPECT_EQ(devices[0]->group(), c.group) << c.field;
  }
  // Devices made from two capabilities. Switch with power meter has the same key and group as a
  // plain switch, although the table of the previous test wants the name "Energy sensor" for it.
  struct Pair {
    std::vector<Capability> caps;
    const char* i18n;
    ostrelpb::Device::Group group;
  } const pairs[] = {
      {List({"thermostat", "temperature"}), "device.thermostat", ostrelpb::Device::CLIMATE},
      {List({"color", "switch"}), "device.color.light", ostrelpb::Device::LIGHTS},
      {List({"level", "switch"}), "device.dimmer", ostrelpb::Device::POWER},
      {List({"switch", "power_meter"}), "device.switch", ostrelpb::Device::POWER},
      {List({"roller_shutter", "power_meter"}), "device.roller.shutter",
       ostrelpb::Device::ROLLER_SHUTTERS},
  };
  for (const auto& p : pairs) {
    auto [devices, exclusive] = CreateDevices(Address(2, 0), p.caps);
    ASSERT_EQ(devices.size(), 1u) << p.i18n;
    EXPECT_EQ(devices[0]->i18n(), p.i18n);
    EXPECT_EQ(devices[0]->group(), p.group) << p.i18n;
  }
  // A capability's own name overrides the rule's.
  std::vector<Capability> named = {{Cap("switch"), "Porch light"}};
  EXPECT_EQ(CreateDevices(Address(2, 0), named).first[0]->name(), "Porch light");
  // The tables above hold 13 named single capabilities and 5 pairs, 18 together. A rule added or
  // removed changes this number and calls for a matching row.
  EXPECT_EQ(Rules().size(), 18u);
}

}  // namespace
}  // namespace hubwarden::mapping
