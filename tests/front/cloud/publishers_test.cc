// Presence and metrics publishers, the forwarders and the messaging service, published
// through a real nats-server.
#include "front/cloud/publishers.h"

#include <gmock/gmock.h>

#include "core/site.h"
#include "front/cloud/executor.h"
#include "io/prometheus/client/metrics.pb.h"
#include "ostrelpb/messaging.pb.h"
#include "ostrelpb/pubsub.pb.h"
#include "ostrelpb/reports.pb.h"
#include "support/assert_ok.h"
#include "support/fake_zwave/fake_platform.h"
#include "support/nats/nats_server.h"
#include "support/require.h"
#include "support/service_conformance.h"
#include "support/temp_dir.h"

namespace hubwarden::cloud {
namespace {

using hubwarden::testing::NatsServer;
using hubwarden::testing::PeerSub;
using namespace std::chrono_literals;

// Gives each test its own nats-server and a client already connected to it. The client is dialled
// with the MAC in upper case; the subjects the tests listen on carry it in lower case, while the
// mac field of the messages keeps the upper case.
class PublishersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HW_REQUIRE_PROGRAM("nats-server");
    HW_REQUIRE_PROGRAM("/usr/bin/python3");
    server_ = NatsServer::Start(dir_.path());
    ASSERT_TRUE(server_);
    auto c = Client::Dial(log::NewLogfmt(log_), "AA:BB:CC:DD:EE:FF", server_->url(), {});
    ASSERT_TRUE(c);
    client_ = *c;
    // A successful Dial is not taken as a live connection: the test body starts only once
    // Connected() holds.
    ASSERT_TRUE(hubwarden::testing::Eventually([&] { return client_->Connected(); }));
  }
  void TearDown() override {
    // TearDown also runs when SetUp gave up early, and client_ is then still null. In a test that
    // closed the client itself this is a second Close.
    if (client_) client_->Close();
  }
  // The order of these members matters. They are destroyed in reverse, so the server goes before
  // the directory it was started with.
  hubwarden::testing::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<Client> client_;
};

TEST_F(PublishersTest, PresenceCarriesTheBuildOrNothingWithoutAnInfoDriver) {
  auto manager = std::make_shared<driver::Manager>();
  // The pass without the driver has to come first: Info is set on the manager both passes share
  // and is not taken off again.
  for (bool with_info : {false, true}) {
    SCOPED_TRACE(with_info);
    if (with_info) manager->Info = std::make_shared<hubwarden::testing::FakeInfo>();
    PresencePublisher p(log::NewLogfmt(log_), manager, client_, 50ms);
    // The subscription comes before the run because core NATS keeps no message for a later
    // subscriber.
    PeerSub sub(server_->addr(), "presence.aa:bb:cc:dd:ee:ff", 1, dir_.path());
    auto run = std::async(std::launch::async, [&] { return p.Run(); });
    auto got = sub.Wait();
    // The publisher is stopped ahead of the checks that may leave the test. The future of
    // std::async blocks in its destructor until Run returns, so leaving with the loop still going
    // would hang.
    ASSERT_TRUE(hubwarden::testing::StopUntilReturned(p, run));
    EXPECT_FALSE(run.get());
    ASSERT_EQ(got.size(), 1u);
    ostrelpb::PresenceNotification n;
    ASSERT_TRUE(n.ParseFromString(got[0].second));
    EXPECT_EQ(n.mac(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(n.version(), with_info ? "1.2.3" : "");
    EXPECT_EQ(n.firmware_version(), with_info ? "10.3.2" : "");
  }
}

TEST_F(PublishersTest, MetricsEntriesAreMetricFamiliesOneEach) {
  metrics::Registry registry;
  auto counter = std::make_shared<metrics::Counter>(
      metrics::Opts{"hw", "test", "events_total", "Events.", {}});
  auto gauge = std::make_shared<metrics::Gauge>(metrics::Opts{"hw", "test", "level", "Level.", {}});
  registry.MustRegister(counter);
  registry.MustRegister(gauge);
  counter->Inc();
  gauge->Set(7);
  MetricsPublisher p(registry, client_, 50ms);
  PeerSub sub(server_->addr(), "metrics.aa:bb:cc:dd:ee:ff", 1, dir_.path());
  auto run = std::async(std::launch::async, [&] { return p.Run(); });
  auto got = sub.Wait();
  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(p, run));
  ASSERT_EQ(got.size(), 1u);
  ostrelpb::MetricsNotification n;
  ASSERT_TRUE(n.ParseFromString(got[0].second));
  EXPECT_EQ(n.mac(), "AA:BB:CC:DD:EE:FF");
  ASSERT_EQ(n.data_size(), 2);
  // Each entry of data holds one serialized MetricFamily, so it is parsed on its own and not as
  // part of the notification.
  io::prometheus::client::MetricFamily f0, f1;
  ASSERT_TRUE(f0.ParseFromString(n.data(0)));
  ASSERT_TRUE(f1.ParseFromString(n.data(1)));
  // The first three parts of Opts joined by underscores: "hw", "test" and "events_total" give this
  // name.
  EXPECT_EQ(f0.name(), "hw_test_events_total");
  EXPECT_EQ(f0.metric(0).counter().value(), 1);
  EXPECT_EQ(f1.name(), "hw_test_level");
  EXPECT_EQ(f1.metric(0).gauge().value(), 7);
}

TEST_F(PublishersTest, AFailedMetricsPublicationEndsTheRunAndTheNextRunWaitsForItsTick) {
  metrics::Registry registry;
  client_->Close();  // publications fail from now on
  MetricsPublisher m(registry, client_, 20ms);
  // Run is called on the test's own thread and nobody stops it, so it has to return the
  // publication's error by itself.
  EXPECT_TRUE(m.Run());
  // The restarted task is not stopped for good: it runs until its own stop.
  MetricsPublisher slow(registry, client_, 1h);
  auto run = std::async(std::launch::async, [&] { return slow.Run(); });
  // With a period of one hour no tick falls within these 200 ms, so the closed client is not used
  // yet. A publication right at the start would fail and end the run here.
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(slow, run));
  // A failed presence publication is logged and the loop goes on.
  PresencePublisher p(log::NewLogfmt(log_), std::make_shared<driver::Manager>(), client_, 20ms);
  auto prun = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_TRUE(hubwarden::testing::Eventually(
      [&] { return log_->Text().find("cannot publish presence") != std::string::npos; }));
  // 100 ms is about five periods of 20 ms, so the loop has to outlive repeated failures and not
  // just the logged one. Run's result after the stop carries no error either.
  EXPECT_EQ(prun.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(p, prun));
  EXPECT_FALSE(prun.get());
}

TEST_F(PublishersTest, ServicesConform) {
  metrics::Registry registry;
  // A factory is passed instead of an object, so the checks can make fresh services. The period of
  // one hour keeps ticks out of them.
  hubwarden::testing::ExpectServiceConformance([&] {
    return std::make_shared<PresencePublisher>(log::Silent(), std::make_shared<driver::Manager>(),
                                               client_, 1h);
  });
  hubwarden::testing::ExpectServiceConformance(
      [&] { return std::make_shared<MetricsPublisher>(registry, client_, 1h); });
  hubwarden::testing::ExpectServiceConformance([&] {
    auto h = std::make_shared<Handler>();
    h->Receiver = client_;
    return h;
  });
}

TEST_F(PublishersTest, ForwardersPublishTheirEventsAndReports) {
  EventsForwarder events(log::NewLogfmt(log_), client_);
  ReportsForwarder reports(log::NewLogfmt(log_), client_);
  // Events and device reports share this one subject. Four calls follow but three messages are
  // expected, since DeviceUpdated yields none.
  PeerSub sub(server_->addr(), "reports.aa:bb:cc:dd:ee:ff", 3, dir_.path());
  // Were this event published, it would come first and push the status out of got[0].
  events.ConsumeEvent(std::make_shared<events::DeviceUpdated>());  // nothing
  events.ConsumeEvent(std::make_shared<events::Status>("10.3.2", true, -61));
  events.ConsumeEvent(
      std::make_shared<events::FirmwareUpdateFailure>(nullptr, "10.4", Error("disk full")));
  auto report = std::make_shared<ostrelpb::DeviceReport>();
  report->mutable_level()->set_value(40);
  reports.Consume(report);
  auto got = sub.Wait();
  ASSERT_EQ(got.size(), 3u);
  // All three messages parse as GatewayReport, each with a different part filled in; the
  // DeviceReport arrives wrapped in its device field.
  ostrelpb::GatewayReport s, f, d;
  ASSERT_TRUE(s.ParseFromString(got[0].second));
  EXPECT_TRUE(s.status_check().status().firmware_update());
  EXPECT_EQ(s.status_check().status().wifi_rssi(), -61);
  ASSERT_TRUE(f.ParseFromString(got[1].second));
  EXPECT_EQ(f.firmware_update_status().status(), ostrelpb::FIRMWARE_UPDATE_STATUS_FAILED);
  EXPECT_EQ(f.firmware_update_status().version(), "10.4");
  // The raw bytes are searched because protobuf stores strings as plain text: the error's text
  // would be found in whatever field it was put.
  EXPECT_EQ(got[1].second.find("disk full"), std::string::npos);
  ASSERT_TRUE(d.ParseFromString(got[2].second));
  EXPECT_EQ(d.device().level().value(), 40);
}

// Stands in for the emitter and keeps the events in the order they came. It has no lock, so an
// Emit on another thread while the test reads got would be a data race.
class AlertRecorder final : public events::Emitter {
 public:
  void Emit(const Ctx&, events::EventPtr e) override { got.push_back(std::move(e)); }
  std::vector<events::EventPtr> got;
};

TEST_F(PublishersTest, MessagingPublishesEmailAndPushAndKeepsAlertsHome) {
  auto alerts = std::make_shared<AlertRecorder>();
  MessagingService m(log::NewLogfmt(log_), client_, alerts);
  // ">" is the NATS wildcard for every subject, so the subject itself can be checked below from
  // the first half of the pair.
  PeerSub sub(server_->addr(), ">", 2, dir_.path());
  ASSERT_OK(m.SendEmail({"a@b.example", "Alarm", "Door open"}));
  auto site = std::make_shared<core::Site>();
  site->ID = 26;
  site->Name = "Home";
  ASSERT_OK(m.SendPush({"phone-token", "Door open", 2, site}));
  EXPECT_TRUE(Is(m.SendPush({"phone-token", "Door open", 2, nullptr}), kErrPushWithoutSite));
  ASSERT_OK(m.SendAlert(Ctx::Background(), {Time::Unix(1700000000), 77}));
  auto got = sub.Wait();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "messaging");
  ostrelpb::MessagingRequest email, push;
  ASSERT_TRUE(email.ParseFromString(got[0].second));
  EXPECT_EQ(email.email().subject(), "Alarm");
  ASSERT_TRUE(push.ParseFromString(got[1].second));
  // The site's ID is sent as hexadecimal text: 26 is 16 + 10, hence "1a".
  EXPECT_EQ(push.push().site_id(), "1a");
  EXPECT_EQ(push.push().site_name(), "Home");
  // The alert reaches the emitter as a MacroAlert, whose MacroID is the second value given to
  // SendAlert.
  ASSERT_EQ(alerts->got.size(), 1u);
  auto* a = dynamic_cast<const events::MacroAlert*>(alerts->got[0].get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->MacroID, 77);
  // The token and the message text are not logged.
  EXPECT_EQ(log_->Text().find("phone-token"), std::string::npos);
}

}  // namespace
}  // namespace hubwarden::cloud
