// A home for the report consumers: a migrated main database with the site "Home", its
// rooms, this box's gateway record and gateway device; a migrated reports database; the
// real event and device-report buses; a gateway context over the real stores; a log
// writer and an error-tracking sink to read what the consumers reported.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/gateway/context.h"
#include "services/reports/reports_db.h"
#include "services/store/gateway_store.h"
#include "services/store/store_fixture.h"
#include "support/assert_ok.h"
#include "util/errtrack/errtrack.h"
#include "util/log/logger.h"

namespace hubwarden::consumers::testing {

inline constexpr const char* kMac = "aa:bb:cc:dd:ee:ff";

struct DeviceFields {
  std::string name;
  int node = 0;
  core::Capabilities capabilities;
  core::Groups groups;
  core::Ref<core::Location> location;
  std::string description;
};

class Home : public store::testing::StoreDB {
 protected:
  void SetUp() override {
    StoreDB::SetUp();
    home_ = MakeSite("Home");
    hall_ = MakeLocation(home_, "Hall");
    garage_ = MakeLocation(home_, "Garage");
    kitchen_ = MakeLocation(home_, "Kitchen");
    devices_ = store::NewDeviceService(log::Silent(), db_);

    gateway_ = std::make_shared<core::Gateway>();
    gateway_->Brand = "Ostrel";
    gateway_->Kind = "HB-BASE";
    gateway_->UID = "ABCDEFGHIJ";
    gateway_->Mac = kMac;
    gateway_->Site = home_;
    ASSERT_OK(store::NewGatewayService(db_)->Create(*gateway_));
    auto gw = std::make_shared<core::Device>();
    gw->Name = "Gateway";
    gw->Site = home_;
    gw->Metadata = std::make_shared<core::Metadata>();
    gw->Metadata->Brand = "Ostrel";
    gw->Metadata->Gateway = gateway_;
    gw->Capabilities = {core::capability::kGateway};
    ASSERT_OK(devices_->Create(*gw));

    context_ = MakeContext(kMac);

    auto d = reports::Register("sqlite3_reports_consumers")->Open(dir_.File("reports.db"));
    ASSERT_TRUE(d) << d.error().Message();
    reports_ = *d;
    ASSERT_OK(reports::Migrate(*reports_));

    logger_ = log::NewLogfmt(log_);
    old_sink_ = errtrack::SetSink(sink_);
  }
  void TearDown() override {
    errtrack::SetSink(old_sink_);
    if (reports_) {
      EXPECT_OK(reports_->Close());
    }
    StoreDB::TearDown();
  }

  std::shared_ptr<gateway::GatewayContext> MakeContext(const std::string& mac) {
    auto c = std::make_shared<gateway::GatewayContext>();
    c->GatewayService = store::NewGatewayService(db_);
    c->DeviceService = devices_;
    c->Mac = mac;
    return c;
  }

  core::Ref<core::Device> Add(const DeviceFields& f) {
    auto d = std::make_shared<core::Device>();
    d->Name = f.name;
    d->Description = f.description;
    d->Site = home_;
    d->Location = f.location;
    d->Metadata = std::make_shared<core::Metadata>();
    d->Metadata->Brand = "Fibaro";
    d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
    d->Metadata->ZWave->DeviceID = f.node;
    d->Capabilities = f.capabilities;
    d->Groups = f.groups;
    EXPECT_OK(devices_->Create(*d));
    return d;
  }

  // The home's devices at Z-Wave node `node`, endpoint 0, in the store's order.
  Result<core::List<core::Device>> AtNode(int node) {
    core::Metadata m;
    m.ZWave = std::make_shared<core::ZWaveMetadata>();
    m.ZWave->DeviceID = node;
    return devices_->FindBySiteAndMetadata(*home_, m);
  }

  // A report from Z-Wave node `node` (endpoint 0) at Unix second `seconds`; `fill` sets
  // its case.
  template <typename F>
  static bus::ReportPtr Report(int node, F fill, int64_t seconds = 1700000000) {
    auto r = std::make_shared<ostrelpb::DeviceReport>();
    r->mutable_metadata()->mutable_zwave()->set_node_id(node);
    r->mutable_timestamp()->set_seconds(seconds);
    fill(*r);
    return r;
  }

  // Log lines that contain `text`.
  size_t LogCount(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  core::Ref<core::Site> home_;
  core::Ref<core::Location> hall_, garage_, kitchen_;
  core::Ref<core::Gateway> gateway_;
  std::shared_ptr<store::DeviceService> devices_;
  std::shared_ptr<gateway::GatewayContext> context_;
  std::shared_ptr<hubwarden::sqlite::DB> reports_;
  bus::Bus report_bus_;
  events::Bus event_bus_{log::Silent()};
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger_;
  std::shared_ptr<errtrack::MemorySink> sink_ = std::make_shared<errtrack::MemorySink>();
  std::shared_ptr<errtrack::Sink> old_sink_;
};

}  // namespace hubwarden::consumers::testing
