// A damaged reports database, found at the start or while the daemon runs: the damaged file
// is kept aside (KeepAside, never deleted), the last good backup, checked, restored over the
// live path or else a new, empty database started, and the daemon goes on over it. The start
// (Open), the report store's damaged write and the backup's failed check (Recover) share it.
//
// Damage is what SQLite answers SQLITE_CORRUPT ("database disk image is malformed") or
// SQLITE_NOTADB for (IsDamaged): it never passes by waiting, so it is not retried as a busy
// lock or a full disk is.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "services/reports/reports_db.h"
#include "util/log/logger.h"
#include "util/sqlite/db.h"
#include "util/sqlite/files.h"

namespace hubwarden::reports {

// The quick check of a state or of a file (util/sqlite/files.h).
using sqlite::CheckFile;
using sqlite::QuickCheck;

class Recovery {
 public:
  // `backup_path` may be empty: a damaged file then gives way to a new one.
  Recovery(log::LoggerPtr logger, std::string live_path, std::string backup_path);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The start: restores the backup over a missing or empty live file (Restore), checks the
  // live file (CheckFile), opens it through the driver (its entry 0) and migrates it. A
  // damaged file is kept aside and replaced: by the backup when the damaged file was not the
  // backup's copy, else by a new database (the backup then kept aside too). Logged at error
  // level: "keep damaged reports file" and "keep damaged reports backup file" (path, kept,
  // cause); at info level "restore reports file from backup" and "new reports file". Errors:
  // "reports restore: ...", "reports open: ...", "reports migrate: ...".
  Result<std::shared_ptr<hubwarden::sqlite::DB>> Open(Driver& driver);

  // The connection of the history's reads (OpenReader), reopened with the live one when
  // the file is replaced; the live one itself (or none) when they share it.
  void SetReader(std::shared_ptr<hubwarden::sqlite::DB> reader);

  // The number of recoveries done while running. A caller reads it before the use that may
  // find damage and gives it to Recover.
  uint64_t Generation() const;

  // While running: a use of the live database that began at `generation` found it damaged
  // (`cause`). Unless a recovery has been done since (then nothing is done: the use may be
  // tried again), the live database's connections are closed once no use is under way, the
  // file kept aside, the backup (when it passes the check) restored in its place or else a
  // new database started, the connections opened again and the file migrated; uses wait
  // meanwhile and then go on over the new file. One error record says what was kept where
  // ("reports database damaged": path, kept, restored, cause) and one info record when it
  // is done. No error: the use may be tried again. A failed recovery is answered again for
  // a minute without a new attempt, so that each damaged write does not repeat it.
  Error Recover(const Error& cause, uint64_t generation);

  // Runs fn while no recovery moves or copies the files (the backup's copy runs so).
  Error Exclusive(const std::function<Error()>& fn);

 private:
  // Keeps one file aside, logging where it went; false, with an error record, when it could
  // not be moved.
  bool KeepFile(const std::string& what, const std::string& path, const Error& cause);
  Result<std::shared_ptr<hubwarden::sqlite::DB>> OpenChecked(Driver& driver);
  // Moves the damaged live file aside and puts the checked backup, or nothing, at its path;
  // `restored` says which ("backup" or "new file"), `kept` where the damaged file went.
  Error Replace(std::string& kept, std::string& restored) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  log::LoggerPtr logger_;
  const std::string live_path_;
  const std::string backup_path_;

  mutable Mutex mu_;  // one recovery or backup copy at a time
  std::shared_ptr<hubwarden::sqlite::DB> live_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<hubwarden::sqlite::DB> reader_ ABSL_GUARDED_BY(mu_);
  bool wal_ ABSL_GUARDED_BY(mu_) = false;  // the live file runs a write-ahead log (SetReader)
  std::atomic<uint64_t> generation_{0};    // grows, under mu_, at each recovery
  Error failed_ ABSL_GUARDED_BY(mu_);      // the last recovery's error, in this generation
  std::chrono::steady_clock::time_point failed_at_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::reports
