// Plain TCP clients of a loopback server from chosen 127/8 source addresses, for the tests
// that hold connections against a server's per-address and total bounds.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hubwarden::testing {

// A TCP connection from `source` (a 127/8 address) to 127.0.0.1:`port`; reads give up after a
// minute, so that a fault fails the test instead of hanging it.
inline int Dial(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
  return fd;
}

// Descriptors a test holds open until its end.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

}  // namespace hubwarden::testing
