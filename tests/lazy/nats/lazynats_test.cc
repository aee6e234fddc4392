/*
 * Runs the NATS C client through its forwarding entry points, once against a real server and once
 * with a library name that cannot be opened. In the first test a published message travels to the
 * server and back to OnMessage, which copies it into an Inbox and wakes the waiting test. The
 * second test runs in a child process and reports through its exit code, because a library already
 * opened in this process could not be replaced.
 */
#include "lazy/nats/lazynats.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "support/nats/nats_server.h"
#include "support/require.h"
#include "support/temp_dir.h"

namespace {

// Hands one message from the delivery callback to the test; mu guards the fields below it.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::string subject, data;
  // Stays -1 until a message arrives, so that an empty message, with length 0, would still count
  // as delivered.
  int length = -1;
};

// The client library calls this on a thread of its own, with the Inbox as closure.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* in = static_cast<Inbox*>(closure);
  {
    std::lock_guard lock(in->mu);
    in->subject = natsMsg_GetSubject(m);
    in->length = natsMsg_GetDataLength(m);
    // The payload holds a null byte, so the copy goes by length; it has to be made before the
    // message is destroyed.
    in->data.assign(natsMsg_GetData(m), static_cast<size_t>(in->length));
  }
  // The callback owns the message it is given and has to release it.
  natsMsg_Destroy(m);
  in->cv.notify_all();
}

// A publish and its delivery against a real server, through the forwarding entry points:
// options, connection, subscription and message accessors reach the opened library.
TEST(LazyNats, RoundTripThroughTheLoadedLibrary) {
  HW_REQUIRE_PROGRAM("nats-server");
  hubwarden::testing::TempDir dir;
  auto server = hubwarden::testing::NatsServer::Start(dir.path());
  ASSERT_TRUE(server);

  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK) << lazynats::Library().LoadError();
  ASSERT_EQ(natsOptions_SetURL(opts, server->url().c_str()), NATS_OK);
  ASSERT_EQ(natsOptions_SetTimeout(opts, 5000), NATS_OK);
  // With no reconnect attempts, a lost server shows up as a closed connection instead of being
  // retried.
  ASSERT_EQ(natsOptions_SetMaxReconnect(opts, 0), NATS_OK);
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&nc, opts), NATS_OK);
  EXPECT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CONNECTED);

  Inbox in;
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&sub, nc, "probe.>", OnMessage, &in), NATS_OK);
  EXPECT_STREQ(natsSubscription_GetSubject(sub), "probe.>");
  // Three bytes with a null in the middle and no terminator: code that treated them as a C string
  // would deliver just "a".
  const char payload[] = {'a', '\0', 'b'};
  ASSERT_EQ(natsConnection_Publish(nc, "probe.one", payload, 3), NATS_OK);
  {
    std::unique_lock lock(in.mu);
    // The predicate is checked under the lock before sleeping, so a message that arrived before
    // this line is not missed.
    ASSERT_TRUE(in.cv.wait_for(lock, std::chrono::seconds(30), [&] { return in.length >= 0; }));
    EXPECT_EQ(in.subject, "probe.one");
    EXPECT_EQ(in.data, std::string(payload, 3));
  }
  // A library answer that is not success comes back unchanged.
  EXPECT_EQ(natsConnection_Publish(nc, "", payload, 3), NATS_INVALID_SUBJECT);
  EXPECT_STREQ(natsStatus_GetText(NATS_TIMEOUT), "Timeout");

  EXPECT_EQ(natsSubscription_Unsubscribe(sub), NATS_OK);
  natsSubscription_Destroy(sub);
  natsConnection_Close(nc);
  // Closing ends the connection but keeps the handle, so its status can still be read until the
  // destroy call below.
  EXPECT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CLOSED);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
}

// Without the library every entry point fails with a status the callers already handle,
// leaves null handles and says why. In a fresh process: the library is opened once.
TEST(LazyNatsDeathTest, MissingLibraryFailsEveryCall) {
  // This style starts the test binary again for the child, so the child has not opened the library
  // yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handles start as the non-null value 1, so finding them null afterwards proves that the
  // failing calls wrote to them. The checks form one chain, and a single false one turns the exit
  // code into 1. The destroy calls on null come after it and just have to return.
  EXPECT_EXIT(
      {
        lazynats::Library().SetLibraryForTesting("libnats-absent.so.0");
        natsOptions* opts = reinterpret_cast<natsOptions*>(1);
        natsConnection* nc = reinterpret_cast<natsConnection*>(1);
        const char* text = nullptr;
        natsStatus last = NATS_OK;
        bool ok = !lazynats::Library().Load() &&
                  natsOptions_Create(&opts) == NATS_FAILED_TO_INITIALIZE && opts == nullptr &&
                  natsConnection_Connect(&nc, nullptr) == NATS_FAILED_TO_INITIALIZE &&
                  nc == nullptr &&
                  natsConnection_GetLastError(nullptr, &text) == NATS_FAILED_TO_INITIALIZE &&
                  std::string(text) == "libnats could not be loaded" &&
                  std::string(nats_GetLastError(&last)) == "libnats could not be loaded" &&
                  last == NATS_FAILED_TO_INITIALIZE &&
                  natsConnection_Status(nullptr) == NATS_CONN_STATUS_CLOSED &&
                  lazynats::Library().LoadError().find("libnats-absent.so.0") != std::string::npos;
        natsOptions_Destroy(nullptr);
        natsConnection_Destroy(nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
