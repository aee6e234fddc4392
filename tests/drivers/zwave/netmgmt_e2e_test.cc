// Network management end to end: the driver's network over the real port and the real
// library, against the simulator's gateway with scripted network-management replies.
// What the library sends is read from the simulator's log; what the driver makes of the
// answers is read from its operations. Each case binds its own 127.22.N.0/24.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "drivers/zwave/add_results.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/port.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"
#include "zipsim/climate_model.h"
#include "zipsim/device_model.h"
#include "zipsim/gw_model.h"
#include "zipsim/gw_push.h"
#include "zipsim/health_model.h"
#include "zipsim/nm_script.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave {
namespace {

using namespace std::chrono_literals;
using zipsim::Bytes;
using zipsim::NmScript;

constexpr int kNewNode = 7, kOldNode = 8, kFailedNode = 9, kThirdNode = 10;

std::string MgmtAddr(int n, int host) {
  return zipsim::TestAddr("127.22." + std::to_string(n) + "." + std::to_string(host));
}

// The nodes of a rig: the gateway's nodes (binary switches with these further classes),
// and further classes of the gateway itself (class -> version).
// `gw_classes` are answered by `hook` at the gateway's address (besides its model).
struct RigNodes {
  std::vector<int> ids = {kOldNode, kFailedNode};
  std::map<uint8_t, uint8_t> extra_classes = {};
  std::map<uint16_t, uint8_t> gw_classes = {};
  zipsim::ClassHook hook = {};
};

// The gateway with nodes 8 and 9 (binary switches), node 7 answering once included.
struct WireRig {
  int n;
  testing::TempDir work;
  std::shared_ptr<Port> port = NewLibraryPort([](std::string_view) {});
  std::unique_ptr<zipsim::Simulator> sim;
  std::unique_ptr<zipsim::GatewayModel> model;
  std::unique_ptr<NmScript> script;
  std::unique_ptr<zipsim::DeviceModels> devices;
  std::vector<zipsim::GwNode> nodes;
  std::shared_ptr<Network> net;

  explicit WireRig(int case_n, const RigNodes& rig = {}) : n(case_n) {
    ::setenv("RETRY_GET_TIMEOUT", "2s", 1);
    ::setenv("RETRY_GET_COUNT", "0", 1);
    zipsim::Config sc{.addresses = {A(1), A(kNewNode)}};
    for (int id : rig.ids) sc.addresses.push_back(A(id));
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim = std::make_unique<zipsim::Simulator>(sc);
    EXPECT_EQ(sim->Start(), "");
    zipsim::GwModelConfig cfg;
    cfg.gateway = A(1);
    cfg.classes.push_back(0x78);  // SmartStart: the provisioning list
    for (auto [cls, ver] : rig.gw_classes) {
      cfg.classes.push_back(cls);
      cfg.versions[cls] = ver;
    }
    zipsim::EpModel sw;
    sw.classes = {{0x25, 2}, {0x86, 2}, {0x72, 1}, {0x20, 1}};
    std::vector<zipsim::NodeModel> models{zipsim::NodeModel{A(kNewNode), {{0, sw}}}};
    for (auto [cls, ver] : rig.extra_classes) sw.classes[cls] = ver;
    for (int id : rig.ids) {
      zipsim::GwNode node{static_cast<uint16_t>(id), A(id)};
      node.classes = {0x25, 0x86};
      for (auto [cls, ver] : rig.extra_classes) node.classes.push_back(cls);
      nodes.push_back(node);
      models.push_back(zipsim::NodeModel{A(id), {{0, sw}}});
    }
    if (!rig.gw_classes.empty()) {
      zipsim::EpModel gw;
      for (auto [cls, ver] : rig.gw_classes) gw.classes[static_cast<uint8_t>(cls)] = ver;
      models.push_back(zipsim::NodeModel{A(1), {{0, gw}}});
    }
    cfg.nodes = nodes;
    model = std::make_unique<zipsim::GatewayModel>(*sim, cfg);
    script = std::make_unique<NmScript>(*sim, A(1), false);
    devices = std::make_unique<zipsim::DeviceModels>(*sim, std::move(models), rig.hook);
    net = std::make_shared<Network>(Network::Options{.Logger = log::Silent(),
                                                     .Dir = work.path(),
                                                     .Addr = Chan<Addr>(1),
                                                     .Port = port,
                                                     .HomeIDPoll = 20ms});
    port->SetNetworkEvents(net->Events());
    in_addr a{};
    inet_pton(AF_INET, A(1).c_str(), &a);
    std::vector<uint8_t> ip(4);
    std::memcpy(ip.data(), &a, 4);
    Chan<Error> verdict(1);
    net->Init(1, ip, verdict);
    for (auto until = std::chrono::steady_clock::now() + 60s;
         net->Tree().Nodes().size() < 1 + rig.ids.size() &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~WireRig() {
    net->Shutdown();
    port->SetNetworkEvents(nullptr);
    devices.reset();
    script.reset();
    model.reset();
    sim->Stop();
    ::unsetenv("RETRY_GET_TIMEOUT");
    ::unsetenv("RETRY_GET_COUNT");
  }
  std::string A(int host) const { return MgmtAddr(n, host); }
  // The commands of that class and command the library sent to the gateway, after the
  // sequence number.
  std::vector<Bytes> Sent(uint8_t cls, uint8_t cmd) {
    std::vector<Bytes> out;
    for (auto& r : script->Requests()) {
      if (r.cmd.size() >= 3 && r.cmd[0] == cls && r.cmd[1] == cmd)
        out.emplace_back(r.cmd.begin() + 3, r.cmd.end());
    }
    return out;
  }
  // How often the library sent exactly this command to the gateway.
  int CountSent(const Bytes& cmd) {
    int n = 0;
    for (auto& r : script->Requests()) n += r.cmd == cmd;
    return n;
  }
  std::vector<int> NodeIDs() {
    std::vector<int> ids;
    for (const NodePtr& p : net->Tree().Nodes()) ids.push_back(p->NodeID);
    return ids;
  }
  // Starts an operation; the library's own save may hold its slot for a moment.
  template <typename F>
  auto Begin(F start) {
    auto r = start();
    for (int i = 0; i < 100 && !r && CodeOf(r.error()) == zl::kZwErrLastOpNotDone; ++i) {
      std::this_thread::sleep_for(50ms);
      r = start();
    }
    return r;
  }
  void AnnounceNewNode() {
    zipsim::GwNode added{kNewNode, A(kNewNode)};
    added.classes = {0x25, 0x86, 0x72};
    nodes.push_back(added);
    model->SetNodes(nodes);
  }
};

std::vector<std::string> ReadInclusion(OpAddNode& op) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 60s);
  return AddResultTexts(op, ctx);
}

TEST(NetworkOnTheWire, ClassicInclusion) {
  WireRig r(1);
  ASSERT_EQ(r.NodeIDs(), (std::vector<int>{1, kOldNode, kFailedNode}));
  r.AnnounceNewNode();
  r.script->Reply(0x34, 0x01, zipsim::NodeAddStatus(0, 0x06, kNewNode, {0x25, 0x86, 0x72}));
  auto op = r.Begin([&] { return r.net->Add(Ctx::Background(), AddModeClassic); });
  ASSERT_TRUE(op) << op.error().Message();
  const auto got = ReadInclusion(**op);
  EXPECT_EQ(got, (std::vector<std::string>{"zwave.OpStatusAddNodeProtocolStart{}",
                                           "zwave.OpStatusAddNodeProtocolDone{}",
                                           "zwave.OpStatusAddNodeGetNodeInfo{}", "devices 0"}));
  // Node Add, mode "any" with the network-wide option.
  ASSERT_FALSE(r.Sent(0x34, 0x01).empty());
  EXPECT_EQ(r.Sent(0x34, 0x01).back(), (Bytes{0x00, 0x01, 0x20}));
  // The node is read, set up (its switch reports enabled) and listed.
  NodePtr added = r.net->Tree().GetNode(kNewNode);
  ASSERT_TRUE(added);
  ASSERT_FALSE(added->Endpoints.empty());
  bool has_switch = false;
  for (const Interface& i : added->Endpoints[0].Interfaces)
    has_switch |= i.CommandClass == CommandClassSwitchBinary;
  EXPECT_TRUE(has_switch);
}

TEST(NetworkOnTheWire, S2InclusionGrantsTheRequestedKeysAndAcceptsTheDsk) {
  WireRig r(2);
  r.AnnounceNewNode();
  const Bytes dsk = zipsim::DskBytes({12345, 2, 3, 4, 5, 6, 7, 8});
  r.script->Reply(0x34, 0x01, zipsim::S2KeysReport(0, false, 0x87));
  r.script->Reply(0x34, 0x12, zipsim::S2DskReport(0, 2, dsk));
  r.script->Reply(0x34, 0x14, zipsim::NodeAddStatus(0, 0x06, kNewNode, {0x25, 0x86, 0x72}, 0x87));
  auto op = r.Begin([&] { return r.net->Add(Ctx::Background(), AddModeS2); });
  ASSERT_TRUE(op) << op.error().Message();
  const auto got = ReadInclusion(**op);
  // The protocol starts at the key question; the status frame then brings the rest.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "zwave.OpStatusAddNodeProtocolStart{}", "zwave.OpStatusAddNodeProtocolDone{}",
                     "zwave.OpStatusAddNodeGetNodeInfo{}",
                     "devices 0"}));  // no mapping without the backend's visitors
  // S2 Node Add; the Key Set grants exactly the requested keys without client-side
  // authentication; the DSK Set accepts with the PIN of the DSK shown.
  ASSERT_FALSE(r.Sent(0x34, 0x01).empty());
  EXPECT_EQ(r.Sent(0x34, 0x01).back(), (Bytes{0x00, 0x07, 0x20}));
  ASSERT_FALSE(r.Sent(0x34, 0x12).empty());
  EXPECT_EQ(r.Sent(0x34, 0x12).back(), (Bytes{0x01, 0x87}));
  ASSERT_FALSE(r.Sent(0x34, 0x14).empty());
  EXPECT_EQ(r.Sent(0x34, 0x14).back(), (Bytes{0x82, 0x30, 0x39}));
  EXPECT_TRUE(r.net->Tree().GetNode(kNewNode));
}

TEST(NetworkOnTheWire, ExclusionAndFailedNodeRemoval) {
  WireRig r(3);
  r.script->Reply(0x34, 0x03, {0x34, 0x04, 0, 0x06, kOldNode});
  auto ex = r.Begin([&] { return r.net->Remove(Ctx::Background()); });
  ASSERT_TRUE(ex) << ex.error().Message();
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 60s);
  auto removed = (*ex)->Recv(ctx);
  ASSERT_TRUE(removed && *removed) << (removed ? "end" : removed.error().Message());
  ASSERT_OK((*removed)->Err);
  ASSERT_EQ((*removed)->Devices.size(), 1u);
  EXPECT_EQ((*removed)->Devices[0].NodeID, kOldNode);
  EXPECT_EQ(r.Sent(0x34, 0x03).size(), 1u);

  // The failed node answers nothing: the controller removes it.
  zipsim::NodePolicy nack;
  nack.ack = zipsim::AckPolicy::Nack;
  r.sim->SetNodePolicy(r.A(kFailedNode), nack);
  r.script->Reply(0x34, 0x07, {0x34, 0x08, 0, 0x01, kFailedNode});
  auto failed = r.Begin([&] { return r.net->RemoveFailed(Ctx::Background(), kFailedNode); });
  ASSERT_TRUE(failed) << failed.error().Message();
  auto gone = (*failed)->Recv(ctx);
  ASSERT_TRUE(gone && *gone);
  EXPECT_OK((*gone)->Err);
  EXPECT_EQ(r.Sent(0x34, 0x07).size(), 1u);
  EXPECT_EQ(r.NodeIDs(), (std::vector<int>{1}));
}

TEST(NetworkOnTheWire, UpdateAndReset) {
  WireRig r(4);
  r.script->Reply(0x4D, 0x03, {0x4D, 0x04, 0, 0x00});
  r.script->Add(
      NmScript::Line{0x34, 0x0B, {{0x34, 0x0C, 0, 0x22}}, NmScript::Seq::kEcho, {}, false});
  auto up = r.Begin([&] { return r.net->Update(Ctx::Background()); });
  ASSERT_TRUE(up) << up.error().Message();
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 120s);
  std::vector<std::string> got;
  while (true) {
    auto x = (*up)->Recv(ctx);
    ASSERT_TRUE(x) << x.error().Message();
    if (!*x) break;
    ASSERT_OK((*x)->Err);
    got.push_back((*x)->Topology   ? "topology"
                  : (*x)->Neighbor ? "neighbor"
                  : (*x)->NodeInfo ? "node info"
                                   : "complete");
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "complete");
  EXPECT_EQ(r.Sent(0x4D, 0x03).size(), 1u);

  r.script->Reply(0x4D, 0x06, {0x4D, 0x07, 0, 0x06});
  auto reset = r.Begin([&] { return r.net->Reset(Ctx::Background()); });
  ASSERT_TRUE(reset) << reset.error().Message();
  ASSERT_EQ(reset->wait_for(120s), std::future_status::ready);
  Error err = reset->get();
  EXPECT_OK(err);
  EXPECT_EQ(r.Sent(0x4D, 0x06).size(), 1u);
  EXPECT_FALSE(r.net->Tree().Nodes().empty());
}

TEST(NetworkOnTheWire, ProvisioningAddListRemove) {
  WireRig r(5);
  const std::string dsk = "00001-00002-00003-00004-00005-00006-00007-00008";
  const Bytes bytes = zipsim::DskBytes({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_OK(r.net->AddProvisioningEntry(
      Ctx::Background(), dsk,
      {ProvisioningInfoProductType{0x10, 0x01, 0x0700}, ProvisioningInfoName{"hall"},
       ProvisioningInfoInclusionInterval{0x20}}));
  for (int i = 0; i < 200 && r.Sent(0x78, 0x01).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(r.Sent(0x78, 0x01).size(), 1u);
  Bytes want{0x10};
  want.insert(want.end(), bytes.begin(), bytes.end());
  want.insert(want.end(), {0x00, 0x04, 0x10, 0x01, 0x07, 0x00, 0x64, 0x04, 'h', 'a', 'l', 'l', 0x04,
                           0x01, 0x20});
  EXPECT_EQ(r.Sent(0x78, 0x01).back(), want);

  r.script->Reply(
      0x78, 0x03,
      zipsim::PlIterReport(0, 0, bytes, {0x64, 0x04, 'h', 'a', 'l', 'l', 0x04, 0x01, 0x20}));
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 60s);
  auto listed = r.net->ProvisioningEntries(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].DSK, dsk);
  ASSERT_EQ((*listed)[0].Info.size(), 2u);
  EXPECT_EQ(std::get<ProvisioningInfoName>((*listed)[0].Info[0]).Text, "hall");
  EXPECT_EQ(std::get<ProvisioningInfoInclusionInterval>((*listed)[0].Info[1]).Value, 0x20);

  ASSERT_OK(r.net->RemoveProvisioningEntry(Ctx::Background(), dsk));
  for (int i = 0; i < 200 && r.Sent(0x78, 0x02).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(r.Sent(0x78, 0x02).size(), 1u);
  Bytes del{0x10};
  del.insert(del.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(r.Sent(0x78, 0x02).back(), del);
}

// NOP packets a node received that asked for the route report.
int ReportNops(zipsim::Simulator& sim, const std::string& addr) {
  int n = 0;
  for (const Bytes& pkt : sim.ReceivedAt(addr)) {
    Bytes cmd;
    n += zipsim::ZipCommand(pkt, cmd) && cmd == Bytes{0x00} && zipsim::codec::WantsIma(pkt);
  }
  return n;
}

std::string HealthText(const HealthCheckResult& x) {
  if (x.Err) return "err " + x.Err.Message();
  if (x.Started) return "started";
  if (x.Progress)
    return "progress " + std::to_string(x.Progress->Count) + "/" +
           std::to_string(x.Progress->Total);
  if (!x.Completed) return "none";
  std::string out = "completed";
  for (const NodeHealthStatus& n : x.Completed->Nodes) {
    out += " " + std::to_string(n.NodeID) + ":" + std::to_string(static_cast<int>(n.Category)) +
           ":" + std::to_string(n.Value);
  }
  return out;
}

// The stream of a health check read to its end (or to an error of the read).
std::vector<std::string> ReadHealth(OpHealthCheck& op, const Ctx& ctx) {
  std::vector<std::string> got;
  while (true) {
    auto x = op.Recv(ctx);
    if (!x) {
      got.push_back("read " + x.error().Message());
      break;
    }
    if (!*x) break;
    got.push_back(HealthText(**x));
  }
  return got;
}

// A health check of three nodes: node 8 in direct range and clean (10, category 0), node
// 9 through repeater 8 with three route changes (5, category 1), node 10 with two packet
// errors (2, category 2). Per node and round the wire carries Statistics Clear, ten NOPs
// asking for the route report, Statistics Get, the power test of every link of the route
// and the background noise; the stream gives started, progress 1 to 3 of 3 and the
// table in the nodes' order, then the end on every later read.
TEST(NetworkOnTheWire, HealthCheckOfThreeNodes) {
  zipsim::HealthConfig hc{.gateway = MgmtAddr(6, 1)};
  hc.nodes = {
      zipsim::HealthNode{.id = kOldNode, .addr = MgmtAddr(6, kOldNode)},
      zipsim::HealthNode{
          .id = kFailedNode, .addr = MgmtAddr(6, kFailedNode), .route = {kOldNode}, .rc = 3},
      zipsim::HealthNode{.id = kThirdNode, .addr = MgmtAddr(6, kThirdNode), .per = 2}};
  zipsim::HealthModel health(hc);
  zipsim::ClimateModel power;
  WireRig r(6, RigNodes{.ids = {kOldNode, kFailedNode, kThirdNode},
                        .extra_classes = {{0x73, 1}},
                        .gw_classes = {{0x67, 2}},
                        .hook = health.Hook(power.Hook())});
  ASSERT_EQ(r.NodeIDs(), (std::vector<int>{1, kOldNode, kFailedNode, kThirdNode}));
  health.Install(*r.sim);

  auto op = r.Begin([&] { return r.net->HealthCheck(Ctx::Background()); });
  ASSERT_TRUE(op) << op.error().Message();
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 300s);
  EXPECT_EQ(ReadHealth(**op, ctx),
            (std::vector<std::string>{"started", "progress 1/3", "progress 2/3", "progress 3/3",
                                      "completed 8:0:10 9:1:5 10:2:2"}));
  for (int i = 0; i < 3; i++) {
    auto again = (*op)->Recv(ctx);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(*again);
  }

  // Six rounds per node.
  EXPECT_EQ(r.CountSent({0x67, 0x06}), 18);
  for (int id : {kOldNode, kFailedNode, kThirdNode}) {
    EXPECT_EQ(r.CountSent({0x67, 0x04, static_cast<uint8_t>(id)}), 6) << id;
    EXPECT_GE(ReportNops(*r.sim, r.A(id)), 60) << id;
  }
  // The power tests: each far end towards the near end (the controller, or the repeater).
  auto tests_at = [&](int at, uint8_t towards) {
    const Bytes set{0x73, 0x04, towards, 0x06, 0x00, 0x03};
    auto rx = r.devices->Received(r.A(at));
    return static_cast<int>(std::count(rx.begin(), rx.end(), set));
  };
  EXPECT_EQ(tests_at(kOldNode, 1), 12);  // its own rounds and the first link of node 9's
  EXPECT_EQ(tests_at(kFailedNode, kOldNode), 6);
  EXPECT_EQ(tests_at(kThirdNode, 1), 6);
  // Ten noise samples per round.
  EXPECT_GE(r.CountSent({0x67, 0x07}), 180);
}

// A health check that fails on the wire (the gateway has no figure for the background
// noise) ends its stream with the failure; one that the caller aborts gets nothing more.
// Either way the library and the operation slot are free again: the next check of the
// node runs through.
TEST(NetworkOnTheWire, HealthCheckEndedEarlyThenAgain) {
  struct Case {
    int n;
    bool abort;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {7, false, {"started", "err healthcheck failed: operation status: OperationStatusFailed"}},
      {8, true, {"started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    zipsim::HealthConfig hc{.gateway = MgmtAddr(c.n, 1)};
    hc.nodes = {zipsim::HealthNode{.id = kOldNode, .addr = MgmtAddr(c.n, kOldNode)}};
    if (!c.abort) hc.noise = {{0x7F, 0x7F, 0x7F}};
    zipsim::HealthModel health(hc);
    zipsim::ClimateModel power;
    WireRig r(c.n, RigNodes{.ids = {kOldNode},
                            .extra_classes = {{0x73, 1}},
                            .gw_classes = {{0x67, 2}},
                            .hook = health.Hook(power.Hook())});
    ASSERT_EQ(r.NodeIDs(), (std::vector<int>{1, kOldNode}));
    health.Install(*r.sim);
    auto [ctx, cancel] = WithTimeout(Ctx::Background(), 300s);

    auto first = r.Begin([&] { return r.net->HealthCheck(Ctx::Background()); });
    ASSERT_TRUE(first) << first.error().Message();
    if (c.abort) {
      auto started = (*first)->Recv(ctx);
      ASSERT_TRUE(started && *started);
      std::vector<std::string> got{HealthText(**started)};
      ASSERT_OK(r.net->Abort(ctx));
      // Nothing more comes: the read ends with its own context.
      auto [wait, stop] = WithTimeout(Ctx::Background(), 2s);
      auto more = (*first)->Recv(wait);
      EXPECT_FALSE(more) << (more && *more ? HealthText(**more) : "end");
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(ReadHealth(**first, ctx), c.want);
      health.SetNoise({{0xA0, 0xA2, 0xA4}});
    }

    auto again = r.Begin([&] { return r.net->HealthCheck(Ctx::Background()); });
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(ReadHealth(**again, ctx),
              (std::vector<std::string>{"started", "progress 1/1", "completed 8:0:10"}));
  }
}

}  // namespace
}  // namespace hubwarden::zwave
