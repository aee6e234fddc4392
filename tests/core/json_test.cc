/*
 * Checks how core records are written to and read from JSON, then tries out the site store
 * interface with an in-memory fake. Written output is compared as exact text, which makes key
 * names, key order and null values part of the expectation. Reading is tested both into new
 * objects and into filled ones, because members missing from the input are treated differently
 * from references.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace hubwarden::core {
namespace {

TEST(Json, SiteWithoutCoordinatesHasNullLatlng) {
  Site s{.ID = 1, .Name = "Home", .Address = "Main St 1", .Icon = "house"};
  EXPECT_EQ(Json(s).dump(),
            R"({"id":1,"name":"Home","address":"Main St 1","latlng":null,"icon":"house"})");
  s.Coordinates = std::make_shared<Coordinates>(Coordinates{48.5, 9.25});
  EXPECT_EQ(
      Json(s).dump(),
      R"({"id":1,"name":"Home","address":"Main St 1","latlng":{"latitude":48.5,"longitude":9.25},"icon":"house"})");
  // Coordinates sit behind a pointer, so the round trip compares the values, not the addresses.
  // Both numbers are exact in binary, which allows plain equality.
  Site back = Json::parse(Json(s).dump()).get<Site>();
  ASSERT_TRUE(back.Coordinates);
  EXPECT_EQ(*back.Coordinates, *s.Coordinates);
}

// Holds in both directions: the hash is left out when writing, and a "password" key in the input
// is ignored when reading. Note that the key "site_id" carries the whole site object, not just its
// number.
TEST(Json, UserNeverCarriesThePasswordHash) {
  auto site = std::make_shared<Site>(Site{.ID = 2, .Name = "S"});
  User u{.ID = 7, .Login = "a@b.c", .Password = "$2a$10$hash", .Name = "Ann", .Site = site};
  u.Sites.push_back(std::make_shared<UserSite>(UserSite{site, 7}));
  std::string text = Json(u).dump();
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("$2a$"), std::string::npos);
  EXPECT_EQ(
      text,
      R"({"id":7,"login":"a@b.c","name":"Ann","site_id":{"id":2,"name":"S","address":"","latlng":null,"icon":""},)"
      R"("sites":[{"site":{"id":2,"name":"S","address":"","latlng":null,"icon":""},"permission":7}]})");
  User back = Json::parse(R"({"id":7,"login":"x","password":"secret","sites":[]})").get<User>();
  EXPECT_TRUE(back.Password.empty());
  EXPECT_EQ(back.Login, "x");
}

TEST(Json, AddonAndPhoneConfig) {
  Addon a{.UUID = "u1",
          .Thermostat = std::make_shared<AddonThermostat>(AddonThermostat{"in", "out"})};
  EXPECT_EQ(Json(a).dump(),
            R"({"uuid":"u1","thermostat":{"input_file":"in","output_file":"out"}})");
  UserDeviceConfig c{.Site = nullptr, .Tracking = true, .Notifications = false};
  EXPECT_EQ(Json(c).dump(), R"({"site":null,"tracking":true,"notifications":false})");
}

// Reading: an absent or null value leaves the member as it was, an absent or null reference
// reads as none, and "sites" that is no array reads as no sites; a null entry stays null.
TEST(Json, ReadingKeepsWhatIsAbsent) {
  User u{.ID = 3, .Login = "kept", .Name = "kept", .Site = std::make_shared<Site>()};
  u.Sites.push_back(std::make_shared<UserSite>());
  // Reads into a user that is already filled. The null id and the missing login leave 3 and "kept"
  // in place, while the missing site and list clear what was there.
  Json::parse(R"({"id":null,"name":"new"})").get_to(u);
  EXPECT_EQ(u.ID, 3);
  EXPECT_EQ(u.Login, "kept");
  EXPECT_EQ(u.Name, "new");
  EXPECT_EQ(u.Site, nullptr);
  EXPECT_TRUE(u.Sites.empty());
  Json::parse(R"({"site_id":null,"sites":[null,{"permission":4}]})").get_to(u);
  EXPECT_EQ(u.Site, nullptr);
  ASSERT_EQ(u.Sites.size(), 2u);
  EXPECT_EQ(u.Sites[0], nullptr);
  ASSERT_NE(u.Sites[1], nullptr);
  EXPECT_EQ(u.Sites[1]->Permission, 4);
  EXPECT_EQ(u.Sites[1]->Site, nullptr);
  Json::parse(R"({"sites":{}})").get_to(u);
  EXPECT_TRUE(u.Sites.empty());
  Site s{.ID = 9, .Name = "Home"};
  // A partial "latlng" is enough to create the coordinates; the site's own ID is not touched.
  Json::parse(R"({"latlng":{"latitude":1.5}})").get_to(s);
  EXPECT_EQ(s.ID, 9);
  ASSERT_TRUE(s.Coordinates);
  EXPECT_EQ(s.Coordinates->Latitude, 1.5);
}

}  // namespace
}  // namespace hubwarden::core

#include "core/services.h"
#include "support/assert_ok.h"

namespace hubwarden::core {
namespace {

// The store interfaces can be implemented; a fake answers by the common rules.
class FakeSites : public SiteService {
 public:
  // The ID is set on the caller's object before the copy is stored, so the row and the caller
  // agree on it. Numbering starts at 1.
  Error Create(Site& site) override {
    site.ID = next_++;
    rows_.push_back(site);
    return {};
  }
  Result<List<Site>> FindAll() override {
    List<Site> out;
    // Hands out copies, so a caller's changes do not reach the stored rows.
    for (const auto& s : rows_) out.push_back(std::make_shared<Site>(s));
    return out;
  }
  Result<Ref<Site>> FindByID(int64_t id) override {
    for (const auto& s : rows_) {
      if (s.ID == id) return std::make_shared<Site>(s);
    }
    // No match is a success holding an empty reference. Callers have to test the result first and
    // the reference second.
    return Ref<Site>();
  }
  Error Update(const Site&) override { return {}; }

 private:
  int64_t next_ = 1;
  std::vector<Site> rows_;
};

TEST(Services, CreateAssignsIDAndFindAnswersAbsentWithoutError) {
  FakeSites sites;
  Site s{.Name = "home"};
  ASSERT_OK(sites.Create(s));
  EXPECT_EQ(s.ID, 1);
  auto found = sites.FindByID(1);
  ASSERT_TRUE(found && *found);
  (*found)->Name = "changed";  // a distinct copy
  EXPECT_EQ((*sites.FindByID(1))->Name, "home");
  auto missing = sites.FindByID(99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(ErrMetadataNotSupported.Message(), "metadata is not supported");
  // The sentinel error must still be recognised after Wrap has added context to it.
  EXPECT_TRUE(Is(Wrap(ErrUserNotFound, "login"), ErrUserNotFound));
}

}  // namespace
}  // namespace hubwarden::core
