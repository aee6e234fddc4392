// One daemon per data: an exclusive advisory lock (flock) on "<database>.lock" for each
// database file the daemon opens (the main database and its backup, the reports files), taken
// before any database is opened and held until released (the daemon's life). The file holds
// the holder's process id, for the refusal's message.
#pragma once

#include <string>

#include "base/error.h"

namespace hubwarden::cmd {

// The lock file beside a database.
std::string DataLockPath(const std::string& db_path);

class DataLock {
 public:
  // Takes the lock of `db_path` without waiting. Held by another process (or another open
  // of it in this one): ErrDataLocked, wrapped as "another daemon uses <db_path> (pid N)".
  // A lock file that cannot be made or locked (a directory in its place, a read-only
  // folder, a missing one): that error, with its errno code.
  static Result<DataLock> Take(const std::string& db_path);

  DataLock() = default;
  DataLock(DataLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataLock& operator=(DataLock&& other) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  ~DataLock() { Release(); }

  // Gives the lock up (the file stays); any number of times.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sentinel under the refusal of a second daemon.
extern const Error ErrDataLocked;

}  // namespace hubwarden::cmd
