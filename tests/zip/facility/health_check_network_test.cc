// The network health check against the simulator's health and powerlevel models, under the
// test time scale with the ticks started just below their wrap: the routes of the
// acknowledgements decide the power tests, the protocol versions and the background noise
// the signal margin, the gateway's statistics the values; the notifications arrive as the
// application sees them. A DTLS capture read by tshark shows the Statistics Clear and the
// Test Node Set on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zip/network/context.h"
#include "zip/platform/internal.h"
#include "zip/support/callback_log.h"
#include "zip/support/interface_network_fixture.h"
#include "zip/support/interview_fixture.h"
#include "zip/support/op_slot.h"
#include "zipsim/climate_model.h"
#include "zipsim/health_model.h"
#include "zipsim/lib_net.h"
#include "zipsim/lo_capture.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib {
namespace {

using zipsim::Bytes;
using zipsim::HealthNode;

// One line per notification of the check: "1", "2 done/total", "3 node:value:category ...",
// "0", "255".
void OnHealthNote(void* user, uint8_t op, uint32_t sts, zwnet_notify_info* info) {
  if (op != OP_HEALTH_CHK) return;
  std::ostringstream t;
  t << sts;
  if (info && info->type == kZwNotifyHealthPrg)
    t << " " << info->payload.health_prg.done << "/" << info->payload.health_prg.total;
  if (info && info->type == kZwNotifyHealthRpt) {
    for (uint16_t i = 0; i < info->payload.health_rpt.cnt; i++) {
      const zwnet_health_ent& e = info->payload.health_rpt.ent[i];
      t << " " << e.node_id << ":" << int(e.val) << ":" << int(e.sts);
    }
  }
  static_cast<CbLog*>(user)->Add(t.str());
}

// A Test Node Set with the check's power level 6 and 3 frames towards `test_node`.
Bytes TestNodeSet(uint8_t test_node) { return {0x73, 0x04, test_node, 0x06, 0x00, 0x03}; }

struct RouteRow;

class HealthNetTest : public LibNetTest {
 protected:
  // Each case binds its own 127.18.N.0/24 (CTest runs them at once).
  static int NetOf(const std::string& test) {
    static const char* const kTests[] = {"RoutesAndPowerTests", "StatisticsGiveValueAndCategory",
                                         "StartRefusals", "StatClearAndPowerTestDecryptedByTshark",
                                         "BackgroundNoise"};
    for (int i = 0; i < 5; i++)
      if (test == kTests[i]) return 10 + i;
    ADD_FAILURE() << "no address range for " << test;
    return 99;
  }

  void SetUp() override {
    plt_test_time_scale_set(10);
    plt_test_tick_start_set(0xFFFFFFF0u);
  }
  void TearDown() override {
    StopNet();
    plt_test_time_scale_set(1);
    plt_test_tick_start_set(0);
  }
  void StopNet() {
    lib_.reset();  // before the models its hooks use
    dev_ = nullptr;
    net_ = nullptr;
    health_.reset();
    climate_.reset();
  }

  // A network of the gateway (host 1) and nodes 5 and 6, each with Powerlevel and Version;
  // `nodes` configures their radio health (and, in the library, their protocol versions),
  // `checked` are the nodes that never sleep, `plans` the power-test statuses per host.
  std::string StartNet(const std::vector<HealthNode>& nodes, const std::vector<uint16_t>& checked,
                       const std::map<int, std::vector<uint8_t>>& plans = {},
                       const std::vector<Bytes>& noise = {}, const Bytes& psk = {}) {
    StopNet();
    const int n = NetOf(::testing::UnitTest::GetInstance()->current_test_info()->name());
    lib_ = std::make_unique<zipsim::LibNet>("127.18." + std::to_string(n) + ".", 0);
    zipsim::HealthConfig cfg{.gateway = lib_->Addr(1)};
    for (HealthNode h : nodes) {
      h.addr = lib_->Addr(h.id);
      cfg.nodes.push_back(h);
    }
    if (!noise.empty()) cfg.noise = noise;
    health_ = std::make_unique<zipsim::HealthModel>(cfg);
    climate_ = std::make_unique<zipsim::ClimateModel>();
    for (auto& [host, plan] : plans) climate_->State(lib_->Addr(host)).test_plan = plan;
    lib_->extra_classes = {{0x73, 1}, {0x86, 2}};
    lib_->gw_classes = {{0x67, 2}};
    lib_->class_hook = health_->Hook(climate_->Hook());
    zwnet_init_prm init{};
    init.user = &log_;
    init.notify = OnHealthNote;
    if (std::string e = lib_->Start(init, psk); !e.empty()) return e;
    health_->Install(*lib_->sim);
    dev_ = lib_->dev.get();
    net_ = lib_->net;
    detail::MtxGuard lock(net_->mtx);
    net_->ctl_cap = 0x08;
    net_->zwave_role = 0x01;
    net_->ctl.proto_ver = 0x070C;
    for (const HealthNode& h : cfg.nodes) zwnode_find(&net_->ctl, h.id)->proto_ver = h.proto;
    for (uint16_t id : checked) zwnode_find(&net_->ctl, id)->listen = 1;
    return "";
  }

  void RunRows(const std::vector<RouteRow>& rows);

  // Runs a check to its end: the notification lines.
  std::vector<std::string> Check() {
    {
      std::lock_guard l(log_.mu);
      log_.lines.clear();
    }
    EXPECT_EQ(zwnet_health_chk(net_), 0);
    std::unique_lock l(log_.mu);
    EXPECT_TRUE(log_.cv.wait_for(l, std::chrono::seconds(120), [&] {
      return !log_.lines.empty() && (log_.lines.back() == "0" || log_.lines.back() == "255");
    })) << "the check did not end";
    return log_.lines;
  }
  // Commands equal to `cmd` that simulated host `host` received, bare or supervised (node 6),
  // each once: a retransmission (the same packet again, before the next one) is not counted.
  size_t Count(int host, const Bytes& cmd) {
    size_t n = 0;
    Bytes prev;
    for (const zipsim::LogEntry& e : lib_->sim->Log()) {
      Bytes r;
      if (e.outgoing || e.local != Addr(host) || !zipsim::ZipCommand(e.data, r)) continue;
      const bool again = e.data == prev;
      prev = e.data;
      const bool spv = r.size() >= 4 && r[0] == 0x6C && r[1] == 0x01 && r.size() == 4u + r[3];
      n += !again && (spv ? Bytes(r.begin() + 4, r.end()) : r) == cmd;
    }
    return n;
  }

  CbLog log_;
  std::unique_ptr<zipsim::HealthModel> health_;
  std::unique_ptr<zipsim::ClimateModel> climate_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

// A check of the configured network, and what it must have done: Test Node Sets per
// (host, test node), Test Node Gets per host, whether the noise was measured, the
// notification lines.
struct RouteRow {
  const char* what;
  std::vector<HealthNode> nodes;
  std::vector<uint16_t> checked;
  std::map<int, std::vector<uint8_t>> plans;
  std::vector<Bytes> noise;
  std::map<std::pair<int, uint8_t>, size_t> sets;
  std::map<int, size_t> gets;
  bool noise_asked;
  std::string notes;
};

void HealthNetTest::RunRows(const std::vector<RouteRow>& rows) {
  for (const RouteRow& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(StartNet(r.nodes, r.checked, r.plans, r.noise), "");
    EXPECT_EQ(Joined(Check()), r.notes);
    for (auto& [k, n] : r.sets)
      EXPECT_EQ(Count(k.first, TestNodeSet(k.second)), n) << "host " << k.first;
    for (auto& [host, n] : r.gets) EXPECT_EQ(Count(host, {0x73, 0x05}), n) << "host " << host;
    EXPECT_EQ(health_->NoiseGets() > 0, r.noise_asked);
  }
}

const HealthNode kDirect5{.id = 5};

// The route of the acknowledgements gives the power tests (the far end of each link tests
// towards its near end); a protocol version on it that predates the noise measurement
// skips it; the power tests' statuses decide the links.
TEST_F(HealthNetTest, RoutesAndPowerTests) {
  const HealthNode via5{.id = 6, .route = {5}};
  RunRows({
      {"a direct node and one behind a repeater: one and two power tests",
       {kDirect5, via5},
       {5, 6},
       {},
       {},
       {{{5, 1}, 12}, {{6, 5}, 6}, {{6, 1}, 0}},
       {{5, 12}, {6, 6}},
       true,
       "1 | 2 1/2 | 2 2/2 | 3 5:10:0 6:10:0 | 0"},
      {"protocol 4.05 on the route skips the noise",
       {HealthNode{.id = 5, .proto = 0x0405}, via5},
       {6},
       {},
       {},
       {{{5, 1}, 6}, {{6, 5}, 6}},
       {},
       false,
       "1 | 2 1/1 | 3 6:10:0 | 0"},
      {"no route item: no power test, at most 7",
       {HealthNode{.id = 5, .route_item = false}},
       {5},
       {},
       {},
       {{{5, 1}, 0}},
       {{5, 0}},
       false,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"a power test still running, then passed",
       {kDirect5},
       {5},
       {{5, {2, 1}}},
       {},
       {{{5, 1}, 6}},
       {{5, 12}},
       true,
       "1 | 2 1/1 | 3 5:10:0 | 0"},
      {"a power test running too long fails its link",
       {kDirect5},
       {5},
       {{5, {2}}},
       {},
       {},
       {{5, 18}},
       false,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"a failed power test",
       {kDirect5},
       {5},
       {{5, {0}}},
       {},
       {},
       {{5, 6}},
       false,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
  });
}

// The background noise against the RSSI of the route's hops (dBm bytes: 0xA0 -96, 0xC4
// -60, 0xD0 -48, 0xF0 -16; the special values 0x7D below range, 0x7E above range, 0x7F
// not available).
TEST_F(HealthNetTest, BackgroundNoise) {
  RunRows({
      {"a background 0x7F fails the check",
       {kDirect5},
       {5},
       {},
       {{0xA0, 0x7F, 0xA0}},
       {{{5, 1}, 1}},
       {},
       true,
       "1 | 255"},
      {"a hop below range (0x7D) has no margin",
       {HealthNode{.id = 5, .rssi = {0x7D}}},
       {5},
       {},
       {},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"a hop above range (0x7E) well over the noise",
       {HealthNode{.id = 5, .rssi = {0x7E}}},
       {5},
       {},
       {},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:10:0 | 0"},
      {"noise below range (0x7D) under a hop above range: the 8-bit margin wraps",
       {HealthNode{.id = 5, .rssi = {0x7E}}},
       {5},
       {},
       {{0x7D, 0x7D, 0x7D}},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"noise above range (0x7E) leaves no margin",
       {kDirect5},
       {5},
       {},
       {{0x7E, 0x7E, 0x7E}},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"the five quietest samples count, not the loud half",
       {kDirect5},
       {5},
       {},
       {{0xA0, 0xA0, 0xA0}, {0xF0, 0xF0, 0xF0}},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:10:0 | 0"},
      {"two channels: the transmit channel 1",
       {HealthNode{.id = 5, .tx_ch = 1}},
       {5},
       {},
       {{0xA0, 0xD0}},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
      {"three channels: the transmit channel 2",
       {HealthNode{.id = 5, .tx_ch = 2}},
       {5},
       {},
       {{0xA0, 0xA0, 0xF0}},
       {},
       {},
       true,
       "1 | 2 1/1 | 3 5:7:0 | 0"},
  });
}

// (per, rc, nb, tc, links ok) of the gateway's statistics and the power tests, end to end:
// two nodes per check, each row's value and category in the final table.
TEST_F(HealthNetTest, StatisticsGiveValueAndCategory) {
  struct Row {
    uint8_t per, rc, nb;
    int tc;  // -1: the frames the node received
    bool ok;
    int value, cat;
    std::vector<uint8_t> rc_rounds = {};  // route changes round by round
  };
  const Row rows[] = {
      {0, 0, 3, -1, true, 10, 0},
      {0, 0, 3, 0, true, 0, 3},
      {1, 0, 3, -1, true, 3, 2},
      {2, 0, 3, -1, false, 2, 2},
      {5, 0, 3, -1, true, 1, 2},
      {12, 0, 3, 20, true, 0, 3},
      {0, 1, 3, -1, true, 9, 0},
      {0, 0, 2, -1, true, 8, 0},
      {0, 1, 3, -1, false, 7, 0},
      {0, 1, 2, -1, false, 6, 0},
      {0, 3, 3, -1, true, 5, 1},
      {0, 5, 3, -1, true, 4, 1},
      // Rounds of 10, 10, 10, 10, 10, 9: 59 / 6 leaves 5, past half, so 10; with three rounds
      // of 9, 57 / 6 leaves 3, not past half, so 9.
      {0, 0, 3, -1, true, 10, 0, {0, 0, 0, 0, 0, 1}},
      {0, 0, 3, -1, true, 9, 0, {0, 0, 0, 1, 1, 1}},
  };
  for (size_t i = 0; i < std::size(rows); i += 2) {
    std::vector<HealthNode> nodes;
    std::map<int, std::vector<uint8_t>> plans;
    std::string want = "3";
    for (size_t k = 0; k < 2; k++) {
      const Row& r = rows[i + k];
      const uint16_t id = static_cast<uint16_t>(5 + k);
      nodes.push_back(HealthNode{
          .id = id, .rc = r.rc, .nb = r.nb, .per = r.per, .tc = r.tc, .rc_rounds = r.rc_rounds});
      plans[id] = {static_cast<uint8_t>(r.ok ? 1 : 0)};
      want +=
          " " + std::to_string(id) + ":" + std::to_string(r.value) + ":" + std::to_string(r.cat);
    }
    SCOPED_TRACE(want);
    ASSERT_EQ(StartNet(nodes, {5, 6}, plans), "");
    std::vector<std::string> notes = Check();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[notes.size() - 2], want);
  }
}

// -27 without the capability or with the wrong role, -13 with no node that never sleeps,
// -17 while another operation (or a check) runs; a refused start leaves nothing running.
TEST_F(HealthNetTest, StartRefusals) {
  ASSERT_EQ(StartNet({HealthNode{.id = 5}}, {5}), "");
  struct Row {
    const char* what;
    void (*setup)(_zwnet*);
    void (*undo)(_zwnet*);
    int rc;
  };
  const Row rows[] = {
      // (setup and undo run under the mutex)
      {"capability 0x08 missing",
       [](_zwnet* n) {
         plt_mtx_assert_held(n->mtx);
         n->ctl_cap = 0x04;
       },
       [](_zwnet* n) {
         plt_mtx_assert_held(n->mtx);
         n->ctl_cap = 0x08;
       },
       kZwErrUnsupported},
      {"Z-Wave role 4",
       [](_zwnet* n) {
         plt_mtx_assert_held(n->mtx);
         n->zwave_role = 4;
       },
       [](_zwnet* n) {
         plt_mtx_assert_held(n->mtx);
         n->zwave_role = 1;
       },
       kZwErrUnsupported},
      {"no listening node", [](_zwnet* n) { zwnode_find(&n->ctl, 5)->listen = 0; },
       [](_zwnet* n) { zwnode_find(&n->ctl, 5)->listen = 1; }, kZwErrNodeNotFound},
      {"a sleeping-capable node only", [](_zwnet* n) { zwnode_find(&n->ctl, 5)->sleep_cap = 1; },
       [](_zwnet* n) { zwnode_find(&n->ctl, 5)->sleep_cap = 0; }, kZwErrNodeNotFound},
      {"a network update runs", [](_zwnet* n) { SetCurrOp(n, OP_UPDATE); },
       [](_zwnet* n) { SetCurrOp(n, 0); }, kZwErrLastOpNotDone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      detail::MtxGuard lock(net_->mtx);
      r.setup(net_);
    }
    EXPECT_EQ(zwnet_health_chk(net_), r.rc);
    detail::MtxGuard lock(net_->mtx);
    EXPECT_NE(CurrOp(net_), OP_HEALTH_CHK);
    r.undo(net_);
  }
  EXPECT_EQ(health_->Clears(), 0);
  // A second start while the check runs; the first goes on to its end.
  ASSERT_EQ(zwnet_health_chk(net_), 0);
  EXPECT_EQ(zwnet_health_chk(net_), kZwErrLastOpNotDone);
  ASSERT_TRUE(log_.Wait("0"));
  EXPECT_EQ(Joined(log_.lines), "1 | 2 1/1 | 3 5:10:0 | 0");
}

// The check's Statistics Clear (to the gateway) and Test Node Set (power level 6, three
// frames, towards the controller) read by tshark from a DTLS capture of the loopback.
TEST_F(HealthNetTest, StatClearAndPowerTestDecryptedByTshark) {
  const Bytes psk = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xA8,
                     0xB9, 0xCA, 0xDB, 0xEC, 0xFD, 0x0E, 0x1F, 0x20};
  hubwarden::testing::TempDir dir;
  const std::string cap = dir.path() + "/nhchk.pcapng";
  {
    HW_LO_CAPTURE(dump, "udp and net " + zipsim::TestNet("127.18.13.") + "0/24", cap);
    ASSERT_EQ(StartNet({HealthNode{.id = 5}}, {5}, {}, {}, psk), "");
    EXPECT_EQ(Joined(Check()), "1 | 2 1/1 | 3 5:10:0 | 0");
    StopNet();
    ASSERT_EQ(dump.Flush(), "");
  }
  std::string out;
  ASSERT_EQ(zipsim::DtlsPayloads(cap, psk, out), 0) << out;
  // One Z/IP packet per line: the command ends it.
  size_t clears = 0, sets = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    auto ends = [&](const std::string& s) { return l.size() > s.size() && l.ends_with(s); };
    clears += ends("6706");
    sets += ends(zipsim::HexOf(TestNodeSet(1)));
  }
  // One of each per round (a late acknowledgement may have one sent again).
  EXPECT_GE(clears, 6u) << out;
  EXPECT_GE(sets, 6u) << out;
}

// A network started for real (the gateway model, the interview, the facilities): the
// gateway's statistics class version gives the capability, the interview reads each
// node's protocol version from its Version Report, so the route through a 4.05 node skips
// the noise and the direct node's does not; an exit during a check ends it without a
// later notification.
// Real time here: the start-up's machines and the check's 1 s noise time-outs as in the field.
class HealthStartTest : public IviewFixture {
 protected:
  void SetUp() override { plt_test_tick_start_set(0xFFFFFFF0u); }
  void TearDown() override {
    IviewFixture::TearDown();  // the network before the models its hooks use
    plt_test_tick_start_set(0);
  }
  std::unique_ptr<zipsim::HealthModel> health_;
  zipsim::ClimateModel climate_;
};

TEST_F(HealthStartTest, InterviewedVersionsAndAnExitDuringACheck) {
  prefix_ = zipsim::TestNet("127.18.15.");
  zipsim::HealthConfig cfg{.gateway = Addr(1)};
  cfg.nodes = {HealthNode{.id = 5, .addr = Addr(5)},
               HealthNode{.id = 6, .addr = Addr(6), .route = {5}, .proto = 0x0405}};
  health_ = std::make_unique<zipsim::HealthModel>(cfg);
  zipsim::EpModel ep;
  ep.classes = {{0x25, 1}, {0x73, 1}, {0x86, 2}};
  StartModels(prefix_, {{5, {0x25, 0x73, 0x86}, ep}, {6, {0x25, 0x73, 0x86}, ep}},
              health_->Hook(climate_.Hook()),
              [&](zipsim::GwModelConfig& gw, std::vector<zipsim::NodeModel>& models) {
                gw.classes.push_back(0x67);
                gw.versions[0x67] = 2;
                zipsim::EpModel gep;
                gep.classes = {{0x67, 2}};
                models.push_back(zipsim::NodeModel{Addr(1), {{0, gep}}});
              });
  health_->Install(*sim_);
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  for (auto [id, proto] : {std::pair<uint16_t, uint16_t>{5, 0x070C}, {6, 0x0405}}) {
    _zwnoded d{};
    ASSERT_EQ(zwnet_get_node_by_id(net_, id, &d), 0);
    EXPECT_EQ(d.proto_ver, proto) << id;
  }
  app_.Clear();
  // The start-up's save of the node information may still hold the one operation (-17).
  int rc = kZwErrLastOpNotDone;
  for (int i = 0; i < 400 && rc == kZwErrLastOpNotDone; i++) {
    rc = zwnet_health_chk(net_);
    if (rc == kZwErrLastOpNotDone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(app_.Wait(OP_HEALTH_CHK, 0));
  EXPECT_TRUE(app_.Wait(OP_HEALTH_CHK, 3));
  // Ten samples in each of node 5's six rounds (a late report is asked again), none in
  // node 6's.
  EXPECT_GE(health_->NoiseGets(), 6 * 10);
  EXPECT_LT(health_->NoiseGets(), 2 * 6 * 10);
  EXPECT_GE(health_->StatGets(6), 6);

  app_.Clear();
  ASSERT_EQ(zwnet_health_chk(net_), 0);
  ASSERT_TRUE(app_.Wait(OP_HEALTH_CHK, 1));
  zwnet_exit(net_);
  net_ = nullptr;
  size_t after;
  {
    std::lock_guard l(app_.mu);
    after = app_.notes.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard l(app_.mu);
  EXPECT_EQ(app_.notes.size(), after);
  for (auto& n : app_.notes) EXPECT_NE(n.second, 0u) << "the interrupted check reported success";
}

}  // namespace
}  // namespace hubwarden::zwave::lib
