#include "base/tcp_progress.h"

// The kernel's own tcp_info (the C library's may stop before tcpi_bytes_acked); this file
// includes no <netinet/tcp.h> or <netinet/in.h>, which define the same names.
#include <linux/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace hubwarden {

std::optional<TCPProgress> ReadTCPProgress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int queued = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
      ioctl(fd, SIOCOUTQ, &queued) != 0) {
    return std::nullopt;
  }
  return TCPProgress{info.tcpi_bytes_acked, queued};
}

}  // namespace hubwarden
