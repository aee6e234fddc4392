// A real rest::Server on 127.0.0.1 port 0 over the stores of a main database in a temporary
// directory, with the registered owner "owner" (password "owner-pass") on site "Home", and
// helpers that drive it with curl.
//
// Tests start the real `Server` on 127.0.0.1 port 0 (`tests/front/rest/api_fixture.h`;
// `home_fixture.h` adds the reports database seeded through the real report store, every store of
// the resources, an event recorder and the command layer over the recording Z-Wave backend) over a
// main database in a temporary directory and drive it with curl, jq and /usr/bin/python3 (requests,
// requests-oauthlib, websockets through `tests/front/rest/ws_client.py`); the daemon's end-to-end
// test uses 127.0.0.1:8080 and :8443 inside its own network namespace.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front/rest/server.h"
#include "services/authz/casbin_enforcer.h"
#include "services/events/bus.h"
#include "services/store/gateway_store.h"
#include "services/store/open.h"
#include "services/store/site_store.h"
#include "services/store/token_store.h"
#include "services/store/user_device_store.h"
#include "services/store/user_store.h"
#include "support/assert_ok.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/i18n/fs.h"
#include "util/log/logger.h"

namespace hubwarden::rest::testing_api {

using hubwarden::testing::RunProc;
using hubwarden::testing::TempDir;

// A tool the test needs (missing: a failure in CI, a skip elsewhere).
#define HW_REQUIRE_TOOL(path) HW_REQUIRE_PROGRAM(path)

inline constexpr const char* kPostmanSecret = "Qm4%tRw7&Lz2!Kp9";
inline constexpr const char* kMobileSecret = "RfT8bWq3NcY6sVx1";
inline constexpr const char* kOwnerPassword = "owner-pass";

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
  std::string err;  // curl's own messages
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HW_REQUIRE_TOOL("/usr/bin/curl");
    auto db = store::Open(*log::Silent(), dir_.File("main.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    users_ = store::NewUserService(db_);
    sites_ = store::NewSiteService(db_);
    tokens_ = store::NewTokenService(db_);
    phones_ = store::NewUserDeviceService(db_);
    auto reg = store::NewRegistrationService(db_, "AA:BB:CC:DD:EE:FF");
    auto owner = reg->Register({"Home", "owner", kOwnerPassword});
    ASSERT_TRUE(owner) << owner.error().Message();
    home_ = owner->Site;
    owner_ = owner->User;
    auto enforcer = authz::NewCasbinEnforcer(log::Silent(), users_);
    ASSERT_TRUE(enforcer);
    enforcer_ = *enforcer;
    log_ = std::make_shared<log::MemoryWriter>();
    bus_ = std::make_shared<events::Bus>(log::Silent());
    server_.Logger = log::NewLogfmt(log_);
    server_.Addr = "127.0.0.1:0";
    server_.Services.Emitter = bus_;
    server_.Services.TokenService = tokens_;
    server_.Services.RegistrationService = reg;
    server_.Services.SiteService = sites_;
    server_.Services.UserService = users_;
    server_.Services.UserDeviceService = phones_;
    server_.Services.Enforcer = enforcer_;
    server_.Services.Drivers = std::make_shared<driver::Manager>();
    server_.Secrets = {kPostmanSecret, "https://app.example.test", kMobileSecret};
    server_.Catalogues =
        [](std::string_view lang) -> Result<std::vector<std::pair<std::string, std::string>>> {
      if (lang != "en" && lang != "EN")
        return Fail(Wrap(Wrap(i18n::ErrNotExist, fmt::format("open messages_{}.properties", lang)),
                         "open"));
      return std::vector<std::pair<std::string, std::string>>{{"device.switch", "Switch"},
                                                              {"zwave.wall.plug", "Wall plug"},
                                                              {"device.dimmer", "Dimmer"}};
    };
    Customize();
  }

  // Tests add routes or change fields here, before the server starts.
  virtual void Customize() {}

  void Start() {
    runner_ = std::thread([this] { run_err_ = server_.Run(); });
    for (int i = 0; i < 2000 && server_.Port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(server_.Port(), 0) << "server did not listen";
  }

  void TearDown() override {
    if (runner_.joinable()) {
      server_.Stop();
      runner_.join();
    }
  }

  std::string Base() const {
    return std::string(server_.TLSConfig ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(server_.Port());
  }

  // curl with the given arguments; the last is the path (or a full URL).
  Reply Curl(std::vector<std::string> args) {
    std::string target = args.back();
    args.pop_back();
    if (target.starts_with("/")) target = Base() + target;
    std::string hdr = dir_.File("headers." + std::to_string(++calls_));
    std::string body = dir_.File("body." + std::to_string(calls_));
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-sS", "-m", "40", "-D", hdr, "-o", body, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(target);
    auto r = RunProc(argv);
    Reply out;
    out.status = std::atoi(r.out.c_str());
    out.err = r.err;
    if (out.status == 0)
      ADD_FAILURE() << "curl " << target << ": " << r.err << "\nserver log:\n" << log_->Text();
    out.body = TempDir::Read(body);
    out.headers = TempDir::Read(hdr);
    return out;
  }

  // An access token of the password grant.
  std::string Token(const std::string& login, const std::string& password) {
    auto r = Curl({"-u", std::string("mobile:") + kMobileSecret, "-d", "grant_type=password",
                   "--data-urlencode", "username=" + login, "--data-urlencode",
                   "password=" + password, "/oauth/token"});
    auto j = r.Json();
    EXPECT_EQ(r.status, 200) << r.body;
    return j.is_object() && j.contains("access_token") ? j["access_token"].get<std::string>() : "";
  }
  std::vector<std::string> Bearer(const std::string& token) {
    return {"-H", "Authorization: Bearer " + token};
  }

  // A second account with `permission` on the home site.
  core::Ref<core::User> AddUser(const std::string& login, core::Permission permission,
                                const std::string& password = "user-pass") {
    auto u = std::make_shared<core::User>();
    u->Login = login;
    u->Site = home_;
    auto hash = users_->HashPassword(Ctx::Background(), password);
    EXPECT_TRUE(hash);
    u->Password = *hash;
    EXPECT_OK(users_->Create(Ctx::Background(), *u));
    if (permission) {
      EXPECT_OK(users_->AddSite(Ctx::Background(), *u, home_, permission));
    }
    enforcer_->Reload();
    return u;
  }

  TempDir dir_;
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  std::shared_ptr<core::UserService> users_;
  std::shared_ptr<core::SiteService> sites_;
  std::shared_ptr<store::TokenService> tokens_;
  std::shared_ptr<core::UserDeviceService> phones_;
  std::shared_ptr<authz::CasbinEnforcer> enforcer_;
  std::shared_ptr<log::MemoryWriter> log_;
  std::shared_ptr<events::Bus> bus_;
  core::Ref<core::Site> home_;
  core::Ref<core::User> owner_;
  Server server_;
  std::thread runner_;
  Error run_err_;
  int calls_ = 0;
};

}  // namespace hubwarden::rest::testing_api
