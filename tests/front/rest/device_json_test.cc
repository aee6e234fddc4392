// The JSON records of devices, locations, places and thermostat settings over real stores.
#include "front/rest/device_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "front/rest/home_fixture.h"
#include "front/rest/location_json.h"
#include "front/rest/thermostat_json.h"
#include "support/assert_ok.h"

namespace hubwarden::rest::testing_api {

using http::EncodeJSON;
using http::FormatID;
using http::JSON;
namespace {

using nlohmann::json;
using Fill = std::function<void(ostrelpb::DeviceReport&)>;

// The tests here put devices, locations and reports into the fixture's stores, turn them into JSON
// records and compare the result with literals written next to the input. Seed writes a report at
// a chosen second and the record functions read it back through reports_. Most comparisons go
// through Plain and so ignore key order; order and exact bytes are checked apart, on ordered
// values and encoded text. The last test wraps the text writers in a ListingCache and asks it from
// several threads.
class DeviceJSONTest : public HomeFixture {};

// Dumping and parsing again turns the ordered record into a plain nlohmann value, which keeps its
// keys sorted. Two records then compare equal whatever order their keys were written in.
json Plain(const JSON& j) { return json::parse(j.dump()); }

TEST_F(DeviceJSONTest, AttributesOfTheNewestReportOfEachMappedCapability) {
  // One device with one capability: want is just the attribute object under that capability, not
  // the whole record.
  struct Row {
    std::string capability;
    std::vector<Fill> reports;  // stored at 100, 200, ...
    json want;
  };
  // The returned function runs long after meter has returned, so it must hold v and u by value.
  auto meter = [](double v, ostrelpb::Unit u) -> Fill {
    return [=](auto& r) {
      r.mutable_power_meter()->set_value(v);
      r.mutable_power_meter()->set_unit(u);
    };
  };
  // A capability may appear in several rows, because each row gets a device of its own. The first
  // row stores OFF at 100 and ON at 200 and expects ON with 200, so the newer report wins. For
  // powerMeter the unit picks the key: watt gives power, volt voltage, ampere current, and KWH
  // leaves the object empty.
  const std::vector<Row> rows = {
      {"switch",
       {[](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_OFF); },
        [](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); }},
       {{"state", "ON"}, {"timestamp", 200}}},
      {"switch",
       {[](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_UNKNOWN); }},
       {{"state", "???"}, {"timestamp", 100}}},
      {"switch", {}, json::object()},
      {"powerMeter",
       {meter(12.5, ostrelpb::WATT)},
       {{"power", {{"value", 12.5}, {"unit", "watt"}}}}},
      {"powerMeter", {meter(230, ostrelpb::VOLT)}, {{"voltage", {{"value", 230}, {"unit", "V"}}}}},
      {"powerMeter",
       {meter(0.5, ostrelpb::AMPERE)},
       {{"current", {{"value", 0.5}, {"unit", "A"}}}}},
      {"powerMeter", {meter(3, ostrelpb::KWH)}, json::object()},
      {"colorControl",
       {[](auto& r) {
         // The first pair fixes the element type, and the bare braces after it are converted to
         // that type. Cold is added before warm, while the expected object names them by key, so a
         // mix-up of the two would show.
         for (auto [c, v] : {std::pair{ostrelpb::COLOR_RED, 10},
                             {ostrelpb::COLOR_COLD_WHITE, 20},
                             {ostrelpb::COLOR_WARM_WHITE, 30}}) {
           auto* cv = r.mutable_color()->add_values();
           cv->set_component(c);
           cv->set_value(v);
         }
       }},
       {{"red", 10}, {"warm", 30}, {"cold", 20}}},
      {"remote",
       {[](auto& r) {
         // With all three fields set, all three appear. The next row sets just the key: the event
         // is then left out, but count is still written as 0.
         r.mutable_remote()->set_event(ostrelpb::RemoteReport::HELD_DOWN);
         r.mutable_remote()->set_key(2);
         r.mutable_remote()->set_count(3);
       }},
       {{"event", "HELD_DOWN"}, {"key", 2}, {"count", 3}}},
      {"remote", {[](auto& r) { r.mutable_remote()->set_key(1); }}, {{"key", 1}, {"count", 0}}},
      {"rollerShutter",
       {[](auto& r) { r.mutable_roller_shutter_level()->set_value(40); }},
       {{"level", {{"value", 40}, {"timestamp", 100}}}, {"timestamp", 100}}},
      {"gate",
       {[](auto& r) { r.mutable_gate()->set_state(ostrelpb::GATE_CYCLED); }},
       {{"state", "cycled"}, {"timestamp", 100}}},
      {"gate",
       {[](auto& r) { r.mutable_gate()->set_state(ostrelpb::GATE_UNKNOWN); }},
       {{"state", "???"}, {"timestamp", 100}}},
      {"temperature",
       {[](auto& r) {
         // Measured values are nested with their unit under the capability's own name, and the
         // report's time stands beside them rather than inside.
         r.mutable_temperature()->set_value(21.5);
         r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
       }},
       {{"temperature", {{"value", 21.5}, {"unit", "celsius"}}}, {"timestamp", 100}}},
      {"humidity",
       {[](auto& r) {
         r.mutable_humidity()->set_value(40);
         r.mutable_humidity()->set_unit(ostrelpb::PERCENTAGE);
       }},
       {{"humidity", {{"value", 40}, {"unit", "percentage"}}}, {"timestamp", 100}}},
      {"illumination",
       {[](auto& r) {
         r.mutable_illumination()->set_value(300);
         r.mutable_illumination()->set_unit(ostrelpb::LUX);
       }},
       {{"illumination", {{"value", 300}, {"unit", "lux"}}}, {"timestamp", 100}}},
      {"openClose",
       {[](auto& r) { r.mutable_open_close()->set_state(ostrelpb::OPEN_CLOSE_STATE_CLOSED); }},
       {{"state", "closed"}, {"timestamp", 100}}},
      {"motionDetector",
       {[](auto& r) { r.mutable_motion()->set_state(ostrelpb::MotionReport::DETECTED); }},
       {{"motion", true}, {"timestamp", 100}}},
      {"floodDetector",
       {[](auto& r) { r.mutable_flood()->set_state(ostrelpb::FloodReport::CLEAR); }},
       {{"flood", false}, {"timestamp", 100}}},
      {"smokeDetector",
       {[](auto& r) { r.mutable_smoke()->set_state(ostrelpb::SMOKE_STATE_TEST); }},
       {{"smoke", true}, {"timestamp", 100}}},
      {"coDetector",
       {[](auto& r) {
         // A silenced alarm reads as false, whereas the TEST state in the smoke row above reads as
         // true. The flag therefore depends on the particular state and not on whether the
         // detector is idle.
         r.mutable_carbon_monoxide_state()->set_state(ostrelpb::CARBON_MONOXIDE_STATE_SILENCED);
       }},
       {{"co", false}, {"timestamp", 100}}},
      {"co2Detector",
       {[](auto& r) {
         r.mutable_carbon_dioxide()->set_state(ostrelpb::CARBON_DIOXIDE_STATE_DETECTED);
       }},
       {{"co2", true}, {"timestamp", 100}}},
      {"battery", {}, json::object()},
  };
  // Incremented before use, so the first row gets node 11 and no two rows share a node, even where
  // they share a name.
  int node = 10;
  for (const auto& row : rows) {
    auto d = AddDevice(row.capability, ++node, {row.capability});
    int64_t at = 100;
    for (const auto& f : row.reports) {
      Seed(*d, at, f);
      at += 100;
    }
    auto j = Plain(JSONDevice(*d, reports_.get()));
    // Since j is not const, indexing a missing capability would insert null, and null does not
    // equal an empty object. The rows that expect {} thus also prove that the capability is
    // listed.
    EXPECT_EQ(j["capabilities"][row.capability], row.want) << row.capability << " node " << node;
    // Without a report service nothing is read.
    EXPECT_EQ(Plain(JSONDevice(*d, nullptr))["capabilities"][row.capability], json::object());
  }
}

// Compares a device with nothing set against the full record, then one with a location, groups and
// tags.
TEST_F(DeviceJSONTest, RecordKeysInOrderWithNullListsAndSortedGroupsAndTags) {
  auto kitchen = AddLocation("Kitchen");
  auto bare = AddDevice("Bare", 5);
  auto j = Plain(JSONDevice(*bare, reports_.get()));
  // Unset lists and the missing location are null and not [], while capabilities stays an object
  // even when empty. Clients see this difference, so keep it when changing the writer.
  json want = {{"id", FormatID(bare->ID)},
               {"name", "Bare"},
               {"description", ""},
               {"location", nullptr},
               {"groups", nullptr},
               {"capabilities", json::object()},
               {"tags", nullptr},
               {"virtual", false},
               {"disabled", false},
               {"icon", ""},
               {"i18n", ""},
               {"created", ""},
               {"gatewayUid", ""},
               {"metadata", {{"zwave", {{"deviceId", 5}, {"channelId", 0}}}}}};
  EXPECT_EQ(j, want);
  std::vector<std::string> keys;
  // Read from the ordered value directly, because Plain would sort the keys and hide a wrong
  // order.
  JSON ordered = JSONDevice(*bare, nullptr);
  for (const auto& [k, _] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "location", "groups",
                                            "capabilities", "tags", "virtual", "disabled", "icon",
                                            "i18n", "created", "gatewayUid", "metadata"}));

  // Groups and tags are given out of order on purpose: "power", "lights", "climate" must come back
  // as climate, lights, power.
  auto full = AddDevice("Lamp", 6, {}, {"power", "lights", "climate"}, kitchen);
  full->Tags = {"zeta", "lamp", "alpha"};
  ASSERT_OK(devices_->Update(*full));
  auto stored = devices_->FindBySiteAndID(*home_, full->ID);
  // The outer test says that the lookup worked, the inner one that it found a device. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  j = Plain(JSONDevice(**stored, reports_.get()));
  EXPECT_EQ(j["location"], (json{{"id", FormatID(kitchen->ID)}, {"name", "Kitchen"}}));
  EXPECT_EQ(j["groups"], (json{"climate", "lights", "power"}));
  EXPECT_EQ(j["tags"], (json{"alpha", "lamp", "zeta"}));
}

// No report is seeded, yet the gateway capability still has attributes: they come from the
// metadata and the clock.
TEST_F(DeviceJSONTest, GatewayDeviceAnsweredWithoutTheReportStore) {
  auto all = devices_->FindAllBySite(*home_);
  ASSERT_TRUE(all);
  core::Ref<core::Device> gw;
  for (const auto& d : *all) {
    if (d->Metadata && d->Metadata->Gateway) gw = d;
  }
  ASSERT_TRUE(gw);
  // Set on the object in memory and not written back, which is enough because JSONDevice takes the
  // capabilities from the device it is handed.
  gw->Capabilities = {"gateway"};
  // The time stamp is the current second, which may tick during the call. It is therefore checked
  // against a range from before to after, not against a single value.
  int64_t before = Time::Now().UnixSeconds();
  auto j = Plain(JSONDevice(*gw, reports_.get()));
  int64_t after = Time::Now().UnixSeconds();
  EXPECT_EQ(j["gatewayUid"], gw->Metadata->Gateway->UID);
  EXPECT_FALSE(gw->Metadata->Gateway->UID.empty());
  EXPECT_EQ(j["metadata"]["gateway"]["uid"], gw->Metadata->Gateway->UID);
  EXPECT_EQ(j["metadata"]["gateway"]["mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_FALSE(j["metadata"].contains("zwave"));
  const auto& a = j["capabilities"]["gateway"];
  EXPECT_EQ(a["online"], true);
  EXPECT_EQ(a["uid"], gw->Metadata->Gateway->UID);
  EXPECT_GE(a["timestamp"].get<int64_t>(), before);
  EXPECT_LE(a["timestamp"].get<int64_t>(), after);
  // The capability on a device without gateway: no UID to show.
  auto plain = AddDevice("Z", 7, {"gateway"});
  EXPECT_EQ(Plain(JSONDevice(*plain, reports_.get()))["capabilities"]["gateway"]["uid"], "");
  // A metadata without either part.
  core::Device none;
  // Metadata that is present but has neither a gateway nor a Z-Wave part gives an empty object,
  // not null.
  none.Metadata = std::make_shared<core::Metadata>();
  EXPECT_EQ(Plain(JSONDevice(none, reports_.get()))["metadata"], json::object());
}

// The routes' text written straight from the records is the encoding of the values, byte
// for byte: escapes, invalid UTF-8, empty and full lists, every metadata form, attributes
// of stored reports, the gateway's own device.
TEST_F(DeviceJSONTest, DeviceTextIsTheEncodingOfTheRecord) {
  // The name mixes HTML characters, the line separator U+2028, a byte that is never valid in UTF-8
  // and a control character, so each kind of escape is needed in one string.
  auto odd = AddLocation("Hall <\"main\"> & \xE2\x80\xA8 \xFF\x01");
  auto a = AddDevice("Lamp \u00e9\t\\ </script>", 3,
                     {"switch", "powerMeter", "temperature", "gateway", "battery"},
                     {"lights", "power"}, odd);
  // The length is given because the text has a NUL after three characters, where a plain C string
  // would end. It counts 4 bytes up to and including the NUL, 5 for "byte " and 7 for the rest,
  // together 16. The pair C3 28 is a broken two-byte sequence.
  a->Description = std::string("nul\0byte \xC3\x28 \xF0\x9F\x92\xA1", 16);
  a->Tags = {"b", "a&b"};
  a->Icon = "\xE2\x80\xA9";
  a->I18N = "zwave.wall.plug";
  ASSERT_OK(devices_->Update(*a));
  auto b = AddDevice("", 4, {"colorControl", "remote", "humidity"});
  Seed(*a, 1700000000, [](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); });
  Seed(*a, 1700000001, [](auto& r) {
    // This tiny value and the 1e21 below it lie far from everyday sizes, so both writers must
    // agree on how they print very small and very large doubles.
    r.mutable_power_meter()->set_value(1e-7);
    r.mutable_power_meter()->set_unit(ostrelpb::WATT);
  });
  SeedTemperature(*a, 1700000002, 1e21);
  Seed(*b, 1700000003, [](auto& r) {
    auto* cv = r.mutable_color()->add_values();
    cv->set_component(ostrelpb::COLOR_RED);
    cv->set_value(255);
  });
  Seed(*b, 1700000004, [](auto& r) { r.mutable_remote()->set_key(7); });
  Seed(*b, 1700000005, [](auto& r) {
    r.mutable_humidity()->set_value(45.25);
    r.mutable_humidity()->set_unit(ostrelpb::PERCENTAGE);
  });
  auto all = devices_->FindAllBySite(*home_);
  ASSERT_TRUE(all);
  for (const auto& d : *all) {
    if (d->Metadata && d->Metadata->Gateway) d->Capabilities.insert("gateway");
  }
  all->push_back(std::make_shared<core::Device>());  // no metadata at all
  all->push_back(nullptr);
  // The gateway's attribute carries the second of the answer.
  const int64_t from = Time::Now().UnixSeconds();
  // Both forms are made between the two clock readings. The device without metadata and the null
  // entry at the end of the list must be handled alike by both.
  const std::string text = DeviceArrayText(*all, reports_.get());
  const std::string want = EncodeJSON(JSONDeviceArray(*all, reports_.get()));
  const std::string one = DeviceText(*a, reports_.get());
  const std::string want_one = EncodeJSON(JSONDevice(*a, reports_.get()));
  const int64_t to = Time::Now().UnixSeconds();
  // The second may tick between the two calls, so gateway stamps that lie between from and to are
  // masked on both sides before comparing.
  EXPECT_EQ(MaskGatewaySecond(text, from, to), MaskGatewaySecond(want, from, to));
  EXPECT_EQ(MaskGatewaySecond(one, from, to), MaskGatewaySecond(want_one, from, to));
  // Guards against an empty comparison: the stored stamp must really be in the text. It lies far
  // outside the masked range, so masking cannot hide a difference in it.
  EXPECT_NE(want.find("\"timestamp\":1700000000"), std::string::npos) << want;
  // Shows that the mask did find a gateway stamp, which it writes as the word now.
  EXPECT_NE(MaskGatewaySecond(want, from, to).find("\"timestamp\":now"), std::string::npos) << want;
  EXPECT_EQ(DeviceArrayText({}, reports_.get()), EncodeJSON(JSONDeviceArray({}, reports_.get())));
}

// Checks the smaller records one after another, each first with its optional parts unset and then
// with them filled in, where it has any.
TEST_F(DeviceJSONTest, LocationPlaceAndThermostatSettingRecords) {
  auto hall = AddLocation("Hall");
  EXPECT_EQ(Plain(JSONLocation(*hall)), (json{{"id", FormatID(hall->ID)}, {"name", "Hall"}}));
  core::List<core::Device> none;
  // An empty device list leaves the key out altogether, while the list of one device below adds
  // it.
  EXPECT_FALSE(Plain(JSONLocation(*hall, &none, reports_.get())).contains("devices"));
  core::List<core::Device> one = {AddDevice("D", 9, {}, {}, hall)};
  auto with = Plain(JSONLocation(*hall, &one, reports_.get()));
  ASSERT_EQ(with["devices"].size(), 1u);
  EXPECT_EQ(with["devices"][0]["name"], "D");
  // No locations give an empty array, unlike the null used for a device's empty groups and tags.
  EXPECT_EQ(Plain(JSONLocationSlice({})), json::array());

  core::Place p;
  // IDs are written as hexadecimal without prefix or padding, so 0x2a becomes "2a".
  p.ID = 0x2a;
  p.Name = "Office";
  p.Radius = 150;
  EXPECT_EQ(Plain(JSONPlace(p)),
            (json{{"id", "2a"}, {"name", "Office"}, {"coordinates", nullptr}, {"radius", 150}}));
  // Coordinates are written as strings in their shortest form: 50.0614 stays as it is and 20 gets
  // no decimal point.
  p.Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{50.0614, 20});
  EXPECT_EQ(Plain(JSONPlace(p))["coordinates"],
            (json{{"latitude", "50.0614"}, {"longitude", "20"}}));

  core::ThermostatSetting s;
  s.ID = 0x1f;
  s.Site = home_;
  s.Timestamp = Time::Unix(1700000000);
  s.Setpoint =
      std::make_shared<core::ThermostatSetpoint>(core::ThermostatSetpoint{21.5, "celsius"});
  s.Mode = "heat";
  s.FanMode = "off";
  // Compared as text, so key order and the closing newline count too. The location and device are
  // unset here and give empty strings, not null.
  EXPECT_EQ(EncodeJSON(JSONThermostatSetting(s)),
            "{\"id\":\"1f\",\"siteId\":\"" + FormatID(home_->ID) +
                "\",\"locationId\":\"\",\"deviceId\":\"\",\"setpoint\":{\"value\":21.5,\"unit\":"
                "\"celsius\"},"
                "\"mode\":\"heat\",\"fanMode\":\"off\",\"timestamp\":1700000000}\n");
  s.Location = hall;
  EXPECT_EQ(Plain(JSONThermostatSetting(s))["locationId"], FormatID(hall->ID));
}

TEST_F(DeviceJSONTest, DeviceRecordsReadBack) {
  struct Row {
    const char* text;
    const char* err;  // "" for success
  };
  // The success checks below are fixed to the first row's values, so a further row with an empty
  // err would have to carry the same content.
  const Row rows[] = {
      {R"({"name":"A","location":{"id":"1f"},"groups":["x"],"tags":null,"capabilities":{"switch":{}},"metadata":{"zwave":{"deviceId":4,"channelId":1}}})",
       ""},
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field Device_.name of type string"},
      {R"({"groups":"x"})",
       "json: cannot unmarshal string into Go struct field Device_.groups of type []string"},
      {R"({"location":{"id":"zz"}})", "strconv.ParseInt: parsing \"zz\": invalid syntax"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Device_"},
  };
  for (const auto& row : rows) {
    // The text itself must be valid JSON, since parse throws otherwise. What is tested is the step
    // from a JSON value to a record, including the exact error wording.
    auto r = ParseDeviceRecord(JSON::parse(row.text));
    if (*row.err == 0) {
      ASSERT_TRUE(r) << row.text << ": " << r.error().Message();
      EXPECT_EQ(r->Name, "A");
      EXPECT_TRUE(r->HasLocation);
      // The ID is read as hexadecimal: "1f" is 31. A string such as "zz" fails in the fourth error
      // row instead of becoming 0.
      EXPECT_EQ(r->LocationID, 0x1f);
      EXPECT_EQ(r->Groups, (std::vector<std::string>{"x"}));
      EXPECT_TRUE(r->Tags.empty());
      EXPECT_EQ(r->Capabilities, (std::vector<std::string>{"switch"}));
      EXPECT_TRUE(r->HasZWave);
      EXPECT_EQ(r->ZWaveDeviceID, 4);
      EXPECT_EQ(r->ZWaveChannelID, 1);
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().Message(), row.err);
    }
  }
}

// A kept listing is made once for every request that wants it meanwhile; in a later second
// it is the same bytes with the gateways' time stamps moved on, without a reading; one
// without a stamp is given as it is.
TEST_F(DeviceJSONTest, KeptListingsAreMadeOnceAndMoveOnWithTheClock) {
  auto all = devices_->FindAllBySite(*home_);
  ASSERT_TRUE(all);
  for (const auto& d : *all) {
    if (d->Metadata && d->Metadata->Gateway) d->Capabilities.insert("gateway");
  }
  AddDevice("Lamp", 3, {"switch", "gateway"});  // a second stamp
  // Read again so that the listing holds the device just added.
  ASSERT_TRUE(all = devices_->FindAllBySite(*home_));
  // Added after the listing was read, so it is not part of it. Without the gateway capability its
  // own text carries no stamp, which the last part of the loop needs.
  auto lamp = AddDevice("Plain", 4, {"switch"});
  for (;;) {  // within one second of the clock (tried again when it ticked meanwhile)
    // Both the cache and the counter are new in each attempt, so an attempt given up halfway
    // leaves nothing behind for the next.
    ListingCache cache;
    const int64_t now = Time::Now().UnixSeconds();
    // The 0 stands where the later key for one device has that device's ID; here the whole listing
    // is wanted. The last field is the second the answer is for.
    const ListingCache::Key key{home_->ID, 0, 1, 1, now};
    // Atomic because make may run on whichever of the eight threads asks first.
    std::atomic<int> made{0};
    auto make = [&]() -> Result<ListingCache::Made> {
      ++made;
      ListingCache::Made m;
      // Besides the text, the writer fills in Stamps, which lets the cache move the times on later
      // without calling make again.
      m.Text = DeviceArrayText(*all, reports_.get(), &m.Stamps);
      return m;
    };
    // Sized before the threads start: each writes to its own string, and the vector never moves
    // them.
    std::vector<std::string> got(8);
    {
      // The jthreads join when this inner scope ends, so the strings and the counter are complete
      // before they are read below.
      std::vector<std::jthread> requests;
      for (auto& text : got) {
        requests.emplace_back([&] {
          auto kept = cache.Answer(key, make);
          // A failed assertion leaves just this lambda, so that thread's text stays empty and the
          // comparison with the first one can show it.
          ASSERT_TRUE(kept);
          text = (*kept)->Text;
        });
      }
    }
    // If the clock ticked while the text was made, its stamps may differ from now and the searches
    // below would miss them, so the attempt is thrown away.
    if (Time::Now().UnixSeconds() != now) continue;
    EXPECT_EQ(made.load(), 1);
    for (const auto& text : got) EXPECT_EQ(text, got[0]);
    const std::string stamp = "\"timestamp\":" + std::to_string(now);
    size_t stamps = 0;
    for (size_t at = got[0].find(stamp); at != std::string::npos; at = got[0].find(stamp, at + 1))
      ++stamps;
    EXPECT_GE(stamps, 2u);
    // The next second's answer, without a reading: the stamps of that second, nothing else.
    ListingCache::Key next = key;
    // Only the second differs from the first key, so the kept text may be reused with its stamps
    // moved on.
    next.Second = now + 1;
    auto later = cache.Answer(next, make);
    ASSERT_TRUE(later);
    EXPECT_EQ(made.load(), 1);
    std::string want = got[0];
    const std::string moved = "\"timestamp\":" + std::to_string(now + 1);
    // Builds the expected text by hand from the first answer, so a change outside the stamps would
    // show as well.
    for (size_t at = want.find(stamp); at != std::string::npos; at = want.find(stamp, at + 1))
      want.replace(at, stamp.size(), moved);
    EXPECT_EQ((*later)->Text, want);
    // Other generations: read again.
    ListingCache::Key changed = key;
    // The second is the same but the device generation goes from 1 to 2, which must make the kept
    // text useless and raise the count to 2.
    changed.Devices = 2;
    ASSERT_TRUE(cache.Answer(changed, make));
    EXPECT_EQ(made.load(), 2);
    // A device without a stamp: the same bytes in any later second.
    const ListingCache::Key one{home_->ID, lamp->ID, 1, 1, now};
    auto make_one = [&]() -> Result<ListingCache::Made> {
      ++made;
      ListingCache::Made m;
      m.Text = DeviceText(*lamp, reports_.get(), &m.Stamps);
      return m;
    };
    auto first = cache.Answer(one, make_one);
    ListingCache::Key one_later = one;
    one_later.Second = now + 5;
    auto again = cache.Answer(one_later, make_one);
    // Checked once more, so that the shared pointer is compared only when the calls fell within
    // the key's second.
    if (Time::Now().UnixSeconds() != now) continue;
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());  // shared, not copied
    // One call for the listing, one for the changed generation and one for the single device; the
    // request five seconds later added none.
    EXPECT_EQ(made.load(), 3);
    break;
  }
}

}  // namespace
}  // namespace hubwarden::rest::testing_api
