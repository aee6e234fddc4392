// A home for the command layer: a migrated main database in a temporary file with the site
// "Home" (with coordinates), this box's gateway record and gateway device; the gateway
// context over the real stores; the real event bus with a recorder; the recording Z-Wave
// backend and platform stand-ins in the driver manager; the handler wired as the daemon
// wires it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/commands/handler.h"
#include "command/commands/presence.h"
#include "services/events/bus.h"
#include "services/store/gateway_store.h"
#include "services/store/store_fixture.h"
#include "services/store/user_device_store.h"
#include "support/assert_ok.h"
#include "support/fake_zwave/fake_platform.h"
#include "support/fake_zwave/fake_zwave.h"
#include "util/log/logger.h"

namespace hubwarden::commands::testing {

// Builds a fresh command layer for each test and takes it down again. SetUp goes from the bottom
// up: database and site, stored gateway and its device, gateway context, event bus, driver
// manager, location processor, and at last the handler that is given them. The parts are shared
// pointers, so a test that swaps a slot in manager_ changes what handler_ uses at its next call.
// Tests script the fakes, call handler_, and read the outcome from the fakes' call lists, the
// recorder or the stores.
inline constexpr const char* kHomeMac = "AA:BB:CC:DD:EE:FF";

// Every event delivered, in order.
class EventRecorder final : public events::Consumer {
 public:
  // Appends under the lock, so an event may be delivered on another thread than the one that reads
  // the list.
  void ConsumeEvent(const events::EventPtr& e) override {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  // Returns a copy made under the lock; the caller can walk it while further events arrive.
  std::vector<events::EventPtr> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Works on the copy from Events() and takes no lock itself, since mu_ is not recursive and a
  // second lock on the same thread would hang. The prefix "*events." has 8 characters, so
  // "*events.X" becomes "X"; substr throws if a name is shorter than that.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e->TypeName().substr(8));  // after "*events."
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<events::EventPtr> events_;
};

class CommandsHome : public store::testing::StoreDB {
 protected:
  void SetUp() override {
    StoreDB::SetUp();
    home_ = MakeSite("Home");
    home_->Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{52.5, 13.4});
    // The coordinates are set after MakeSite has returned, so the site needs this update for the
    // database to have them.
    ASSERT_OK(store::NewSiteService(db_)->Update(*home_));
    devices_ = store::NewDeviceService(log::Silent(), db_);
    users_ = store::NewUserService(db_);
    gateway_ = std::make_shared<core::Gateway>();
    gateway_->Brand = "Ostrel";
    gateway_->Kind = "HB-BASE";
    gateway_->UID = "ABCDEFGHIJ";
    gateway_->Mac = kHomeMac;
    gateway_->Site = home_;
    // The gateway is stored before the device whose metadata points to it.
    ASSERT_OK(store::NewGatewayService(db_)->Create(*gateway_));
    auto gw = std::make_shared<core::Device>();
    gw->Name = "Gateway";
    gw->Site = home_;
    gw->Metadata = std::make_shared<core::Metadata>();
    gw->Metadata->Brand = "Ostrel";
    gw->Metadata->Gateway = gateway_;
    gw->Capabilities = {core::capability::kGateway};
    ASSERT_OK(devices_->Create(*gw));

    context_ = std::make_shared<gateway::GatewayContext>();
    context_->GatewayService = store::NewGatewayService(db_);
    context_->DeviceService = devices_;
    // Must equal the stored gateway's Mac; with an address that has no record, the gateway counts
    // as not registered.
    context_->Mac = kHomeMac;

    events_ = std::make_shared<events::Bus>(log::Silent());
    recorder_ = std::make_shared<EventRecorder>();
    unregister_ = events_->Register(recorder_);

    zwave_ = std::make_shared<hubwarden::testing::FakeZWave>();
    // Slots that are not filled here stay as a default Manager leaves them.
    manager_ = std::make_shared<driver::Manager>();
    manager_->ZWave = zwave_;
    manager_->Info = info_;
    manager_->Firmware = firmware_;
    manager_->Gateway = gateway_driver_;
    manager_->Logger = logs_;
    manager_->WiFi = wifi_;
    manager_->BLE = ble_;

    processor_ = std::make_shared<UserDeviceLocationProcessor>();
    processor_->UserService = users_;
    processor_->UserDeviceService = store::NewUserDeviceService(db_);
    processor_->UserDeviceLocationService = store::NewUserDeviceLocationService(db_);
    processor_->Events = events_;

    // The handler's log goes to memory, where a test can read it; the device service and the bus
    // log nowhere.
    handler_.Logger = log::NewLogfmt(log_);
    handler_.Manager = manager_;
    handler_.Events = events_;
    handler_.Context = context_;
    handler_.DeviceService = devices_;
    handler_.UserDeviceLocationProcessor = processor_;
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT has ended SetUp early, and then unregister_ may still be
    // empty and must not be called.
    if (unregister_) unregister_();
    StoreDB::TearDown();
  }

  // A Z-Wave address.
  static MetadataPtr ZW(int node, int endpoint = 0) {
    auto md = std::make_shared<core::Metadata>();
    md->ZWave = std::make_shared<core::ZWaveMetadata>();
    // Node and endpoint are stored unchecked, which lets tests build addresses that are out of
    // range, such as node 70000.
    md->ZWave->DeviceID = node;
    md->ZWave->ChannelID = endpoint;
    return md;
  }

  std::shared_ptr<core::Site> home_;
  std::shared_ptr<core::Gateway> gateway_;
  std::shared_ptr<core::DeviceService> devices_;
  std::shared_ptr<core::UserService> users_;
  std::shared_ptr<gateway::GatewayContext> context_;
  std::shared_ptr<events::Bus> events_;
  std::shared_ptr<EventRecorder> recorder_;
  events::Unregister unregister_;
  std::shared_ptr<hubwarden::testing::FakeZWave> zwave_;
  // The platform fakes are made with the fixture object. GoogleTest makes a new one for each test,
  // so no recorded call carries over.
  std::shared_ptr<hubwarden::testing::FakeInfo> info_ =
      std::make_shared<hubwarden::testing::FakeInfo>();
  std::shared_ptr<hubwarden::testing::FakeFirmware> firmware_ =
      std::make_shared<hubwarden::testing::FakeFirmware>();
  std::shared_ptr<hubwarden::testing::FakeGateway> gateway_driver_ =
      std::make_shared<hubwarden::testing::FakeGateway>();
  std::shared_ptr<hubwarden::testing::FakeLogger> logs_ =
      std::make_shared<hubwarden::testing::FakeLogger>();
  std::shared_ptr<hubwarden::testing::FakeWiFi> wifi_ =
      std::make_shared<hubwarden::testing::FakeWiFi>();
  std::shared_ptr<hubwarden::testing::FakeBLE> ble_ =
      std::make_shared<hubwarden::testing::FakeBLE>();
  std::shared_ptr<driver::Manager> manager_;
  std::shared_ptr<UserDeviceLocationProcessor> processor_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  Handler handler_;
  Ctx ctx_;
};

}  // namespace hubwarden::commands::testing
