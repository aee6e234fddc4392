#include "services/reports/recovery.h"

#include <sys/stat.h>

#include <string>

namespace hubwarden::reports {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool EmptyOrMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// A recovery that failed is not tried again before this, so that each damaged write that
// follows does not repeat it.
constexpr auto kRetryAfter = std::chrono::minutes(1);

Error Pragma(sqlite3* conn, const std::string& sql) {
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : sqlite::EngineError(conn, rc);
}

}  // namespace

Recovery::Recovery(log::LoggerPtr logger, std::string live_path, std::string backup_path)
    : logger_(std::move(logger)),
      live_path_(std::move(live_path)),
      backup_path_(std::move(backup_path)) {}

bool Recovery::KeepFile(const std::string& what, const std::string& path, const Error& cause) {
  auto kept = KeepAside(path);
  if (!kept) {
    logger_->With({{"path", path}, {"err", kept.error()}})->Error("cannot keep " + what + " aside");
    return false;
  }
  logger_->LogAt(
      log::Level::kError,
      {{"msg", "keep damaged " + what}, {"path", path}, {"kept", *kept}, {"cause", cause}});
  return true;
}

Result<std::shared_ptr<sqlite::DB>> Recovery::OpenChecked(Driver& driver) {
  // A damage the schema does not show (a table's page) is found before anything is written
  // over it. Another failure of the check is left for the open to say.
  if (!EmptyOrMissing(live_path_)) {
    Error err = CheckFile(live_path_);
    if (IsDamaged(err)) return Fail(err);
  }
  return driver.Open(live_path_);
}

Result<std::shared_ptr<sqlite::DB>> Recovery::Open(Driver& driver) {
  const bool backup = !backup_path_.empty();
  // Restore copies the backup only over a missing or empty live file (a live file with
  // content is newer than the last backup); whether it did tells below which file a damage
  // came from.
  bool from_backup = backup && Exists(backup_path_) && EmptyOrMissing(live_path_);
  if (backup) {
    if (Error err = Restore(backup_path_, live_path_))
      return Fail(Errorf("reports restore: {}", err));
  }
  auto open = OpenChecked(driver);
  // A damaged live file of its own is replaced by the backup; a live file copied from the
  // backup means the backup is damaged too, so both are kept aside and a new, empty
  // database begins. Twice at most: the backup's copy is the only second file to try.
  for (int round = 0; round < 2 && !open && IsDamaged(open.error()); ++round) {
    const Error cause = open.error();
    if (from_backup && !KeepFile("reports backup file", backup_path_, cause)) break;
    if (!KeepFile("reports file", live_path_, cause)) break;
    if (!from_backup && backup && Exists(backup_path_)) {
      if (Error err = Restore(backup_path_, live_path_)) {
        return Fail(Errorf("reports restore: {}", err));
      }
      logger_->Log({{"msg", "restore reports file from backup"},
                    {"path", live_path_},
                    {"backup", backup_path_}});
      from_backup = true;
    } else {
      logger_->Log({{"msg", "new reports file"}, {"path", live_path_}});
      from_backup = false;
    }
    open = OpenChecked(driver);
  }
  if (!open) return Fail(Wrap(open.error(), "reports open"));
  if (Error err = Migrate(**open)) {
    (void)(*open)->Close();
    return Fail(Wrap(err, "reports migrate"));
  }
  MutexLock lock(mu_);
  live_ = *open;
  reader_ = live_;
  return *open;
}

void Recovery::SetReader(std::shared_ptr<sqlite::DB> reader) {
  MutexLock lock(mu_);
  reader_ = reader ? std::move(reader) : live_;
  wal_ = reader_ != live_;
}

uint64_t Recovery::Generation() const { return generation_.load(std::memory_order_acquire); }

Error Recovery::Exclusive(const std::function<Error()>& fn) {
  MutexLock lock(mu_);
  return fn();
}

Error Recovery::Replace(std::string& kept, std::string& restored) {
  auto aside = KeepAside(live_path_);
  if (!aside) return Wrap(aside.error(), "keep damaged reports file");
  kept = *aside;
  restored = "new file";
  if (backup_path_.empty() || !Exists(backup_path_)) return {};
  // The backup was copied only from checked files; it is checked again, as the flash it
  // lies on may have failed since.
  if (Error err = CheckFile(backup_path_)) {
    if (IsDamaged(err)) {
      (void)KeepFile("reports backup file", backup_path_, err);  // says why when it cannot
    } else {
      logger_->With({{"path", backup_path_}, {"err", err}})->Error("cannot check reports backup");
    }
    return {};
  }
  if (Error err = Restore(backup_path_, live_path_)) {
    // Restore leaves no live file when it fails: a new one begins.
    logger_->With({{"path", live_path_}, {"err", err}})->Error("cannot restore reports backup");
    return {};
  }
  restored = backup_path_;
  return {};
}

Error Recovery::Recover(const Error& cause, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != generation_.load(std::memory_order_acquire)) return {};
  const auto start = std::chrono::steady_clock::now();
  if (failed_ && start - failed_at_ < kRetryAfter) return failed_;
  if (!live_) return Wrap(cause, "no reports database to recover");
  std::string kept, restored;
  auto replace = [&]() -> Error {
    mu_.AssertHeld();
    return Replace(kept, restored);
  };
  // The readers' connection closes inside the live one's: no use of either runs while the
  // files are moved, and none can open the path before the new file is in place.
  Error err = live_->Reopen(
      [&]() -> Error {
        mu_.AssertHeld();
        if (reader_ == live_) return replace();
        return reader_->Reopen(replace,
                               [](sqlite3* conn) { return Pragma(conn, "PRAGMA query_only = 1"); });
      },
      [&](sqlite3* conn) -> Error {
        mu_.AssertHeld();
        if (!wal_) return {};
        // The restored file has the backup's rollback journal; the live one runs a log.
        return Pragma(conn, "PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = " +
                                std::to_string(sqlite::kJournalSizeLimit));
      });
  if (!kept.empty()) {
    // The file is another one now: a use that failed on the damaged one tries again.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    logger_->LogAt(log::Level::kError, {{"msg", "reports database damaged"},
                                        {"path", live_path_},
                                        {"kept", kept},
                                        {"restored", restored},
                                        {"cause", cause}});
  }
  // A new file gets its tables; a restored one its indexes.
  if (!err) err = Migrate(*live_);
  if (!err) {
    failed_ = Error();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    logger_->Log({{"msg", "reports database recovered"},
                  {"path", live_path_},
                  {"took", std::to_string(took.count()) + "ms"}});
    return {};
  }
  err = Wrap(err, "recover reports database");
  logger_->With({{"path", live_path_}, {"err", err}})->Error("cannot recover reports database");
  failed_ = err;
  failed_at_ = start;
  return err;
}

}  // namespace hubwarden::reports
