// The device reads against a plain reference that reads each device's parts one
// statement at a time, on a database of mixed devices: same devices, same order, same
// parts, same errors.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "services/store/db_fixture.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/site_store.h"
#include "support/assert_ok.h"
#include "util/log/logger.h"

namespace hubwarden::store {
namespace {

using hubwarden::sqlite::DB;
using testing::MainDB;

// Every field of a device and of what it refers to, absent parts included.
std::string SiteText(const core::Ref<core::Site>& s) {
  // A missing site has its own mark, so it can't be mistaken for a site whose fields are empty.
  if (!s) return "-";
  std::string c = s->Coordinates
                      ? fmt::format("{},{}", s->Coordinates->Latitude, s->Coordinates->Longitude)
                      : "-";
  return fmt::format("site({} {} {} {} {})", s->ID, s->Name, s->Address, c, s->Icon);
}
// A std::set iterates in sorted order, so the text doesn't depend on the order in which the rows
// were read.
std::string SetText(const std::set<std::string>& set) {
  std::string out;
  for (const auto& v : set) out += v + ";";
  return out;
}
// Turns a device into one line of text, so that two readings compare as strings and a mismatch
// shows the differing field. A missing gateway, Z-Wave part or location leaves out its section,
// while missing metadata is spelled out.
std::string DeviceText(const core::Device& d) {
  std::string out = fmt::format("device({} {} {} {} {}) {}", d.ID, d.Name, d.Description, d.Icon,
                                d.I18N, SiteText(d.Site));
  if (const core::Metadata* m = d.Metadata.get()) {
    out += fmt::format(" metadata({} {})", m->ID, m->Brand);
    if (const core::Gateway* g = m->Gateway.get()) {
      out += fmt::format(" gateway({} {} {} {} {} {})", g->ID, g->Brand, g->Kind, g->UID, g->Mac,
                         SiteText(g->Site));
    }
    if (const core::ZWaveMetadata* z = m->ZWave.get()) {
      out += fmt::format(" zwave({} {} {} {} {})", z->ID, z->DeviceID, z->ChannelID, z->Description,
                         z->I18N);
    }
  } else {
    out += " no metadata";
  }
  out += " groups " + SetText(d.Groups) + " capabilities " + SetText(d.Capabilities) + " tags " +
         SetText(d.Tags);
  if (const core::Location* l = d.Location.get()) {
    out += fmt::format(" location({} {} {})", l->ID, l->Name, SiteText(l->Site));
  }
  return out;
}
// An error becomes a single entry of its own, so failed and successful readings can be compared
// with the same equality check.
std::vector<std::string> Texts(const Result<core::List<core::Device>>& list) {
  if (!list) return {"error: " + list.error().Message()};
  std::vector<std::string> out;
  for (const auto& d : *list) out.push_back(d ? DeviceText(*d) : "null");
  return out;
}
// Counterpart for lookups of one device: "none" stands for a success that holds null and keeps it
// apart from an error.
std::vector<std::string> Texts(const Result<core::Ref<core::Device>>& one) {
  if (!one) return {"error: " + one.error().Message()};
  if (!*one) return {"none"};
  return {DeviceText(**one)};
}

// The reference: the device rows, then per device its site, metadata (with its gateway
// and the gateway's site, or its Z-Wave metadata), groups, capabilities, tags and
// location with its site, each its own statement, in that order.
Result<std::set<std::string>> OneSet(DB& db, const char* sql, int64_t id) {
  std::set<std::string> out;
  Error err = db.Query(
      [&](db::Row& row) -> Error {
        std::string v;
        // Returning the error ends the query, so a NULL in the column fails the whole set rather
        // than being skipped.
        if (Error e = row.Scan(v)) return e;
        out.insert(v);
        return {};
      },
      sql, id);
  if (err) return Fail(err);
  return out;
}

// Replaces the references in d, of which it uses the IDs, with what the tables hold. The order of
// the steps matters: the first unreadable part decides which error comes back, and the tests
// compare that error with the store's.
Error CompleteOneByOne(DB& db, core::Device& d) {
  auto site = FindSite(db, d.Site ? d.Site->ID : 0);
  if (!site) return site.error();
  // The result may be null when the row is gone; the device then has no site, although its own row
  // still holds the ID. Metadata behaves the same way.
  d.Site = *site;
  auto metadata = FindMetadata(db, d.Metadata ? d.Metadata->ID : 0);
  if (!metadata) return metadata.error();
  d.Metadata = *metadata;
  // Ties a query to the set it fills. dst refers straight into d, so assigning to it changes the
  // device.
  struct Part {
    const char* sql;
    std::set<std::string>& dst;
  } parts[] = {
      {"SELECT group_kind FROM device_group WHERE device_id = ?", d.Groups},
      {"SELECT capability_kind FROM device_capability WHERE device_id = ?", d.Capabilities},
      {"SELECT tag FROM device_tag WHERE device_id = ?", d.Tags},
  };
  for (auto& p : parts) {
    auto set = OneSet(db, p.sql, d.ID);
    if (!set) return set.error();
    // Assigns instead of adding, so a device that arrives with its sets filled ends up with the
    // contents of the tables.
    p.dst = *set;
  }
  if (d.Location) {
    auto l = FindLocation(db, d.Location->ID);
    if (!l) return l.error();
    // When the location row is gone, d.Location stays as it was instead of becoming null, unlike
    // site and metadata above.
    if (*l) {
      auto filled = FillLocation(db, *l);
      if (!filled) return filled.error();
      d.Location = *filled;
    }
  }
  return {};
}

// Reads the matching device rows first and completes them afterwards, so no further statement runs
// while the outer query is open. from_where is appended right after "FROM device d", so it may
// start with a JOIN or a WHERE. There is no ORDER BY: the rows keep the order in which SQLite
// returns them.
template <typename... A>
Result<core::List<core::Device>> OneByOne(DB& db, const std::string& from_where, const A&... args) {
  core::List<core::Device> out;
  Error err = db.Query(
      [&](db::Row& row) -> Error {
        auto d = std::make_shared<core::Device>();
        // ScanDevice takes the columns by position, so the SELECT list below must keep its order.
        if (Error e = ScanDevice(row, *d)) return e;
        out.push_back(d);
        return {};
      },
      "SELECT d.id, d.name, d.description, d.icon, d.i18n, d.site_id, d.metadata_id, "
      "d.location_id FROM device d " +
          from_where,
      args...);
  if (err) return Fail(err);
  for (auto& d : out) {
    // One device that can't be completed fails the whole listing; no partial list is returned.
    if (Error e = CompleteOneByOne(db, *d)) return Fail(e);
  }
  return out;
}
// The matches are all completed before LastOf picks one, so an unreadable part in a match that
// would not be picked still fails the lookup.
template <typename... A>
Result<core::Ref<core::Device>> LastOneByOne(DB& db, const std::string& from_where,
                                             const A&... args) {
  return LastOf(OneByOne(db, from_where, args...));
}

// Builds a database in which devices have, share or miss their parts, and pairs each store lookup
// with the reference query that should give the same text.
class DeviceReadsTest : public MainDB {
 protected:
  void SetUp() override {
    MainDB::SetUp();
    store_ = NewDeviceService(log::Silent(), db_);
    home_ = MakeSite("Home", "Main street 1", true);
    other_ = MakeSite("Other", "", false);
    // This site exists only to be deleted at the end of SetUp, after a device and a gateway have
    // been tied to it.
    gone_ = MakeSite("Gone", "", false);
    kitchen_ = MakeLocation("Kitchen", home_);
    hall_ = MakeLocation("Hall", other_);
    cellar_ = MakeLocation("Cellar", home_);
    hub_ = MakeGateway("aa:bb:cc:dd:ee:01", home_);
    remote_ = MakeGateway("aa:bb:cc:dd:ee:02", other_);
    lost_ = MakeGateway("aa:bb:cc:dd:ee:03", gone_);
    // The mix: a table of devices, then rows taken away below them.
    struct Spec {
      const char* name;
      core::Ref<core::Site> site;
      core::Ref<core::Gateway> gateway;
      int node;  // < 0: no Z-Wave metadata
      core::Ref<core::Location> location;
      std::set<std::string> groups, capabilities, tags;
    };
    // Overlaps are deliberate: "hub" and "both" share a gateway, and "lamp", "elsewhere" and "lamp
    // 2" share node 2, the middle one in another site. Names are keys of devices_ and must stay
    // unique. Adding, moving or reordering rows changes the counts and indexes checked in the
    // first test.
    const Spec specs[] = {
        {"lamp", home_, nullptr, 2, kitchen_, {"lights"}, {"switch", "switchLevel"}, {"a"}},
        {"hub", home_, hub_, -1, nullptr, {}, {}, {}},
        {"both", home_, hub_, 3, hall_, {"sensors"}, {"temperature"}, {}},
        {"plain", home_, nullptr, 4, nullptr, {}, {}, {}},
        {"remote gateway", home_, remote_, -1, cellar_, {"x", "y"}, {"c"}, {"t1", "t2"}},
        {"elsewhere", other_, nullptr, 2, hall_, {"lights"}, {"switch"}, {}},
        {"no metadata", home_, nullptr, 5, kitchen_, {"lights"}, {}, {}},
        {"no zwave row", home_, nullptr, 6, nullptr, {}, {"switch"}, {"b"}},
        {"lost gateway site", home_, lost_, -1, nullptr, {}, {}, {}},
        {"in cellar", home_, nullptr, 7, cellar_, {"lights"}, {"switch"}, {"c"}},
        {"orphan", gone_, nullptr, 8, kitchen_, {"lights"}, {}, {}},
        {"lamp 2", home_, nullptr, 2, kitchen_, {"lights"}, {"switch"}, {}},
    };
    for (const auto& s : specs) {
      auto d = std::make_shared<core::Device>();
      d->Name = s.name;
      d->Description = std::string("about ") + s.name;
      d->Icon = "icon";
      d->I18N = "device.thing";
      d->Site = s.site;
      d->Location = s.location;
      d->Metadata = std::make_shared<core::Metadata>();
      d->Metadata->Brand = "brand";
      d->Metadata->Gateway = s.gateway;
      if (s.node >= 0) {
        d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
        d->Metadata->ZWave->DeviceID = s.node;
        // The channel follows from the node, 0 for even and 1 for odd, and the node lookups below
        // work it out the same way: node 3 is searched with channel 1.
        d->Metadata->ZWave->ChannelID = s.node % 2;
        d->Metadata->ZWave->Description = "endpoint";
        d->Metadata->ZWave->I18N = "zwave.thing";
      }
      d->Groups = s.groups;
      d->Capabilities = s.capabilities;
      d->Tags = s.tags;
      // Create must come before the deletions below, which use the IDs it leaves in the device and
      // its metadata.
      ASSERT_OK(store_->Create(*d)) << s.name;
      devices_[s.name] = d;
    }
    // The rows are removed with plain SQL so that the devices pointing at them stay as they are
    // and keep IDs that lead nowhere. A failed assertion here leaves just the lambda, and the
    // remaining deletions still run.
    auto exec = [&](const std::string& sql, int64_t id) { ASSERT_TRUE(db_->Exec(sql, id)) << sql; };
    exec("DELETE FROM device_metadata WHERE id = ?", devices_["no metadata"]->Metadata->ID);
    exec("DELETE FROM zwave_metadata WHERE id = ?", devices_["no zwave row"]->Metadata->ZWave->ID);
    // Two devices point at the cellar, "remote gateway" and "in cellar".
    exec("DELETE FROM location WHERE id = ?", cellar_->ID);
    // Leaves "orphan" without its site and the gateway of "lost gateway site" without the site it
    // belongs to.
    exec("DELETE FROM site WHERE id = ?", gone_->ID);
  }

  core::Ref<core::Site> MakeSite(const char* name, const char* address, bool placed) {
    auto s = std::make_shared<core::Site>();
    s->Name = name;
    s->Address = address;
    // Sites that are not placed keep null coordinates, which covers reading them back as absent.
    if (placed) s->Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{47.5, 8.25});
    s->Icon = "house";
    EXPECT_OK(NewSiteService(db_)->Create(*s));
    return s;
  }
  core::Ref<core::Location> MakeLocation(const char* name, const core::Ref<core::Site>& site) {
    auto l = std::make_shared<core::Location>();
    l->Name = name;
    l->Site = site;
    EXPECT_OK(NewLocationService(db_)->Create(*l));
    return l;
  }
  core::Ref<core::Gateway> MakeGateway(const char* mac, const core::Ref<core::Site>& site) {
    auto g = std::make_shared<core::Gateway>();
    g->Brand = "Ostrel";
    g->Kind = "HB-BASE";
    // Derived from the MAC so that the three gateways differ in both fields.
    g->UID = std::string("UID-") + mac;
    g->Mac = mac;
    g->Site = site;
    EXPECT_OK(NewGatewayService(db_)->Create(*g));
    return g;
  }

  // Each lookup of the store beside the reference's reading of it.
  struct Lookup {
    std::string name;
    // Both sides are stored as functions and read nothing until the test calls them.
    std::function<std::vector<std::string>()> store, reference;
  };
  // Builds the pairs for the sites, locations, gateways, nodes and devices of the mix. The lambdas
  // copy the loop values they use, since they run after this method has returned.
  std::vector<Lookup> Lookups() {
    // The lambdas take db by reference because a plain copy capture would try to copy the database
    // object itself. It stays valid since the fixture holds db_ during the test.
    DB& db = *db_;
    // A search key rather than a real metadata object: just the node and the endpoint are set.
    auto zwave = [](int node, int endpoint) {
      core::Metadata m;
      m.ZWave = std::make_shared<core::ZWaveMetadata>();
      m.ZWave->DeviceID = node;
      m.ZWave->ChannelID = endpoint;
      return m;
    };
    auto gateway = [](const core::Ref<core::Gateway>& g) {
      core::Metadata m;
      m.Gateway = g;
      return m;
    };
    std::vector<Lookup> out;
    // The deleted site is asked for as well. Device rows still carry its ID, so the listing finds
    // "orphan" and must show it without a site.
    for (const auto& site : {home_, other_, gone_}) {
      out.push_back({"all of " + site->Name,
                     [=, this] { return Texts(store_->FindAllBySite(*site)); },
                     [=, &db] { return Texts(OneByOne(db, "WHERE site_id = ?", site->ID)); }});
      // The deleted cellar still matches, because the filter compares the location ID kept in the
      // device row and doesn't need the location itself.
      for (const auto& loc : {kitchen_, hall_, cellar_}) {
        out.push_back({site->Name + " in " + loc->Name,
                       [=, this] { return Texts(store_->FindAllBySiteAndLocation(*site, *loc)); },
                       [=, &db] {
                         return Texts(OneByOne(db, "WHERE site_id = ? AND location_id = ?",
                                               site->ID, loc->ID));
                       }});
      }
      for (const auto& g : {hub_, remote_, lost_}) {
        out.push_back(
            {site->Name + " by gateway " + g->Mac,
             [=, this] { return Texts(store_->FindBySiteAndMetadata(*site, gateway(g))); },
             [=, &db] {
               return Texts(OneByOne(db,
                                     "JOIN device_metadata m ON m.id = d.metadata_id "
                                     "WHERE d.site_id = ? AND m.gateway_id = ?",
                                     site->ID, g->ID));
             }});
      }
      // Node 2 matches two devices at home and one in the other site, and node 3 matches one. Node
      // 6 lost its Z-Wave row, so the join finds nothing, and no device has node 9.
      for (int node : {2, 3, 6, 9}) {
        out.push_back({site->Name + " by node " + std::to_string(node),
                       [=, this] {
                         return Texts(store_->FindBySiteAndMetadata(*site, zwave(node, node % 2)));
                       },
                       [=, &db] {
                         return Texts(OneByOne(db,
                                               "JOIN device_metadata m ON m.id = d.metadata_id "
                                               "JOIN zwave_metadata z ON z.id = m.zwave_id "
                                               "WHERE d.site_id = ? AND z.device_id = ? AND "
                                               "z.channel_id = ?",
                                               site->ID, node, node % 2));
                       }});
      }
    }
    for (const auto& [name, d] : devices_) {
      int64_t id = d->ID;
      // A device must be found through its own site alone. Asking for "lamp" in the other site
      // gives "none", and "orphan" gives that in both.
      for (const auto& site : {home_, other_}) {
        out.push_back({name + " by ID in " + site->Name,
                       [=, this] { return Texts(store_->FindBySiteAndID(*site, id)); },
                       [=, &db] {
                         return Texts(
                             LastOneByOne(db, "WHERE id = ? AND site_id = ?", id, site->ID));
                       }});
      }
      out.push_back({name + " by ID", [=, &db] { return Texts(FindDevice(db, id)); },
                     [=, &db] { return Texts(LastOneByOne(db, "WHERE id = ?", id)); }});
      out.push_back({name + " filled from its IDs",
                     [=, &db] {
                       // Works on a copy, so that filling it leaves the sets and pointers of the
                       // device in devices_ as SetUp made them.
                       core::Device copy = *d;
                       Error e = FillDevice(db, copy);
                       return e ? std::vector<std::string>{"error: " + e.Message()}
                                : std::vector<std::string>{DeviceText(copy)};
                     },
                     [=, &db] {
                       // The copy shares its site, metadata and location with the fixture's
                       // device. CompleteOneByOne replaces these pointers and doesn't write
                       // through them, so the shared objects stay unchanged.
                       core::Device copy = *d;
                       Error e = CompleteOneByOne(db, copy);
                       return e ? std::vector<std::string>{"error: " + e.Message()}
                                : std::vector<std::string>{DeviceText(copy)};
                     }});
    }
    for (const auto& g : {hub_, remote_, lost_}) {
      out.push_back({"the device of gateway " + g->Mac,
                     [=, this] { return Texts(store_->FindGateway(*g)); },
                     [=, &db] {
                       // hub_ belongs to two devices, "hub" and "both", so this also checks that
                       // the store and the reference pick the same one.
                       return Texts(LastOneByOne(db,
                                                 "JOIN device_metadata m ON m.id = d.metadata_id "
                                                 "WHERE m.gateway_id = ?",
                                                 g->ID));
                     }});
    }
    return out;
  }

  std::shared_ptr<DeviceService> store_;
  // The objects of the deleted site and location stay in memory, and their IDs are still used for
  // lookups.
  core::Ref<core::Site> home_, other_, gone_;
  core::Ref<core::Location> kitchen_, hall_, cellar_;
  core::Ref<core::Gateway> hub_, remote_, lost_;
  // Looking up a name that isn't in the specs with [] would insert a null device, and reading its
  // ID would then crash.
  std::map<std::string, core::Ref<core::Device>> devices_;
};

TEST_F(DeviceReadsTest, EveryLookupReadsWhatTheOneByOneReadingReads) {
  for (const auto& l : Lookups()) {
    EXPECT_EQ(l.store(), l.reference()) << l.name;
  }
  // The mix is what it should be: the home's listing holds its ten devices in the order
  // they were made, the missing parts absent.
  auto home = Texts(store_->FindAllBySite(*home_));
  // Of the twelve specs, "elsewhere" belongs to the other site and "orphan" to the deleted one,
  // which leaves ten. Since "elsewhere" comes sixth in the table, index 5 here is "no metadata",
  // and 6 and 7 are the two specs after it.
  ASSERT_EQ(home.size(), 10u);
  EXPECT_THAT(home[0], ::testing::StartsWith(fmt::format("device({} lamp ", devices_["lamp"]->ID)));
  EXPECT_THAT(home[5], ::testing::HasSubstr(" no metadata "));
  EXPECT_THAT(home[6], ::testing::Not(::testing::HasSubstr(" zwave(")));
  EXPECT_THAT(home[7], ::testing::HasSubstr(" gateway(" + std::to_string(lost_->ID)));
  EXPECT_THAT(home[7], ::testing::HasSubstr(lost_->Mac + " -)"));  // its site is gone
}

TEST_F(DeviceReadsTest, AnUnreadableRowFailsBothReadingsAlike) {
  // Each case spoils rows that a listing of the home reaches, and puts them back after;
  // both readings must stop with the same error.
  struct Case {
    const char* name;
    // The SQL that damages the rows and the SQL that repairs them. Most repairs find their rows by
    // the damaged value, and the values they write back are those SetUp stored.
    std::string spoil, undo;
  };
  // IDs are written into the SQL text because the cases run without bound arguments.
  auto id = [&](const char* name) { return std::to_string(devices_[name]->ID); };
  auto metadata = [&](const char* name) { return std::to_string(devices_[name]->Metadata->ID); };
  // The damage works because SQLite keeps text that isn't a number even in a numeric column, so
  // the failure comes at reading and not at the UPDATE. Resetting the brand on all metadata rows
  // is harmless, as SetUp gave the devices the same brand. The last case spoils two devices of one
  // listing, where both readings must still report the same error.
  const Case cases[] = {
      {"metadata brand", "UPDATE device_metadata SET brand = NULL WHERE id = " + metadata("plain"),
       "UPDATE device_metadata SET brand = 'brand'"},
      {"Z-Wave node",
       "UPDATE zwave_metadata SET device_id = 'node' WHERE id = " +
           std::to_string(devices_["lamp"]->Metadata->ZWave->ID),
       "UPDATE zwave_metadata SET device_id = 2 WHERE device_id = 'node'"},
      {"group", "INSERT INTO device_group VALUES (" + id("in cellar") + ", NULL)",
       "DELETE FROM device_group WHERE group_kind IS NULL"},
      {"tag", "INSERT INTO device_tag VALUES (" + id("hub") + ", NULL)",
       "DELETE FROM device_tag WHERE tag IS NULL"},
      {"gateway", "UPDATE gateway SET site_id = 'x' WHERE id = " + std::to_string(remote_->ID),
       "UPDATE gateway SET site_id = " + std::to_string(other_->ID) + " WHERE site_id = 'x'"},
      {"site of a gateway",
       "UPDATE site SET latitude = 'north' WHERE id = " + std::to_string(other_->ID),
       "UPDATE site SET latitude = NULL WHERE latitude = 'north'"},
      {"location", "UPDATE location SET site_id = 'x' WHERE id = " + std::to_string(kitchen_->ID),
       "UPDATE location SET site_id = " + std::to_string(home_->ID) + " WHERE site_id = 'x'"},
      {"two at once",
       "UPDATE device_metadata SET brand = NULL WHERE id IN (" + metadata("hub") + ", " +
           metadata("in cellar") + ")",
       "UPDATE device_metadata SET brand = 'brand'"},
  };
  // The undamaged listing, which has to come back after each repair.
  auto before = Texts(store_->FindAllBySite(*home_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec(c.spoil));
    auto store = Texts(store_->FindAllBySite(*home_));
    // Both readings must be taken between the damage and the repair, or they would not see the
    // same rows.
    auto reference = Texts(OneByOne(*db_, "WHERE site_id = ?", home_->ID));
    ASSERT_TRUE(db_->Exec(c.undo));
    // A single entry means that the error replaced the listing; the devices that could still be
    // read are not returned.
    ASSERT_EQ(store.size(), 1u);
    EXPECT_THAT(store[0], ::testing::StartsWith("error: sql: Scan error on column index "));
    EXPECT_EQ(store, reference);
    // Confirms the repair before the next case starts; otherwise leftover damage could cause an
    // error that the next case takes for its own.
    ASSERT_EQ(Texts(store_->FindAllBySite(*home_)), before);
  }
}

}  // namespace
}  // namespace hubwarden::store
