// A whole start-up against the simulator's gateway model: the controller-information and
// initialisation conversation, node-to-IP resolution, the capability bits, the failure
// paths, and the report road into the interfaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/require.h"
#include "zip/cc/report_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/receive.h"
#include "zip/platform/internal.h"
#include "zip/support/op_slot.h"
#include "zipsim/gw_model.h"
#include "zipsim/lo_capture.h"
#include "zipsim/netns_pair.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib {
namespace {

using zipsim::GatewayModel;
using zipsim::GwModelConfig;
using zipsim::GwNode;
using zipsim::NdMode;
using zipsim::Simulator;
using Bytes = std::vector<uint8_t>;

struct StartApp {
  std::mutex mu;
  std::condition_variable cv;
  struct Note {
    uint8_t op;
    uint32_t sts;
    std::thread::id thread;
    int net_change;  // the change kind of a type-5 record, else -1
  };
  std::vector<Note> notes;
  struct Unhandled {
    uint16_t node;
    uint8_t ep;
    Bytes cmd;
  };
  std::vector<Unhandled> unhandled;

  static void OnNotify(void* user, uint8_t op, uint32_t sts, zwnet_notify_info* info) {
    auto* a = static_cast<StartApp*>(user);
    std::lock_guard l(a->mu);
    const int kind = info && info->type == kZwNotifyNetChange ? info->payload.net_change : -1;
    a->notes.push_back({op, sts, std::this_thread::get_id(), kind});
    a->cv.notify_all();
  }
  static void OnUnhandled(void* user, uint16_t node, uint8_t ep, uint8_t* cmd, uint16_t len) {
    auto* a = static_cast<StartApp*>(user);
    std::lock_guard l(a->mu);
    a->unhandled.push_back({node, ep, Bytes(cmd, cmd + len)});
    a->cv.notify_all();
  }
  // The final status of operation op (0 or 255), waiting for it.
  int Final(uint8_t op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu);
    int got = -1;
    cv.wait_for(l, limit, [&] {
      for (auto& n : notes)
        if (n.op == op && (n.sts == 0 || n.sts == 255)) got = static_cast<int>(n.sts);
      return got >= 0;
    });
    return got;
  }
};

// The library's trace lines of the running case.
std::mutex g_start_trace_mu;
std::vector<std::string> g_start_trace;
void StartTrace(void* msg) {
  std::lock_guard l(g_start_trace_mu);
  g_start_trace.emplace_back(static_cast<const char*>(msg));
}
std::string TraceWith(const std::string& needle) {
  std::lock_guard l(g_start_trace_mu);
  for (auto& t : g_start_trace)
    if (t.find(needle) != std::string::npos) return t;
  return "";
}

class TimeScale {
 public:
  explicit TimeScale(uint32_t f) { plt_test_time_scale_set(f); }
  ~TimeScale() { plt_test_time_scale_set(1); }
};

// Every case has its own gateway address in 127.0.160.0/24.
std::string StartGw() {
  static const char* const kCases[] = {
      "EmptyNetworkUdp",
      "EmptyNetworkDtls16",
      "EmptyNetworkDtls32",
      "NodesResolvedAndKept",
      "CapabilityTable",
      "OldProxyFails",
      "NoGatewayClassSkipsDestination",
      "BusyAndTimeoutRetries",
      "ResolutionEdgeCases",
      "ReportRoad",
      "NetworkChange",
      "ManyStartsAndExits",
      "UnsolicitedSetOnTheWire",
  };
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (int i = 0; i < static_cast<int>(std::size(kCases)); i++)
    if (name.rfind(kCases[i], 0) == 0)
      return zipsim::TestNet("127.0.160.") + std::to_string(10 + i);
  return zipsim::TestAddr("127.0.160.99");
}

class Start : public ::testing::Test {
 protected:
  // Starts the simulator and the model (nothing of the library yet).
  void Gateway(GwModelConfig cfg, const Bytes& psk = {}) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/hw_start_XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;  // without a trailing separator: the library adds one
    }
    gw_ = StartGw();
    zipsim::Config sc{.addresses = {gw_}};
    sc.answer_nd = false;
    sc.answer_probe = false;
    if (!psk.empty()) {
      sc.dtls = true;
      sc.psk = psk;
    }
    sim_ = std::make_unique<Simulator>(sc);
    zipsim::StartOrThrow(*sim_);
    cfg.gateway = gw_;
    cfg.dtls = !psk.empty();
    model_ = std::make_unique<GatewayModel>(*sim_, cfg);
    psk_ = psk;
  }
  int Init() {
    zwnet_init_prm p{};
    p.user = &app_;
    p.use_ipv4 = 1;
    in_addr a{};
    inet_pton(AF_INET, gw_.c_str(), &a);
    memcpy(p.zip_router, &a, 4);
    p.notify = &StartApp::OnNotify;
    p.unhandled_cmd = &StartApp::OnUnhandled;
    p.print_txt_fn = StartTrace;
    p.dev_cfg_file = "";
    if (!dir_.empty()) p.net_info_dir = dir_.c_str();
    if (!psk_.empty()) {
      memcpy(p.dtls_psk, psk_.data(), psk_.size());
      p.dtls_psk_len = static_cast<uint8_t>(psk_.size());
    }
    return zwnet_init(&p, &net_);
  }
  void TearDown() override {
    if (net_) zwnet_exit(net_);
    net_ = nullptr;
    model_.reset();
    if (sim_) sim_->Stop();
  }
  ~Start() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  // The node-information file of the model's home id, as the exit wrote it ("" when none).
  std::string SavedFile(uint32_t home = 0xC0FFEE01) {
    char name[32];
    snprintf(name, sizeof name, "/nif%08X.jsn", home);
    FILE* f = fopen((dir_ + name).c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  std::vector<GatewayModel::Seen> Conversation() { return model_->Requests(); }

  std::string gw_, dir_;
  Bytes psk_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<GatewayModel> model_;
  StartApp app_;
  zwnet_p net_ = nullptr;
};

// The conversation of an empty network, in order, and what the network learnt.
void CheckEmptyStart(Start* t, StartApp& app, zwnet_p net, GatewayModel& model,
                     const std::string& gw) {
  ASSERT_EQ(app.Final(OP_INITIALIZE), 0);
  {
    std::lock_guard l(app.mu);
    EXPECT_NE(app.notes.back().thread, std::this_thread::get_id());
  }
  zwnetd_p d = zwnet_get_desc(net);
  EXPECT_EQ(d->id, 0xC0FFEE01u);
  EXPECT_EQ(d->ctl_id, 1);
  EXPECT_EQ(d->ctl_role, 0x03);  // proxy and inclusion
  EXPECT_EQ(d->ctl_zw_role, 1);  // inclusion controller that is the SUC
  auto seen = model.Requests();
  const std::vector<Bytes> order = {{0x58, 0x03}, {0x52, 0x03}, {0x86, 0x13}, {0x86, 0x11},
                                    {0x4D, 0x08}, {0x72, 0x04}, {0x72, 0x06}, {0x5F, 0x0B},
                                    {0x5F, 0x09}, {0x5F, 0x08}, {0x52, 0x01}, {0x52, 0x0B}};
  int at = 0;
  for (const Bytes& b : order) {
    const int i = GatewayModel::Find(seen, b, at);
    EXPECT_GE(i, at) << "missing or out of order: " << int(b[0]) << " " << int(b[1]);
    if (i >= 0) at = i;
  }
  // No address of another node was asked (the controller is not resolved).
  EXPECT_EQ(GatewayModel::Find(seen, {0x58, 0x04}), -1);
  // The client's classes: the built-in four, no secure mark.
  const int nif = GatewayModel::Find(seen, {0x5F, 0x0B});
  ASSERT_GE(nif, 0);
  EXPECT_EQ(seen[nif].data, (Bytes{0x5F, 0x0B, 0x85, 0x8E, 0x59, 0x5A}));
  // The unsolicited destination: the client's IPv4 address mapped, its port.
  const int set = GatewayModel::Find(seen, {0x5F, 0x08});
  ASSERT_GE(set, 0);
  uint8_t local[16] = {};
  in_addr ga{};
  inet_pton(AF_INET, gw.c_str(), &ga);
  ASSERT_EQ(zwnet_local_addr_get(net, reinterpret_cast<uint8_t*>(&ga), local, 1), 0);
  Bytes want{0x5F, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  want.insert(want.end(), local, local + 4);
  const uint16_t port = zwnet_listen_port_get(net);
  want.push_back(static_cast<uint8_t>(port >> 8));
  want.push_back(static_cast<uint8_t>(port));
  EXPECT_EQ(seen[set].data, want);
  detail::MtxGuard lock(net->mtx);
  EXPECT_EQ(CurrOp(net), OP_NONE);
  EXPECT_TRUE(net->ctl_propty & 0x04);
  EXPECT_TRUE(net->local_as_unsol);
  EXPECT_EQ(net->ctl.obj.next, nullptr);
  (void)t;
}

TEST_F(Start, EmptyNetworkUdp) {
  TimeScale ts(5);
  Gateway(GwModelConfig{});
  ASSERT_EQ(Init(), 0);
  CheckEmptyStart(this, app_, net_, *model_, gw_);
  // The gateway's DSK: its first group (the S2 PIN, 04113 here) stays out of the trace.
  const std::string dsk = TraceWith("Z/IP gateway DSK:");
  EXPECT_NE(dsk.find("DSK:xxxxx-04627-"), std::string::npos) << dsk;
  EXPECT_EQ(TraceWith("04113"), "");
  zwnet_exit(net_);
  net_ = nullptr;
  // The exit saved what the start-up learnt.
  const std::string saved = SavedFile();
  EXPECT_NE(saved.find("\"home_id\":\t3237998081"), std::string::npos) << saved;
}

TEST_F(Start, EmptyNetworkDtls16) {
  TimeScale ts(5);
  Gateway(GwModelConfig{}, Bytes(16, 0x5A));
  ASSERT_EQ(Init(), 0);
  CheckEmptyStart(this, app_, net_, *model_, gw_);
}

TEST_F(Start, EmptyNetworkDtls32) {
  TimeScale ts(5);
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  Gateway(GwModelConfig{}, key);
  ASSERT_EQ(Init(), 0);
  CheckEmptyStart(this, app_, net_, *model_, gw_);
}

// Nodes of the list (classic and long range) are created, resolved and interviewed; the
// job ends the start-up with status 0.
TEST_F(Start, NodesResolvedAndKept) {
  TimeScale ts(5);
  GwModelConfig cfg;
  const std::string base = zipsim::TestNet("127.0.160.");
  cfg.nodes = {{2, base + "110"}, {5, base + "111"}, {300, base + "112"}};
  Gateway(cfg);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
  auto seen = Conversation();
  for (uint16_t id : {2, 5, 300}) {
    SCOPED_TRACE(id);
    EXPECT_GE(
        GatewayModel::Find(seen, {0x58, 0x04, 0x00, static_cast<uint8_t>(id <= 232 ? id : 0xFF),
                                  static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}),
        0);
    _zwnoded nd{};
    EXPECT_EQ(zwnet_get_node_by_id(net_, id, &nd), 0);
    sockaddr_storage ss{};
    socklen_t sl = 0;
    EXPECT_EQ(appl_node_addr_get(&net_->appl_ctx, id, &ss, &sl), 0);
  }
}

// Gateways the start-up refuses: a network-management proxy of version 2 or older, no
// Version class at all. The network is marked failed (nothing is saved at its exit).
TEST_F(Start, OldProxyFails) {
  TimeScale ts(5);
  struct Case {
    const char* name;
    void (*edit)(GwModelConfig&);
  } cases[] = {
      {"proxy v2", [](GwModelConfig& c) { c.versions[0x52] = 2; }},
      {"proxy v1", [](GwModelConfig& c) { c.versions[0x52] = 1; }},
      {"no version class",
       [](GwModelConfig& c) {
         c.classes = {0x5F, 0x52, 0x34, 0x72};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    GwModelConfig cfg;
    k.edit(cfg);
    TearDown();
    app_.notes.clear();
    Gateway(cfg);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(app_.Final(OP_INITIALIZE), 255);
    {
      detail::MtxGuard lock(net_->mtx);
      EXPECT_TRUE(net_->nw_init_failed);
      EXPECT_EQ(CurrOp(net_), OP_NONE);
    }
    zwnet_exit(net_);
    net_ = nullptr;
    EXPECT_EQ(SavedFile(), "");  // a failed start-up saves nothing
  }
}

TEST_F(Start, NoGatewayClassSkipsDestination) {
  TimeScale ts(5);
  GwModelConfig cfg;
  cfg.classes = {0x52, 0x34, 0x4D, 0x86, 0x72, 0x23};
  Gateway(cfg);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
  auto seen = Conversation();
  EXPECT_EQ(GatewayModel::Find(seen, {0x5F}), -1);
  EXPECT_GE(GatewayModel::Find(seen, {0x52, 0x01}), 0);
  detail::MtxGuard lock(net_->mtx);
  EXPECT_FALSE(net_->ctl_propty & 0x04);
}

// A busy gateway is asked again every 2 s (five times at most); a silent node list is asked
// once more after 100 ms, then the start-up fails.
TEST_F(Start, BusyAndTimeoutRetries) {
  TimeScale ts(3);  // the answers' 1.5 s and 7.7 s waits keep room for a loaded machine
  struct Case {
    const char* name;
    int busy_list, busy_info;
    bool silent;
    int want;
    int list_gets;
  } cases[] = {
      {"node list busy twice", 2, 0, false, 0, 3},
      {"node list busy five times", 5, 0, false, 0, 6},
      {"node list busy six times", 6, 0, false, 255, 6},
      {"node information busy twice", 0, 2, false, 0, 1},
      {"node list silent", 0, 0, true, 255, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    app_.notes.clear();
    GwModelConfig cfg;
    cfg.busy_node_list = c.busy_list;
    cfg.busy_node_info = c.busy_info;
    cfg.silent_node_list = c.silent;
    Gateway(cfg);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(app_.Final(OP_INITIALIZE), c.want);
    // Requests of the machine, told apart by their sequence numbers (a Z/IP
    // retransmission of a slow acknowledgement repeats the same request).
    std::set<uint8_t> gets;
    for (auto& r : Conversation())
      if (r.data.size() >= 3 && r.data[0] == 0x52 && r.data[1] == 0x01) gets.insert(r.data[2]);
    EXPECT_EQ(static_cast<int>(gets.size()), c.list_gets);
  }
}

// Address resolution: an empty address is asked 5 more times and then skipped, an
// obsolete or unknown node is skipped, a silent one fails the start-up after four asks, and
// an address that another node held moves to the new owner.
TEST_F(Start, ResolutionEdgeCases) {
  TimeScale ts(3);
  const std::string a = zipsim::TestAddr("127.0.160.120"), b = zipsim::TestAddr("127.0.160.121");
  struct Case {
    const char* name;
    std::vector<GwNode> nodes;
    int want;
    uint16_t asked;  // the node whose asks are counted
    int asks;
    std::vector<uint16_t> with_ip, without_ip;
  } cases[] = {
      {"empty address", {{2, a, NdMode::kEmpty}, {3, b}}, 0, 2, 6, {3}, {2}},
      {"empty twice then found", {{2, a, NdMode::kFound, 2}}, 0, 2, 3, {2}, {}},
      {"obsolete", {{2, a, NdMode::kObsolete}, {3, b}}, 0, 2, 1, {3}, {2}},
      {"not found", {{2, a, NdMode::kNotFound}, {3, b}}, 0, 2, 1, {3}, {2}},
      {"silent", {{2, a, NdMode::kSilent}, {3, b}}, 255, 2, 4, {}, {}},
      {"address taken over", {{2, a}, {3, a}}, 0, 3, 1, {3}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    app_.notes.clear();
    GwModelConfig cfg;
    cfg.nodes = c.nodes;
    Gateway(cfg);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(app_.Final(OP_INITIALIZE), c.want);
    int asks = 0;
    for (auto& r : Conversation())
      asks += r.data.size() >= 6 && r.data[0] == 0x58 && r.data[1] == 0x04 && r.data[5] == c.asked;
    EXPECT_EQ(asks, c.asks);
    for (uint16_t id : c.with_ip) {
      sockaddr_storage ss{};
      socklen_t sl = 0;
      EXPECT_EQ(appl_node_addr_get(&net_->appl_ctx, id, &ss, &sl), 0) << id;
    }
    for (uint16_t id : c.without_ip) {
      sockaddr_storage ss{};
      socklen_t sl = 0;
      EXPECT_NE(appl_node_addr_get(&net_->appl_ctx, id, &ss, &sl), 0) << id;
    }
  }
}

// The report road on a started network: a node's report reaches its interface's handler;
// what no handler takes, and what an unknown address sends, goes to unhandled_cmd.
int g_road_ver = -1;
TEST_F(Start, ReportRoad) {
  TimeScale ts(5);
  const std::string node_ip = zipsim::TestAddr("127.0.160.130"),
                    stranger = zipsim::TestAddr("127.0.160.131");
  GwModelConfig cfg;
  cfg.nodes = {{2, node_ip}};
  gw_ = StartGw();
  zipsim::Config sc{.addresses = {gw_, node_ip, stranger}};
  sc.answer_nd = false;
  sc.answer_probe = false;
  sim_ = std::make_unique<Simulator>(sc);
  ASSERT_EQ(sim_->Start(), "");
  cfg.gateway = gw_;
  model_ = std::make_unique<GatewayModel>(*sim_, cfg);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
  {
    detail::MtxGuard lock(net_->mtx);
    _zwnode* n = zwnode_find(&net_->ctl, 2);
    ASSERT_NE(n, nullptr);
    // The interview may have given the node a Version interface already.
    _zwif* v = zwif_find_cls(n->ep.intf, 0x86);
    if (!v) {
      v = zwif_create(0x86, 2, 0);
      ASSERT_NE(v, nullptr);
      zwif_add(&n->ep, v);
    }
    for (int k = 0; k < v->rpt_num; k++)
      if (v->rpt[k].rpt_cmd == 0x14)
        v->rpt[k].rpt_cb = reinterpret_cast<zwrep_fn>(
            +[](_zwif*, uint16_t cls, uint8_t ver) { g_road_ver = cls << 8 | ver; });
  }
  const std::string peer = Conversation().at(0).peer;
  const std::string host = peer.substr(0, peer.rfind(':'));
  const uint16_t port = zwnet_listen_port_get(net_);
  auto send = [&](const std::string& from, const Bytes& cmd) {
    ASSERT_TRUE(sim_->SendTo(from, host, port, zipsim::codec::Packet(cmd, 0x11, false)));
  };
  send(node_ip, {0x86, 0x14, 0x25, 0x02});
  send(node_ip, {0x76, 0x02, 0x01});
  send(stranger, {0x25, 0x03, 0xFF});
  {
    std::unique_lock l(app_.mu);
    ASSERT_TRUE(
        app_.cv.wait_for(l, std::chrono::seconds(30), [&] { return app_.unhandled.size() >= 2; }));
    EXPECT_EQ(app_.unhandled[0].node, 2);
    EXPECT_EQ(app_.unhandled[0].ep, 0);
    EXPECT_EQ(app_.unhandled[0].cmd, (Bytes{0x76, 0x02, 0x01}));
    EXPECT_EQ(app_.unhandled[1].node, 233);
    EXPECT_EQ(app_.unhandled[1].cmd, (Bytes{0x25, 0x03, 0xFF}));
  }
  EXPECT_EQ(g_road_ver, 0x2502);  // reached before the later frames (one receive thread)

  // The unsolicited destination: this client's address and port, or another one.
  _zwifd gw{};
  ASSERT_EQ(zwnet_get_if_by_id(net_, 1, 0, 0x5F, &gw), 0);
  uint8_t own[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  in_addr ga{};
  inet_pton(AF_INET, gw_.c_str(), &ga);
  ASSERT_EQ(zwnet_local_addr_get(net_, reinterpret_cast<uint8_t*>(&ga), own + 12, 1), 0);
  struct Case {
    const char* name;
    bool other_ip;
    int port_delta;
    uint8_t want;
  } cases[] = {{"own address and port", false, 0, 1},
               {"own address, other port", false, 1, 0},
               {"other address", true, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t ip[16];
    memcpy(ip, own, 16);
    if (c.other_ip) ip[15] ^= 0x40;
    EXPECT_EQ(zwif_gw_unsolicit_set(&gw, ip, static_cast<uint16_t>(port + c.port_delta)), 0);
    detail::MtxGuard lock(net_->mtx);
    EXPECT_EQ(net_->local_as_unsol, c.want);
  }
}

// The gateway pushes its node list: a new node is resolved and interviewed and operation 15
// ends with status 0 and a change-kind record; a new home id ends it with 255, the nodes and
// the old node-information file gone.
TEST_F(Start, NetworkChange) {
  TimeScale ts(5);
  GwModelConfig cfg;
  cfg.nodes = {{2, zipsim::TestAddr("127.0.160.140")}};
  Gateway(cfg);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
  model_->SetNodes(
      {{2, zipsim::TestAddr("127.0.160.140")}, {3, zipsim::TestAddr("127.0.160.141")}});
  model_->PushNodeList();
  ASSERT_EQ(app_.Final(OP_NW_CHANGED), 0);
  {
    std::lock_guard l(app_.mu);
    int kind = -2;
    for (auto& n : app_.notes)
      if (n.op == OP_NW_CHANGED && n.sts == 0) kind = n.net_change;
    EXPECT_EQ(kind, 0);  // nothing the application must refresh
  }
  _zwnoded nd{};
  EXPECT_EQ(zwnet_get_node_by_id(net_, 3, &nd), 0);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  EXPECT_EQ(appl_node_addr_get(&net_->appl_ctx, 3, &ss, &sl), 0);
  // The change was saved (the saving facility follows a finished operation 15).
  for (int i = 0; i < 3000 && SavedFile().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(SavedFile(), "");

  {
    std::lock_guard l(app_.mu);
    app_.notes.clear();
  }
  model_->SetHomeId(0x12345678);
  model_->PushNodeList();
  ASSERT_EQ(app_.Final(OP_NW_CHANGED), 255);
  EXPECT_NE(zwnet_get_node_by_id(net_, 2, &nd), 0);
  EXPECT_NE(zwnet_get_node_by_id(net_, 3, &nd), 0);
  EXPECT_EQ(SavedFile(), "");  // the old network's file is gone
  // The change holds the operation slot no more; a save the library asks for by itself (after
  // a change or an interview) may hold it a moment, and raises no notification to wait for.
  uint8_t op = CurrOp(net_);
  for (int i = 0; i < 3000 && op == OP_SAVE_NW; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    op = CurrOp(net_);
  }
  EXPECT_EQ(op, OP_NONE);
  detail::MtxGuard lock(net_->mtx);
  EXPECT_EQ(net_->homeid, 0x12345678u);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Fifty starts and exits, some of them in the middle of the start-up: every exit takes all
// the network's threads down (the sanitizers see the rest).
TEST_F(Start, ManyStartsAndExits) {
  TimeScale ts(5);
  GwModelConfig cfg;
  cfg.nodes = {{2, zipsim::TestAddr("127.0.160.150")}};
  Gateway(cfg);
  const int base = ThreadCount();
  for (int i = 0; i < 50; i++) {
    SCOPED_TRACE(i);
    {
      std::lock_guard l(app_.mu);
      app_.notes.clear();
    }
    const size_t seen = Conversation().size();
    ASSERT_EQ(Init(), 0);
    if (i % 3 == 1) {
      // Exit while the machine waits for a class version.
      model_->WaitFor([&](const auto& r) {
        return GatewayModel::Find(r, {0x86, 0x13}, static_cast<int>(seen)) >= 0;
      });
    } else if (i % 3 == 2) {
      ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
    }
    zwnet_exit(net_);
    net_ = nullptr;
    EXPECT_EQ(ThreadCount(), base);
  }
}

// A client listening on port 4123 without a key starts (the gateway in another network
// namespace, so that the ports do not meet on one address).
TEST(StartNetns, HostPort4123WithoutKey) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  zipsim::NetnsPair ns(61);
  if (!ns.Ok()) HW_SKIP_OR_FAIL(ns.Reason());
  TimeScale ts(5);
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<GatewayModel> model;
  const std::string gw = ns.Gw4();
  ns.RunIn(false, [&] {
    zipsim::Config sc{.addresses = {gw}};
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim = std::make_unique<Simulator>(sc);
    ASSERT_EQ(sim->Start(), "");
  });
  ASSERT_TRUE(sim);
  GwModelConfig cfg;
  cfg.gateway = gw;
  model = std::make_unique<GatewayModel>(*sim, cfg);
  StartApp app;
  zwnet_p net = nullptr;
  ns.RunIn(true, [&] {
    zwnet_init_prm p{};
    p.user = &app;
    p.use_ipv4 = 1;
    inet_pton(AF_INET, gw.c_str(), p.zip_router);
    p.notify = &StartApp::OnNotify;
    p.dev_cfg_file = "";
    p.host_port = 4123;
    ASSERT_EQ(zwnet_init(&p, &net), 0);
  });
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(app.Final(OP_INITIALIZE), 0);
  EXPECT_EQ(zwnet_listen_port_get(net), 4123);
  // The unsolicited destination the client gave the gateway: its own address, port 4123.
  auto seen = model->Requests();
  const int set = GatewayModel::Find(seen, {0x5F, 0x08});
  ASSERT_GE(set, 0);
  const Bytes& d = seen[set].data;
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(d[18] << 8 | d[19], 4123);
  in_addr a{};
  inet_pton(AF_INET, "10.77.61.1", &a);
  EXPECT_EQ(memcmp(d.data() + 14, &a, 4), 0);
  zwnet_exit(net);
  model.reset();
  sim->Stop();
}

// The Unsolicited Destination Set as a tool that is not ours reads it: a loopback capture of
// a DTLS start-up, decrypted by tshark with the pre-shared key.
TEST_F(Start, UnsolicitedSetOnTheWire) {
  HW_REQUIRE_PROGRAM("dumpcap");
  HW_REQUIRE_PROGRAM("tshark");
  TimeScale ts(5);
  const Bytes key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  std::string key_hex;
  for (uint8_t b : key) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    key_hex += h;
  }
  Gateway(GwModelConfig{}, key);
  const std::string file = dir_ + "/start.pcapng";
  Bytes set;
  {
    HW_LO_CAPTURE(dump, "udp and host " + gw_, file);
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(app_.Final(OP_INITIALIZE), 0);
    auto seen = Conversation();
    const int at = GatewayModel::Find(seen, {0x5F, 0x08});
    ASSERT_GE(at, 0);
    set = seen[at].data;
    ASSERT_EQ(dump.Flush(), "");
  }
  std::string out;
  ASSERT_EQ(zipsim::DtlsPayloads(file, key_hex, out), 0) << out;
  std::string hex;
  for (uint8_t b : set) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  // 5f08, ::ffff:a.b.c.d, the port: once on the wire.
  ASSERT_EQ(hex.substr(0, 28), "5f0800000000000000000000ffff");
  size_t n = 0;
  for (size_t p = out.find(hex); p != std::string::npos; p = out.find(hex, p + 1)) n++;
  EXPECT_EQ(n, 1u) << out;
}

}  // namespace
}  // namespace hubwarden::zwave::lib
