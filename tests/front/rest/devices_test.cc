// The device endpoints, their data series and logs, through curl against the real server
// over real main and reports databases.
#include <gtest/gtest.h>

#include "front/rest/home_fixture.h"
#include "support/assert_ok.h"

namespace hubwarden::rest::testing_api {

using http::FormatID;
using http::ParseID;
namespace {

using nlohmann::json;

// Each test fills the fixture's stores with devices and reports, starts the server and then sends
// requests with curl to the home's device routes. It checks status and body, and for routes that
// write, also reads the stores again and looks at the events collected in events_. Seeded data is
// mostly in place before Start, and later steps in a test often build on what earlier requests
// left behind, so their order matters.
class DeviceEndpointTest : public HomeFixture {
 protected:
  std::string Dev(const core::Ref<core::Device>& d) {
    return Home() + "/devices/" + FormatID(d->ID);
  }
  // Reads the store anew on each call, so it shows what the last request wrote. It returns a value
  // and so cannot use a fatal assertion; a failed lookup is reported and gives null.
  core::Ref<core::Device> Stored(int64_t id) {
    auto d = devices_->FindBySiteAndID(*home_, id);
    EXPECT_TRUE(d);
    return d ? *d : nullptr;
  }
  // Keeps the order in which the store returns the devices, with the gateway's own device first,
  // which the delete test relies on.
  std::vector<std::string> DeviceNames() {
    std::vector<std::string> out;
    auto all = devices_->FindAllBySite(*home_);
    for (const auto& d : *all) out.push_back(d->Name);
    return out;
  }
};

// Checks the list against a full literal record, then that a single read gives the same record,
// then the error answers.
TEST_F(DeviceEndpointTest, ListReadAndTheRecordRules) {
  auto hall = AddLocation("Hall");
  auto lamp = AddDevice("Lamp", 3, {"switch", "powerMeter"}, {"lights"}, hall);
  // The switch alone gets a report, so the expected record shows powerMeter as an empty object
  // beside the filled switch.
  Seed(*lamp, 1700000000, [](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); });
  Start();
  auto list = Get(Home() + "/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = list.Json();
  ASSERT_EQ(j.size(), 2u);  // the gateway's own device and the lamp, in store order
  EXPECT_EQ(j[0]["metadata"]["gateway"]["mac"], "AA:BB:CC:DD:EE:FF");
  // Both sides are parsed, so the line breaks and key order of the literal do not matter.
  EXPECT_EQ(j[1],
            json::parse(R"({"id":")" + FormatID(lamp->ID) + R"(","name":"Lamp","description":"",
      "location":{"id":")" +
                        FormatID(hall->ID) + R"(","name":"Hall"},"groups":["lights"],
      "capabilities":{"powerMeter":{},"switch":{"state":"ON","timestamp":1700000000}},"tags":null,
      "virtual":false,"disabled":false,"icon":"","i18n":"","created":"","gatewayUid":"",
      "metadata":{"zwave":{"deviceId":3,"channelId":0}}})"));
  auto one = Get(Dev(lamp));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.Json(), j[1]);

  // A device of another site is asked for under the home's path. It must look exactly like an ID
  // that does not exist, so the answer does not reveal it.
  auto other = AddSite("Elsewhere");
  auto foreign = AddDevice("Foreign", 4, {}, {}, nullptr, "", other);
  // Bodies are compared as text, including the closing newline. "77" is a well-formed ID with no
  // device and gives 404, while "zz" is not hexadecimal and gives 400.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {Home() + "/devices/" + FormatID(foreign->ID), 404,
       "{\"message\":\"Not Found\",\"status\":404}\n"},
      {Home() + "/devices/77", 404, "{\"message\":\"Not Found\",\"status\":404}\n"},
      {Home() + "/devices/zz", 400,
       "{\"message\":\"strconv.ParseInt: parsing \\\"zz\\\": invalid syntax\",\"status\":400}\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// Runs one device through the JSON, form and capability routes in turn. Each part starts from the
// state the one before it left.
TEST_F(DeviceEndpointTest, UpdatesStoreThenAnnounce) {
  auto hall = AddLocation("Hall");
  auto other_site = AddSite("Elsewhere");
  auto foreign_room = AddLocation("Foreign", other_site);
  auto d = AddDevice("Old", 3, {"switch"}, {"lights", "power"}, hall);
  d->Tags = {"lamp"};
  // Tags must be in the store before the first request, or its clearing of them would prove
  // nothing.
  ASSERT_OK(devices_->Update(*d));
  Start();
  // The method is given explicitly because curl would send a body passed with -d as a POST.
  auto json_body = [](const std::string& body) {
    return std::vector<std::string>{"-X", "PUT", "-H", "Content-Type: application/json",
                                    "-d", body};
  };
  // A body without lists leaves no groups or tags; the location stays.
  auto r = Call(json_body(R"({"name":"New","description":"desc"})"), Dev(d));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  auto s = Stored(d->ID);
  EXPECT_EQ(s->Name, "New");
  EXPECT_EQ(s->Description, "desc");
  EXPECT_TRUE(s->Groups.empty());
  EXPECT_TRUE(s->Tags.empty());
  ASSERT_TRUE(s->Location);
  EXPECT_EQ(s->Location->ID, hall->ID);
  // One successful update announces one event.
  EXPECT_EQ(events_->Types(), (std::vector<std::string>{"DeviceUpdated"}));
  // "gates" adds the gate capability; a location of another site is 404 and nothing changes.
  r = Call(json_body(R"({"name":"Gate","groups":["gates"],"tags":["b","a"]})"), Dev(d));
  EXPECT_EQ(r.status, 200);
  s = Stored(d->ID);
  EXPECT_TRUE(s->Capabilities.contains("gate"));
  EXPECT_EQ(s->Tags, (std::set<std::string>{"a", "b"}));
  r = Call(json_body(R"({"name":"X","location":{"id":")" + FormatID(foreign_room->ID) + "\"}}"),
           Dev(d));
  // The room exists, but in another site. The name in the same body must not be stored either, so
  // the device is still called "Gate".
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Stored(d->ID)->Name, "Gate");
  // The two successful updates account for both events; the refused one added none.
  EXPECT_EQ(events_->Types().size(), 2u);

  // The form route: "type" power / lights / other, "locationId".
  auto kitchen = AddLocation("Kitchen");
  // The cases run in order on the same device and name the whole state expected after each.
  // "power" sets its group and clears the tags a and b; "lights" sets its group and the tag lamp;
  // "heater" changes neither, so lights and lamp remain while the location moves. Fields left out
  // of the form keep their value, as the name "Gate" does in the first case.
  struct FormCase {
    std::vector<std::string> form;
    std::set<std::string> groups, tags;
    std::string name;
    int64_t location;
  } forms[] = {
      {{"type=power"}, {"power"}, {}, "Gate", hall->ID},
      {{"type=lights", "name=Lamp"}, {"lights"}, {"lamp"}, "Lamp", hall->ID},
      {{"type=heater", "locationId=" + FormatID(kitchen->ID)},
       {"lights"},
       {"lamp"},
       "Lamp",
       kitchen->ID},
  };
  for (const auto& f : forms) {
    std::vector<std::string> args;
    // Curl encodes the value and sends the pairs as a form by POST, so no method is given.
    for (const auto& kv : f.form) args.insert(args.end(), {"--data-urlencode", kv});
    r = Call(args, Dev(d) + "/config");
    ASSERT_EQ(r.status, 200) << r.body;
    s = Stored(d->ID);
    EXPECT_EQ(s->Groups, f.groups);
    EXPECT_EQ(s->Tags, f.tags);
    EXPECT_EQ(s->Name, f.name);
    EXPECT_EQ(s->Location->ID, f.location);
  }
  EXPECT_EQ(Call({"-d", "locationId=" + FormatID(foreign_room->ID)}, Dev(d) + "/config").status,
            404);

  // Capabilities: adding one held already, or removing one lacking, writes and announces nothing.
  events_->Clear();
  // The events field is the running total after the request, not what it added. Adding battery
  // makes it 1, the repeat and the refused empty name leave it there, the removal makes it 2 and
  // the second removal leaves it at 2.
  struct CapCase {
    std::vector<std::string> args;
    std::string path;
    int status;
    size_t events;
  } caps[] = {
      {{"-d", "capability=battery"}, Dev(d) + "/capabilities", 200, 1},
      {{"-d", "capability=battery"}, Dev(d) + "/capabilities", 200, 1},
      {{"-d", "capability="}, Dev(d) + "/capabilities", 400, 1},
      {{"-X", "DELETE"}, Dev(d) + "/capabilities/battery", 200, 2},
      {{"-X", "DELETE"}, Dev(d) + "/capabilities/battery", 200, 2},
  };
  for (const auto& c : caps) {
    r = Call(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(events_->Events().size(), c.events) << c.path;
  }
  EXPECT_FALSE(Stored(d->ID)->Capabilities.contains("battery"));
}

// Removes one device by its own path, then the rest with a single request, and checks who stays
// and what is announced.
TEST_F(DeviceEndpointTest, DeleteOneAndAllButGatewaysAndVoiceAssistants) {
  auto a = AddDevice("A", 3);
  auto b = AddDevice("B", 4, {}, {"voiceAssistants"});
  auto c = AddDevice("C", 5);
  auto d = AddDevice("D", 6);
  Start();
  auto r = Call({"-X", "DELETE"}, Dev(a));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(events_->Types(), (std::vector<std::string>{"DeviceRemoved"}));
  events_->Clear();
  // The gateway's own device is in no group: mark it as the registration does.
  auto all = devices_->FindAllBySite(*home_);
  for (const auto& x : *all) {
    if (x->Metadata && x->Metadata->Gateway) {
      x->Groups = {"gateways"};
      // The change must be written to the store, since the request works on stored devices and not
      // on this copy.
      ASSERT_OK(devices_->Update(*x));
    }
  }
  r = Call({"-X", "DELETE"}, Home() + "/devices");
  EXPECT_EQ(r.status, 200);
  auto names = DeviceNames();
  EXPECT_EQ(names.size(), 2u);
  // A and then C and D are gone, which leaves the gateway's device at index 0 and B, protected by
  // its voiceAssistants group, at index 1.
  EXPECT_EQ(names[1], "B");
  auto evs = events_->Events();
  // Fatal on a wrong count, because both entries are indexed below. There is one event per removed
  // device, and each carries the device itself, so its name can be read after the removal.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<const events::DeviceRemoved>(evs[0])->Device->Name, "C");
  EXPECT_EQ(std::dynamic_pointer_cast<const events::DeviceRemoved>(evs[1])->Device->Name, "D");
}

// Sends a good backup, one with a bad entry and one under the wrong form field.
TEST_F(DeviceEndpointTest, RestoreCreatesNewDevicesOrNothing) {
  Start();
  std::string good = dir_.File("backup.json");
  // The stream is a temporary: it is closed at the end of this statement, so the file is complete
  // before curl reads it.
  std::ofstream(good)
      << R"([{"id":"7","name":"Plug","description":"d","groups":["power"],"tags":["t"],
      "capabilities":{"switch":{"state":"ON"},"powerMeter":{}},"metadata":{"zwave":{"deviceId":12,"channelId":1}}},
      {"id":"8","name":"Sensor","capabilities":{},"metadata":{"zwave":{"deviceId":13,"channelId":0}}}])";
  auto r = Call({"-F", "data=@" + good}, Home() + "/devices/restore");
  ASSERT_EQ(r.status, 200) << r.body;
  auto all = devices_->FindAllBySite(*home_);
  // The gateway's own device and the two from the backup, in that order, which is why the plug is
  // at index 1.
  ASSERT_EQ(all->size(), 3u);
  const auto& plug = (*all)[1];
  EXPECT_EQ(plug->Name, "Plug");
  // The ID in the backup is not taken over; the restored device gets a new one.
  EXPECT_NE(plug->ID, 7);
  EXPECT_EQ(plug->Metadata->ZWave->DeviceID, 12);
  EXPECT_EQ(plug->Metadata->ZWave->ChannelID, 1);
  // The capabilities are the keys of the backup's object; the switch state stored under one of
  // them does not become part of the name set.
  EXPECT_EQ(plug->Capabilities, (std::set<std::string>{"powerMeter", "switch"}));
  EXPECT_EQ(plug->Tags, (std::set<std::string>{"t"}));
  // Unlike updates and removals, a restore announces nothing.
  EXPECT_TRUE(events_->Events().empty());

  std::string bad = dir_.File("bad.json");
  // The first entry is valid and the second lacks an address. The message counts from 0, so it
  // names device 1, and the count of three below shows that the valid entry was not stored either.
  std::ofstream(bad)
      << R"([{"name":"Fine","metadata":{"zwave":{"deviceId":20}}},{"name":"NoAddress"}])";
  r = Call({"-F", "data=@" + bad}, Home() + "/devices/restore");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["message"], "device 1: no Z-Wave metadata");
  EXPECT_EQ(devices_->FindAllBySite(*home_)->size(), 3u);
  // The upload must come in the field "data"; under another name the file counts as missing.
  r = Call({"-F", "other=@" + good}, Home() + "/devices/restore");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["message"], "http: no such file");
}

// The backup's Z-Wave addresses are this box's nodes: a member's own site (theirs at once)
// takes none, so no command through it reaches the home's lock.
TEST_F(DeviceEndpointTest, RestoreOnlyIntoTheSiteOfThisBox) {
  // Uses node 5, the same address that the backup below carries.
  AddDevice("Front door", 5, {"lock"}, {"locks"});
  AddUser("reader", core::kPermissionRead);
  Start();
  auto reader = Bearer(Token("reader", "user-pass"));
  auto args = reader;
  // The reader has just the read permission on the home but may create a site of their own, which
  // sets up the case: full rights there, none over the home's nodes.
  args.insert(args.end(), {"-d", "name=Shed", "/api/v1/sites"});
  auto site = Curl(args);
  ASSERT_EQ(site.status, 200) << site.body;
  const std::string shed = "/api/v1/sites/" + site.Json().value("id", std::string());
  std::string backup = dir_.File("door.json");
  std::ofstream(backup) << R"([{"name":"Door","groups":["locks"],"capabilities":{"lock":{}},
      "metadata":{"zwave":{"deviceId":5,"channelId":0}}}])";
  args = reader;
  args.insert(args.end(), {"-F", "data=@" + backup, shed + "/devices/restore"});
  auto r = Curl(args);
  // Refused as not found, although the reader owns the site. The store is then read directly to
  // make sure that nothing was planted.
  EXPECT_EQ(r.status, 404) << r.body;
  auto planted = devices_->FindAllBySite(
      core::Site{.ID = *ParseID(site.Json().value("id", std::string("0")))});
  ASSERT_TRUE(planted);
  EXPECT_TRUE(planted->empty());
  // The owner restores into the home.
  r = Call({"-F", "data=@" + backup}, Home() + "/devices/restore");
  EXPECT_EQ(r.status, 200) << r.body;
  // The gateway, the front door and the restored door: an entry with the address of a device
  // already there is added beside it, not merged into it.
  EXPECT_EQ(devices_->FindAllBySite(*home_)->size(), 3u);
}

// Seeds today's first hours and asks for the series in several windows and units, then for the
// ranges without windows and for bad queries.
TEST_F(DeviceEndpointTest, DataWindowsOfTheDayAndHours) {
  // Days start at local midnight, so the zone is fixed for the test to make the seeded times and
  // the served windows agree.
  ZoneGuard zone("Europe/Warsaw");
  auto t = AddDevice("Thermo", 3, {"temperature"});
  auto door = AddDevice("Door", 4, {"openClose"});
  Time now = Time::Now().Local();
  // The seeded times count from the start of the current day, so the test works at whatever hour
  // it runs, even for reports that lie in the future.
  Time midnight = Time::Date(now.Year(), now.Month(), now.Day(), 0, 0, 0, 0, now.Zone());
  int64_t m = midnight.UnixSeconds();
  SeedTemperature(*t, m + 10, 20);
  SeedTemperature(*t, m + 20, 22);                          // window 0: mean 21
  SeedTemperature(*t, m + 3600, 68, ostrelpb::FAHRENHEIT);  // window 1: 20 °C
  SeedTemperature(*t, m - 10, 99);                          // yesterday: outside the day
  // Two openings and one closing within the first window; the closing must not count towards the
  // sum.
  Seed(*door, m + 5,
       [](auto& r) { r.mutable_open_close()->set_state(ostrelpb::OPEN_CLOSE_STATE_OPEN); });
  Seed(*door, m + 6,
       [](auto& r) { r.mutable_open_close()->set_state(ostrelpb::OPEN_CLOSE_STATE_OPEN); });
  Seed(*door, m + 7,
       [](auto& r) { r.mutable_open_close()->set_state(ostrelpb::OPEN_CLOSE_STATE_CLOSED); });
  Start();
  auto r =
      Get(Home() + "/devices/" + FormatID(t->ID) + "/data?c=temperature&range=day&interval=60");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The interval is in minutes: a day of 1440 minutes in steps of 60 gives 24 windows, and the
  // steps of 30 further down give 48.
  ASSERT_EQ(j["results"].size(), 24u);
  // The mean of 20 and 22 is 21, and the window runs from midnight to 3600 seconds later.
  EXPECT_EQ(j["results"][0], (json{{"data", {{"value", 21}, {"unit", "celsius"}}},
                                   {"timeRange", {{"start", m}, {"end", m + 3600}}}}));
  // 68 °F is 20 °C, but this value has gone through a conversion, so a tiny difference is allowed.
  EXPECT_NEAR(j["results"][1]["data"]["value"].get<double>(), 20, 1e-6);
  EXPECT_EQ(j["results"][2]["data"]["value"], 0);  // an empty window
  // Empty windows count as 0 and so set the minimum. The maximum of 21 shows that yesterday's 99
  // stayed out.
  EXPECT_EQ(j["min"]["value"], 0);
  EXPECT_EQ(j["max"]["value"], 21);
  EXPECT_EQ(j["capability"], "temperature");
  // Without a device in the path the series covers the site's devices, and the temperature unit
  // has no effect on the openings.
  r = Get(Home() + "/devices/data?c=openClose&range=day&interval=30&unit=celsius");
  j = r.Json();
  ASSERT_EQ(j["results"].size(), 48u);
  EXPECT_EQ(j["results"][0]["data"]["value"], 2);  // the sum of openings
  r = Get(Home() + "/devices/" + FormatID(t->ID) + "/data?c=temperature&unit=fahrenheit&range=day");
  // 21 × 9 / 5 + 32 = 69.8, compared exactly so that rounding from intermediate steps would fail.
  EXPECT_EQ(r.Json()["results"][0]["data"]["value"].get<double>(),
            69.8);  // 21 °C, without conversion steps
  // Hours (also the default range): no windows, the extreme bounds.
  for (const std::string q : {"c=temperature", "c=temperature&range=5hours"}) {
    r = Get(Home() + "/devices/data?" + q);
    EXPECT_EQ(r.body,
              "{\"results\":null,\"min\":{\"value\":1.7976931348623157e+308,\"unit\":\"celsius\"},"
              "\"max\":{\"value\":-1.7976931348623157e+308,\"unit\":\"celsius\"},\"capability\":"
              "\"temperature\"}\n")
        << q;
  }
  // A missing capability is handled like an unknown one, with an empty name after the colon.
  struct Bad {
    std::string query;
    int status;
    std::string message;
  } bad[] = {
      {"c=battery&range=day", 400, "Capability not supported: battery"},
      {"range=day", 400, "Capability not supported: "},
      {"c=temperature&range=day&interval=-5", 400, "invalid interval: -5"},
      {"c=temperature&range=fortnight", 400, "unsupported range: fortnight"},
      {"c=temperature&range=day&unit=kelvin", 400, "unsupported temperature unit: kelvin"},
  };
  for (const auto& b : bad) {
    r = Get(Home() + "/devices/data?" + b.query);
    EXPECT_EQ(r.status, b.status) << b.query << " " << r.body;
    EXPECT_EQ(r.Json()["message"], b.message) << b.query;
  }
}

// Covers paging over motion reports, then the choice and units of climate values, then devices
// without logs.
TEST_F(DeviceEndpointTest, LogsPagedNewestFirst) {
  auto motion = AddDevice("Motion", 3, {"motionDetector", "battery"});
  auto climate = AddDevice("Climate", 4, {"humidity", "temperature"});
  auto plain = AddDevice("Plain", 5, {"switch"});
  for (int i = 0; i < 12; ++i) {
    // Every third report is IDLE: 1002, 1005, 1008 and 1011. The index is captured by value for
    // use inside the callback.
    Seed(*motion, 1000 + i, [i](auto& r) {
      r.mutable_motion()->set_state(i % 3 == 2 ? ostrelpb::MotionReport::IDLE
                                               : ostrelpb::MotionReport::DETECTED);
    });
  }
  SeedTemperature(*climate, 500, 20);
  SeedTemperature(*climate, 600, 25);
  Seed(*climate, 700, [](auto& r) {
    r.mutable_humidity()->set_value(40);
    r.mutable_humidity()->set_unit(ostrelpb::PERCENTAGE);
  });
  Start();
  // Size 10 by default; the IDLE reports count in the page but are not listed.
  auto r = Get(Dev(motion) + "/logs");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  std::vector<int64_t> times;
  for (const auto& e : j) {
    EXPECT_EQ(e["value"], true);
    times.push_back(e["timestamp"]);
  }
  // The first page takes the ten newest reports, 1011 down to 1002. Four of them are IDLE and are
  // dropped afterwards, which leaves six.
  EXPECT_EQ(times, (std::vector<int64_t>{1010, 1009, 1007, 1006, 1004, 1003}));
  r = Get(Dev(motion) + "/logs?page=1&size=4");
  times.clear();
  for (const auto& e : r.Json()) times.push_back(e["timestamp"]);
  // Pages count from 0, so page 1 of size 4 skips 1011 to 1008 and takes 1007 to 1004. Dropping
  // the IDLE report at 1005 leaves three.
  EXPECT_EQ(times, (std::vector<int64_t>{1007, 1006, 1004}));
  r = Get(Dev(motion) + "/logs?page=5");
  // A page past the end gives null and not an empty array.
  EXPECT_EQ(r.body, "null\n");
  // Temperatures before humidity, in fahrenheit by default.
  r = Get(Dev(climate) + "/logs");
  j = r.Json();
  // The device has both capabilities and a newer humidity report, yet only the two temperatures
  // are listed, the one at 600 first.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["timestamp"], 600);
  EXPECT_EQ(j[0]["value"]["unit"], "fahrenheit");
  // 25 °C and 20 °C exactly, not 77.0000000774 and 68.0000000684 (the conversion's
  // nanokelvin steps).
  EXPECT_EQ(j[0]["value"]["value"].get<double>(), 77);
  EXPECT_EQ(j[1]["value"]["value"].get<double>(), 68);
  // Looks at the raw text as well, because a parsed 77.0 would compare equal to 77.
  EXPECT_NE(r.body.find("\"value\":77,"), std::string::npos) << r.body;
  r = Get(Dev(climate) + "/logs?unit=celsius");
  EXPECT_EQ(r.Json()[0]["value"], (json{{"value", 25}, {"unit", "celsius"}}));
  r = Get(Dev(climate) + "/logs?unit=kelvin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["message"], "unsupported temperature unit: kelvin");
  // A device with nothing but a switch has no log to show and answers 404, just like an ID that
  // does not exist.
  EXPECT_EQ(Get(Dev(plain) + "/logs").status, 404);
  EXPECT_EQ(Get(Home() + "/devices/99/logs").status, 404);
}

}  // namespace
}  // namespace hubwarden::rest::testing_api
