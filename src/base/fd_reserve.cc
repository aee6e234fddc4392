/*
 * Keeps an accept loop moving when descriptors run out, by trading a held descriptor for one
 * accept.
 */
#include "base/fd_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errno_error.h"

namespace hubwarden {

namespace {

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

FdReserve::FdReserve() : spare_(OpenSpare()) {}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool FdReserve::RefuseOne(int listen_fd) {
  // An earlier call may have failed to reopen the spare, so try again before giving up.
  if (!spare_) spare_.reset(OpenSpare());
  if (!spare_) return false;
  spare_.reset();
  // These flags shape the accepted socket only; listen_fd must itself be non-blocking, or an empty
  // queue would block here.
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  bool refused = fd >= 0;
  if (refused) ::close(fd);
  // Reopened after the close above, which frees the slot it needs.
  spare_.reset(OpenSpare());
  return refused;
}

Result<rlim_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(ErrnoError("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return Fail(ErrnoError("setrlimit", errno));
  return want.rlim_cur;
}

}  // namespace hubwarden
