// Node set-up, the report road, waiting reads and the switch-family command operations
// of a network over the recording port, with visitors that record their visits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "drivers/zwave/class_drivers.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/vocab.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using namespace std::chrono_literals;

// A visitor that writes each report visit as the report's text.
class TextVisitor : public Visitor {
 public:
  explicit TextVisitor(std::string name) : name_(std::move(name)) {}
  std::vector<std::shared_ptr<ostrelpb::Capability>> Capabilities() override { return {}; }
  driver::Ptr<driver::Level> Level(const core::Metadata&) override { return nullptr; }
  driver::Ptr<driver::Remote> Remote(const core::Metadata&) override { return nullptr; }
  driver::Ptr<driver::RollerShutter> RollerShutter(const core::Metadata&) override {
    return nullptr;
  }
  driver::Ptr<driver::Switch> Switch(const core::Metadata&) override { return nullptr; }
  driver::Ptr<driver::Nudgle> Nudgle(const core::Metadata&) override { return nullptr; }
  driver::Ptr<driver::Thermostat> Thermostat(const core::Metadata&) override { return nullptr; }
  void VisitAfterAll() override {}
  void VisitAlarm(AlarmEvent) override {}
  void VisitAlarmReport(ReportDraft&, AlarmType, AlarmEvent) override {}
  void VisitBattery() override {}
  void VisitBatteryReport(ReportDraft&, int) override {}
  void VisitBeforeAll() override {}
  void VisitBinarySensor(BinarySensorType) override {}
  void VisitBinarySensorReport(ReportDraft&, BinarySensorType, BinarySensorState) override {}
  void VisitColor(const std::vector<ColorComponent>&) override {}
  void VisitColorReport(ReportDraft&, ColorComponent, int) override {}
  void VisitGateReport(ReportDraft& r, ostrelpb::GateState s) override {
    Set(r, "gate", fmt::format("GATE={}", static_cast<int>(s)));
  }
  void VisitLevel() override {}
  void VisitLevelReport(ReportDraft& r, int v) override {
    Set(r, "level", fmt::format("LEVEL={}", v));
  }
  void VisitLock() override {}
  void VisitLockReport(ReportDraft& r, LockMode m) override {
    Set(r, "lock", fmt::format("LOCK={}", static_cast<int>(m)));
  }
  void VisitMeter(MeterType, const std::vector<MeterUnit>&, bool) override {}
  void VisitMeterReport(ReportDraft&, MeterType, MeterUnit, double) override {}
  void VisitRollerShutter() override {}
  void VisitScene() override {}
  void VisitSceneReport(ReportDraft&, SceneKeyAttribute, int) override {}
  void VisitSensor(SensorType, const std::vector<SensorUnit>&) override {}
  void VisitSensorReport(ReportDraft&, SensorType, SensorUnit, double) override {}
  void VisitSimpleAvControl() override {}
  void VisitSwitch() override {}
  // 0 stays without a case here, so that a dropped report can be seen.
  void VisitSwitchReport(ReportDraft& r, int v) override {
    if (v != 0) Set(r, "switch", fmt::format("SWITCH={}", v));
  }
  void VisitThermostatFanMode() override {}
  void VisitThermostatFanModeReport(ReportDraft&, ThermostatFanMode) override {}
  void VisitThermostatMode() override {}
  void VisitThermostatModeReport(ReportDraft&, ThermostatMode) override {}
  void VisitThermostatSetpoint(const std::map<ThermostatSetpointType, SetpointRange>&) override {}
  void VisitThermostatSetpointReport(ReportDraft&, double, ThermostatSetpointUnit) override {}

 private:
  void Set(ReportDraft& r, std::string kind, std::string text);
  std::string name_;
};

class TextDraft : public ReportDraft {
 public:
  TextDraft(int node, int ep, int64_t s, int32_t ns) : node(node), ep(ep), s(s), ns(ns) {}
  bool Empty() const override { return kind.empty(); }
  std::string Text() const override { return text; }
  std::string Kind() const override { return kind; }
  void Emit(bus::ReportEmitter<ostrelpb::DeviceReport>&) override {}
  std::shared_ptr<const ostrelpb::DeviceReport> Value() const override { return nullptr; }
  // What a waiting read is shown of it.
  std::string Describe() const {
    return fmt::format("{} {}/{} {}.{} by {}", text, node, ep, s, ns, by);
  }
  int node, ep;
  int64_t s;
  int32_t ns;
  std::string kind, text, by;
};

void TextVisitor::Set(ReportDraft& r, std::string kind, std::string text) {
  auto& d = static_cast<TextDraft&>(r);
  d.kind = std::move(kind);
  d.text = std::move(text);
  d.by = name_;
}

// Counts the visitors it makes; node 13's endpoint 2 gets none (as a product quirk can).
class TextVisitors : public Visitors {
 public:
  std::unique_ptr<ReportDraft> NewReport(int node, int ep, int64_t s, int32_t ns) override {
    return std::make_unique<TextDraft>(node, ep, s, ns);
  }
  VisitorPtr Plain(std::weak_ptr<NodeCommands>) override {
    return std::make_shared<TextVisitor>("plain");
  }
  VisitorPtr Create(std::weak_ptr<NodeCommands>, const Node& node, const Endpoint& ep) override {
    std::lock_guard l(mu);
    made.push_back(fmt::format("{}/{} {:x}", node.NodeID, ep.EndpointID, node.ProductID));
    if (node.NodeID == 13 && ep.EndpointID == 2) return nullptr;
    return std::make_shared<TextVisitor>(fmt::format("{:x}", node.ProductID));
  }
  std::mutex mu;
  std::vector<std::string> made;
};

FakeNode Gateway() {
  FakeNode n = FakePort::MakeNode(1, 0, 3, 1);
  n.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x5F, 1, 1}, {0x86, 2, 2}}));
  return n;
}

// Gateway 1; node 5: binary and multilevel switch and AV; node 6: multilevel switch only;
// node 7: lock and binary switch on endpoint 0, both switches on endpoint 1; node 13: a
// binary switch on endpoints 1 and 2.
std::vector<FakeNode> Tree() {
  FakeNode n5 = FakePort::MakeNode(5, 0x86, 3, 0x62);
  n5.endpoints.push_back(
      FakePort::MakeEndpoint(5, 0, 0x10, 1, {{0x25, 1, 1}, {0x26, 4, 4}, {0x94, 1, 1}}));
  FakeNode n6 = FakePort::MakeNode(6, 0x86, 3, 0x63);
  n6.endpoints.push_back(FakePort::MakeEndpoint(6, 0, 0x11, 1, {{0x26, 4, 4}}));
  FakeNode n7 = FakePort::MakeNode(7, 0x86, 3, 0x64);
  n7.endpoints.push_back(FakePort::MakeEndpoint(7, 0, 0x40, 1, {{0x62, 2, 2}, {0x25, 1, 1}}));
  n7.endpoints.push_back(FakePort::MakeEndpoint(7, 1, 0x10, 1, {{0x25, 1, 1}, {0x26, 4, 4}}));
  FakeNode n13 = FakePort::MakeNode(13, 0x10F, 0x1D01, 0x1000);
  n13.endpoints.push_back(FakePort::MakeEndpoint(13, 0, 0x10, 1, {{0x72, 1, 1}}));
  n13.endpoints.push_back(FakePort::MakeEndpoint(13, 1, 0x10, 1, {{0x25, 1, 1}}));
  n13.endpoints.push_back(FakePort::MakeEndpoint(13, 2, 0x10, 1, {{0x25, 1, 1}}));
  return {Gateway(), n5, n6, n7, n13};
}

struct Rig {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<TextVisitors> visitors = std::make_shared<TextVisitors>();
  std::shared_ptr<Network> net;
  explicit Rig(std::vector<FakeNode> nodes = Tree()) {
    port->nodes = std::move(nodes);
    net = std::make_shared<Network>(Network::Options{
        .Logger = log::NewLogfmt(out), .Addr = Chan<Addr>(1), .Port = port, .Visitors = visitors});
    port->SetNetworkEvents(net->Events());
  }
  ~Rig() {
    net->Shutdown();
    port->Drain();
    port->SetNetworkEvents(nullptr);
  }
  // OP_INITIALIZE 0 on the callback thread, as the library delivers it.
  void Initialise() {
    port->StartInstance();
    port->Notify(testing::Notify(zl::OP_INITIALIZE, 0));
    port->Drain();
    ASSERT_TRUE(net->Initialized());
  }
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> got;
    for (const auto& l : out->Lines()) {
      if (l.find(text) != std::string::npos) got.push_back(l);
    }
    return got;
  }
  std::vector<std::string> GlueCalls() {
    std::vector<std::string> got;
    for (const auto& c : port->Calls()) {
      if (c.find('_') != std::string::npos && c.rfind("network_", 0) != 0 &&
          c.rfind("node_", 0) != 0)
        got.push_back(c);
    }
    return got;
  }
  // What waiting reads of reports of case `report_case` (empty: of anything) got while `fn`
  // ran.
  std::vector<std::string> Taken(const std::string& report_case, const std::function<void()>& fn) {
    auto sub = net->Subscribe(SubscriptionFilter{.ReportCase = report_case});
    fn();
    std::vector<std::string> got;
    while (true) {
      auto v = sub->Get(std::chrono::steady_clock::now(), Ctx::Background());
      if (!v) break;
      const auto* r = std::get_if<PublishedReport>(&v->Value);
      got.push_back(r ? static_cast<const TextDraft&>(*r->Draft).Describe() : "not a report");
    }
    net->Unsubscribe(sub);
    return got;
  }
};

TEST(ZWaveSetup, InitialisationEnablesReportsOfHandledInterfaces) {
  Rig r;
  r.port->glue_rc["lock_rpt_set"] = zl::kZwErrRptNotFound;
  r.port->glue_rc["level_rpt_set"] = zl::kZwCacheAvail;  // 1-3 count as success
  r.Initialise();
  // Node 7 stops at its lock (its switches are not set up); the other nodes go on. The AV
  // and version classes have no handler.
  EXPECT_EQ(r.GlueCalls(),
            (std::vector<std::string>{"gateway_setup 1 0", "switch_rpt_set 5 0",
                                      "level_rpt_set 5 0", "level_rpt_set 6 0", "lock_rpt_set 7 0",
                                      "switch_rpt_set 13 1", "switch_rpt_set 13 2"}));
  EXPECT_EQ(r.Lines("walk node failed").size(), 1u);
  EXPECT_EQ(
      r.Lines("walk node failed, id: 7, err: cannot set lock rpt: ErrorCodeRptNotFound").size(),
      1u);
  // Set-up reads no metadata and the tree is stored.
  EXPECT_EQ(r.port->Count("level_sup_get"), 0);
  EXPECT_EQ(r.net->Tree().Nodes().size(), 5u);
}

// Published values and interface metadata are closed sets: a value of another kind, or a
// support record taken for the metadata it becomes, is refused when compiled.
static_assert(!std::is_constructible_v<PublishedValue, std::string>);
static_assert(!std::is_constructible_v<PublishedValue, LevelMetadata>);
static_assert(!std::is_constructible_v<InterfaceMetadata, LevelSup>);

TEST(ZWaveSetup, MetadataReadAnswersFromTheSupportCallback) {
  ::setenv("RETRY_GET_TIMEOUT", "500ms", 1);
  ::unsetenv("RETRY_GET_COUNT");
  Rig r;
  r.Initialise();
  // The library answers the support request on its callback thread.
  r.port->on_glue = [&](const std::string& call) {
    if (call == "level_sup_get 5 0") {
      r.port->Notify(
          [](NetworkEvents& e) { e.levelSupCb(5, 0, LevelTypeDownUp, LevelTypeNotSup); });
    }
  };
  auto nodes = r.net->ReadNodes(Ctx::Background());
  ASSERT_TRUE(nodes);
  const Interface& ml = (*nodes)[1].Endpoints[0].Interfaces[1];
  ASSERT_EQ(ml.CommandClass, CommandClassSwitchMultilevel);
  const LevelMetadata* md = ml.LevelMetadata();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->PrimaryType, LevelTypeDownUp);
  // Node 6 and 7 get no answer: no metadata, after two attempts each.
  EXPECT_FALSE((*nodes)[2].Endpoints[0].Interfaces[0].Metadata.has_value());
  EXPECT_EQ(r.port->Count("level_sup_get 6 0"), 2);
  EXPECT_EQ(r.Lines("cannot get level sup: context deadline exceeded").size(), 2u);
}

// Sleeping nodes never answer the support requests of a fresh listing: a listing ends with
// its caller (a cancellation, a deadline), however long the reads would wait.
TEST(ZWaveSetup, AListingOfSleepingNodesEndsWithItsCaller) {
  ::setenv("RETRY_GET_TIMEOUT", "1h", 1);
  ::setenv("RETRY_GET_COUNT", "3", 1);
  Rig r;
  r.Initialise();
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    const int asked = r.port->Count("level_sup_get 5 0");
    auto [ctx, cancel] = deadline ? WithTimeout(Ctx::Background(), std::chrono::milliseconds(300))
                                  : WithCancel(Ctx::Background());
    auto listing = std::async(std::launch::async, [&r, c = ctx] { return r.net->ReadNodes(c); });
    // The first node's support request is out: the listing waits for its answer.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r.port->Count("level_sup_get 5 0") == asked &&
           std::chrono::steady_clock::now() < until &&
           listing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!deadline) cancel();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto nodes = listing.get();
    ASSERT_FALSE(nodes);
    EXPECT_TRUE(Is(nodes.error(), deadline ? kDeadlineExceeded : kCanceled))
        << nodes.error().Message();
    // Nothing more was asked once the caller had gone.
    EXPECT_EQ(r.port->Count("level_sup_get 6 0"), 0);
    cancel();
  }
  ::unsetenv("RETRY_GET_TIMEOUT");
  ::unsetenv("RETRY_GET_COUNT");
}

// Retries after time-outs, read at every call; a request error ends the read at once.
TEST(ZWaveRetryGet, AttemptsByTheRetryCount) {
  ::setenv("RETRY_GET_TIMEOUT", "500ms", 1);
  struct Case {
    const char* count;
    int attempts;
  } const cases[] = {{"0", 1}, {"3", 4}, {"x", 2}, {"", 2}};
  Rig r;
  for (const auto& c : cases) {
    ::setenv("RETRY_GET_COUNT", c.count, 1);
    int calls = 0;
    Error err = RetryGet(
        Ctx::Background(), *r.net, {}, [&] { return ++calls, Error(); },
        [](const Published&) { return true; });
    EXPECT_TRUE(Is(err, kDeadlineExceeded)) << c.count;
    EXPECT_EQ(calls, c.attempts) << c.count;
  }
  ::setenv("RETRY_GET_COUNT", "3", 1);
  int calls = 0;
  Error err = RetryGet(
      Ctx::Background(), *r.net, {}, [&] { return ++calls, Error("refused"); },
      [](const Published&) { return true; });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(calls, 1);
  ::unsetenv("RETRY_GET_COUNT");
}

// Two reads at once, of two nodes, each with its own subscription: each gets its own
// device's answer although both answers reach both, and a publisher never waits for a
// read.
TEST(ZWaveRetryGet, ConcurrentReadsGetTheirOwnAnswers) {
  ::setenv("RETRY_GET_TIMEOUT", "30s", 1);
  Rig r;
  r.Initialise();
  std::promise<void> both_asked;
  std::atomic<int> asked{0};
  r.port->on_glue = [&](const std::string& call) {
    if (call.rfind("level_sup_get", 0) == 0 && ++asked == 2) both_asked.set_value();
  };
  auto read = [&](int node) {
    return std::async(std::launch::async, [&r, node] {
      const Node n = *r.net->Tree().GetNode(node);
      return HandlerFor(CommandClassSwitchMultilevel)
          ->ReadMetadata(Ctx::Background(), *r.net->Logger(), *r.net, n, n.Endpoints[0],
                         n.Endpoints[0].Interfaces[0]);
    });
  };
  // Node 5's interface 0 is its binary switch: read node 6 and 7's endpoint 1 instead.
  auto six = read(6);
  auto seven = std::async(std::launch::async, [&r] {
    const Node n = *r.net->Tree().GetNode(7);
    return HandlerFor(CommandClassSwitchMultilevel)
        ->ReadMetadata(Ctx::Background(), *r.net->Logger(), *r.net, n, n.Endpoints[1],
                       n.Endpoints[1].Interfaces[1]);
  });
  both_asked.get_future().wait();
  // An unread subscription of another kind must not hold the callback thread.
  auto idle = r.net->Subscribe(SubscriptionFilter{.Kind = PublishedKind::kLevelSup});
  for (int i = 0; i < 40; ++i) {
    r.port->Notify([](NetworkEvents& e) { e.levelSupCb(9, 0, LevelTypeOffOn, LevelTypeOffOn); });
  }
  r.port->Notify([](NetworkEvents& e) { e.levelSupCb(7, 1, LevelTypeCloseOpen, LevelTypeNotSup); });
  r.port->Notify([](NetworkEvents& e) { e.levelSupCb(6, 0, LevelTypeDownUp, LevelTypeNotSup); });
  auto a = six.get();
  auto b = seven.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<LevelMetadata>(*a).PrimaryType, LevelTypeDownUp);
  EXPECT_EQ(std::get<LevelMetadata>(*b).PrimaryType, LevelTypeCloseOpen);
  r.port->Drain();
  r.net->Unsubscribe(idle);
}

TEST(ZWaveReports, SwitchReportsGiveTwoReportsInOrder) {
  Rig r;
  r.Initialise();
  auto got = r.Taken("", [&] {
    r.net->Events()->switchReportCb(5, 0, 0xFF, 1700000000);
    r.net->Events()->levelReportCb(6, 0, 40, 40, 0x81, 1700000001);
    r.net->Events()->switchReportCb(5, 0, 0, 1700000002);  // the switch part has no case: dropped
    r.net->Events()->lockReportCb(7, 0, 0xFF, 1700000003);
    // An address the tree lacks still gives a report, through a plain visitor.
    r.net->Events()->switchReportCb(42, 3, 1, 1700000004);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "SWITCH=255 5/0 1700000000.0 by 62", "LEVEL=255 5/0 1700000000.0 by 62",
                     "LEVEL=40 6/0 1700000001.0 by 63", "SWITCH=40 6/0 1700000001.0 by 63",
                     "LEVEL=0 5/0 1700000002.0 by 62", "LOCK=255 7/0 1700000003.0 by 64",
                     "SWITCH=1 42/3 1700000004.0 by plain", "LEVEL=1 42/3 1700000004.0 by plain"}));
  EXPECT_EQ(r.Lines("cannot get endpoint: cannot find node, id=42").size(), 2u);
  EXPECT_EQ(r.Lines("report=\"SWITCH=255\" timestamp=2023-11-14T22:13:20Z zwave=5/0").size(), 1u);
  EXPECT_EQ(r.Lines("msg=\"level report\"").size(), 1u);
  EXPECT_EQ(r.Lines("duration=2m0s").size(), 1u);
  // Metadata-form reports keep their nanoseconds.
  got = r.Taken("level", [&] {
    r.net->ReportMetadata(
        ZWaveAddress(6, 0),
        Network::TimePoint(std::chrono::seconds(5) + std::chrono::nanoseconds(250)),
        [](ReportDraft& d, Visitor& v) { v.VisitLevelReport(d, 3); });
  });
  EXPECT_EQ(got, std::vector<std::string>{"LEVEL=3 6/0 5.250 by 63"});
}

// A reading's lines, as they were formatted, from any thread: the address, the time, the
// names of the type and unit, "%f" of the value; a meter's record bytes.
TEST(ZWaveReports, ReadingsWriteTheirLines) {
  Rig r;
  r.Initialise();
  // 21.5 and -0.25 degrees Celsius (precision 1 and 2), 1234 W.
  r.net->Events()->sensorReportCb(5, 0, CodedValue{1, 1, 0, 2, {0x00, 0xD7}}, 1700000000);
  r.net->Events()->sensorReportCb(13, 2, CodedValue{1, 2, 0, 1, {0xE7}}, 1700000001);
  r.net->Events()->meterReportCb(6, 0, CodedValue{1, 0, 2, 2, {0x04, 0xD2}}, 1700000002);
  const auto t = static_cast<SensorType>(1);
  const auto u = SensorUnitOf(t, 0);
  for (const std::string& want :
       {fmt::format("sensor, metadata=zwave(5,0), timestamp=1700000000, type={}, unit={}", t, u),
        fmt::format("sensor, type={}, unit={}, value={:f}", t, u, 21.5),
        fmt::format("sensor, metadata=zwave(13,2), timestamp=1700000001, type={}, unit={}", t, u),
        fmt::format("sensor, type={}, unit={}, value={:f}", t, u, -0.25),
        std::string("meter, type: 1, prec: 0, unit: 2, size: 2")}) {
    EXPECT_EQ(r.Lines("msg=\"" + want + "\"").size(), 1u) << want;
  }
}

TEST(ZWaveReports, DurationsOfLevelReports) {
  struct Case {
    uint8_t d;
    long s;
  } const cases[] = {{0, 0},      {5, 5},           {127, 127}, {0x80, 60},
                     {0x81, 120}, {0xFD, 126 * 60}, {0xFE, 0},  {0xFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(DecodeDuration(c.d).count(), c.s) << int{c.d};
}

// One visitor per node, made for the endpoint of the first request; an endpoint for which
// the product gives none has no visitor and leaves nothing cached; a node added under a
// known id, or a new tree, gets a new one.
TEST(ZWaveReports, VisitorCache) {
  Rig r;
  r.Initialise();
  r.net->Events()->switchReportCb(7, 0, 1, 10);
  r.net->Events()->switchReportCb(7, 1, 1, 10);
  r.net->Events()->switchReportCb(13, 2, 1, 10);  // none (asked for each of the two reports)
  r.net->Events()->switchReportCb(13, 1, 1, 10);
  r.net->Events()->switchReportCb(13, 2, 1, 10);  // node 13's visitor is cached now
  {
    std::lock_guard l(r.visitors->mu);
    EXPECT_EQ(r.visitors->made,
              (std::vector<std::string>{"7/0 64", "13/2 1000", "13/2 1000", "13/1 1000"}));
  }
  r.net->Events()->networkNodeCb(7, NodeStatusAdded);
  r.net->Events()->switchReportCb(7, 0, 1, 10);
  r.port->Notify(testing::Notify(zl::OP_INITIALIZE, 0));
  r.port->Drain();
  r.net->Events()->switchReportCb(13, 1, 1, 10);
  std::lock_guard l(r.visitors->mu);
  EXPECT_EQ(r.visitors->made, (std::vector<std::string>{"7/0 64", "13/2 1000", "13/2 1000",
                                                        "13/1 1000", "7/0 64", "13/1 1000"}));
}

// An unhandled binary switch frame refreshes every binary switch interface of its node;
// other classes, unknown nodes and empty frames refresh nothing, nor does a closing
// network.
TEST(ZWaveReports, UnhandledSwitchFrameRefreshesTheNode) {
  Rig r;
  r.Initialise();
  r.port->glue_rc["switch_refresh"] = zl::kZwQueued;  // logged as an error, and go on
  r.net->Events()->networkUnhandledCmdCb(7, 1, {0x25, 0x03, 0xFF});
  r.net->Events()->networkUnhandledCmdCb(7, 0, {0x26, 0x03, 0x10});
  r.net->Events()->networkUnhandledCmdCb(8, 0, {0x25, 0x03, 0xFF});
  r.net->Events()->networkUnhandledCmdCb(7, 0, {});
  EXPECT_EQ(r.GlueCalls(), (std::vector<std::string>{
                               "gateway_setup 1 0", "switch_rpt_set 5 0", "level_rpt_set 5 0",
                               "level_rpt_set 6 0", "lock_rpt_set 7 0", "switch_rpt_set 7 0",
                               "switch_rpt_set 7 1", "level_rpt_set 7 1", "switch_rpt_set 13 1",
                               "switch_rpt_set 13 2", "switch_refresh 7 0", "switch_refresh 7 1"}));
  EXPECT_EQ(r.Lines("cannot refresh switch: ErrorCodeQueued").size(), 2u);
  r.net->Shutdown();
  r.net->Events()->networkUnhandledCmdCb(7, 1, {0x25, 0x03, 0xFF});
  EXPECT_EQ(r.port->Count("switch_refresh"), 2);
}

// The command operations and the capability drivers over them, checked at the port.
TEST(ZWaveCommands, SwitchFamilyAtThePort) {
  Rig r;
  r.Initialise();
  const Ctx ctx = Ctx::Background();
  const size_t setup = r.GlueCalls().size();
  auto at = [](int node, int ep) { return ZWaveAddress(node, ep); };
  struct Case {
    std::string what;
    std::function<Error()> call;
    std::string err;   // "" for success
    std::string sent;  // the glue call, "" for none
  } const cases[] = {
      {"switch on", [&] { return NewSwitchList(r.net, at(5, 0))->On(ctx); }, "",
       "switch_set 5 0 1"},
      {"switch on, level only", [&] { return NewSwitchList(r.net, at(6, 0))->On(ctx); }, "",
       "level_set 6 0 255"},
      {"switch off, level only", [&] { return NewSwitchList(r.net, at(6, 0))->Off(ctx); }, "",
       "level_set 6 0 0"},
      {"switch, unknown", [&] { return NewSwitchList(r.net, at(42, 0))->On(ctx); },
       "driver not found", ""},
      {"switch, endpoint without", [&] { return NewSwitchDriver(r.net, at(7, 3))->On(ctx); },
       "driver not found", ""},
      {"level 99", [&] { return NewLevelDriver(r.net, at(5, 0))->Set(ctx, 99); }, "",
       "level_set 5 0 99"},
      {"level 100", [&] { return NewLevelDriver(r.net, at(5, 0))->Set(ctx, 100); },
       "level_set: ErrorCodeValue", ""},
      {"level 256", [&] { return NewLevelDriver(r.net, at(5, 0))->Set(ctx, 256); },
       "level_set: ErrorCodeValue", ""},
      {"level -1", [&] { return NewLevelDriver(r.net, at(5, 0))->Set(ctx, -1); },
       "level_set: ErrorCodeValue", ""},
      {"level get", [&] { return NewLevelDriver(r.net, at(5, 0))->Get(ctx).error(); },
       "unsupported operation", ""},
      {"level up", [&] { return NewLevelDriver(r.net, at(5, 0))->Up(ctx, 1s, 1s); },
       "unsupported operation", ""},
      {"roller 100", [&] { return NewRollerShutterDriver(r.net, at(5, 0))->Set(ctx, 100); }, "",
       "level_set 5 0 99"},
      {"roller 50", [&] { return NewRollerShutterDriver(r.net, at(5, 0))->Set(ctx, 50); }, "",
       "level_set 5 0 50"},
      {"roller 101", [&] { return NewRollerShutterDriver(r.net, at(5, 0))->Set(ctx, 101); },
       "level_set: ErrorCodeValue", ""},
      {"roller open", [&] { return NewRollerShutterDriver(r.net, at(5, 0))->Open(ctx); }, "",
       "switch_set 5 0 255"},
      {"lock secured",
       [&] {
         return NewLockDriver(r.net, at(7, 0))->Set(ctx, static_cast<ostrelpb::LockMode>(255));
       },
       "", "lock_set 7 0 255"},
      {"lock unknown",
       [&] {
         return NewLockDriver(r.net, at(7, 0))->Set(ctx, static_cast<ostrelpb::LockMode>(254));
       },
       "", "lock_set 7 0 254"},
      {"lock 7",
       [&] { return NewLockDriver(r.net, at(7, 0))->Set(ctx, static_cast<ostrelpb::LockMode>(7)); },
       "lock_set: ErrorCodeValue", ""},
      {"lock 256",
       [&] {
         return NewLockDriver(r.net, at(7, 0))->Set(ctx, static_cast<ostrelpb::LockMode>(256));
       },
       "lock_set: ErrorCodeValue", ""},
      {"key down", [&] { return NewRemoteDriver(r.net, at(5, 0))->Down(ctx, 0x27); }, "",
       "av_keydown 5 0 39"},
      {"key up, unknown", [&] { return NewRemoteDriver(r.net, at(42, 0))->Up(ctx, 0x27); },
       "av_keyup: ErrorCodeIntfNotFound", "av_keyup 42 0 39"},
      {"key of 17 bits", [&] { return NewRemoteDriver(r.net, at(5, 0))->Up(ctx, 0x10000); },
       "av_keyup: ErrorCodeValue", ""},
      {"nudgle 150", [&] { return NewNudgleDriver(r.net, at(5, 0))->SetSensitivity(ctx, 150); },
       "level_set: ErrorCodeValue", ""},
      {"no network", [&] { return NewSwitchDriver(nullptr, at(5, 0))->On(ctx); },
       "network not initialized", ""},
  };
  for (const auto& c : cases) {
    const size_t before = r.GlueCalls().size();
    Error err = c.call();
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.what;
    auto calls = r.GlueCalls();
    std::vector<std::string> sent(calls.begin() + static_cast<long>(before), calls.end());
    EXPECT_EQ(sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent})
        << c.what;
  }
  EXPECT_GT(r.GlueCalls().size(), setup);
  // Queued, cached and pending answers succeed; other codes are errors of the glue call.
  for (int rc : {1, 2, 3}) {
    r.port->glue_rc["switch_set"] = rc;
    EXPECT_OK(NewSwitchDriver(r.net, at(5, 0))->On(ctx)) << rc;
  }
  r.port->glue_rc["switch_set"] = zl::kZwErrNoResp;
  Error err = NewSwitchDriver(r.net, at(5, 0))->Off(ctx);
  EXPECT_EQ(err.Message(), "switch_set: ErrorCodeNoResp");
  EXPECT_EQ(CodeOf(err), ErrorCodeNoResp);
}

// The gate pulse: on, the pause, off, then the commanded state's report; a failing first
// command sends nothing more and reports nothing.
TEST(ZWaveCommands, GatePulse) {
  Rig r;
  r.Initialise();
  const Ctx ctx = Ctx::Background();
  size_t before = r.GlueCalls().size();
  auto got = r.Taken("gate",
                     [&] { EXPECT_OK(NewGateDriver(r.net, ZWaveAddress(5, 0), 1ms)->Cycle(ctx)); });
  auto calls = r.GlueCalls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"switch_set 5 0 1", "switch_set 5 0 0"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("GATE=3 5/0 ", 0), 0u) << got[0];
  r.port->glue_rc["switch_set"] = zl::kZwErrNoResp;
  before = r.GlueCalls().size();
  got = r.Taken("gate", [&] {
    EXPECT_EQ(NewGateDriver(r.net, ZWaveAddress(5, 0), 1ms)->Open(ctx).Message(),
              "switch_set: ErrorCodeNoResp");
  });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.GlueCalls().size(), before + 1);
}

}  // namespace
}  // namespace hubwarden::zwave
