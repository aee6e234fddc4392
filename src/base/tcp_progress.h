// What a connected TCP socket's peer has taken of what was written to it, for telling a
// slow reader from one that reads nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace hubwarden {

struct TCPProgress {
  uint64_t Acked = 0;  // bytes the peer has acknowledged since the connection opened
  int Queued = 0;      // bytes written and not yet acknowledged
};

// The socket's counts; nullopt when it is no TCP socket or the kernel does not say.
std::optional<TCPProgress> ReadTCPProgress(int fd);

}  // namespace hubwarden
