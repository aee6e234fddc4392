// Site permissions over a real main database: every bit needs its own line.
#include "services/authz/casbin_enforcer.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/store/open.h"
#include "services/store/site_store.h"
#include "services/store/user_store.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"

namespace hubwarden::authz {
namespace {

// Every test gets a fresh database with two sites. Both services work on that one database, so a
// membership added through users_ is what an enforcer built on users_ can load.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Open(*log::Silent(), dir_.File("main.db"));
    ASSERT_TRUE(db) << db.error().Message();
    users_ = store::NewUserService(*db);
    sites_ = store::NewSiteService(*db);
    for (auto* s : {&home_, &cabin_}) {
      *s = std::make_shared<core::Site>();
      ASSERT_OK(sites_->Create(**s));
    }
  }
  // Grants p on home_ only. The user has no membership in cabin_, which the cross-site check
  // relies on.
  core::Ref<core::User> Member(const std::string& login, core::Permission p) {
    auto u = std::make_shared<core::User>();
    u->Login = login;
    u->Site = home_;
    EXPECT_OK(users_->Create(Ctx::Background(), *u));
    EXPECT_OK(users_->AddSite(Ctx::Background(), *u, home_, p));
    return u;
  }
  // Declared first so that it is destroyed last, after the services built on the database file
  // inside it.
  testing::TempDir dir_;
  std::shared_ptr<core::UserService> users_;
  std::shared_ptr<core::SiteService> sites_;
  core::Ref<core::Site> home_, cabin_;
};

TEST_F(PolicyTest, EveryBitNeedsItsLine) {
  struct Held {
    const char* login;
    core::Permission held;
  } members[] = {{"r", 1}, {"w", 2}, {"rw", 3}, {"owner", 7}, {"sec", 8}, {"all", 15}, {"none", 0}};
  std::map<std::string, core::Ref<core::User>> users;
  for (auto m : members) users[m.login] = Member(m.login, m.held);
  auto e = NewCasbinEnforcer(log::Silent(), users_);
  ASSERT_TRUE(e) << e.error().Message();
  for (auto m : members) {
    for (core::Permission asked = 0; asked <= 15; ++asked) {
      // Asking for several bits needs all of them: a member holding 3 passes 1, 2 and 3 but fails
      // 5, as 3 & 5 is 1. Asking for 0 is refused, though the mask test alone would let it
      // through.
      bool want = asked != 0 && (m.held & asked) == asked;
      EXPECT_EQ((*e)->Enforce(*users[m.login], *home_, asked), want)
          << m.login << " asked " << asked;
      EXPECT_FALSE((*e)->Enforce(*users[m.login], *cabin_, asked)) << m.login << " on another site";
    }
  }
  // One line per held bit, in the order r, w, rw, owner, sec, all; "none" adds no line.
  EXPECT_EQ((*e)->Lines().size(), 1u + 1 + 2 + 3 + 1 + 4);
  EXPECT_NE(std::find((*e)->Lines().begin(), (*e)->Lines().end(),
                      "p,rw," + std::to_string(home_->ID) + ",write"),
            (*e)->Lines().end());
}

TEST_F(PolicyTest, ChangesTakeEffectAtReload) {
  auto late = std::make_shared<core::User>();
  late->Login = "late";
  late->Site = home_;
  ASSERT_OK(users_->Create(Ctx::Background(), *late));
  auto e = NewCasbinEnforcer(log::Silent(), users_);
  ASSERT_TRUE(e);
  ASSERT_OK(users_->AddSite(Ctx::Background(), *late, cabin_, core::kPermissionOwner));
  // The membership was stored after the enforcer had read its policy, so it has no effect before a
  // reload.
  EXPECT_FALSE((*e)->Enforce(*late, *cabin_, core::kPermissionRead));
  // Checks keep running while the policy is swapped under them.
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop) (void)(*e)->Enforce(*late, *cabin_, core::kPermissionRead);
  });
  for (int i = 0; i < 20; ++i) (*e)->Reload();
  stop = true;
  // The checker uses e, late and stop by reference, so it has to end before they go out of scope.
  checker.join();
  EXPECT_TRUE((*e)->Enforce(*late, *cabin_, core::kPermissionAdmin));
  // The owner grant carries admin but not security.
  EXPECT_FALSE((*e)->Enforce(*late, *cabin_, core::kPermissionSecurity));
}

TEST(PolicyLines, ParseAndRoles) {
  CasbinEnforcer::Policy p;
  EXPECT_OK(CasbinEnforcer::LoadPolicyLine(p, "p,user1,3,read"));
  EXPECT_OK(CasbinEnforcer::LoadPolicyLine(p, "p, a,b ,4, write"));  // a login with a comma
  EXPECT_TRUE(p.contains({"user1", "3", "read"}));
  EXPECT_TRUE(p.contains({"a,b", "4", "write"}));
  // A returned error tests as true, so each of these must be refused: missing fields, a line type
  // other than p, or a line break inside a field.
  for (const char* bad : {"", "p", "p,x", "p,x,1", "g,x,1,read", "p,x\ny,1,read"}) {
    EXPECT_TRUE(CasbinEnforcer::LoadPolicyLine(p, bad)) << bad;
  }
  struct Role {
    const char* name;
    // Roles build on each other up to admin: write is 1 + 2 and admin 1 + 2 + 4, while security is
    // 8 alone. Names are case-sensitive, and one that is not a role gives 0.
    core::Permission p;
  } roles[] = {{"read", 1},  {"write", 3}, {"admin", 7}, {"security", 8},
               {"owner", 0}, {"", 0},      {"Admin", 0}};
  for (auto r : roles) EXPECT_EQ(RoleToPermission(r.name), r.p) << r.name;
  // 13 is 1 + 4 + 8, so write is left out.
  EXPECT_EQ(ActionNames(13), (std::vector<std::string>{"read", "admin", "security"}));
}

}  // namespace
}  // namespace hubwarden::authz
