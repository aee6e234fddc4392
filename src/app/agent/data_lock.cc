#include "app/agent/data_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hubwarden::cmd {

const Error ErrDataLocked = Error::Sentinel("data folder in use");

std::string DataLockPath(const std::string& db_path) { return db_path + ".lock"; }

namespace {

Error ErrnoError(const std::string& what, int err) {
  return Error::WithCode(fmt::format("{}: {}", what, std::strerror(err)),
                         ErrorCode{CodeDomain::kErrno, err});
}

// The process id the holder wrote, or "unknown" (it may be between its lock and its write).
std::string HolderPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  return digits ? text : "unknown";
}

}  // namespace

Result<DataLock> DataLock::Take(const std::string& db_path) {
  std::string path = DataLockPath(db_path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError("open lock " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::string pid = HolderPid(fd);
      ::close(fd);
      return Fail(Error::WithCause(fmt::format("another daemon uses {} (pid {})", db_path, pid),
                                   ErrDataLocked));
    }
    ::close(fd);
    return Fail(ErrnoError("lock " + path, err));
  }
  // The process id is only for a second daemon's message: the lock is held even when a full
  // disk leaves no room for it (the message then says "pid unknown").
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DataLock(fd);
}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DataLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the last descriptor of the open file gives the lock up
  fd_ = -1;
}

}  // namespace hubwarden::cmd
