// The supervised service that copies the live reports database into the backup file with
// SQLite's online backup, once every period and once more when it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"
#include "services/reports/reports_db.h"
#include "util/log/logger.h"
#include "util/sqlite/db.h"

namespace hubwarden::reports {

// How long a copy waits for a database that another process holds locked: `attempts`
// tries `pause` apart; the final copy at stop waits longer.
struct BackupRetry {
  int Attempts = 50;
  std::chrono::milliseconds Pause{100};
  int FinalAttempts = 300;
};

class Backup {
 public:
  Backup(log::LoggerPtr logger, std::shared_ptr<Driver> driver, std::string path,
         std::chrono::nanoseconds period, BackupRetry retry = {});
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // When set, replaces the whole copy (tests).
  std::function<Error()> BackupFunc;

  // Copies at every tick (the first one period after construction) until Stop; then makes
  // the final copy, closes the backup file and returns the final copy's error. A failed
  // periodic copy is logged at error level; the next tick tries again.
  Error Run();
  // Asks Run to return; only the first call acts. Does not wait.
  void Stop();

  // One copy of every page of the live database (recorded connection 0) into the backup
  // file (connection 1, opened at the first copy and kept open). Busy or locked answers
  // are retried; a copy that cannot complete is an error. A copy that completes leaves the
  // backup as a single file in rollback-journal mode (no "-wal" beside it).
  Error Copy() { return CopyWith(retry_.Attempts); }
  // Closes the backup file, logging a failure.
  void Close();

 private:
  Error CopyWith(int attempts);

  log::LoggerPtr logger_;
  std::shared_ptr<Driver> driver_;
  std::string path_;
  std::chrono::nanoseconds period_;
  BackupRetry retry_;
  std::chrono::steady_clock::time_point next_tick_;

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool done_ ABSL_GUARDED_BY(stop_mu_) = false;

  Mutex mu_;  // serialises Copy and Close
  std::shared_ptr<hubwarden::sqlite::DB> db_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::reports
