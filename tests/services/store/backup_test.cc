#include "services/store/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "services/store/open.h"
#include "support/assert_ok.h"
#include "support/damaged_page.h"
#include "support/temp_dir.h"
#include "util/sqlite/files.h"

namespace hubwarden::store {
namespace {

namespace ht = hubwarden::testing;
using ht::TempDir;
using ::testing::HasSubstr;

int64_t Sites(const std::string& path) { return ht::FileCount(path, "SELECT count(*) FROM site"); }

Error AddSites(sqlite::DB& db, int n) {
  return db.With([&](sqlite::Tx& tx) -> Error {
    for (int i = 0; i < n; ++i) {
      if (Error e = sqlite::ErrorOf(tx.Exec("INSERT INTO site (name) VALUES (?)", "home"))) {
        return e;
      }
    }
    return {};
  });
}

// A main database with `sites` sites, opened as the daemon opens it and closed (its log
// checkpointed into the file).
void MakeHome(const std::string& path, int sites) {
  auto db = Open(*log::Silent(), path);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_OK(AddSites(**db, sites));
  ASSERT_OK((*db)->Close());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

struct BackupTest : ::testing::Test {
  TempDir dir{TempDir::Backing::kMemory};
  std::string live = dir.File("main.db");
  std::string copy = dir.File("main.db.backup");
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = log::NewLogfmt(logs);
  std::shared_ptr<sqlite::DB> db;

  void OpenLive() {
    auto opened = Open(*log::Silent(), live);
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
  }
  void TearDown() override {
    if (db) {
      EXPECT_OK(db->Close());
    }
  }
  // The records holding `text` (at `level` when given).
  size_t Records(const std::string& text, const char* level = "") const {
    size_t n = 0;
    for (const auto& line : logs->Lines()) {
      n += line.find(text) != std::string::npos && line.starts_with(std::string("level=") + level);
    }
    return n;
  }
};

// The start against the copy: a damaged or lost live file gets the checked copy (3 sites; the
// live file has 5), the damaged one kept aside; without a sound copy the start fails and no
// file moves.
enum class Bytes { kNone, kEmpty, kGood, kDamaged, kText };
struct StartCase {
  const char* name;
  Bytes live, copy;
  const char* error;   // the start's error, or none
  const char* record;  // the record written, or none
  int64_t sites;       // in the live file after it; -1: none readable
  bool kept;           // the live file's bytes at "main.db.damaged-1"
};
const StartCase kStartCases[] = {
    {"SoundLive", Bytes::kGood, Bytes::kGood, nullptr, nullptr, 5, false},
    {"SoundLiveNoCopy", Bytes::kGood, Bytes::kNone, nullptr, nullptr, 5, false},
    {"FirstStart", Bytes::kNone, Bytes::kNone, nullptr, nullptr, -1, false},
    {"DamagedLive", Bytes::kDamaged, Bytes::kGood, nullptr,
     "main database damaged: restored from backup", 3, true},
    {"TextLive", Bytes::kText, Bytes::kGood, nullptr, "main database damaged: restored from backup",
     3, true},
    {"MissingLive", Bytes::kNone, Bytes::kGood, nullptr,
     "main database missing: restored from backup", 3, false},
    {"EmptyLive", Bytes::kEmpty, Bytes::kGood, nullptr,
     "main database missing: restored from backup", 3, false},
    {"DamagedLiveNoCopy", Bytes::kDamaged, Bytes::kNone,
     "main database damaged and no sound backup (no file ", nullptr, -1, false},
    {"DamagedLiveDamagedCopy", Bytes::kDamaged, Bytes::kDamaged,
     "main database damaged and no sound backup (check ", nullptr, -1, false},
    {"MissingLiveDamagedCopy", Bytes::kNone, Bytes::kDamaged,
     "main database missing and no sound backup: check ", nullptr, -1, false},
};

class RestoreAtStartTest : public BackupTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RestoreAtStartTest, PutsTheCheckedCopyBackOrStops) {
  const StartCase& c = GetParam();
  TempDir scratch{TempDir::Backing::kMemory};
  MakeHome(scratch.File("five.db"), 5);
  MakeHome(scratch.File("three.db"), 3);
  std::filesystem::copy_file(scratch.File("five.db"), scratch.File("five-damaged.db"));
  ht::Damage(scratch.File("five-damaged.db"),
             ht::FindPage(scratch.File("five.db"), "site", ht::Page::kRoot));
  std::filesystem::copy_file(scratch.File("three.db"), scratch.File("three-damaged.db"));
  ht::Damage(scratch.File("three-damaged.db"),
             ht::FindPage(scratch.File("three.db"), "site", ht::Page::kRoot));
  auto bytes = [&](Bytes b, const char* sound, const char* damaged) -> std::optional<std::string> {
    switch (b) {
      case Bytes::kNone:
        return std::nullopt;
      case Bytes::kEmpty:
        return std::string();
      case Bytes::kGood:
        return TempDir::Read(scratch.File(sound));
      case Bytes::kDamaged:
        return TempDir::Read(scratch.File(damaged));
      case Bytes::kText:
        return std::string(4096, 'z');
    }
    return std::nullopt;
  };
  const auto live_bytes = bytes(c.live, "five.db", "five-damaged.db");
  const auto copy_bytes = bytes(c.copy, "three.db", "three-damaged.db");
  if (live_bytes) dir.Write("main.db", *live_bytes, 0600);
  if (copy_bytes) dir.Write("main.db.backup", *copy_bytes, 0600);

  Error err = RestoreAtStart(*logger, live, copy);
  if (c.error != nullptr) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
    EXPECT_TRUE(sqlite::IsDamaged(err)) << err.Message();
    // Nothing moved: the files as they were, nothing kept aside.
    EXPECT_EQ(Exists(live), live_bytes.has_value());
    if (live_bytes) {
      EXPECT_EQ(TempDir::Read(live), *live_bytes);
    }
  } else {
    ASSERT_OK(err);
    EXPECT_EQ(Sites(live), c.sites);
    if (c.sites >= 0) {
      EXPECT_EQ(ht::Integrity(live), "ok");
    }
  }
  if (c.record != nullptr) {
    EXPECT_EQ(Records("msg=\"" + std::string(c.record) + "\" path=" + live, "error"), 1u)
        << logs->Text();
    EXPECT_THAT(logs->Text(), HasSubstr("restored=" + copy));
  } else {
    EXPECT_EQ(logs->Text(), "");
  }
  EXPECT_EQ(Exists(live + ".damaged-1"), c.kept);
  if (c.kept) {
    EXPECT_EQ(TempDir::Read(live + ".damaged-1"), *live_bytes);
    EXPECT_THAT(logs->Text(),
                HasSubstr("kept=" + live + ".damaged-1 restored=" + copy + " cause="));
  }
  // The copy is only read.
  if (copy_bytes) {
    EXPECT_EQ(TempDir::Read(copy), *copy_bytes);
  }
}
INSTANTIATE_TEST_SUITE_P(BackupTest, RestoreAtStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy is one whole file in rollback mode, private, made only when something was written.
TEST_F(BackupTest, CopiesWhatChangedIntoOneWholeFile) {
  OpenLive();
  ASSERT_OK(AddSites(*db, 1));
  Backup b(logger, db, copy, std::chrono::hours(1));
  bool copied = false;
  ASSERT_OK(b.CopyIfChanged(&copied));
  EXPECT_TRUE(copied);
  EXPECT_EQ(Sites(copy), 1);
  // Opened again, as at a start: the reads that follow the open write nothing.
  ASSERT_OK(db->Close());
  OpenLive();
  Backup again(logger, db, copy, std::chrono::hours(1));
  ASSERT_OK(again.Copy());
  EXPECT_EQ(ht::Integrity(copy), "ok");
  EXPECT_EQ(ht::FileCount(copy, "PRAGMA page_count"), ht::FileCount(live, "PRAGMA page_count"));
  const std::string header = TempDir::Read(copy).substr(18, 2);
  EXPECT_EQ(header, std::string("\x01\x01", 2)) << "not in rollback-journal mode";
  for (const char* beside : {"-wal", "-journal", "-shm", ".tmp", ".tmp-journal"}) {
    EXPECT_FALSE(Exists(copy + beside)) << beside;
  }
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t first = st.st_ino;
  EXPECT_EQ(Records("msg=\"main database backup complete\" backup=" + copy), 2u) << logs->Text();

  // Reads are not writes: nothing is copied, the file stays the one written.
  EXPECT_EQ(ht::FileCount(live, "SELECT count(*) FROM site"), 1);
  int64_t n = 0;
  ASSERT_OK(db->Query([&](sqlite::Row& row) { return row.Scan(n); }, "SELECT count(*) FROM user"));
  ASSERT_OK(db->Read([&](sqlite::Tx& tx) {
    return tx.Query([&](sqlite::Row& row) { return row.Scan(n); }, "SELECT count(*) FROM site");
  }));
  ASSERT_OK(again.CopyIfChanged(&copied));
  EXPECT_FALSE(copied);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first);

  ASSERT_OK(AddSites(*db, 2));
  ASSERT_OK(again.CopyIfChanged(&copied));
  EXPECT_TRUE(copied);
  EXPECT_EQ(Sites(copy), 3);
}

// Run copies a write within its delay, and what was written last once more at stop.
TEST_F(BackupTest, RunCopiesAfterAWriteAndAtStop) {
  OpenLive();
  {
    Backup b(logger, db, copy, std::chrono::milliseconds(20));
    Error run_err;
    std::thread runner([&] { run_err = b.Run(); });
    ASSERT_OK(AddSites(*db, 1));
    EXPECT_TRUE(TempDir::Eventually([&] { return Sites(copy) == 1; }));
    b.Stop();
    runner.join();
    EXPECT_OK(run_err);
  }
  // A delay that never comes: the copy at stop has the last write.
  Backup b(logger, db, copy, std::chrono::hours(1));
  ASSERT_OK(AddSites(*db, 1));
  b.Stop();
  EXPECT_OK(b.Run());
  EXPECT_EQ(Sites(copy), 2);
}

// A damaged page of the live file: refused by the copy's check, never copied over the copy,
// said once; no later write is copied either, and the next start puts the copy back.
TEST_F(BackupTest, ADamagedStateIsNeverCopied) {
  MakeHome(live, 5);
  OpenLive();
  Backup b(logger, db, copy, std::chrono::hours(1));
  ASSERT_OK(b.Copy());
  const std::string good = TempDir::Read(copy);
  ht::Damage(live, ht::FindPage(live, "site", ht::Page::kRoot));
  // A write elsewhere in the file.
  ASSERT_OK(sqlite::ErrorOf(db->Exec("INSERT INTO _migration (version) VALUES (1000)")));
  Error err = b.CopyIfChanged();
  EXPECT_TRUE(sqlite::IsDamaged(err)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("backup check: "));
  EXPECT_TRUE(b.IsDamaged());
  ASSERT_OK(sqlite::ErrorOf(db->Exec("INSERT INTO _migration (version) VALUES (1001)")));
  bool copied = true;
  EXPECT_OK(b.CopyIfChanged(&copied));
  EXPECT_FALSE(copied);
  b.Damaged(Error("met by a store"));  // said once, whoever finds it
  b.Stop();
  EXPECT_OK(b.Run());
  EXPECT_EQ(TempDir::Read(copy), good);
  EXPECT_FALSE(Exists(copy + ".tmp"));
  EXPECT_EQ(Records("msg=\"main database damaged\" path=" + live + " backup=" + copy, "error"), 1u)
      << logs->Text();
  EXPECT_THAT(logs->Text(), ::testing::Not(HasSubstr("met by a store")));
  ASSERT_OK(db->Close());
  db.reset();
  ASSERT_OK(RestoreAtStart(*logger, live, copy));
  EXPECT_EQ(Sites(live), 5);
  EXPECT_EQ(ht::Integrity(live), "ok");
  EXPECT_TRUE(Exists(live + ".damaged-1"));
}

// A power cut during a copy: between the flushed temporary file and its rename, or with half a
// temporary file written. The last copy stays whole and is what a start restores; the next copy
// takes the temporary file's place.
TEST_F(BackupTest, APowerCutDuringACopyLeavesTheLastCopyWhole) {
  OpenLive();
  ASSERT_OK(AddSites(*db, 2));
  Backup b(logger, db, copy, std::chrono::hours(1));
  ASSERT_OK(b.Copy());
  ASSERT_OK(AddSites(*db, 1));
  b.BeforeRename = [] { return Error("power cut"); };
  EXPECT_EQ(b.CopyIfChanged().Message(), "power cut");
  EXPECT_TRUE(Exists(copy + ".tmp"));
  EXPECT_EQ(ht::Integrity(copy), "ok");
  EXPECT_EQ(Sites(copy), 2);
  {
    // The live file lost in the cut: the start restores the last copy.
    TempDir other{TempDir::Backing::kMemory};
    std::filesystem::copy_file(copy, other.File("main.db.backup"));
    dir.Write("main.db.backup.tmp", TempDir::Read(copy + ".tmp").substr(0, 4096));
    ASSERT_OK(RestoreAtStart(*logger, other.File("main.db"), other.File("main.db.backup")));
    EXPECT_EQ(Sites(other.File("main.db")), 2);
  }
  b.BeforeRename = nullptr;
  bool copied = false;
  ASSERT_OK(b.CopyIfChanged(&copied));
  EXPECT_TRUE(copied);
  EXPECT_EQ(Sites(copy), 3);
  EXPECT_FALSE(Exists(copy + ".tmp"));
}

}  // namespace
}  // namespace hubwarden::store
