// The server wired as the daemon wires it: the first end-to-end path (a simulated switch
// turned on through the API, its report stored and delivered to a subscriber), the status
// of failures as clients see them, a listing's answer, the log line and the sample of every
// call, the listen address, the stop, the run after a failed one.
#include "front/rpc/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agentpb/user.grpc.pb.h"
#include "front/rpc/rpc_fixture.h"
#include "front/rpc/runtime.h"
#include "ostrelpb/devices.grpc.pb.h"
#include "ostrelpb/info.grpc.pb.h"
#include "ostrelpb/level.grpc.pb.h"
#include "ostrelpb/reports.grpc.pb.h"
#include "ostrelpb/status.grpc.pb.h"
#include "ostrelpb/switch.grpc.pb.h"
#include "ostrelpb/zwave.grpc.pb.h"
#include "support/assert_ok.h"
#include "support/service_conformance.h"

namespace hubwarden::rpc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

class ServerTest : public RpcHome {};

TEST_F(ServerTest, ASwitchTurnedOnThroughTheApiReportsToTheStoreAndToASubscriber) {
  auto reports = ostrelpb::Reports::NewStub(Channel());
  grpc::ClientContext sub_ctx;
  auto reader = reports->Subscribe(&sub_ctx, ostrelpb::ReportRequest());
  // The subscription is registered once the server has begun the call.
  auto sw = ostrelpb::Switch::NewStub(Channel());
  ostrelpb::DeviceReport got;
  // The subscription starts when the server has begun the call: the switch is turned on
  // until the subscriber has its first report.
  std::atomic<bool> seen{false};
  std::thread on([&] {
    for (int i = 0; i < 1500 && !seen; ++i) {
      grpc::ClientContext c;
      ostrelpb::SwitchRequest req;
      *req.mutable_metadata() = ZWaveAddress(5, 1);
      ostrelpb::SwitchResponse resp;
      EXPECT_TRUE(sw->SwitchOn(&c, req, &resp).ok());
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(reader->Read(&got));
  seen = true;
  on.join();
  EXPECT_EQ(got.metadata().zwave().node_id(), 5);
  EXPECT_EQ(got.metadata().zwave().endpoint_id(), 1);
  EXPECT_EQ(got.switch_().value(), ostrelpb::SWITCH_ON);
  EXPECT_GT(got.timestamp().seconds(), 1700000000);
  EXPECT_TRUE(store_->WaitFor(1));
  EXPECT_EQ(zwave_->Calls()[1], (hubwarden::testing::FakeCall{"Switch.On", "zwave(5,1)", {}}));
  sub_ctx.TryCancel();
  while (reader->Read(&got)) {
  }
  EXPECT_EQ(Code(reader->Finish()), 1);
}

TEST_F(ServerTest, FailuresReachTheClientWithTheirCodes) {
  // The registry is the process's: count from what earlier cases of this program recorded.
  const uint64_t level_before = Samples("unary", "ostrelpb.Level", "LevelGet", "102");
  const uint64_t heal_before = Samples("unary", "ostrelpb.ZWave", "ZWaveHeal", "2");
  zwave_->Fail("Level.Get", driver::ErrUnsupportedOperation);
  zwave_->ScriptReset(std::nullopt);
  manager_->WiFi = nullptr;
  auto level = ostrelpb::Level::NewStub(Channel());
  auto sw = ostrelpb::Switch::NewStub(Channel());
  auto zw = ostrelpb::ZWave::NewStub(Channel());
  ostrelpb::DeviceMetadata zigbee;
  zigbee.mutable_zigbee();
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext&)> call;
    int code;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"unsupported operation",
       [&](grpc::ClientContext& c) {
         ostrelpb::LevelRequest r;
         *r.mutable_metadata() = ZWaveAddress(3);
         ostrelpb::LevelGetResponse resp;
         return level->LevelGet(&c, r, &resp);
       },
       102, "unsupported operation"},
      {"Zigbee address",
       [&](grpc::ClientContext& c) {
         ostrelpb::SwitchRequest r;
         *r.mutable_metadata() = zigbee;
         ostrelpb::SwitchResponse resp;
         return sw->SwitchOn(&c, r, &resp);
       },
       2, "unsupported device metadata"},
      {"no address",
       [&](grpc::ClientContext& c) {
         ostrelpb::SwitchResponse resp;
         return sw->SwitchOff(&c, ostrelpb::SwitchRequest(), &resp);
       },
       2, "unsupported device metadata <nil>"},
      {"deprecated",
       [&](grpc::ClientContext& c) {
         ostrelpb::ZWaveHealResponse resp;
         return zw->ZWaveHeal(&c, ostrelpb::ZWaveHealRequest(), &resp);
       },
       2, "deprecated"},
      {"out of range",
       [&](grpc::ClientContext& c) {
         ostrelpb::LevelSetRequest r;
         *r.mutable_metadata() = ZWaveAddress(3);
         r.set_value(300);
         ostrelpb::LevelResponse resp;
         return level->LevelSet(&c, r, &resp);
       },
       3, "invalid level 300"},
      {"deadline",
       [&](grpc::ClientContext& c) {
         c.set_deadline(std::chrono::system_clock::now() + 300ms);
         ostrelpb::ZWaveResetResponse resp;
         return zw->ZWaveReset(&c, ostrelpb::ZWaveResetRequest(), &resp);
       },
       4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext cc;
    grpc::Status s = c.call(cc);
    EXPECT_EQ(Code(s), c.code);
    EXPECT_THAT(s.error_message(), ::testing::StartsWith(c.message));
  }
  // The C++ client sees 102 as its own error.
  auto client = rpcclient::Dial(Addr());
  ASSERT_TRUE(client);
  auto stub = (*client)->New<ostrelpb::Level>();
  ostrelpb::LevelRequest r;
  *r.mutable_metadata() = ZWaveAddress(3);
  ostrelpb::LevelGetResponse resp;
  Error err = rpcclient::Invoke(
      Ctx::Background(), [&](grpc::ClientContext& c) { return stub->LevelGet(&c, r, &resp); });
  EXPECT_EQ(TransportStatus(err), 102);
  EXPECT_EQ(err.Message(), "rpc error: code = Code(102) desc = unsupported operation");
  EXPECT_EQ(Samples("unary", "ostrelpb.Level", "LevelGet", "102"), level_before + 2);
  EXPECT_GE(Samples("unary", "ostrelpb.ZWave", "ZWaveHeal", "2"), heal_before + 1);
}

TEST_F(ServerTest, EveryCallIsLoggedAndTimedOnceUnregisteredNamesAreNot) {
  const uint64_t before = Samples("unary", "ostrelpb.Switch", "SwitchOn", "0");
  auto sw = ostrelpb::Switch::NewStub(Channel());
  grpc::ClientContext c;
  ostrelpb::SwitchRequest req;
  *req.mutable_metadata() = ZWaveAddress(2);
  ostrelpb::SwitchResponse resp;
  ASSERT_TRUE(sw->SwitchOn(&c, req, &resp).ok());
  auto lines = RpcLines("/ostrelpb.Switch/SwitchOn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(
          "level=info .*msg=\"RPC, method=/ostrelpb.Switch/SwitchOn,duration=[0-9.]+(ns|µs|ms|s),"
          "error=<nil>\""));
  EXPECT_EQ(Samples("unary", "ostrelpb.Switch", "SwitchOn", "0"), before + 1);

  // The schema's status service is not served: 12 from the library, no line, no sample.
  const size_t lines_before = Lines().size();
  auto status = ostrelpb::StatusService::NewStub(Channel());
  grpc::ClientContext sc;
  ostrelpb::StatusCheckResponse sresp;
  EXPECT_EQ(Code(status->StatusCheck(&sc, ostrelpb::StatusCheckRequest(), &sresp)), 12);
  EXPECT_EQ(Lines().size(), lines_before);
  EXPECT_EQ(Samples("unary", "ostrelpb.StatusService", "StatusCheck", "12"), 0u);

  // The registry's text exposition carries the histogram with its buckets.
  std::string text = metrics::TextFormat(metrics::Default().Gather());
  EXPECT_THAT(text, HasSubstr("# TYPE ostrel_grpc_request_duration_seconds histogram"));
  EXPECT_THAT(text, HasSubstr("ostrel_grpc_request_duration_seconds_bucket{grpc_code=\"0\","
                              "grpc_method=\"SwitchOn\",grpc_service=\"ostrelpb.Switch\","
                              "grpc_type=\"unary\",le=\"0.005\"}"));
}

TEST(ServerNames, SplitMethodName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/a.B/C", "a.B", "C"},
      {"a.B/C", "a.B", "C"},
      {"nothing", "unknown", "unknown"},
      {"/a.B/", "a.B", ""},
      {"", "unknown", "unknown"}};
  for (const auto& [full, service, method] : cases) {
    EXPECT_EQ(SplitMethodName(full), std::make_pair(service, method)) << full;
  }
}

// Calls that follow one another keep the watch's thread looking every period: they do
// not wake it one by one (only the first does, or one after a pause of the machine).
TEST(CallWatch, CallsThatFollowOneAnotherDoNotWakeItsThread) {
  CallWatch watch;
  grpc::ServerContext sc;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    watch.Remove(watch.Add(&sc, cancel));
    cancel();
  }
  EXPECT_GE(watch.Wakes(), 1u);
  EXPECT_LT(watch.Wakes(), 5u);
}

TEST(ServerNames, ListenTargetAndLoopbackPeers) {
  EXPECT_EQ(ListenTarget(":3001"), "127.0.0.1:3001");
  EXPECT_EQ(ListenTarget("0.0.0.0:3001"), "0.0.0.0:3001");
  EXPECT_EQ(ListenTarget("[::]:3001"), "[::]:3001");
  const std::vector<std::pair<const char*, bool>> peers = {
      {"ipv4:127.0.0.1:5000", true},       {"ipv4:127.8.9.10:1", true},
      {"ipv6:[::1]:5000", true},           {"ipv6:[::ffff:127.0.0.1]:5000", true},
      {"ipv4:10.0.0.2:5000", false},       {"ipv6:[::ffff:10.0.0.2]:5000", false},
      {"ipv6:[fe80::1%eth0]:5000", false}, {"unix:/run/x.sock", false},
      {"ipv4:128.0.0.1:1", false},         {"", false},
  };
  for (const auto& [peer, loopback] : peers) EXPECT_EQ(IsLoopbackPeer(peer), loopback) << peer;
}

// A Z-Wave backend that keeps the devices it lists (as a cache would): the listing hands
// out copies, the caller's own.
class KeptListing final : public hubwarden::testing::FakeZWave {
 public:
  explicit KeptListing(std::vector<driver::Ptr<ostrelpb::Device>> kept) : kept_(std::move(kept)) {}
  Result<std::vector<driver::Owned<ostrelpb::Device>>> Devices(const Ctx&) override {
    std::vector<driver::Owned<ostrelpb::Device>> out;
    for (const auto& d : kept_) out.push_back(std::make_unique<ostrelpb::Device>(*d));
    return out;
  }

 private:
  std::vector<driver::Ptr<ostrelpb::Device>> kept_;
};

// The answer takes over the backend's listing (the caller's own devices): every call answers
// every device whole, and what a backend keeps stays whole.
TEST_F(ServerTest, AListingAnswersEveryDeviceAndLeavesWhatTheBackendKeepsWhole) {
  std::vector<ostrelpb::Device> devices(3);
  for (int i = 0; i < 3; ++i) {
    devices[i].set_name("Light " + std::to_string(i));
    devices[i].mutable_metadata()->mutable_zwave()->set_node_id(i + 2);
    devices[i].add_capabilities()->mutable_switch_();
  }
  auto stub = ostrelpb::Devices::NewStub(Channel());
  auto listing = [&] {
    grpc::ClientContext c;
    ostrelpb::DevicesListResponse r;
    EXPECT_TRUE(stub->DevicesList(&c, {}, &r).ok());
    std::vector<std::string> out;
    for (const auto& d : r.devices()) out.push_back(d.SerializeAsString());
    return out;
  };
  std::vector<std::string> want;
  for (const auto& d : devices) want.push_back(d.SerializeAsString());
  zwave_->SetDevices(devices);  // a fresh copy at every call
  EXPECT_EQ(listing(), want);
  EXPECT_EQ(listing(), want);
  std::vector<driver::Ptr<ostrelpb::Device>> kept;
  for (const auto& d : devices) kept.push_back(std::make_shared<ostrelpb::Device>(d));
  manager_->ZWave = std::make_shared<KeptListing>(kept);
  EXPECT_EQ(listing(), want);
  EXPECT_EQ(listing(), want);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->SerializeAsString(), want[i]) << i;
}

// The user list is kept between calls: every write shows in the next answer, made through
// the API, through the store, or by another connection to the file (another process).
TEST_F(ServerTest, TheUserListFollowsEveryWriteWhereverItIsMade) {
  auto stub = serverpb::UserService::NewStub(Channel());
  auto list = [&] {
    grpc::ClientContext c;
    serverpb::UserListResponse r;
    grpc::Status st = stub->List(&c, {}, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> out;
    for (const auto& u : r.users()) out.push_back(u.login());
    return out;
  };
  auto other_connection = [&](const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("main.db").c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(conn);
  };
  EXPECT_THAT(list(), ElementsAre());
  auto ann = MakeUser("ann", home_);
  auto bob = MakeUser("bob", home_);
  EXPECT_THAT(list(), ElementsAre("ann", "bob"));
  EXPECT_THAT(list(), ElementsAre("ann", "bob"));
  {
    grpc::ClientContext c;
    serverpb::UserSetLoginRequest req;
    req.set_login("ann");
    req.set_new_login("cat");
    serverpb::UserSetLoginResponse resp;
    ASSERT_TRUE(stub->SetLogin(&c, req, &resp).ok());
  }
  EXPECT_THAT(list(), ElementsAre("cat", "bob"));
  ASSERT_OK(users_->Delete(Ctx(), *bob));
  EXPECT_THAT(list(), ElementsAre("cat"));
  other_connection(
      "INSERT INTO user (login, password, name, site_id) VALUES ('dan', x'00', 'Dan', " +
      std::to_string(home_->ID) + ")");
  EXPECT_THAT(list(), ElementsAre("cat", "dan"));
  EXPECT_THAT(list(), ElementsAre("cat", "dan"));
  other_connection("UPDATE user SET login = 'eve' WHERE login = 'dan'");
  EXPECT_THAT(list(), ElementsAre("cat", "eve"));
  other_connection("DELETE FROM user WHERE login = 'cat'");
  EXPECT_THAT(list(), ElementsAre("eve"));
  EXPECT_EQ(RpcLines("/serverpb.UserService/List").size(), 9u) << "each call logged as before";
}

TEST_F(ServerTest, RunOnATakenPortFailsWithTheAddressAndTheCause) {
  auto other = NewServer(log::Silent(), Addr(), manager_, handler_ptr_, reports_, events_, users_);
  Error err = other->Run();
  EXPECT_THAT(err.Message(), MatchesRegex("listen 127.0.0.1:[0-9]+: bind: Address already in use"));
  other->Stop();  // as the supervisor does before a restart
  other->Stop();
  // The next run tries again (and fails again: the port is still taken).
  EXPECT_THAT(other->Run().Message(),
              MatchesRegex("listen 127.0.0.1:[0-9]+: bind: Address already in use"));
}

// The server as the supervisor holds it.
class SupervisedServer final : public supervisor::Service {
 public:
  explicit SupervisedServer(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  Error Run() override { return server_->Run(); }
  void Stop() override { server_->Stop(); }

 private:
  std::shared_ptr<Server> server_;
};

TEST_F(ServerTest, PassesTheServiceChecks) {
  hubwarden::testing::ExpectServiceConformance([&] {
    return std::make_shared<SupervisedServer>(
        NewServer(log::Silent(), "127.0.0.1:0", manager_, handler_ptr_, reports_, events_, users_));
  });
}

// A listening socket on a port of 127.0.0.1 chosen by the system.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  void Free() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { Free(); }
};

TEST_F(ServerTest, ARunAfterAFailedOneServesOnceThePortIsFree) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(held.port);
  auto other = NewServer(log::Silent(), addr, manager_, handler_ptr_, reports_, events_, users_);
  EXPECT_THAT(other->Run().Message(), HasSubstr("Address already in use"));
  other->Stop();
  held.Free();
  Error err;
  std::thread run([&] { err = other->Run(); });
  auto info =
      ostrelpb::Info::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_wait_for_ready(true);
  c.set_deadline(std::chrono::system_clock::now() + 60s);
  ostrelpb::InfoResponse resp;
  EXPECT_TRUE(info->Info(&c, ostrelpb::InfoRequest(), &resp).ok());
  EXPECT_EQ(other->Port(), held.port);
  other->Stop();
  run.join();
  EXPECT_OK(err);
}

TEST_F(ServerTest, StopEndsAnOpenSubscriptionAfterTheGrace) {
  auto reports = ostrelpb::Reports::NewStub(Channel());
  grpc::ClientContext sub_ctx;
  auto reader = reports->Subscribe(&sub_ctx, ostrelpb::ReportRequest());
  // Wait until the server holds the call.
  std::thread waiter([&] {
    ostrelpb::DeviceReport r;
    while (reader->Read(&r)) {
    }
  });
  for (int i = 0; i < 100; ++i) {
    zwave_->Emit(hubwarden::testing::FakeZWave::Report(1, 0, nullptr));
    std::this_thread::sleep_for(10ms);
  }
  auto start = std::chrono::steady_clock::now();
  StopServer();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(Code(reader->Finish()), 0);
  server_->Stop();  // a second stop returns at once
}

}  // namespace
}  // namespace hubwarden::rpc::testing
