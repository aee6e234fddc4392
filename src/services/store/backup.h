// The main database's checked copy beside it (the daemon's "<db-path>.backup"), and its restore
// at the start, so that one damaged flash page does not take the home's configuration.
//
// Backup copies the live file with SQLite's online backup, on connections of its own: once at
// the start (Copy), then at most one delay after a write (a tick every delay that finds the
// database changed since the last copy: DB::Generation, no file read), and once more at stop;
// nothing is written when nothing changed. Each copy reads one state of the live file (file and
// log) and checks it (sqlite::QuickCheck) before copying it into "<path>.tmp" (mode 0600), which
// is flushed and renamed over the copy, and the folder flushed: a power cut leaves the old copy
// or the new one whole. A damaged state is never copied: "main database damaged" (error level,
// once: path, backup, cause), and from then on nothing is copied until the next start's check
// restores the copy (Damaged, also called when a store's use meets the damage). A damaged page
// so takes at most the writes of one delay (and of one copy) before it was found.
//
// The flash's cost: a copy writes the whole file (a home of 232 devices: 252 KiB; an empty one
// 196 KiB) and reads it twice (check, copy); one at each start, at most one per delay while
// writes go on (at 2 s: at most 126 KiB/s), none while nothing is written.
//
// RestoreAtStart, before store::Open, puts the copy back where the live file is damaged or lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"
#include "util/sqlite/db.h"

namespace hubwarden::store {

// The start's check of the main database at `path` against its copy at `backup_path` (none
// when empty: nothing is done). A live file that is sound, or whose check fails otherwise than
// with damage (left for the open to say), stays as it is. A damaged one (sqlite::IsDamaged) is
// kept aside (sqlite::KeepAside: "<path>.damaged-<n>", never deleted) and the checked copy put
// in its place: one error record "main database damaged: restored from backup" (path, kept,
// restored, cause). A missing or empty live file with a copy beside it (a file lost on the
// flash) gets the checked copy too: "main database missing: restored from backup" (path,
// restored). Without a sound copy the start must not go on over a new, empty database: the
// error says so ("main database damaged and no sound backup: ...", "main database missing and
// no sound backup: ...") and no file is moved or deleted. A missing live file and no copy is
// a first start: nothing is done.
Error RestoreAtStart(log::Logger& logger, const std::string& path, const std::string& backup_path);

class Backup {
 public:
  // `db` is the store's handle on the live file (its path and Generation); `delay` the tick.
  Backup(log::LoggerPtr logger, std::shared_ptr<hubwarden::sqlite::DB> db, std::string path,
         std::chrono::nanoseconds delay);
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // When set, runs between the flushed temporary file and its rename; an error ends the copy
  // there, the temporary file left as a power cut would leave it (tests).
  std::function<Error()> BeforeRename;

  // Copies at every tick that finds the database changed until Stop, then once more if it
  // changed, and returns that copy's error. A failed tick is logged at error level ("main
  // database backup failed"), then at debug level until a copy succeeds; the next tick tries
  // again (a busy file, a full disk).
  Error Run();
  // Asks Run to return; any number of times, before or after Run. Does not wait.
  void Stop();

  // One copy now, whatever changed: no error when it is in place, or when the database was
  // found damaged before (nothing copied then). Errors: "backup check: ..." (damage, found
  // now), "backup step: ..." (busy: the next tick tries again), "backup source: ...",
  // "backup target: ...", "backup journal: ...", "backup flush: ...", "backup rename: ...".
  Error Copy();
  // Copy when the database changed since the last copy that completed; `copied` (when given)
  // says whether a copy was made.
  Error CopyIfChanged(bool* copied = nullptr);

  // The live database is damaged (`cause`): logged once, and no copy is made from now on.
  void Damaged(const Error& cause);
  bool IsDamaged() const { return damaged_.load(std::memory_order_acquire); }

  const std::string& path() const { return path_; }

 private:
  Error CopyAt(uint64_t generation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  log::LoggerPtr logger_;
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  const std::string path_;
  const std::chrono::nanoseconds delay_;
  std::atomic<bool> damaged_{false};

  Mutex mu_;                                  // one copy at a time
  uint64_t copied_ ABSL_GUARDED_BY(mu_) = 0;  // the generation of the last copy; 0: none yet

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool done_ ABSL_GUARDED_BY(stop_mu_) = false;
};

}  // namespace hubwarden::store
