// Gateways (registration, listing, inclusion and exclusion through the recording Z-Wave
// backend's streams, reboot, support, firmware; the operations on this box refused through
// any other gateway or site) and gates, through curl.
#include <gtest/gtest.h>

#include <future>

#include "drivers/openwrt/gateway_driver.h"
#include "front/rest/home_fixture.h"
#include "services/metadatapb/metadata.h"
#include "support/assert_ok.h"
#include "util/exec/exec.h"

namespace hubwarden::rest::testing_api {

using http::FormatID;
using http::ParseID;
namespace {

using nlohmann::json;

class GatewayTest : public HomeFixture {
 protected:
  std::string G(int64_t id) { return Home() + "/gateways/" + FormatID(id); }
  core::Ref<core::Device> OwnGateway() {
    auto all = devices_->FindAllBySite(*home_);
    for (const auto& d : *all) {
      if (d->Metadata && d->Metadata->Gateway) return d;
    }
    return nullptr;
  }
};

TEST_F(GatewayTest, CreateListAndRead) {
  Start();
  int64_t before = Time::Now().UnixSeconds();
  auto r = Call({"-d", "uid=U123"}, Home() + "/gateways");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["name"], "Gateway with uid: U123");
  EXPECT_EQ(j["groups"], (json{"gateways"}));
  EXPECT_EQ(j["metadata"],
            (json{{"gateway", {{"kind", "HB-BASE"}, {"brand", "Ostrel"}, {"uid", "U123"}}}}));
  EXPECT_EQ(j["capabilities"]["gateway"]["online"], true);
  EXPECT_EQ(j["capabilities"]["gateway"]["uid"], "U123");
  EXPECT_GE(j["capabilities"]["gateway"]["timestamp"].get<int64_t>(), before);
  EXPECT_EQ(j["uid"], "U123");
  EXPECT_EQ(j["mac"], "");
  EXPECT_EQ(j["miniGateway"], true);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["bluetooth"], true);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "bluetooth");  // nlohmann::json sorts; the order is checked in the text
  EXPECT_NE(r.body.find("\"metadata\":{\"gateway\":{\"kind\":\"HB-BASE\",\"brand\":\"Ostrel\","
                        "\"uid\":\"U123\"}},\"uid\":"),
            std::string::npos)
      << r.body;
  auto list = Get(Home() + "/gateways");
  ASSERT_EQ(list.Json().size(), 2u);
  EXPECT_EQ(list.Json()[0]["mac"], "AA:BB:CC:DD:EE:FF");
  auto id = ParseID(j["id"].get<std::string>());
  EXPECT_EQ(Get(G(*id)).Json()["uid"], "U123");
  r = Get(Home() + "/gateways/zz");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "strconv.ParseInt: parsing \"zz\": invalid syntax");
  EXPECT_EQ(Get(Home() + "/gateways/777").status, 404);
  // A device without gateway: left out of the list, 404 on its own.
  auto odd = AddDevice("Odd", 3, {"gateway"}, {"gateways"});
  EXPECT_EQ(Get(Home() + "/gateways").Json().size(), 2u);
  EXPECT_EQ(Get(G(odd->ID)).status, 404);
  // A gateway device that lost its group is no longer listed.
  auto own = OwnGateway();
  own->Groups = {};
  ASSERT_OK(devices_->Update(*own));
  EXPECT_EQ(Get(Home() + "/gateways").Json().size(), 1u);
}

TEST_F(GatewayTest, InclusionStoresDevicesAndExclusionEndsWithTheRequest) {
  ostrelpb::ZWaveIncludeStatus ready, found, added;
  ready.mutable_ready();
  found.mutable_found();
  auto* dev = added.mutable_added()->add_devices();
  dev->set_name("Dimmer");
  dev->mutable_metadata()->mutable_zwave()->set_node_id(12);
  dev->set_group(ostrelpb::Device_Group_LIGHTS);
  *dev->add_capabilities() = *metadatapb::CapabilityProto("switch");
  zwave_->ScriptInclude({ready, found, added});
  Start();
  auto gw = OwnGateway();
  ASSERT_TRUE(gw);
  auto r = Call({"-X", "POST"}, G(gw->ID) + "/include");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(events_->Types(),
            (std::vector<std::string>{"DeviceIncludeStarted", "DeviceIncludeFound",
                                      "DeviceIncludeSuccess", "DeviceIncludeComplete"}));
  bool stored = false;
  auto all = devices_->FindAllBySite(*home_);
  for (const auto& d : *all) stored = stored || d->Name == "Dimmer";
  EXPECT_TRUE(stored);
  EXPECT_EQ(zwave_->Count("Include"), 1u);
  // An unknown gateway: the empty 404 and the debug lines; nothing started.
  r = Call({"-X", "POST"}, Home() + "/gateways/777/exclude");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(log_->Text().find("exclude, site=" + FormatID(home_->ID) + ",gateway=777"),
            std::string::npos);
  EXPECT_NE(log_->Text().find("exclude, gateway not found"), std::string::npos);
  EXPECT_EQ(zwave_->Count("Exclude"), 0u);

  // Exclusion holds the request open until the operation ends; a client that gives up ends it.
  zwave_->Hold();
  auto auth = Owner();
  auto pending = std::async(std::launch::async, [&] {
    return RunProc({"/usr/bin/curl", "-sS", "-m", "3", "-X", "POST", auth[0], auth[1],
                    Base() + G(gw->ID) + "/exclude"});
  });
  ASSERT_TRUE(zwave_->WaitForCount("Exclude", 1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  auto gave_up = pending.get();  // curl's own time-out: no answer while the operation ran
  EXPECT_NE(gave_up.err.find("timed out"), std::string::npos) << gave_up.err;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    for (const auto& t : events_->Types()) ended = ended || t == "DeviceExcludeComplete";
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the operation did not end with the request";
  zwave_->Release();
  r = Call({"-X", "POST"}, G(gw->ID) + "/abort");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(zwave_->Count("Abort"), 1u);
}

TEST_F(GatewayTest, PlatformCommandsAndFirmware) {
  Start();
  auto gw = OwnGateway();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/reboot"}, {"POST", "/support"}, {"DELETE", "/support"}}) {
    auto r = Call({"-X", method}, G(gw->ID) + path);
    EXPECT_EQ(r.status, 200) << path << r.body;
  }
  EXPECT_EQ(gateway_driver_->Calls(),
            (std::vector<std::string>{"Reboot", "StartSupport", "StopSupport"}));
  auto row = gw->Metadata->Gateway->ID;
  auto r = Get(G(row) + "/firmware/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (json{{"version", "10.3.2"}, {"update", true}}));
  info_->firmware = "10.3.3";
  EXPECT_EQ(Get(G(row) + "/firmware/info").Json()["update"], false);
  for (const std::string v : {"", "latest", "10.4.0"}) {
    r = Call({"-d", "version=" + v}, G(row) + "/firmware/update");
    EXPECT_EQ(r.status, 200) << v << r.body;
  }
  std::vector<std::string> updates;
  for (const auto& c : firmware_->Calls()) {
    if (c.rfind("Update", 0) == 0) updates.push_back(c);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"Update 10.3.3", "Update 10.3.3", "Update 10.4.0"}));
  EXPECT_EQ(Call({"-d", "version=1"}, G(777) + "/firmware/update").status, 404);
  EXPECT_EQ(Get(G(777) + "/firmware/info").status, 404);
  manager_->Gateway = nullptr;
  r = Call({"-X", "POST"}, G(gw->ID) + "/reboot");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["message"], "driver not found");
}

// The board's own gateway driver over recording stand-ins of "reboot" and the support
// service's init script, so that a refused request is seen not to reach the tools.
class GatewayBoxTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    record_ = dir_.File("tools.log");
    dir_.StandIn("tools/reboot", record_);
    dir_.StandIn("init/diagpost", record_);
    exec::SetToolDir(dir_.File("tools"));
    exec::SetInitDir(dir_.File("init"));
    manager_->Gateway = std::make_shared<openwrt::GatewayDriver>();
  }
  void TearDown() override {
    GatewayTest::TearDown();
    exec::SetToolDir("");
    exec::SetInitDir("");
  }
  std::string Tools() const { return TempDir::Read(record_); }
  // curl with `auth` and the method, at the path.
  Reply As(const std::vector<std::string>& auth, const std::string& method, const std::string& path,
           std::vector<std::string> more = {}) {
    auto args = auth;
    args.insert(args.end(), {"-X", method});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(path);
    return Curl(args);
  }
  // A site made through the API by `auth` and a gateway registered in it: {site path,
  // gateway device id, gateway row id}.
  std::tuple<std::string, std::string, std::string> SiteWithGateway(
      const std::vector<std::string>& auth, const std::string& name) {
    auto site = As(auth, "POST", "/api/v1/sites", {"-d", "name=" + name});
    EXPECT_EQ(site.status, 200) << site.body;
    std::string path = "/api/v1/sites/" + site.Json().value("id", std::string());
    auto gw = As(auth, "POST", path + "/gateways", {"-d", "uid=" + name});
    EXPECT_EQ(gw.status, 201) << gw.body;
    auto row = gateways_->FindAllBySite(
        core::Site{.ID = *ParseID(site.Json().value("id", std::string("0")))});
    EXPECT_TRUE(row && row->size() == 1u);
    return {path, gw.Json().value("id", std::string()),
            row && !row->empty() ? FormatID(row->front()->ID) : "0"};
  }
  std::string record_;
};

// A read-only member makes a site of their own (theirs at once) and registers a gateway
// in it: neither that gateway nor this box's through their site reaches the box, and the
// home's site refuses them; a gateway of the home that is not this box is no way in
// either; the owner still reaches the box through its own device and row.
TEST_F(GatewayBoxTest, OnlyThisBoxThroughItsOwnSite) {
  AddUser("reader", core::kPermissionRead);
  Start();
  auto box = OwnGateway();
  ASSERT_TRUE(box);
  const std::string box_device = FormatID(box->ID), box_row = FormatID(box->Metadata->Gateway->ID);
  auto reader = Bearer(Token("reader", "user-pass"));
  auto [own, planted, planted_row] = SiteWithGateway(reader, "Shed");
  auto [cabin, cabin_device, cabin_row] = SiteWithGateway(Owner(), "Cabin");
  auto extra = Call({"-d", "uid=EXTRA"}, Home() + "/gateways");
  ASSERT_EQ(extra.status, 201) << extra.body;
  const std::string extra_device = extra.Json().value("id", std::string());

  struct Case {
    std::string who, method, op, site, gateway;
    int status;
  };
  const std::string home = Home();
  const std::vector<std::string> device_ops = {"POST /include", "POST /exclude", "POST /abort",
                                               "POST /reboot",  "POST /support", "DELETE /support"};
  std::vector<Case> cases;
  for (const auto& op : device_ops) {
    auto sp = op.find(' ');
    const std::string m = op.substr(0, sp), o = op.substr(sp + 1);
    cases.push_back({"reader", m, o, own, planted, 404});        // their gateway, their site
    cases.push_back({"reader", m, o, own, box_device, 404});     // this box through their site
    cases.push_back({"reader", m, o, home, box_device, 401});    // the home: read only
    cases.push_back({"owner", m, o, cabin, cabin_device, 404});  // another site of the owner's
    cases.push_back({"owner", m, o, home, cabin_device, 404});   // a gateway of another site
    cases.push_back({"owner", m, o, home, extra_device, 404});   // the home's gateway, not this box
  }
  for (const auto& [site, row, who, status] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {own, planted_row, "reader", 404},
           {own, box_row, "reader", 404},
           {home, box_row, "reader", 401},
           {cabin, cabin_row, "owner", 404},
           {home, cabin_row, "owner", 404}}) {
    cases.push_back({who, "POST", "/firmware/update", site, row, status});
    if (who == "reader" && site == home) continue;  // reading the home is theirs
    cases.push_back({who, "GET", "/firmware/info", site, row, status});
  }
  for (const auto& c : cases) {
    auto r =
        As(c.who == "owner" ? Owner() : reader, c.method, c.site + "/gateways/" + c.gateway + c.op);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.site << "/gateways/"
                                  << c.gateway << c.op << ": " << r.body;
  }
  EXPECT_EQ(zwave_->Count("Include") + zwave_->Count("Exclude") + zwave_->Count("Abort"), 0u);
  EXPECT_EQ(firmware_->Calls(), std::vector<std::string>{})
      << "not even the published version is asked";
  EXPECT_EQ(Tools(), "");

  // The owner through this box's device and row.
  EXPECT_EQ(Call({"-X", "POST"}, G(box->ID) + "/reboot").status, 200);
  ASSERT_TRUE(TempDir::Eventually([&] { return !Tools().empty(); }))
      << "the reboot stand-in did not run";
  EXPECT_EQ(Call({"-X", "POST"}, G(box->ID) + "/support").status, 200);
  EXPECT_EQ(Call({"-X", "DELETE"}, G(box->ID) + "/support").status, 200);
  EXPECT_EQ(Tools(), "reboot \ndiagpost restart\ndiagpost stop\n");
  for (const std::string op : {"/include", "/exclude", "/abort"}) {
    EXPECT_EQ(Call({"-X", "POST"}, G(box->ID) + op).status, 200) << op;
  }
  EXPECT_EQ(zwave_->Count("Include") + zwave_->Count("Exclude") + zwave_->Count("Abort"), 3u);
  EXPECT_EQ(
      Call({"-d", "version=10.4.0"}, home + "/gateways/" + box_row + "/firmware/update").status,
      200);
  EXPECT_EQ(Get(home + "/gateways/" + box_row + "/firmware/info").status, 200);
  EXPECT_EQ(firmware_->Calls().front(), "Update 10.4.0");
}

// On a box whose interface has no MAC address the gateway rows registered through the API
// (without MAC) would match the box's own lookup: none is made.
TEST_F(GatewayBoxTest, NoGatewayRowLikeABoxWithoutMAC) {
  context_->Mac = "";
  Start();
  auto before = gateways_->FindAllBySite(*home_);
  ASSERT_TRUE(before);
  auto r = Call({"-d", "uid=PLANT"}, Home() + "/gateways");
  EXPECT_EQ(r.status, 409) << r.body;
  auto after = gateways_->FindAllBySite(*home_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(GatewayTest, Gates) {
  auto gate = AddDevice("Gate", 3, {"gate"}, {"gates"});
  auto plain = AddDevice("Plain", 4);
  Seed(*gate, 100, [](auto& rep) { rep.mutable_gate()->set_state(ostrelpb::GATE_OPENED); });
  AddUser("reader", core::kPermissionRead);
  Start();
  auto gates = Get(Home() + "/gates").Json();
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0]["capabilities"]["gate"], (json{{"state", "opened"}, {"timestamp", 100}}));
  auto reader = Bearer(Token("reader", "user-pass"));
  for (const std::string op : {"open", "close", "cycle"}) {
    auto args = reader;
    args.insert(args.end(), {"-X", "POST", Home() + "/gates/" + FormatID(gate->ID) + "/" + op});
    auto r = Curl(args);
    EXPECT_EQ(r.status, 200) << op << r.body;
  }
  std::vector<std::string> ops;
  for (const auto& c : zwave_->Calls()) {
    if (c.op.rfind("Gate.", 0) == 0) ops.push_back(c.op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"Gate.Open", "Gate.Close", "Gate.Cycle"}));
  zwave_->Absent("Gate");
  auto r = Call({"-X", "POST"}, Home() + "/gates/" + FormatID(plain->ID) + "/open");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["message"], "driver not found");
  EXPECT_EQ(Call({"-X", "POST"}, Home() + "/gates/777/open").status, 404);
  gate->Groups = {};
  ASSERT_OK(devices_->Update(*gate));
  EXPECT_EQ(Get(Home() + "/gates").body, "[]\n");
}

}  // namespace
}  // namespace hubwarden::rest::testing_api
