// A client's mistakes over every route of the API, from outside (bad_inputs.py, python3
// requests): path identifiers that do not parse or name nothing, queries, forms and JSON
// bodies of the wrong shape, bodies of another content type. Each is answered 4xx with the
// reason, never 500 (nor the database's own text). What is no mistake of the client's is
// listed apart: a test push without a messaging driver is the box's own failure.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "front/http/router.h"
#include "front/http/values.h"
#include "front/rest/home_fixture.h"
#include "services/reports/activity_store.h"
#include "services/reports/macro_log_store.h"
#include "services/store/macro_store.h"
#include "services/store/scene_store.h"
#include "services/store/user_device_store.h"
#include "support/require.h"

namespace hubwarden::http::testing_api {

using rest::testing_api::HomeFixture;
using rest::testing_api::kOwnerPassword;
using testing::RunProc;
namespace {

class ClientMistakesTest : public HomeFixture {};

TEST_F(ClientMistakesTest, NoRouteAnswersAMistake500) {
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  HW_REQUIRE(RunProc({"/usr/bin/python3", "-c", "import requests"}).status == 0,
             "python3-requests is not installed");
  server_.Services.UserDeviceLocationService = store::NewUserDeviceLocationService(db_);
  server_.Services.BeaconService = store::NewBeaconService(db_);
  auto macros = store::NewMacroService(db_);
  auto scenes = store::NewSceneService(db_);
  server_.Services.MacroService = macros;
  server_.Services.SceneService = scenes;
  server_.Services.MacroLogService = std::make_shared<reports::MacroLogService>(reports_db_);
  server_.Services.UserActivityService =
      std::make_shared<reports::UserActivityService>(reports_db_);
  server_.Services.AlertService = std::make_shared<reports::AlertService>(reports_db_);
  // Records of the home for the path parameters that name one.
  auto kitchen = AddLocation("Kitchen");
  auto lamp = AddDevice("lamp", 5, {"switch", "light"}, {}, kitchen);
  auto guest = AddUser("guest", core::kPermissionRead);
  core::Scene scene;
  scene.Name = "evening";
  scene.Site = home_;
  ASSERT_OK(scenes->Create(scene));
  core::Macro macro;
  macro.Name = "night";
  macro.Site = home_;
  ASSERT_OK(macros->Create(macro));
  core::Place place;
  place.Name = "office";
  ASSERT_OK(places_->Create(*home_, place));
  Start();
  const std::string token = Token("owner", kOwnerPassword);
  ASSERT_FALSE(token.empty());

  Router table;
  server_.Configure(table);
  nlohmann::json spec;
  spec["routes"] = nlohmann::json::array();
  for (const auto& r : table.Routes()) spec["routes"].push_back({r.Method, r.Path});
  spec["ids"] = {{"siteId", FormatID(home_->ID)},    {"id", FormatID(home_->ID)},
                 {"userId", FormatID(guest->ID)},    {"locationId", FormatID(kitchen->ID)},
                 {"deviceId", FormatID(lamp->ID)},   {"sceneId", FormatID(scene.ID)},
                 {"macroId", FormatID(macro.ID)},    {"placeId", FormatID(place.ID)},
                 {"gatewayId", FormatID(home_->ID)}, {"capability", "switch"}};
  const std::string in = dir_.File("routes.json"), out = dir_.File("found.jsonl");
  std::ofstream(in) << spec.dump();
  auto r = RunProc({"/usr/bin/python3", HW_HTTP_TEST_DIR "/bad_inputs.py", Base(), token, in, out});
  ASSERT_EQ(r.status, 0) << r.err;

  // The box's own failures, not the client's (kept as they are).
  const std::set<std::string> own = {
      "/api/v1/users/:userId/devices/:deviceId/sendNotification",
      "/api/v1/users/devices/sendNotification",
  };
  std::ifstream found(out);
  std::string line, listed;
  while (std::getline(found, line)) {
    auto j = nlohmann::json::parse(line);
    if (own.contains(j["route"].get<std::string>())) continue;
    listed += line + "\n";
  }
  EXPECT_EQ(listed, "") << "answered 500 or above, or with the database's text";
  // The sweep ran signed in to its end (no case took the caller's account or token away).
  auto me = Bearer(token);
  me.push_back("/api/v1/auth/me");
  EXPECT_EQ(Curl(me).status, 200);
}

// A body in a format the route does not take changes nothing: a route of form values answers
// another content type 415; the routes whose record is JSON by nature (the settings, a new
// location, a new user) take a JSON object of the same fields, and refuse a key they do not
// read (400) rather than store the others and drop it.
TEST_F(ClientMistakesTest, ABodyOfAnotherFormatChangesNothing) {
  Start();
  const std::string token = Token("owner", kOwnerPassword);
  ASSERT_FALSE(token.empty());
  const std::string me = "/api/v1/users/" + FormatID(owner_->ID) + "/settings";
  const std::string site = "/api/v1/sites/" + FormatID(home_->ID);
  auto call = [&](const std::string& type, const std::string& body, const std::string& path) {
    auto args = Bearer(token);
    args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", body, path});
    return Curl(args);
  };
  auto settings = [&] {
    auto args = Bearer(token);
    args.push_back(me);
    return Curl(args).body;
  };
  auto locations = [&] { return locations_->FindAllBySite(*home_)->size(); };
  const std::string json = "application/json", form = "application/x-www-form-urlencoded";
  ASSERT_EQ(call(form, "language=pl&timeZone=UTC&temperature=C&mass=kg", me).status, 200);
  const std::string stored = settings();
  const size_t rooms = locations();
  struct Case {
    const char* name;
    std::string type, body, path;
    int status;
  } cases[] = {
      {"settings as text", "text/plain", "language=de", me, 415},
      {"settings as XML", "application/xml", "<language>de</language>", me, 415},
      {"settings in the answer's keys", json, R"({"language":"de","tempUnit":"F"})", me, 400},
      {"settings nested", json, R"({"language":{"x":1}})", me, 400},
      {"settings not an object", json, R"(["de"])", me, 400},
      {"location as text", "text/plain", "name=Kitchen", site + "/locations", 415},
      {"site update as JSON", json, R"({"name":"Elsewhere"})", site + "/update", 415},
      {"grant as JSON", json, R"({"login":"eve","role":"admin"})", site + "/access/grant", 415},
      {"thermostat as JSON", json, R"({"mode":"cool"})", site + "/thermostats", 415},
      {"password as JSON", json, R"({"oldPassword":"x"})", me.substr(0, me.size() - 8) + "password",
       415},
  };
  for (const auto& c : cases) {
    auto r = call(c.type, c.body, c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(settings(), stored);
  EXPECT_EQ(locations(), rooms);
  EXPECT_EQ(sites_->FindByID(home_->ID).value()->Name, "Home");
  EXPECT_FALSE(users_->FindByLogin(Ctx::Background(), "eve").value());

  // The same fields in JSON.
  auto r = call(
      json, R"({"language":"de","timeZone":"Europe/Berlin","temperature":"F","mass":"lb"})", me);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(settings(),
            R"({"language":"de","timeZone":"Europe/Berlin","tempUnit":"F","massUnit":"lb"})"
            "\n");
  r = call(json, R"({"name":"Kitchen"})", site + "/locations");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Json()["name"], "Kitchen");
  r = call(json, R"({"login":"guest","role":"read"})", site + "/users");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Json()["permissions"], nlohmann::json({"read"}));
}

}  // namespace
}  // namespace hubwarden::http::testing_api
