// The driver service over the recording port: runs and stops in every state, discovery
// passes, network start-up and shutdown.
#include "drivers/zwave/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "drivers/zwave/discovery.h"
#include "support/fake_port.h"
#include "support/service_conformance.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakePort;
using hubwarden::testing::Notify;
using hubwarden::testing::Offer;
using hubwarden::testing::PassComplete;
using namespace std::chrono_literals;

const std::vector<uint8_t> kGwA = {10, 1, 2, 3};
const std::vector<uint8_t> kGwB = {10, 1, 2, 4};
const std::vector<uint8_t> kGw6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A driver over a fake port with its log in memory.
struct DriverRig {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<Driver> driver;
  std::future<Error> run;

  ~DriverRig() { port->Drain(); }

  void Make(std::optional<IPNet> subnet = std::nullopt, std::vector<uint8_t> psk = {},
            std::chrono::milliseconds home_id_poll = 1ms, bool ipv4 = true) {
    driver = std::make_shared<Driver>(Driver::Options{
        .Logger = log::NewLogfmt(out),
        .Dir = "/work-dir",
        .PSK = std::move(psk),
        .IPv4 = ipv4,
        .MDNS = true,
        .Subnet = std::move(subnet),
        .Probe = std::nullopt,
        .Emitter = nullptr,
        .Port = port,
        .HomeIDPoll = home_id_poll,
    });
  }
  void Start() {
    run = std::async(std::launch::async, [d = driver] { return d->Run(); });
  }
  // Stops the run (Stop re-sent as the supervisor does) and checks that it ended cleanly.
  void StopRun() {
    ASSERT_TRUE(hubwarden::testing::StopUntilReturned(*driver, run));
    EXPECT_FALSE(run.get());
  }
  int LinesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : out->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitLog(const std::string& text, int n = 1) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (LinesWith(text) >= n) return true;
    }
    return false;
  }
};

class ZWaveDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZWAVE_DISCOVERY_DELAY", "0", 1);
    setenv("RETRY_GET_TIMEOUT", "50ms", 1);  // node reads ask unanswered level types
  }
  void TearDown() override {
    unsetenv("ZWAVE_DISCOVERY_DELAY");
    unsetenv("RETRY_GET_TIMEOUT");
  }
  DriverRig rig;
};

TEST_F(ZWaveDriver, ServiceConformance) {
  hubwarden::testing::ExpectServiceConformance([] {
    auto port = std::make_shared<FakePort>();
    return std::make_shared<Driver>(Driver::Options{.Logger = log::Silent(), .Port = port});
  });
}

// A stop in each state a run can be in ends it; a second stop does nothing; a new run
// starts discovery anew and the next stop ends it too.
TEST_F(ZWaveDriver, StopInEveryState) {
  struct Case {
    const char* name;
    std::function<void(DriverRig&)> script;
    std::function<bool(DriverRig&)> reached;
    bool instance;  // a library instance was started and must be ended
  } cases[] = {
      {"discovery waits for the verdict (and a second address waits to be handed over)",
       [](DriverRig& r) {
         r.port->passes = {{Offer(kGwA), Offer(kGwB), PassComplete()}};
         r.Make(std::nullopt, {}, 1h);  // the verdict waits for the home id
       },
       [](DriverRig& r) {
         return r.port->WaitCall("network_init") && r.WaitLog("discovery wait for result");
       },
       true},
      {"resting between passes",
       [](DriverRig& r) {
         unsetenv("ZWAVE_DISCOVERY_DELAY");  // 60 s
         r.port->passes = {{PassComplete()}};
         r.Make();
       },
       [](DriverRig& r) {
         return r.WaitLog("discovery complete") && r.port->WaitCall("discovery_stop");
       },
       false},
      {"after a successful pass",
       [](DriverRig& r) {
         r.port->passes = {{Offer(kGwA), PassComplete()}};
         r.port->descs = {zl::_zwnetd{.id = 7}};
         r.port->on_init = {Notify(zl::OP_INITIALIZE, 0)};
         r.Make();
       },
       [](DriverRig& r) { return r.WaitLog("msg=\"discovery done\""); }, true},
      {"the library cannot start a discovery",
       [](DriverRig& r) {
         unsetenv("ZWAVE_DISCOVERY_DELAY");
         r.port->discovery_fails = true;
         r.Make();
       },
       [](DriverRig& r) { return r.WaitLog("cannot start discovery"); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig r;
    c.script(r);
    r.Start();
    ASSERT_TRUE(c.reached(r));
    r.driver->Stop();
    ASSERT_EQ(r.run.wait_for(30s), std::future_status::ready) << "a single Stop ended the run";
    EXPECT_FALSE(r.run.get());
    r.driver->Stop();  // nothing to stop
    EXPECT_EQ(r.port->Count("network_exit"), c.instance ? 1 : 0);
    EXPECT_FALSE(r.port->InstanceExists());
    EXPECT_FALSE(r.driver->network()->Initialized());
    if (!r.port->discovery_fails) {
      EXPECT_EQ(r.port->Count("discovery_start"), r.port->Count("discovery_stop"))
          << "every started library discovery is stopped";
    }
    // Again: discovery starts anew.
    const int starts = r.port->Count("discovery_start");
    r.Start();
    ASSERT_TRUE(r.port->WaitCall("discovery_start", starts + 1));
    r.StopRun();
  }
}

TEST_F(ZWaveDriver, StopRacingTheStartOfRun) {
  rig.Make();
  for (int i = 0; i < 20; ++i) {
    rig.Start();
    rig.StopRun();
  }
}

TEST_F(ZWaveDriver, DiscoveryDelayText) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 60s}, {"", 60s},    {"x", 60s},     {"1d", 60s},   {"0", 0s},
      {"0s", 0s},     {"-1s", -1s}, {"1m30s", 90s}, {"1.5m", 90s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiscoveryDelay(c.text), c.want) << (c.text ? c.text : "<absent>");
  }
  // No rest at zero or below: passes follow each other at once.
  for (const char* text : {"0", "-1s"}) {
    DriverRig r;
    setenv("ZWAVE_DISCOVERY_DELAY", text, 1);
    r.port->discovery_fails = true;
    r.Make();
    r.Start();
    EXPECT_TRUE(r.port->WaitCall("discovery_start", 3)) << text;
    r.StopRun();
  }
  DriverRig r;
  unsetenv("ZWAVE_DISCOVERY_DELAY");
  r.Make();
  r.Start();
  EXPECT_TRUE(r.WaitLog("discovery-delay=1m0s"));
  r.StopRun();
}

// Both addresses of a pass are offered in order; a refused one (an IPv6 address against
// an IPv4 subnet) gives the next its turn.
TEST_F(ZWaveDriver, AddressesOfAPassInOrder) {
  rig.port->passes = {{Offer(kGw6), Offer(kGwA), PassComplete()}};
  rig.Make(*ParseCIDR("10.0.0.0/8"));
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery done\""));
  EXPECT_EQ(
      rig.LinesWith("msg=\"discovery wrong address\" err=\"address outside subnet 10.0.0.0/8\""),
      1);
  EXPECT_EQ(rig.LinesWith("msg=\"discovery success\""), 1);
  EXPECT_EQ(rig.port->Count("network_init"), 1);
  EXPECT_EQ(rig.port->Calls()[1], "network_init 1 10.1.2.3 psk=0");
  EXPECT_EQ(rig.LinesWith("msg=\"discovery complete\" completed=true"), 1);
  rig.StopRun();
}

// A report after the one that closed the pass (the library's end call) is dropped: the
// library's stop, which waits for its thread, does not wait for the pass.
TEST_F(ZWaveDriver, LateReportsDoNotHoldTheStop) {
  rig.port->passes = {{PassComplete(), PassComplete(), Offer(kGwA)}, {Offer(kGwA), PassComplete()}};
  rig.Make();
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery done\""));
  EXPECT_EQ(rig.port->Count("discovery_stop"), 2);
  EXPECT_EQ(rig.port->Count("network_init"), 1);
  rig.StopRun();
}

// A second gateway while an instance exists starts none: logged, and a success.
TEST_F(ZWaveDriver, SecondGatewayStartsNoSecondInstance) {
  rig.port->passes = {{Offer(kGwA), Offer(kGwB), PassComplete()}};
  rig.Make();
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery done\""));
  EXPECT_EQ(rig.port->Count("network_init"), 1);
  EXPECT_EQ(rig.LinesWith("level=error"), 1);
  EXPECT_EQ(rig.LinesWith("network already initialized"), 1);
  EXPECT_EQ(rig.LinesWith("msg=\"discovery success\""), 2);
  rig.StopRun();
  EXPECT_EQ(rig.port->Count("network_exit"), 1)
      << "the started instance is ended, initialised or not";
}

// Refused starts reach the discovery as verdicts, and the next pass follows.
TEST_F(ZWaveDriver, RefusedStartsAreVerdicts) {
  struct Case {
    std::vector<uint8_t> psk;
    int init_rc;
    const char* want;
    int library_calls;
  } cases[] = {
      {std::vector<uint8_t>(33, 1), 0, "network init: ErrorCodeValue", 0},
      {std::vector<uint8_t>(15, 1), zl::kZwErrPskTooShort, "network init: ErrorCodePskTooShort", 1},
      {{}, zl::kZwErrMemory, "network init: ErrorCodeMemory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    DriverRig r;
    r.port->init_rc = c.init_rc;
    r.port->passes = {{Offer(kGwA), PassComplete()}, {PassComplete()}};
    r.Make(std::nullopt, c.psk);
    r.Start();
    ASSERT_TRUE(r.port->WaitCall("discovery_start", 2));
    EXPECT_EQ(r.LinesWith(std::string("msg=\"discovery wrong address\" err=\"") + c.want + "\""),
              1);
    EXPECT_EQ(r.port->Count("network_init"), c.library_calls);
    r.StopRun();
    EXPECT_EQ(r.port->Count("network_exit"), 0);
  }
}

// The start hands over the key unchanged, a new device-record file (removed once the
// library has read it), the work directory; the home id is read until it is known.
TEST_F(ZWaveDriver, StartUpHandsOverAndReadsTheHomeId) {
  testing::TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::vector<uint8_t> psk(32);
  for (int i = 0; i < 32; ++i) psk[i] = static_cast<uint8_t>(i);
  rig.port->passes = {{Offer(kGwA), PassComplete()}};
  rig.port->descs = {zl::_zwnetd{}, zl::_zwnetd{}, zl::_zwnetd{.id = 0xF00D0001, .ctl_cap = 0x09}};
  rig.Make(std::nullopt, psk);
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery done\""));
  unsetenv("TMPDIR");
  EXPECT_EQ(rig.port->LastPsk(), psk);
  EXPECT_EQ(rig.port->LastDir(), "/work-dir");
  EXPECT_EQ(rig.port->LastDeviceFile(), R"({"device_records": []})");
  EXPECT_EQ(rig.port->LastDeviceFileMode(), 0600);
  EXPECT_EQ(rig.port->LastDeviceFilePath().rfind(tmp.path() + "/", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(rig.port->LastDeviceFilePath()));
  EXPECT_EQ(rig.port->Count("network_desc"), 3);
  EXPECT_EQ(rig.LinesWith("network, home id: 4027383809, cap: [CONTROLLER_CAPABILITY_S2 "
                          "CONTROLLER_CAPABILITY_IMA]"),
            1);
  EXPECT_EQ(rig.LinesWith("home id"), 1);
  rig.StopRun();
  EXPECT_EQ(rig.port->Count("network_exit"), 1);
}

// Without a home id after five reads the start still succeeds, without the line.
TEST_F(ZWaveDriver, NoHomeIdStillSucceeds) {
  rig.port->passes = {{Offer(kGwA), PassComplete()}};
  rig.Make();
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery success\""));
  EXPECT_EQ(rig.port->Count("network_desc"), 5);
  EXPECT_EQ(rig.LinesWith("home id"), 0);
  rig.StopRun();
}

// The initialisation notification initialises the network and stores the tree; a node
// status updates it; shutdown ends it all.
TEST_F(ZWaveDriver, InitialisationAndNodeStatus) {
  rig.port->nodes = {FakePort::MakeNode(1, 0x86, 1, 2),
                     FakePort::MakeNode(5, 0x10F, 0x201, 0x1000)};
  rig.port->nodes[1].endpoints = {
      FakePort::MakeEndpoint(5, 0, 0x10, 1, {{0x25, 1, 2}, {0x84, 2, 2}}),
      FakePort::MakeEndpoint(5, 1, 0x11, 3, {{0x26, 4, 4}})};
  rig.port->passes = {{Offer(kGwA), PassComplete()}};
  rig.port->on_init = {Notify(zl::OP_INITIALIZE, 0),
                       [](NetworkEvents& ev) { ev.networkNodeCb(5, 4); }};
  rig.Make();
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("handle node status, node: 5, status: NodeStatusDown"));
  rig.port->Drain();
  auto net = rig.driver->network();
  ASSERT_TRUE(net->Initialized());
  ASSERT_EQ(net->Tree().Nodes().size(), 2u);
  EXPECT_EQ(net->Tree().GetNode(5)->Status, NodeStatusDown);
  EXPECT_EQ(rig.LinesWith("handle operation: OP_INITIALIZE, status: OperationStatusDone"), 1);
  EXPECT_EQ(rig.LinesWith("network init status: OperationStatusDone"), 1);

  // Fresh reads carry the status the tree recorded.
  auto nodes = rig.driver->ReadNodes(Ctx::Background());
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].Status, NodeStatusDown);
  EXPECT_EQ((*nodes)[0].Status, NodeStatusAdded);
  auto one = rig.driver->ReadNode(Ctx::Background(), 5);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Status, NodeStatusDown);
  ASSERT_EQ(one->Endpoints.size(), 2u);
  EXPECT_EQ(one->Endpoints[1].Interfaces[0].CommandClass, CommandClassSwitchMultilevel);
  EXPECT_EQ(one->Endpoints[1].Interfaces[0].Version, 4);

  rig.StopRun();
  EXPECT_FALSE(net->Initialized());
  EXPECT_EQ(rig.port->Count("network_exit"), 1);
  EXPECT_EQ(rig.driver->ReadNodes(Ctx::Background()).error().Message(), "uninitialized");
  EXPECT_EQ(net->Tree().Nodes().size(), 2u) << "shutdown leaves the tree";
}

// An initialisation notification that arrives while the instance is being ended makes no
// library call and initialises nothing.
TEST_F(ZWaveDriver, InitialisationDuringShutdownReachesNothing) {
  rig.port->passes = {{Offer(kGwA), PassComplete()}};
  rig.Make();
  rig.Start();
  ASSERT_TRUE(rig.WaitLog("msg=\"discovery done\""));
  auto net = rig.driver->network();
  rig.StopRun();
  const int node_reads = rig.port->Count("node_get");
  net->Events()->networkNotifyCb(zl::OP_INITIALIZE, 0);
  EXPECT_FALSE(net->Initialized());
  EXPECT_EQ(rig.port->Count("node_get"), node_reads);
}

TEST_F(ZWaveDriver, OperationsBeforeTheFirstRun) {
  rig.Make();
  EXPECT_EQ(rig.driver->ReadNodes(Ctx::Background()).error().Message(), "uninitialized");
  EXPECT_EQ(rig.driver->ReadNode(Ctx::Background(), 1).error().Message(), "uninitialized");
  EXPECT_EQ(rig.driver->Abort(Ctx::Background()).Message(), "network not initialized");
  EXPECT_EQ(rig.driver->UpdateNode(Ctx::Background(), 1).Message(), "network not initialized");
  EXPECT_TRUE(rig.port->Calls().empty());
}

}  // namespace
}  // namespace hubwarden::zwave
