#include "services/reports/backup.h"

#include <sqlite3.h>

#include <thread>

namespace hubwarden::reports {

Backup::Backup(log::LoggerPtr logger, std::shared_ptr<Driver> driver, std::string path,
               std::chrono::nanoseconds period, BackupRetry retry)
    : logger_(std::move(logger)),
      driver_(std::move(driver)),
      path_(std::move(path)),
      period_(period),
      retry_(retry),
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
    sqlite3_backup_finish(b);
    return Wrap(Error::WithCode(sqlite3_errstr(rc), ErrorCode{CodeDomain::kSQLite, rc & 0xff, rc}),
                "backup step");
  }
  logger.Debug("backup finish");
  rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) return Wrap(sqlite::EngineError(dst, rc), "backup finish");
  return {};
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
  auto dst_db = driver_->Conn(1);
  Error err;
  for (int attempt = 1;; ++attempt) {
    bool busy = false;
    // The live database's lock is held for the whole copy: no statement of ours runs on
    // it meanwhile, and the copy sees one consistent state.
    err = live->Use([&](sqlite3* src) {
      return dst_db->Use([&](sqlite3* dst) { return CopyOnce(dst, src, *logger_, busy); });
    });
    if (!busy || attempt >= attempts) break;
    std::this_thread::sleep_for(retry_.Pause);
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
