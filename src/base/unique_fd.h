// UniqueFd: the one owner of a file descriptor, closed when the owner ends. Move-only;
// release() hands the number on without closing it.
//
//   UniqueFd fd(eventfd(0, EFD_CLOEXEC));
//   if (!fd) return ErrnoError("eventfd", errno);
//   write(fd.get(), ...);
#pragma once

#include <unistd.h>

#include <utility>

namespace hubwarden {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor leaves this owner unclosed; -1 when it had none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace hubwarden
