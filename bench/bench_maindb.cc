// The main database's hot reads: a site's devices, each completed with its parts, and a
// user by login with its rights; on a file in a memory-backed temporary directory.
#include <benchmark/benchmark.h>

#include "agent/sqlite/device_store.h"
#include "agent/sqlite/migrations.h"
#include "agent/sqlite/site_store.h"
#include "agent/sqlite/user_store.h"
#include "log/logger.h"
#include "sqlite/temp_dir.h"

namespace {

using namespace hubwarden;         // NOLINT
using namespace hubwarden::agent;  // NOLINT

// A migrated database holding one site, the asked number of devices and one user. A step that
// fails aborts the program, so no benchmark times a half-filled database. Members go in reverse
// order, so db is released before the directory that holds its file.
struct Home {
  hubwarden::testing::TempDir dir;
  std::shared_ptr<hubwarden::sqlite::DB> db;
  std::shared_ptr<Site> site = std::make_shared<Site>();
  explicit Home(int devices) {
    db = *hubwarden::sqlite::DB::Open(dir.File("main.db"));
    if (agent::sqlite::Migrate(*db)) std::abort();
    site->Name = "Home";
    if (agent::sqlite::NewSiteService(db)->Create(*site)) std::abort();
    auto store = agent::sqlite::NewDeviceService(log::Silent(), db);
    for (int i = 0; i < devices; ++i) {
      Device d;
      d.Name = "device " + std::to_string(i);
      d.Site = site;
      d.Metadata = std::make_shared<Metadata>();
      d.Metadata->ZWave = std::make_shared<ZWaveMetadata>();
      d.Metadata->ZWave->DeviceID = i;
      d.Groups = {"lights"};
      d.Capabilities = {"switch", "switchLevel"};
      if (store->Create(d)) std::abort();
    }
    User u;
    u.Login = "anna@example.com";
    u.Site = site;
    auto users = agent::sqlite::NewUserService(db);
    // The || runs AddSite only after Create returned no error.
    if (users->Create(Ctx(), u) || users->AddSite(Ctx(), u, site, 7)) std::abort();
  }
};

void BM_DevicesOfSite(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  // The service is made before the loop, so its construction stays out of the timing.
  auto store = agent::sqlite::NewDeviceService(log::Silent(), home.db);
  for (auto _ : state) {
    auto list = store->FindAllBySite(*home.site);
    benchmark::DoNotOptimize(list);
  }
  // Counts devices, not calls: 1,000 iterations with 50 devices make 50,000 items, which lets the
  // runs with 10 and 50 be compared per device.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DevicesOfSite)->Arg(10)->Arg(50);

void BM_UserByLogin(benchmark::State& state) {
  // No devices are needed here; the constructor still adds the user looked up below.
  Home home(0);
  auto users = agent::sqlite::NewUserService(home.db);
  for (auto _ : state) {
    auto u = users->FindByLogin(Ctx(), "anna@example.com");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UserByLogin);

}  // namespace
