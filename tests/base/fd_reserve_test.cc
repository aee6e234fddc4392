// The spare descriptor of an accept loop, with the process's open-file limit lowered for
// the case (and put back after it).
#include "base/fd_reserve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hubwarden {
namespace {

// A listening socket on 127.0.0.1 and a client connected to it, not yet accepted.
struct Pending {
  UniqueFd listener, client;
  Pending() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{60, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  }
};

TEST(FdReserve, RefusesTheWaitingClientWhenOutOfDescriptors) {
  Pending p;
  FdReserve reserve;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every free descriptor below a lowered limit is taken.
  std::vector<UniqueFd> filler;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  int fd = ::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  const int err = errno;
  EXPECT_LT(fd, 0);
  EXPECT_TRUE(OutOfDescriptors(err)) << err;
  EXPECT_TRUE(reserve.RefuseOne(p.listener.get()));
  EXPECT_FALSE(reserve.RefuseOne(p.listener.get()));  // none waits any more
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  char byte;
  EXPECT_EQ(::recv(p.client.get(), &byte, 1, 0), 0);  // the client sees the close at once
}

TEST(FdReserve, RaiseFileLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseFileLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().Message();
  EXPECT_EQ(*raised, saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace hubwarden
