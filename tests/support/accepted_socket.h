// The server's end of a loopback connection this process made to a server of its own: the
// descriptor whose local address is the client's peer and whose peer is the client's local
// address, found among the process's descriptors (the test reads the server's socket
// options as the server set them). -1 when none is open.
#pragma once

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace hubwarden::testing {

inline int AcceptedEnd(int client_fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
    return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == client_fd || fd == dirfd(dir)) continue;
    sockaddr_storage l{}, p{};
    socklen_t ll = sizeof l, pl = sizeof p;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0)
      continue;
    if (ll == plen && pl == llen && std::memcmp(&l, &peer, ll) == 0 &&
        std::memcmp(&p, &local, pl) == 0) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace hubwarden::testing
