#include "services/reports/backup.h"

#include <sqlite3.h>

#include <thread>

namespace hubwarden::reports {

Backup::Backup(log::LoggerPtr logger, std::shared_ptr<Driver> driver, std::string path,
               std::chrono::nanoseconds period, BackupRetry retry,
               std::shared_ptr<Recovery> recovery)
    : logger_(std::move(logger)),
      driver_(std::move(driver)),
      path_(std::move(path)),
      period_(period),
      retry_(retry),
      recovery_(std::move(recovery)),
      next_tick_(std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(period)) {}

Backup::~Backup() = default;

Error Backup::Run() {
  for (;;) {
    bool stopped = false;
    {
      MutexLock lock(stop_mu_);
      stopped = stop_cv_.wait_until(lock.Native(), next_tick_, [&] {
        stop_mu_.AssertHeld();
        return done_;
      });
    }
    if (stopped) {
      logger_->Debug("backup done");
      Error err = BackupFunc ? BackupFunc() : CopyWith(retry_.FinalAttempts);
      Close();
      return err;
    }
    // A late tick is dropped rather than made up, like a ticker's.
    auto now = std::chrono::steady_clock::now();
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    if (period <= period.zero()) period = std::chrono::hours(1);
    while (next_tick_ <= now) next_tick_ += period;
    logger_->Debug("backup tick");
    // A failed period (a full disk, a locked file) is said and the next one tries again.
    if (Error err = Copy()) logger_->Errorf("reports backup failed: {}", err);
  }
}

void Backup::Stop() {
  MutexLock lock(stop_mu_);
  if (done_) return;
  done_ = true;
  stop_cv_.notify_all();
}

namespace {

// One complete copy: init, one step over all pages, finish. `busy` is set when SQLite
// answered busy or locked, so that the caller may try again.
Error CopyOnce(sqlite3* dst, sqlite3* src, log::Logger& logger, bool& busy) {
  busy = false;
  logger.Debug("backup init");
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return Wrap(sqlite::EngineError(dst, sqlite3_errcode(dst)), "backup init");
  logger.Debug("backup step");
  int rc = sqlite3_backup_step(b, -1);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || (rc & 0xff) == SQLITE_BUSY ||
      (rc & 0xff) == SQLITE_LOCKED) {
    busy = true;
    sqlite3_backup_finish(b);
    return Wrap(Error::WithCode(sqlite3_errstr(rc), ErrorCode{CodeDomain::kSQLite, rc & 0xff, rc}),
                "backup step");
  }
  if (rc != SQLITE_DONE) {
    // The destination's error: a full or read-only file system says so.
    sqlite3_backup_finish(b);
    return Wrap(sqlite::EngineError(dst, rc), "backup step");
  }
  logger.Debug("backup finish");
  rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) return Wrap(sqlite::EngineError(dst, rc), "backup finish");
  return {};
}

bool IsBusy(const Error& err) {
  auto c = FindCode(err, CodeDomain::kSQLite);
  return c && (c->code == SQLITE_BUSY || c->code == SQLITE_LOCKED);
}

// Opens the live file for one copy: a connection that only reads, with a bounded cache and
// no busy wait of its own (the caller retries).
Result<sqlite3*> OpenSource(const std::string& path) {
  sqlite3* src = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(src, 1);
    const std::string setup =
        "PRAGMA query_only = 1; PRAGMA cache_size = -" + std::to_string(sqlite::kCacheKiB);
    rc = sqlite3_exec(src, setup.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    Error err = sqlite::EngineError(src, rc);
    sqlite3_close_v2(src);
    return Fail(err);
  }
  return src;
}

// One state of the live file, checked and copied: a read transaction is begun, the quick
// check reads the whole database (taking the transaction's snapshot), and the copy reads the
// same snapshot. `damage` is set to the check's finding when the state is damaged; nothing
// is copied then.
Error CheckAndCopy(sqlite3* dst, const std::string& live_path, log::Logger& logger, bool& busy,
                   Error& damage) {
  busy = false;
  auto src = OpenSource(live_path);
  if (!src) {
    // Its settings read the schema: a writer of another process may hold the file, or its
    // first page be damaged.
    busy = IsBusy(src.error());
    if (IsDamaged(src.error())) {
      damage = src.error();
      return Wrap(src.error(), "backup check");
    }
    return Wrap(src.error(), busy ? "backup step" : "backup source");
  }
  Error err;
  if (sqlite3_exec(*src, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    err = Wrap(sqlite::EngineError(*src, sqlite3_errcode(*src)), "backup step");
  } else {
    logger.Debug("backup check");
    err = QuickCheck(*src);
    if (IsDamaged(err)) {
      damage = err;
      err = Wrap(err, "backup check");
    } else if (IsBusy(err)) {
      busy = true;
      err = Wrap(err, "backup step");
    } else if (err) {
      err = Wrap(err, "backup check");
    } else {
      err = CopyOnce(dst, *src, logger, busy);
    }
    (void)sqlite3_exec(*src, "COMMIT", nullptr, nullptr, nullptr);  // a read: nothing to keep
  }
  sqlite3_close_v2(*src);
  return err;
}

}  // namespace

Error Backup::CopyWith(int attempts) {
  if (BackupFunc) return BackupFunc();
  MutexLock lock(mu_);
  if (!db_) {
    auto db = driver_->Open(path_);
    if (!db) return Wrap(db.error(), "sqlite open");
    db_ = *db;
  }
  size_t n = driver_->Conns();
  logger_->Debugf("backup conns={}", n);
  if (n != 2) return Errorf("unexpected driver state conns={}", n);
  auto live = driver_->Conn(0);
  const std::string live_path = live->path();
  auto dst_db = driver_->Conn(1);
  uint64_t generation = 0;
  Error damage;
  auto copy = [&]() -> Error {
    mu_.AssertHeld();
    generation = recovery_ ? recovery_->Generation() : 0;  // none moves during the copy
    // A recovery may have kept the backup file aside: the path is opened again.
    if (generation != generation_) {
      if (Error err = dst_db->Reopen(nullptr)) return Wrap(err, "sqlite open");
      generation_ = generation;
    }
    Error err;
    for (int attempt = 1;; ++attempt) {
      bool busy = false;
      // The live database's lock is held for the whole copy: no statement of ours runs on it
      // meanwhile (a writer in rollback-journal mode would keep the copy's reads out).
      err = live->Use([&](sqlite3*) {
        return dst_db->Use(
            [&](sqlite3* dst) { return CheckAndCopy(dst, live_path, *logger_, busy, damage); });
      });
      if (!busy || attempt >= attempts) break;
      std::this_thread::sleep_for(retry_.Pause);
    }
    return err;
  };
  Error err = recovery_ ? recovery_->Exclusive(copy) : copy();
  if (damage) {
    logger_->With({{"path", live_path}, {"backup", path_}, {"cause", damage}})
        ->Error("reports file damaged: not copied over the backup");
    if (recovery_) {
      // Logged by the recovery, success or not.
      (void)recovery_->Recover(damage, generation);
    }
  }
  if (err) return err;
  // The copy leaves the backup file in write-ahead-log mode (page 1 comes from the live
  // file), where every later copy would append each page to its log, checkpointed by
  // nothing. Back in rollback mode the log is checkpointed and removed: one file again.
  err = dst_db->Use([](sqlite3* dst) -> Error {
    int rc = sqlite3_exec(dst, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Wrap(sqlite::EngineError(dst, rc), "backup journal");
    return {};
  });
  if (err) return err;
  logger_->Debug("backup complete");
  return {};
}

void Backup::Close() {
  MutexLock lock(mu_);
  if (db_) {
    if (Error err = db_->Close()) logger_->Errorf("cannot close backup database: {}", err);
  }
}

}  // namespace hubwarden::reports
