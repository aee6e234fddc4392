#include "base/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace hubwarden {
namespace {

// Every socket a listener accepts sends at once (TCP_NODELAY), on one address and on all.
TEST(ListenTCP, AcceptedSocketsHaveNoDelay) {
  for (const char* addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    auto l = ListenTCP(addr);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    UniqueFd listener(l->fd);
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(l->port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
}

}  // namespace
}  // namespace hubwarden
