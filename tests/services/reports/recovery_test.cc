#include "services/reports/recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/bus/report_bus.h"
#include "services/reports/backup.h"
#include "services/reports/handlers.h"
#include "services/reports/report_store.h"
#include "support/assert_ok.h"
#include "support/damaged_page.h"
#include "support/temp_dir.h"

namespace hubwarden::reports {
namespace {

using hubwarden::testing::Damage;
using hubwarden::testing::FileCount;
using hubwarden::testing::FindPage;
using hubwarden::testing::Integrity;
using hubwarden::testing::Page;
using ostrelpb::DeviceReport;

std::shared_ptr<DeviceReport> Temperature(int node, int64_t sec) {
  auto r = std::make_shared<DeviceReport>();
  r->mutable_metadata()->mutable_zwave()->set_node_id(node);
  r->mutable_timestamp()->set_seconds(sec);
  r->mutable_temperature()->set_value(20.5);
  return r;
}

std::shared_ptr<DeviceReport> Switch(int node, int64_t sec) {
  auto r = std::make_shared<DeviceReport>();
  r->mutable_metadata()->mutable_zwave()->set_node_id(node);
  r->mutable_timestamp()->set_seconds(sec);
  r->mutable_switch_()->set_value(ostrelpb::SwitchValue(sec % 2));
  return r;
}

constexpr int kTemperatures = 1000;  // several leaf pages
constexpr int kSwitches = 10;

struct RecoveryTest : ::testing::Test {
  hubwarden::testing::TempDir dir{hubwarden::testing::TempDir::Backing::kMemory};
  std::string live = dir.File("reports.db");
  std::string backup = dir.File("reports.bak");
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();

  std::shared_ptr<Driver> driver;
  std::shared_ptr<Recovery> recovery;
  std::shared_ptr<sqlite::DB> db, reader;

  void TearDown() override {
    if (reader && reader != db) {
      EXPECT_OK(reader->Close());
    }
    if (db) {
      EXPECT_OK(db->Close());
    }
  }

  // A history of temperatures (node 3) and switch states (node 4), backed up, closed.
  void Seed() {
    Start();
    ReportService service(db, reader);
    for (int i = 1; i <= kTemperatures; ++i) {
      auto stored = service.Store(*Temperature(3, i), TemperatureHandler());
      ASSERT_TRUE(stored);
    }
    for (int i = 1; i <= kSwitches; ++i) {
      auto stored = service.Store(*Switch(4, i), SwitchHandler());
      ASSERT_TRUE(stored);
    }
    Backup b(log::Silent(), driver, backup, std::chrono::hours(1));
    ASSERT_OK(b.Copy());
    b.Close();
    ASSERT_OK(reader->Close());
    ASSERT_OK(db->Close());
    db = reader = nullptr;
  }
  // The database as the daemon opens it.
  void Start() {
    driver = Register("sqlite3_reports");
    recovery = std::make_shared<Recovery>(log::NewLogfmt(logs), live, backup);
    auto open = recovery->Open(*driver);
    ASSERT_TRUE(open) << open.error().Message();
    db = *open;
    auto r = OpenReader(db);
    ASSERT_TRUE(r) << r.error().Message();
    reader = *r;
    recovery->SetReader(reader);
  }
  // Stores the reports through the report store, as the daemon does, and waits for them.
  void Store(const std::vector<std::shared_ptr<DeviceReport>>& reports) {
    bus::Bus bus;
    auto store = std::make_shared<ReportStore>(
        log::NewLogfmt(logs), std::make_shared<ReportService>(db, reader), RetryStrategy{});
    store->SetRecovery(recovery);
    auto unregister = bus.Register(store);
    for (const auto& r : reports) bus.Emit(r);
    store->Flush();
    EXPECT_EQ(store->Dropped(), 0u);
    unregister();
    store->Stop();
  }
  int64_t Rows(sqlite::DB& on, const char* table) {
    int64_t n = -1;
    Error err = on.Query([&](sqlite::Row& row) { return row.Scan(n); },
                         std::string("SELECT count(*) FROM ") + table);
    EXPECT_OK(err);
    return n;
  }
  std::string Log() const {
    std::string out;
    for (const auto& l : logs->Lines()) out += l + "\n";
    return out;
  }
};

struct DamagedPage : RecoveryTest, ::testing::WithParamInterface<Page> {};

// Damage found by the start's check: the file is kept aside before anything is written over
// it and the backup's history is the live one.
TEST_P(DamagedPage, DamageBeforeTheStartIsKeptAsideAndTheBackupRestored) {
  Seed();
  Damage(live, FindPage(live, "temperature_data", GetParam()));
  Start();
  EXPECT_NE(Log().find("msg=\"keep damaged reports file\" path=" + live + " kept=" + live +
                       ".damaged-1 cause="),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("msg=\"restore reports file from backup\""), std::string::npos) << Log();
  EXPECT_EQ(Rows(*db, "temperature_data"), kTemperatures);
  Store({Temperature(3, 5000), Switch(4, 5000)});
  EXPECT_EQ(Rows(*reader, "temperature_data"), kTemperatures + 1);
  EXPECT_EQ(Rows(*reader, "switch_data"), kSwitches + 1);
  EXPECT_EQ(Integrity(backup), "ok");
  EXPECT_TRUE(std::filesystem::exists(live + ".damaged-1"));
}

// Damage that comes while running: the backup's check finds it, the damaged state is not
// copied (the backup keeps its history, whole), and the live file is replaced under the open
// connections, which go on over the restored file.
TEST_P(DamagedPage, DamageWhileRunningIsNotCopiedAndTheFileIsReplaced) {
  Seed();
  Start();
  Store({Temperature(3, 2000), Switch(4, 2000)});
  // Every page in the file itself, as a checkpoint leaves it.
  ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  Damage(live, FindPage(live, "temperature_data", GetParam()));
  Backup b(log::NewLogfmt(logs), driver, backup, std::chrono::hours(1), {}, recovery);
  Error err = b.Copy();
  ASSERT_TRUE(IsDamaged(err)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("backup check: ")) << err.Message();
  EXPECT_EQ(Integrity(backup), "ok");
  EXPECT_EQ(FileCount(backup, "SELECT count(*) FROM temperature_data"), kTemperatures);
  EXPECT_NE(Log().find("msg=\"reports database damaged\" path=" + live + " kept=" + live +
                       ".damaged-1 restored=" + backup + " cause="),
            std::string::npos)
      << Log();
  EXPECT_EQ(recovery->Generation(), 1u);
  // The same connections, over the restored file.
  EXPECT_EQ(Rows(*db, "temperature_data"), kTemperatures);
  EXPECT_EQ(Rows(*reader, "switch_data"), kSwitches);
  Store({Temperature(3, 3000), Switch(4, 3000)});
  EXPECT_EQ(Rows(*reader, "temperature_data"), kTemperatures + 1);
  EXPECT_EQ(Integrity(live), "ok");
  // The next copy is the restored file's, whole.
  ASSERT_OK(b.Copy());
  b.Close();
  EXPECT_EQ(Integrity(backup), "ok");
  EXPECT_EQ(FileCount(backup, "SELECT count(*) FROM switch_data"), kSwitches + 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, DamagedPage,
                         ::testing::Values(Page::kRoot, Page::kMiddleLeaf, Page::kSchema),
                         [](const auto& info) {
                           return std::string(info.param == Page::kRoot         ? "RootPage"
                                              : info.param == Page::kMiddleLeaf ? "MiddleLeafPage"
                                                                                : "SchemaPage");
                         });

// The report path meets a damaged table (its root page, which the start's check had passed):
// the write is not retried as a passing failure; the file is replaced, with the backup or a
// new one, and every report is stored, those of the intact table and the damaged one's.
TEST_F(RecoveryTest, ADamagedTableOnTheReportPathIsReplacedAndNoReportIsLost) {
  for (bool with_backup : {true, false}) {
    SCOPED_TRACE(with_backup ? "with a backup" : "without a backup");
    const std::string folder = dir.File(with_backup ? "with" : "without");
    std::filesystem::create_directories(folder);
    live = folder + "/reports.db";
    backup = folder + "/reports.bak";
    logs = std::make_shared<log::MemoryWriter>();
    Seed();
    if (!with_backup) std::filesystem::remove(backup);
    Start();
    Damage(live, FindPage(live, "temperature_data", Page::kRoot));
    std::vector<std::shared_ptr<DeviceReport>> reports;
    for (int i = 0; i < 20; ++i) {
      reports.push_back(i % 4 == 0 ? Temperature(3, 4000 + i) : Switch(4, 4000 + i));
    }
    Store(reports);
    const int64_t before = with_backup ? 1 : 0;
    EXPECT_EQ(Rows(*reader, "temperature_data"), before * kTemperatures + 5);
    EXPECT_EQ(Rows(*reader, "switch_data"), before * kSwitches + 15);
    EXPECT_NE(Log().find("msg=\"reports database damaged\""), std::string::npos) << Log();
    EXPECT_NE(Log().find(with_backup ? "restored=" + backup : "restored=\"new file\""),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("cannot insert data"), std::string::npos) << Log();
    EXPECT_EQ(Integrity(live), "ok");
    TearDown();
    db = reader = nullptr;
  }
}

}  // namespace
}  // namespace hubwarden::reports
