/*
 * Drives the client against an in-process server over loopback, through dialing, calling,
 * cancelling and closing. Dial only prepares the channel, so an unreachable peer shows up as the
 * error of the first Info call, and TransportStatus turns such errors into a status code. The
 * server counts the calls that reach it, which lets the tests tell a call refused on the client's
 * side from one that was sent.
 */
#include "cli/rpcclient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/info_server.h"

namespace hubwarden::rpcclient {
namespace {

using testing::InfoServer;
using namespace std::chrono_literals;

TEST(RpcClient, InfoOverALoopbackConnection) {
  InfoServer server;
  // Both a full address and one with an empty host (this host) reach the server.
  for (const std::string& addr : {server.Addr(), ":" + std::to_string(server.port())}) {
    SCOPED_TRACE(addr);
    auto client = Dial(addr);
    ASSERT_TRUE(client.has_value());
    auto info = (*client)->Info(Ctx::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->common_name(), "gw-AABBCC");
    EXPECT_EQ(info->version(), "2024.1.0");
    EXPECT_EQ(info->firmware_version(), "2023.12.1");
    (*client)->Close();
    auto closed = (*client)->Info(Ctx::Background());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(TransportStatus(closed.error()), transport::kCanceled);
  }
  // One call for each address; the calls made after Close ended in the client and never arrived.
  EXPECT_EQ(server.Calls(), 2);
}

TEST(RpcClient, DialDoesNotWaitAnAbsentDaemonShowsAtTheFirstCall) {
  std::string addr;
  {
    // The inner scope destroys the server before the dial, which leaves a well-formed address with
    // no listener.
    InfoServer gone;
    addr = gone.Addr();
  }
  auto client = Dial(addr);
  ASSERT_TRUE(client.has_value());  // nothing listens, yet the dial succeeds
  auto info = (*client)->Info(Ctx::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(TransportStatus(info.error()), transport::kUnavailable);
  EXPECT_EQ(info.error().Message().rfind("rpc error: code = Unavailable desc = ", 0), 0u)
      << info.error().Message();
  EXPECT_FALSE(Dial("").has_value());
  EXPECT_EQ(Target(":3001"), "127.0.0.1:3001");
  EXPECT_EQ(Target("[::1]:3001"), "[::1]:3001");
}

TEST(RpcClient, TheContextsEndCancelsTheCall) {
  InfoServer server;
  server.Hold();
  auto client = Dial(server.Addr());
  ASSERT_TRUE(client.has_value());
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling waits until the server has the request, so the call is ended in flight. The 60 s
    // limit keeps a request that never arrives from hanging the test: cancel still runs and Info
    // can return.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!server.Entered() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto info = (*client)->Info(ctx);
  canceller.join();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(TransportStatus(info.error()), transport::kCanceled);
  // A context that has already ended makes no call at all.
  int calls = server.Calls();
  auto again = (*client)->Info(ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(server.Calls(), calls);
}

TEST(RpcClient, DialOptionsAreAppliedToTheChannel) {
  InfoServer server;
  bool applied = false;
  auto client = Dial(server.Addr(), {[&](grpc::ChannelArguments& args) {
                       args.SetUserAgentPrefix("agentctl-test");
                       applied = true;
                     }});
  ASSERT_TRUE(client.has_value());
  // Checked before any call is made, so the option has to run within Dial itself.
  EXPECT_TRUE(applied);
  EXPECT_TRUE((*client)->Info(Ctx::Background()).has_value());
}

}  // namespace
}  // namespace hubwarden::rpcclient
