// The client against a real nats-server: subjects, the messages it publishes, receiving,
// replies, the background connection and a server restart.
#include "front/cloud/client.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "ostrelpb/messaging.pb.h"
#include "ostrelpb/pubsub.pb.h"
#include "ostrelpb/reports.pb.h"
#include "support/assert_ok.h"
#include "support/nats/nats_server.h"
#include "support/require.h"
#include "support/temp_dir.h"

namespace hubwarden::cloud {
namespace {

using hubwarden::testing::NatsServer;
using hubwarden::testing::PeerSub;

using hubwarden::testing::Eventually;

// The MAC goes in with capitals and comes out lower-cased, colons kept, as the part after the
// first point.
TEST(Subjects, AreLowerCasedWordsJoinedByPoints) {
  const std::string mac = "AA:BB:CC:00:11:FF";
  EXPECT_EQ(SubjectMetrics(mac), "metrics.aa:bb:cc:00:11:ff");
  EXPECT_EQ(SubjectPresence(mac), "presence.aa:bb:cc:00:11:ff");
  EXPECT_EQ(SubjectReports(mac), "reports.aa:bb:cc:00:11:ff");
  EXPECT_EQ(SubjectCommands(mac), "commands.aa:bb:cc:00:11:ff");
  // Masking shortens the token of a tunnel subject to its first four characters and three dots:
  // v1-abcdefgh becomes v1-a... here. A part after the token stays, so the next case shows four
  // dots in a row, three of the mask and one separator. A subject outside proxy is returned
  // unchanged.
  EXPECT_EQ(MaskTunnelSubject("proxy.http.v1-abcdefgh"), "proxy.http.v1-a...");
  EXPECT_EQ(MaskTunnelSubject("proxy.ws.v1-abcdefgh.inbound"), "proxy.ws.v1-a....inbound");
  EXPECT_EQ(MaskTunnelSubject("commands.aa"), "commands.aa");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HW_REQUIRE_PROGRAM("nats-server");
    HW_REQUIRE_PROGRAM("/usr/bin/python3");
    server_ = NatsServer::Start(dir_.path());
    // A fatal failure in SetUp keeps gtest from running the test body, so the cases can use
    // server_ without checking it.
    ASSERT_TRUE(server_);
  }
  // Returns null after a failed dial, since the ASSERT macros cannot be used in a function that
  // returns a value; callers assert on the pointer. It waits for Connected because Client::Dial
  // may return before the connection is up.
  std::shared_ptr<Client> Dial(const std::string& mac) {
    auto c = Client::Dial(log::NewLogfmt(log_), mac, server_->url(), {MaxReconnects(-1)});
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE(Eventually([&] { return (*c)->Connected(); }));
    return *c;
  }
  // Declared before server_, so it is destroyed after it: the server was started on this
  // directory's path.
  hubwarden::testing::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
};

// Publishers and a tunnel's subscription changes on their own threads while the client
// closes: each call either uses the connection whole or finds none (ASan sees a connection
// destroyed under a call).
TEST_F(ClientTest, CallsRacingCloseFindTheConnectionWholeOrGone) {
  for (int round = 0; round < 5; ++round) {
    auto c = Dial("AA:BB:CC:DD:EE:0" + std::to_string(round));
    ASSERT_TRUE(c);
    // The flag and the counter are declared before the threads that use them by reference, so they
    // outlive the joins.
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // A thread goes on until the client is closed and it has made at least 50 calls; one that
        // is behind at that moment makes its remaining calls on the closed client.
        for (int i = 0; !closed.load() || i < 50; ++i) {
          if (t == 0) {
            auto sub = c->Subscribe("proxy.http.race" + std::to_string(i), [](Message) {});
            // Either call may fail once Close has run, so the results are dropped; only a
            // subscription that was really made is ended.
            if (sub) (void)(*sub)->Unsubscribe();
          } else {
            (void)c->Publish("race." + std::to_string(t), "payload");
          }
          calls.fetch_add(1);
        }
      });
    }
    // Waiting for 200 calls puts Close in the middle of running traffic and not before the threads
    // have started.
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 200; }));
    c->Close();
    closed.store(true);
    // Clearing the vector joins the threads. The flag has to be set first, or their loops would
    // not end and the join would block.
    threads.clear();
    EXPECT_EQ(c->Publish("race.after", "x").Message(), "nats: not connected");
  }
}

TEST_F(ClientTest, PublishedMessagesCarryTheMacAsEachKindWantsIt) {
  auto c = Dial("AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(c);
  // The subscription to the wildcard > must exist before the first publish, since the server does
  // not keep messages for later subscribers. It collects six messages, checked below by index in
  // the order they were published.
  PeerSub sub(server_->addr(), ">", 6, dir_.path());
  ASSERT_OK(c->PublishPresence({"1.0", "abc", "now", "10.3.2"}));
  ASSERT_OK(c->PublishMetrics({"one", "two"}));
  ASSERT_OK(c->PublishStatus("10.3.2", true, -61));
  ASSERT_OK(c->PublishFirmwareUpdateFailure("10.4.0"));
  ASSERT_OK(c->PublishPushRequest("tok", "hello", 3, 255, "Home"));
  ASSERT_OK(c->PublishEmailRequest("a@b.example", "subj", "body"));
  auto got = sub.Wait();
  ASSERT_EQ(got.size(), 6u);

  EXPECT_EQ(got[0].first, "presence.aa:bb:cc:dd:ee:ff");
  ostrelpb::PresenceNotification p;
  ASSERT_TRUE(p.ParseFromString(got[0].second));
  // The subject has the MAC in lower case while the message body has it in capitals.
  EXPECT_EQ(p.mac(), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(p.firmware_version(), "10.3.2");

  EXPECT_EQ(got[1].first, "metrics.aa:bb:cc:dd:ee:ff");
  ostrelpb::MetricsNotification m;
  ASSERT_TRUE(m.ParseFromString(got[1].second));
  EXPECT_EQ(m.mac(), "AA:BB:CC:DD:EE:FF");
  EXPECT_THAT(m.data(), ::testing::ElementsAre("one", "two"));

  EXPECT_EQ(got[2].first, "reports.aa:bb:cc:dd:ee:ff");
  ostrelpb::GatewayReport status;
  ASSERT_TRUE(status.ParseFromString(got[2].second));
  ASSERT_TRUE(status.has_status_check());
  EXPECT_TRUE(status.status_check().status().firmware_update());
  EXPECT_EQ(status.status_check().status().wifi_rssi(), -61);

  ostrelpb::GatewayReport failure;
  ASSERT_TRUE(failure.ParseFromString(got[3].second));
  EXPECT_EQ(failure.firmware_update_status().status(), ostrelpb::FIRMWARE_UPDATE_STATUS_FAILED);
  EXPECT_EQ(failure.firmware_update_status().version(), "10.4.0");

  // Push and e-mail requests are both a MessagingRequest, and the subject here has no MAC in it.
  EXPECT_EQ(got[4].first, "messaging");
  ostrelpb::MessagingRequest push;
  ASSERT_TRUE(push.ParseFromString(got[4].second));
  // The site id is the number 255 from the call, written in lower-case hexadecimal.
  EXPECT_EQ(push.push().site_id(), "ff");
  EXPECT_EQ(push.push().site_name(), "Home");
  EXPECT_EQ(push.push().badge(), 3);

  ostrelpb::MessagingRequest email;
  ASSERT_TRUE(email.ParseFromString(got[5].second));
  EXPECT_EQ(email.email().recipient(), "a@b.example");
}

TEST_F(ClientTest, ReceiveRequest) {
  auto c = Dial("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(c);
  // An ended context with an empty queue: the context's error.
  auto [ended, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_EQ(c->ReceiveRequest(ended).error().Message(), "context canceled");

  // Bytes that are no CommandRequest: the decoder's error.
  hubwarden::testing::PeerPublish(server_->addr(), "commands.aa:bb:cc:dd:ee:01", "\xff\x01");
  // The bytes ff 01 are the varint 255, which as a tag means field 31 with wire type 7. Protobuf
  // defines no such wire type, so parsing fails at the first tag. The next receive succeeds, so
  // one bad message does not end the receiving.
  auto bad = c->ReceiveRequest(Ctx::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "proto: cannot parse invalid wire-format data");

  ostrelpb::CommandRequest req;
  req.set_method("Info/Info");
  std::string bytes;
  req.SerializeToString(&bytes);
  hubwarden::testing::PeerPublish(server_->addr(), "commands.aa:bb:cc:dd:ee:01", bytes);
  auto good = c->ReceiveRequest(Ctx::Background());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Req.method(), "Info/Info");
  EXPECT_EQ(good->Msg.Reply, "_INBOX.unread");

  // A message without reply subject cannot be answered.
  Request no_reply = *good;
  // Clearing the reply subject on a copy is enough to make Ack fail, so Ack depends on what the
  // message brought with it.
  no_reply.Msg.Reply.clear();
  EXPECT_TRUE(Is(no_reply.Ack(), kErrNoReply));

  // After Close the receiver waits for its context.
  c->Close();
  auto [timed, stop] = WithTimeout(Ctx::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(c->ReceiveRequest(timed).error().Message(), "context deadline exceeded");
  stop();
}

TEST_F(ClientTest, WithoutAServerDialReturnsAndSubscriptionsFollowTheConnection) {
  // The port is read before the stop, because the client must dial the address the restarted
  // server will listen on.
  int port = server_->port();
  server_->Stop();
  auto c = Client::Dial(log::NewLogfmt(log_), "aa:bb:cc:dd:ee:02",
                        "nats://127.0.0.1:" + std::to_string(port), {MaxReconnects(-1)});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Connected());
  std::mutex mu;
  std::vector<std::string> seen;
  // Subscribing is accepted while there is no connection. The handler runs outside the test's
  // thread, hence the mutex around seen.
  auto sub = (*c)->Subscribe("proxy.http.tok", [&](Message m) {
    std::lock_guard l(mu);
    seen.push_back(m.Data);
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(Eventually([&] { return (*c)->Connected(); }));
  // The publish is repeated inside the wait: a message sent before the server knows the
  // subscription is lost, and Connected alone does not prove that it does. So seen may hold
  // several copies of hello.
  ASSERT_TRUE(Eventually([&] {
    hubwarden::testing::PeerPublish(server_->addr(), "proxy.http.tok", "hello");
    std::lock_guard l(mu);
    return !seen.empty();
  }));
  // And again after the server restarts.
  server_->Stop();
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(Eventually([&] { return (*c)->Connected(); }));
  ASSERT_TRUE(Eventually([&] {
    hubwarden::testing::PeerPublish(server_->addr(), "proxy.http.tok", "again");
    std::lock_guard l(mu);
    // Earlier entries are still in the list, so only the last one shows a delivery after the
    // second restart.
    return seen.back() == "again";
  }));
  EXPECT_OK((*sub)->Unsubscribe());
  // Ending a subscription a second time is no error.
  EXPECT_OK((*sub)->Unsubscribe());
  (*c)->Close();
  EXPECT_THAT(log_->Text(), ::testing::HasSubstr("nats reconnect"));
}

TEST_F(ClientTest, AnUnusableAddressOrOptionFailsTheDial) {
  // An absent server does not fail a dial, as the case above shows; a CA file that cannot be found
  // does.
  auto bad = Client::Dial(log::NewLogfmt(log_), "aa", "nats://127.0.0.1:4222",
                          {RootCA(dir_.File("missing-ca.pem"))});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace hubwarden::cloud
