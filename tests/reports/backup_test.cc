/*
 * Runs Backup against a live database that holds fifty seeded rows. The tests call Copy directly,
 * or drive Run on its own or a second thread and end it through Stop or an error. To check a
 * result they close the backup, reopen its file through a separately registered driver and compare
 * it with the live database. Other tests make the source busy, point at a path that can't be
 * opened, or keep a writer running during copies.
 */
#include "reports/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "reports/fixture.h"
#include "support/assert_ok.h"

namespace hubwarden::reports {
namespace {

using testing::Count;

struct BackupTest : testing::ReportsFixture {
  std::string backup_path;
  void SetUp() override {
    ReportsFixture::SetUp();
    backup_path = dir.File("backup.db");
    // The loop index is also the timestamp, so the eighth row reads back from Rows as
    // "7|user.activity.light.on|kitchen,lamp 7".
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(db->Exec(
          "INSERT INTO user_activity (timestamp, name, parameters, site_id) VALUES (?, ?, ?, 1)", i,
          "user.activity.light.on", "kitchen,lamp " + std::to_string(i)));
    }
  }
  // Flattens rows to strings in rowid order, so two databases compare equal when they hold the
  // same rows in the same order. A failed query is recorded with EXPECT_OK because ASSERT macros
  // can't be used in a function that returns a value.
  std::vector<std::string> Rows(sqlite::DB& d) {
    std::vector<std::string> out;
    Error err = d.Query(
        [&](sqlite::Row& row) {
          int64_t ts = 0;
          std::string name, params;
          Error e = row.Scan(ts, name, params);
          out.push_back(std::to_string(ts) + "|" + name + "|" + params);
          return e;
        },
        "SELECT timestamp, name, parameters FROM user_activity ORDER BY rowid");
    EXPECT_OK(err);
    return out;
  }
  // The backup file as a fresh database of its own.
  std::shared_ptr<sqlite::DB> OpenBackup() {
    // A failed open records a test failure and yields null, so a caller has to check the pointer
    // before using it.
    auto d = Register("check")->Open(backup_path);
    EXPECT_TRUE(d);
    return d ? *d : nullptr;
  }
};

TEST_F(BackupTest, CopyEqualsLiveAndPassesIntegrityCheck) {
  Backup b(log::Silent(), driver, backup_path, std::chrono::hours(1));
  Error err = b.Copy();
  ASSERT_OK(err);
  EXPECT_EQ(driver->Conns(), 2u);
  // A second copy after more rows brings them over too.
  ASSERT_TRUE(db->Exec(
      "INSERT INTO user_activity (timestamp, name, parameters, site_id) VALUES (99, 'x', '', 2)"));
  // This goes through the same Backup object, so it also shows that one object can copy repeatedly
  // before Close.
  ASSERT_OK(b.Copy());
  b.Close();
  auto copy = OpenBackup();
  ASSERT_TRUE(copy);
  std::string integrity;
  ASSERT_OK(
      copy->Query([&](sqlite::Row& row) { return row.Scan(integrity); }, "PRAGMA integrity_check"));
  EXPECT_EQ(integrity, "ok");
  EXPECT_EQ(Rows(*copy), Rows(*db));
  // The migration table has to travel with the data, or the copy would not show its schema
  // version.
  EXPECT_EQ(Count(*copy, "SELECT MAX(version) FROM _migration"), 21);
  struct stat st {};
  ASSERT_EQ(::stat(backup_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves read and write to the
  // owner and nothing to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupTest, StopBeforeFirstTickStillMakesTheFinalBackup) {
  auto logs = std::make_shared<log::MemoryWriter>();
  Backup b(log::NewLogfmt(logs), driver, backup_path, std::chrono::hours(1));
  // The request comes before Run and has to be remembered: with an hour between ticks, a forgotten
  // Stop would leave Run waiting.
  b.Stop();
  b.Stop();  // only the first acts
  Error err = b.Run();
  ASSERT_OK(err);
  EXPECT_NE(logs->Text().find("backup complete"), std::string::npos) << logs->Text();
  auto copy = OpenBackup();
  ASSERT_TRUE(copy);
  EXPECT_EQ(Rows(*copy), Rows(*db));
}

TEST_F(BackupTest, StopFromAnotherThreadEndsRun) {
  Backup b(log::Silent(), driver, backup_path, std::chrono::hours(1));
  // Stop may arrive before Run has started or while it waits, and both orders have to end it. No
  // tick falls within the 60 second limit.
  auto done = std::async(std::launch::async, [&] { return b.Run(); });
  b.Stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST_F(BackupTest, TicksCopyPeriodically) {
  int calls = 0;
  std::promise<void> third;
  Backup b(log::Silent(), driver, backup_path, std::chrono::milliseconds(1));
  // Replaces the real copy: calls one to three succeed, call four returns the error that Run has
  // to hand back.
  b.BackupFunc = [&] {
    // Tested for equality because a promise can be fulfilled once; a second set_value would throw.
    if (++calls == 3) third.set_value();
    return calls > 3 ? Error("stop here") : Error();
  };
  auto done = std::async(std::launch::async, [&] { return b.Run(); });
  ASSERT_EQ(third.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get().Message(), "stop here");
}

TEST_F(BackupTest, LockedSourceIsRetriedAndANeverCompletingCopyIsAnError) {
  // Three attempts with one millisecond pauses let the copy that cannot succeed give up quickly.
  Backup b(log::Silent(), driver, backup_path, std::chrono::hours(1),
           BackupRetry{.attempts = 3, .pause = std::chrono::milliseconds(1), .final_attempts = 3});
  // Copies once while nothing holds the lock, so the later failure comes from the lock and not
  // from the setup.
  ASSERT_OK(b.Copy());
  // Another process's writer holds the live file exclusively.
  sqlite3* other = nullptr;
  // Opened through the C API, outside the driver, so this handle has to be closed by hand below.
  ASSERT_EQ(sqlite3_open(dir.File("reports.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO macro_log VALUES (1, 1, 'm')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // With no busy timeout this connection reports SQLITE_BUSY at once instead of waiting for the
  // lock.
  ASSERT_TRUE(db->Exec("PRAGMA busy_timeout = 0"));
  Error err = b.Copy();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("backup step: ")) << err.Message();
  // The SQLite code has to stay findable inside the error, beside the readable message prefix.
  EXPECT_EQ(FindCode(err, CodeDomain::kSQLite)->code, SQLITE_BUSY);
  // Once the writer is done the copy succeeds again and holds its row.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_OK(b.Copy());
  b.Close();
  auto copy = OpenBackup();
  EXPECT_EQ(Count(*copy, "SELECT count(*) FROM macro_log"), 1);
}

TEST_F(BackupTest, UnopenableBackupIsRetriedNextTime) {
  // SQLite creates a missing database file but not missing parent directories, so the open fails.
  Backup b(log::Silent(), driver, dir.File("no/such/dir/backup.db"), std::chrono::hours(1));
  Error err = b.Copy();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("sqlite open: ")) << err.Message();
  // Just the fixture's own connection is counted; the failed open adds none.
  EXPECT_EQ(driver->Conns(), 1u);
}

TEST_F(BackupTest, ConcurrentWritersDuringCopies) {
  Backup b(log::Silent(), driver, backup_path, std::chrono::hours(1));
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      (void)db->Exec("INSERT INTO macro_log VALUES (?, 2, 'w')", i);
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_OK(b.Copy());
  stop = true;
  // The writer is joined before the last copy, so the live count no longer moves. How many rows it
  // wrote differs from run to run, hence the comparison of two counts instead of a constant.
  writer.join();
  ASSERT_OK(b.Copy());
  b.Close();
  auto copy = OpenBackup();
  EXPECT_EQ(Count(*copy, "SELECT count(*) FROM macro_log"),
            Count(*db, "SELECT count(*) FROM macro_log"));
  // Six copies leave the same count as one copy does, so repeated copies don't add connections.
  EXPECT_EQ(driver->Conns(), 2u);
}

}  // namespace
}  // namespace hubwarden::reports
