#include "services/store/device_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/store/db_fixture.h"
#include "services/store/gateway_store.h"
#include "services/store/site_store.h"
#include "support/assert_ok.h"
#include "util/log/logger.h"

namespace hubwarden::store {
namespace {

using testing::Int;
using testing::MainDB;
using testing::Rows;

class DeviceStoreTest : public MainDB {
 protected:
  void SetUp() override {
    MainDB::SetUp();
    devices_ = NewDeviceService(log::Silent(), db_);
    home_ = MakeSite("Home");
    other_ = MakeSite("Other");
    auto l = std::make_shared<core::Location>();
    l->Name = "Kitchen";
    l->Site = home_;
    ASSERT_OK(NewLocationService(db_)->Create(*l));
    kitchen_ = l;
    gateway_ = std::make_shared<core::Gateway>();
    gateway_->Brand = "Ostrel";
    gateway_->Kind = "HB-BASE";
    gateway_->UID = "ABCDEFGHIJ";
    gateway_->Mac = "aa:bb:cc:dd:ee:ff";
    gateway_->Site = home_;
    ASSERT_OK(NewGatewayService(db_)->Create(*gateway_));
  }
  core::Ref<core::Site> MakeSite(const char* name) {
    auto s = std::make_shared<core::Site>();
    s->Name = name;
    EXPECT_OK(NewSiteService(db_)->Create(*s));
    return s;
  }
  core::Ref<core::Device> ZWaveDevice(const core::Ref<core::Site>& site, int node, int endpoint) {
    auto d = std::make_shared<core::Device>();
    d->Name = "Lamp " + std::to_string(node) + "." + std::to_string(endpoint);
    d->Description = "by the window";
    d->Icon = "bulb";
    d->I18N = "device.light";
    d->Site = site;
    d->Metadata = std::make_shared<core::Metadata>();
    d->Metadata->Brand = "Fibaro";
    d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
    d->Metadata->ZWave->DeviceID = node;
    d->Metadata->ZWave->ChannelID = endpoint;
    d->Metadata->ZWave->Description = "Dimmer";
    d->Metadata->ZWave->I18N = "zwave.dimmer";
    d->Groups = {"lights"};
    d->Capabilities = {"switch", "switchLevel"};
    d->Tags = {"living"};
    return d;
  }
  int64_t Rowcount(const char* table) {
    return Int(*db_, std::string("SELECT count(*) FROM ") + table);
  }

  std::shared_ptr<DeviceService> devices_;
  core::Ref<core::Site> home_, other_;
  core::Ref<core::Location> kitchen_;
  core::Ref<core::Gateway> gateway_;
};

TEST_F(DeviceStoreTest, ZWaveDeviceRowsAndReadBack) {
  auto d = ZWaveDevice(home_, 5, 1);
  d->Location = kitchen_;
  ASSERT_OK(devices_->Create(*d));
  EXPECT_GT(d->ID, 0);
  EXPECT_GT(d->Metadata->ID, 0);
  EXPECT_GT(d->Metadata->ZWave->ID, 0);
  EXPECT_EQ(Rows(*db_, "SELECT device_id, channel_id, description, i18n FROM zwave_metadata"),
            std::vector<std::string>{"5|1|Dimmer|zwave.dimmer"});
  EXPECT_EQ(Rows(*db_, "SELECT brand, gateway_id, zwave_id FROM device_metadata"),
            std::vector<std::string>{"Fibaro|NULL|" + std::to_string(d->Metadata->ZWave->ID)});
  EXPECT_EQ(Rowcount("device_capability"), 2);

  auto got = devices_->FindBySiteAndID(*home_, d->ID);
  ASSERT_TRUE(got && *got);
  const core::Device& g = **got;
  EXPECT_EQ(g.Name, d->Name);
  EXPECT_EQ(g.Description, "by the window");
  EXPECT_EQ(g.Icon, "bulb");
  EXPECT_EQ(g.I18N, "device.light");
  EXPECT_EQ(g.Site->Name, "Home");
  ASSERT_NE(g.Location, nullptr);
  EXPECT_EQ(g.Location->Name, "Kitchen");
  EXPECT_EQ(g.Location->Site->Name, "Home");
  EXPECT_EQ(g.Metadata->Brand, "Fibaro");
  EXPECT_EQ(g.Metadata->Gateway, nullptr);
  ASSERT_NE(g.Metadata->ZWave, nullptr);
  EXPECT_EQ(g.Metadata->ZWave->DeviceID, 5);
  EXPECT_EQ(g.Metadata->ZWave->ChannelID, 1);
  EXPECT_EQ(g.Metadata->ZWave->I18N, "zwave.dimmer");
  EXPECT_EQ(g.Groups, core::Groups{"lights"});
  EXPECT_EQ(g.Capabilities, (core::Capabilities{"switch", "switchLevel"}));
  EXPECT_EQ(g.Tags, std::set<std::string>{"living"});

  ASSERT_OK(devices_->Delete(g));
  for (const char* t : {"device", "device_metadata", "zwave_metadata", "device_group",
                        "device_capability", "device_tag"}) {
    EXPECT_EQ(Rowcount(t), 0) << t;
  }
}

TEST_F(DeviceStoreTest, DeviceWithoutSiteIsSkipped) {
  auto d = ZWaveDevice(nullptr, 2, 0);
  d->ID = 77;
  ASSERT_OK(devices_->Create(*d));
  EXPECT_EQ(d->ID, 77);
  EXPECT_EQ(Rowcount("device") + Rowcount("device_metadata") + Rowcount("zwave_metadata"), 0);
}

TEST_F(DeviceStoreTest, GatewayTakesPrecedenceOverZWave) {
  auto d = ZWaveDevice(home_, 9, 0);
  d->Metadata->Gateway = gateway_;
  ASSERT_OK(devices_->Create(*d));
  EXPECT_EQ(Rowcount("zwave_metadata"), 1);
  EXPECT_EQ(Rows(*db_, "SELECT gateway_id, zwave_id FROM device_metadata"),
            std::vector<std::string>{std::to_string(gateway_->ID) + "|NULL"});
  core::Metadata both;
  both.Gateway = gateway_;
  both.ZWave = std::make_shared<core::ZWaveMetadata>();
  both.ZWave->DeviceID = 123;  // no device has this node: the gateway decides
  auto found = devices_->FindBySiteAndMetadata(*home_, both);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->ID, d->ID);
  EXPECT_EQ((*found)[0]->Metadata->Gateway->Site->Name, "Home");
  auto own = devices_->FindGateway(*gateway_);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->ID, d->ID);
}

TEST_F(DeviceStoreTest, FindBySiteAndMetadataMatchesNodeAndEndpoint) {
  auto a = ZWaveDevice(home_, 5, 1);
  auto b = ZWaveDevice(home_, 5, 2);
  auto c = ZWaveDevice(other_, 5, 1);
  core::List<core::Device> all{a, b, c};
  ASSERT_OK(devices_->CreateAll(all));
  struct Case {
    int node, endpoint;
    int64_t zwave_row_id;  // never used for matching
    std::vector<int64_t> want;
  } cases[] = {
      {5, 1, 999, {a->ID}},
      {5, 2, a->Metadata->ZWave->ID, {b->ID}},
      {5, 3, b->Metadata->ZWave->ID, {}},
      {6, 1, 0, {}},
  };
  for (const auto& k : cases) {
    core::Metadata m;
    m.ZWave = std::make_shared<core::ZWaveMetadata>();
    m.ZWave->ID = k.zwave_row_id;
    m.ZWave->DeviceID = k.node;
    m.ZWave->ChannelID = k.endpoint;
    auto found = devices_->FindBySiteAndMetadata(*home_, m);
    ASSERT_TRUE(found);
    std::vector<int64_t> ids;
    for (auto& d : *found) ids.push_back(d->ID);
    EXPECT_EQ(ids, k.want) << k.node << "." << k.endpoint;
  }
  auto bad = devices_->FindBySiteAndMetadata(*home_, core::Metadata{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), core::ErrMetadataNotSupported));
  EXPECT_EQ(bad.error().Message(), "metadata is not supported");
}

TEST_F(DeviceStoreTest, ScopingBySiteAndLocation) {
  auto a = ZWaveDevice(home_, 1, 0);
  a->Location = kitchen_;
  auto b = ZWaveDevice(home_, 2, 0);
  auto c = ZWaveDevice(other_, 3, 0);
  core::List<core::Device> all{a, b, c};
  ASSERT_OK(devices_->CreateAll(all));
  auto mine = devices_->FindAllBySite(*home_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 2u);
  auto in_kitchen = devices_->FindAllBySiteAndLocation(*home_, *kitchen_);
  ASSERT_TRUE(in_kitchen);
  ASSERT_EQ(in_kitchen->size(), 1u);
  EXPECT_EQ((*in_kitchen)[0]->ID, a->ID);
  auto foreign = devices_->FindBySiteAndID(*home_, c->ID);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, nullptr);
  auto none = devices_->FindAllBySite(core::Site{.ID = 42});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DeviceStoreTest, UpdateReplacesSetsAndKeepsI18N) {
  auto d = ZWaveDevice(home_, 4, 0);
  ASSERT_OK(devices_->Create(*d));
  d->Name = "Renamed";
  d->Description = "";
  d->Icon = "lamp";
  d->I18N = "ignored";
  d->Location = kitchen_;
  d->Capabilities.clear();
  d->Groups = {"lights", "other"};
  d->Tags.clear();
  ASSERT_OK(devices_->Update(*d));
  EXPECT_EQ(Rows(*db_, "SELECT name, description, icon, i18n, location_id FROM device"),
            std::vector<std::string>{"Renamed||lamp|device.light|" + std::to_string(kitchen_->ID)});
  EXPECT_EQ(Rowcount("device_capability"), 0);
  EXPECT_EQ(Rowcount("device_tag"), 0);
  EXPECT_EQ(Rows(*db_, "SELECT group_kind FROM device_group ORDER BY group_kind"),
            (std::vector<std::string>{"lights", "other"}));
  d->Location = nullptr;
  ASSERT_OK(devices_->Update(*d));
  EXPECT_EQ(Rows(*db_, "SELECT location_id FROM device"), std::vector<std::string>{"NULL"});
}

TEST_F(DeviceStoreTest, FailingDeviceUndoesTheWholeList) {
  auto good = ZWaveDevice(home_, 1, 0);
  auto bad = ZWaveDevice(home_, 2, 0);
  bad->Metadata->ZWave = nullptr;  // neither variant
  core::List<core::Device> list{good, bad};
  Error err = devices_->CreateAll(list);
  EXPECT_TRUE(Is(err, ErrMetadataVariantNotSupported));
  EXPECT_EQ(err.Message(), "metadata variant is not supported");
  EXPECT_EQ(Rowcount("device") + Rowcount("device_metadata") + Rowcount("zwave_metadata"), 0);
  EXPECT_EQ(good->ID, 0);  // the IDs of the undone rows are not kept
  EXPECT_EQ(good->Metadata->ID, 0);

  ASSERT_OK(devices_->Create(*good));
  auto read = devices_->FindBySiteAndID(*home_, good->ID);
  ASSERT_TRUE(read && *read);
  core::List<core::Device> both{*read, std::make_shared<core::Device>(**read)};
  both[1]->Metadata = nullptr;  // nothing more to remove for it
  EXPECT_OK(devices_->DeleteAll(both));
  EXPECT_EQ(Rowcount("device") + Rowcount("device_metadata") + Rowcount("zwave_metadata"), 0);
}

TEST_F(DeviceStoreTest, MissingRowsLeaveParts) {
  auto d = ZWaveDevice(home_, 1, 0);
  d->Location = kitchen_;
  d->Groups.clear();
  ASSERT_OK(devices_->Create(*d));
  ASSERT_TRUE(db_->Exec("DELETE FROM location"));
  ASSERT_TRUE(db_->Exec("DELETE FROM zwave_metadata"));
  auto got = devices_->FindBySiteAndID(*home_, d->ID);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Groups.empty());
  ASSERT_NE((*got)->Metadata, nullptr);
  EXPECT_EQ((*got)->Metadata->ZWave, nullptr);
  ASSERT_NE((*got)->Location, nullptr);
  EXPECT_EQ((*got)->Location->ID, kitchen_->ID);
  ASSERT_TRUE(db_->Exec("DELETE FROM device_metadata"));
  got = devices_->FindBySiteAndID(*home_, d->ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Metadata, nullptr);
  // Such a device can still be deleted.
  EXPECT_OK(devices_->Delete(**got));
  EXPECT_EQ(Rowcount("device"), 0);
}

TEST_F(DeviceStoreTest, UnreadableRowIsAnError) {
  ASSERT_TRUE(
      db_->Exec("INSERT INTO device (name, description, icon, i18n, metadata_id, "
                "site_id) VALUES ('x', NULL, '', '', 1, ?)",
                home_->ID));
  auto list = devices_->FindAllBySite(*home_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), ::testing::HasSubstr("name \"description\""));
}

}  // namespace
}  // namespace hubwarden::store
