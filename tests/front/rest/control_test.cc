// The device control families (lights, power outlets, locks, roller shutters, valves)
// through curl, with the command layer over the recording Z-Wave backend.
#include <gtest/gtest.h>

#include "command/commands/handler.h"
#include "front/rest/home_fixture.h"
#include "support/assert_ok.h"

namespace hubwarden::rest::testing_api {

using http::FormatID;
namespace {

using nlohmann::json;

// Drives the device control routes with curl and compares the status, the body and the device
// commands that reached the recording backend. Each test adds its locations and devices, calls
// Start() so that the server has a port, then runs a table of requests through RunCases. After
// each request Sent() empties the shared record, so a row is compared with its own commands alone.
// The rows of a table run in order against the same devices.
class ControlTest : public HomeFixture {
 protected:
  // The recorded device calls as "<op> <node> <args...>" (resolver look-ups left out).
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& c : zwave_->Calls()) {
      // Device operations carry a dot, as in "Switch.On"; an op without one is a look-up and is
      // dropped.
      if (c.op.find('.') == std::string::npos) continue;
      std::string line = c.op + " " + c.device;
      // An empty argument still adds its space, so a colour call with no channels reads "Color.Set
      // zwave(11,0)  0s", with two spaces.
      for (const auto& a : c.args) line += " " + a;
      out.push_back(line);
    }
    // Without this the next row would also see the commands of this one.
    zwave_->ClearCalls();
    return out;
  }
  struct Case {
    std::string name;
    // Empty means a plain POST. Rows that pass -d need no -X, since curl then posts by itself.
    std::vector<std::string> args;  // curl arguments before the path
    std::string path;               // after the site's prefix
    int status;
    // Compared whole and in order; {} asserts that the request sent no device command.
    std::vector<std::string> sent;
    std::string body = "";  // "" expects an empty body unless status >= 400
  };
  void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r =
          Call(c.args.empty() ? std::vector<std::string>{"-X", "POST"} : c.args, Home() + c.path);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body) << c.name;
      } else if (c.status == 200) {
        EXPECT_EQ(r.body, "") << c.name;
      }
      // The checks above are EXPECTs, which do not return, so the record is drained even after a
      // wrong status and nothing leaks into the next row.
      EXPECT_EQ(Sent(), c.sent) << c.name;
    }
  }
  static std::string Path(const std::string& p) { return p; }
};

TEST_F(ControlTest, LightsSelectByTagLocationAndDeviceAnd404WhenEmpty) {
  auto hall = AddLocation("Hall");
  auto kitchen = AddLocation("Kitchen");
  auto l1 = AddDevice("L1", 11, {"switch"}, {"lights"}, hall);
  auto l2 = AddDevice("L2", 12, {"switch"}, {"lights"}, kitchen);
  auto l3 = AddDevice("L3", 13, {"switch"}, {"lights"});  // no location
  // A switch like the lights but in the "power" group, so /lights/on must leave node 14 out. Keep
  // it right after L3: the rows below reach it as l3->ID + 1.
  AddDevice("Plug", 14, {"switch"}, {"power"}, hall);
  // L2 is tagged before L1, yet the tag row expects node 11 before node 12: the order of the
  // updates does not decide the order of the commands.
  l2->Tags = {"lamp"};
  ASSERT_OK(devices_->Update(*l2));
  l1->Tags = {"lamp"};
  ASSERT_OK(devices_->Update(*l1));
  Start();
  const std::string H = FormatID(hall->ID), K = FormatID(kitchen->ID), D1 = FormatID(l1->ID);
  // A selection that matches no light answers 404. Colour values go out in hex, so w=40 becomes
  // "cold white=28". The colour form is parsed before the device is looked up: r=x on the plug's
  // ID gives 400, not 404. Full white switches the light on first and sets the colour second.
  RunCases({
      {"all on",
       {},
       "/lights/on",
       200,
       {"Switch.On zwave(11,0)", "Switch.On zwave(12,0)", "Switch.On zwave(13,0)"}},
      {"tag",
       {"-X", "POST", "-d", "tag=lamp"},
       "/lights/off",
       200,
       {"Switch.Off zwave(11,0)", "Switch.Off zwave(12,0)"}},
      {"location and tag",
       {"-d", "tag=lamp"},
       "/locations/" + K + "/lights/on",
       200,
       {"Switch.On zwave(12,0)"}},
      {"location without lights",
       {},
       "/locations/" + FormatID(kitchen->ID + 100) + "/lights/on",
       404,
       {}},
      {"device", {"-d", "level=40"}, "/lights/" + D1 + "/level", 200, {"Level.Set zwave(11,0) 40"}},
      {"a plug is no light", {}, "/lights/" + FormatID(l3->ID + 1) + "/on", 404, {}},
      {"bad level", {"-d", "level=x"}, "/lights/" + D1 + "/level", 400, {}},
      {"bad id", {}, "/lights/zz/on", 400, {}},
      {"colour w only",
       {"-d", "w=40"},
       "/lights/" + D1 + "/color",
       200,
       {"Color.Set zwave(11,0) cold white=28 0s"}},
      {"no colour", {}, "/lights/" + D1 + "/color", 200, {"Color.Set zwave(11,0)  0s"}},
      {"colour parsed first", {"-d", "r=x"}, "/lights/" + FormatID(l3->ID + 1) + "/color", 400, {}},
      {"full white",
       {},
       "/lights/" + D1 + "/color/intensity",
       200,
       {"Switch.On zwave(11,0)", "Color.Set zwave(11,0) red=ff,green=ff,blue=ff,cold white=ff 0s"}},
  });
  // The hall also holds the plug, and L3 has no location, so L1 alone remains.
  auto lights = Get(Home() + "/locations/" + H + "/lights");
  ASSERT_EQ(lights.status, 200);
  ASSERT_EQ(lights.Json().size(), 1u);
  EXPECT_EQ(lights.Json()[0]["name"], "L1");
  // Listing with a tag nobody has gives an empty array, where a command on an empty selection
  // gives 404. The newline is part of the body.
  EXPECT_EQ(Get(Home() + "/lights?tag=none").body, "[]\n");
  // No colour after a failed switch-on.
  zwave_->FailOnce("Switch.On", Error("no answer"));
  // The failed call is recorded too, so the list holds the Switch.On and shows that no Color.Set
  // followed it.
  RunCases({{"white after failure",
             {},
             "/lights/" + D1 + "/color/intensity",
             500,
             {"Switch.On zwave(11,0)"}}});
}

TEST_F(ControlTest, TheFirstFailureStopsTheRest) {
  for (int n = 21; n <= 23; ++n) AddDevice("L" + std::to_string(n), n, {"switch"}, {"lights"});
  Start();
  bool armed = false;
  // The failure is armed from inside the first Switch.On, so node 21 still succeeds and node 22
  // takes the error. The flag keeps later calls from arming it again.
  zwave_->OnCall([&](const hubwarden::testing::FakeCall& c) {
    if (c.op == "Switch.On" && !armed) {
      armed = true;
      zwave_->FailOnce("Switch.On", Error("node 22 does not answer"));
    }
  });
  auto r = Call({"-X", "POST"}, Home() + "/lights/on");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["message"], "node 22 does not answer");
  // Node 23 is missing because the loop ends at the first error; node 21 stays switched on, as
  // nothing is sent to undo it.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Switch.On zwave(21,0)", "Switch.On zwave(22,0)"}));
}

TEST_F(ControlTest, PowerLocksShuttersAndValves) {
  auto hall = AddLocation("Hall");
  auto p1 = AddDevice("P1", 31, {"switch"}, {"power"});
  AddDevice("P2", 32, {"switch"}, {"power"}, hall);
  auto lock = AddDevice("Lock", 33, {"lock"}, {}, hall);
  // A switch in no group: /power/<id>/on skips it, while the level and lock routes reach it by ID.
  auto plain = AddDevice("Plain", 34, {"switch"});
  auto shutter = AddDevice("Shutter", 35, {"rollerShutter"}, {}, hall);
  AddDevice("Valve", 36, {"valveController"});
  auto valve2 = AddDevice("Valve2", 37, {"valveController"}, {}, hall);
  Start();
  const std::string H = FormatID(hall->ID), NoRoom = FormatID(hall->ID + 50);
  const std::string NF = "{\"message\":\"Not Found\",\"status\":404}\n";
  // Unlike the lights, a power or valve ID outside its family answers 200 and sends nothing, but
  // an unknown room gives 404. Locks send 0 to open and 255 to close; valves are driven as
  // switches. Levels accept base prefixes and underscores: 0x20 is 32 and 0b1_0 is binary 10, so
  // 2. A bad shutter level gives 400 even for the unknown ID 77, as it is parsed before the
  // look-up.
  RunCases({
      {"power all", {}, "/power/on", 200, {"Switch.On zwave(31,0)", "Switch.On zwave(32,0)"}},
      {"power id 0 is all",
       {},
       "/power/0/off",
       200,
       {"Switch.Off zwave(31,0)", "Switch.Off zwave(32,0)"}},
      {"power one", {}, "/power/" + FormatID(p1->ID) + "/on", 200, {"Switch.On zwave(31,0)"}},
      {"power none: 200", {}, "/power/" + FormatID(plain->ID) + "/on", 200, {}},
      {"power level any group",
       {"-d", "level=30"},
       "/power/" + FormatID(plain->ID) + "/level",
       200,
       {"Level.Set zwave(34,0) 30"}},
      {"power level bad id",
       {"-d", "level=30"},
       "/power/zz/level",
       400,
       {},
       "strconv.ParseInt: parsing \"zz\": invalid syntax"},
      {"power level unknown", {"-d", "level=30"}, "/power/77/level", 404, {}, NF},
      {"power level bad level",
       {"-d", "level=3.5"},
       "/power/" + FormatID(p1->ID) + "/level",
       400,
       {}},
      {"locks all", {}, "/locks/open", 200, {"Lock.Set zwave(33,0) 0"}},
      {"lock of a location",
       {},
       "/locations/" + H + "/locks/close",
       200,
       {"Lock.Set zwave(33,0) 255"}},
      {"lock by id whatever it is",
       {},
       "/locks/" + FormatID(plain->ID) + "/open",
       200,
       {"Lock.Set zwave(34,0) 0"}},
      {"lock unknown room", {}, "/locations/" + NoRoom + "/locks/open", 404, {}, NF},
      {"lock unknown id", {}, "/locks/77/open", 404, {}, NF},
      {"shutter level 0x20",
       {"-d", "level=0x20"},
       "/rollerShutters/level",
       200,
       {"RollerShutter.Set zwave(35,0) 32"}},
      {"shutter level 0b1_0",
       {"-d", "level=0b1_0"},
       "/locations/" + H + "/rollerShutters/level",
       200,
       {"RollerShutter.Set zwave(35,0) 2"}},
      {"shutter negative", {"-d", "level=-1"}, "/rollerShutters/level", 400, {}},
      {"shutter level parsed first", {"-d", "level=x"}, "/rollerShutters/77/level", 400, {}},
      {"shutter open",
       {},
       "/rollerShutters/" + FormatID(shutter->ID) + "/open",
       200,
       {"RollerShutter.Open zwave(35,0)"}},
      {"shutter close none",
       {},
       "/locations/" + H + "/rollerShutters/close",
       200,
       {"RollerShutter.Close zwave(35,0)"}},
      {"valves all", {}, "/valves/open", 200, {"Switch.On zwave(36,0)", "Switch.On zwave(37,0)"}},
      {"valves of a room",
       {},
       "/locations/" + H + "/valves/close",
       200,
       {"Switch.Off zwave(37,0)"}},
      {"valve one",
       {},
       "/valves/" + FormatID(valve2->ID) + "/close",
       200,
       {"Switch.Off zwave(37,0)"}},
      {"valve id not a valve", {}, "/valves/" + FormatID(lock->ID) + "/open", 200, {}},
      {"valve unknown room", {}, "/locations/" + NoRoom + "/valves/open", 404, {}, NF},
  });
  struct ListCase {
    std::string path;
    std::vector<std::string> names;
  } lists[] = {
      {"/power", {"P1", "P2"}},
      {"/power?tag=x", {}},
      {"/locks", {"Lock"}},
      {"/locations/" + H + "/rollerShutters", {"Shutter"}},
      {"/valves", {"Valve", "Valve2"}},
      {"/locations/" + H + "/valves", {"Valve2"}},
  };
  for (const auto& l : lists) {
    auto r = Get(Home() + l.path);
    // Stops here on an error reply, whose JSON would not be a list of devices to read names from.
    ASSERT_EQ(r.status, 200) << l.path;
    std::vector<std::string> names;
    for (const auto& d : r.Json()) names.push_back(d["name"]);
    // Names are kept in reply order, so this checks the order of the list as well as its members.
    EXPECT_EQ(names, l.names) << l.path;
  }
  // The command layer's own refusal of an address it cannot serve reaches the client.
  zwave_->Absent("Lock");
  auto r = Call({"-X", "POST"}, Home() + "/locks/open");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["message"], "driver not found");
}

}  // namespace
}  // namespace hubwarden::rest::testing_api
