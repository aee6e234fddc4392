// Several threads run mixed store operations on the one shared connection: nothing may
// deadlock, race or lose a write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/store/db_fixture.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/site_store.h"
#include "services/store/user_store.h"
#include "util/log/logger.h"

namespace hubwarden::store {
namespace {

using testing::Int;
using testing::MainDB;
using testing::Rows;

class ConcurrencyTest : public MainDB {};

TEST_F(ConcurrencyTest, MixedStoreOperations) {
  // Registering leaves one device, one user and one user-site link behind, which is the 1 added in
  // the first three counts at the end.
  auto registration = NewRegistrationService(db_, "aa:bb:cc:dd:ee:ff");
  auto reg = registration->Register({"Home", "owner@example.com", "pw"});
  ASSERT_TRUE(reg) << reg.error().Message();
  auto site = reg->Site;
  auto devices = NewDeviceService(log::Silent(), db_);
  auto users = NewUserService(db_);
  auto locations = NewLocationService(db_);
  auto beacons = NewBeaconService(db_);
  auto gateways = NewGatewayService(db_);

  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  // Records an error without leaving the thread's loop, so one failed call doesn't hide later
  // ones. The counter is atomic because the threads share it.
  auto check = [&](const Error& err) {
    if (err) {
      ++failures;
      ADD_FAILURE() << err.Message();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A device through its whole life.
        auto d = std::make_shared<core::Device>();
        d->Name = "d" + std::to_string(t) + "-" + std::to_string(i);
        d->Site = site;
        d->Metadata = std::make_shared<core::Metadata>();
        d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
        // Gives a distinct node number per device as long as there are at most 100 rounds: thread
        // 3, round 7 gets 307.
        d->Metadata->ZWave->DeviceID = t * 100 + i;
        d->Capabilities = {"switch"};
        check(devices->Create(*d));
        auto read = devices->FindBySiteAndID(*site, d->ID);
        if (!read || !*read) {
          // A successful read that holds null is a lost write, so it is turned into an error.
          // Skipping the rest of the round also lowers the counts below.
          check(read ? Error("device not found") : read.error());
          continue;
        }
        (*read)->Name += " renamed";
        check(devices->Update(**read));
        // Rounds 0, 2, 4 and 6 delete their device, which leaves four per thread.
        if (i % 2 == 0) check(devices->Delete(**read));
        // Users, rights and lookups.
        core::User u;
        u.Login = "u" + std::to_string(t) + "-" + std::to_string(i);
        u.Site = site;
        check(users->Create(Ctx(), u));
        check(users->AddSite(Ctx(), u, site, 3));
        auto members = users->FindAllBySite(Ctx(), *site);
        check(members ? Error() : members.error());
        // Rooms and beacons, lookups of the box.
        core::Location l;
        l.Name = "room";
        l.Site = site;
        check(locations->Create(l));
        core::Beacon b;
        b.Name = "b";
        check(beacons->Create(l, b));
        auto bl = beacons->FindLocation(b.ID);
        check(bl ? Error() : bl.error());
        auto g = gateways->FindByMAC("AA:BB:CC:DD:EE:FF");
        check(g ? Error() : g.error());
        auto all = devices->FindAllBySite(*site);
        check(all ? Error() : all.error());
      }
    });
  }
  // The counts are exact only once the threads have finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every write landed: the gateway's device, plus the odd-numbered devices of each thread.
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM device"), 1 + kThreads * (kRounds / 2));
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM user"), 1 + kThreads * kRounds);
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM user_site"), 1 + kThreads * kRounds);
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM beacon"), kThreads * kRounds);
  // SQLite answers this check with the single row "ok" when it finds no damage.
  EXPECT_EQ(Rows(*db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace hubwarden::store
