// Commands nodes address to the controller, driven from the simulator: the lifeline group,
// group information and versions, Supervision Reports, Simple AV Control, and the
// multi-command machine (forwarding to the gateway's node, packing of the answers).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/network/context.h"
#include "zip/network/multi_command.h"
#include "zip/platform/internal.h"
#include "zipsim/lib_net.h"

namespace hubwarden::zwave::lib {
namespace {

using zipsim::Bytes;

struct CtlrSeen {
  std::mutex mu;
  std::vector<std::string> unhandled;
  std::vector<std::vector<uint16_t>> av_keys;
};
CtlrSeen* g_ctlr_seen = nullptr;

class CtlrCmd : public ::testing::Test {
 protected:
  // Each case its own 127.24.N.0/24 (N from 20 on).
  static int NetOf(const std::string& test) {
    static const char* const kTests[] = {"AnswersTable", "MultiCommandForwardingAndPacking",
                                         "HeldCommandsReplayedInOrder"};
    for (int i = 0; i < static_cast<int>(std::size(kTests)); i++)
      if (test == kTests[i]) return 20 + i;
    ADD_FAILURE() << "no address range for " << test;
    return 99;
  }

  void SetUp() override {
    const int n = NetOf(::testing::UnitTest::GetInstance()->current_test_info()->name());
    lib_ = std::make_unique<zipsim::LibNet>("127.24." + std::to_string(n) + ".", 0);
    // The controller's classes (its device model answers the forwarded Gets).
    lib_->gw_classes = {{0x85, 2}, {0x8E, 3}, {0x59, 3}, {0x86, 3}, {0x6C, 1},
                        {0x72, 2}, {0x73, 1}, {0x7A, 4}, {0x8F, 1}};
    g_ctlr_seen = &seen_;
    zwnet_init_prm init{};
    init.user = this;
    init.unhandled_cmd = [](void*, uint16_t node, uint8_t ep, uint8_t* cmd, uint16_t len) {
      std::lock_guard l(g_ctlr_seen->mu);
      char b[16];
      snprintf(b, sizeof b, "%u/%u:", node, ep);
      std::string s = b;
      for (uint16_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02X", cmd[i]);
        s += b;
      }
      g_ctlr_seen->unhandled.push_back(s);
    };
    ASSERT_EQ(lib_->Start(init), "");
    net_ = lib_->net;
    dev_ = lib_->dev.get();
    detail::MtxGuard lock(net_->mtx);
    net_->ctl_propty |= 0x04;  // the gateway's unsolicited destination is this client
    ASSERT_EQ(zwnet_sup_cmd_cls_build(nullptr, 0, &net_->sup_cmd_cls, &net_->sup_cmd_cls_cnt), 0);
    ASSERT_EQ(zwnet_lifeline_group_add(net_), 0);
    // Node 5 takes Multi Command answers packed; node 6 one by one.
    zwif_add(&zwnode_find(&net_->ctl, 5)->ep, zwif_create(0x8F, 1, 0));
    net_->init.av_set = [](zwepd_p, uint16_t* keys, uint8_t cnt, uint8_t) {
      std::lock_guard l(g_ctlr_seen->mu);
      g_ctlr_seen->av_keys.emplace_back(keys, keys + cnt);
    };
    net_->av_sup_bitmask = static_cast<uint8_t*>(calloc(40, 1));
    net_->av_sup_bitmask_len = 40;
    for (int i = 0; i < 40; i++) net_->av_sup_bitmask[i] = static_cast<uint8_t>(i);
  }
  void TearDown() override {
    lib_.reset();
    g_ctlr_seen = nullptr;
  }

  std::string Addr(int host) { return lib_->Addr(host); }
  // A frame from a node to the client; dst_ep with 0x80: bit-addressed (multicast).
  void From(int host, const Bytes& cmd, uint8_t src_ep = 0, uint8_t dst_ep = 0) {
    lib_->sim->SendTo(Addr(host), "127.0.0.1", lib_->HostPort(),
                      zipsim::codec::Packet(cmd, seq_++, false, src_ep, dst_ep));
  }
  size_t Mark(int host) { return dev_->Received(Addr(host)).size(); }
  // The frames a node received after mark, once `want` of them arrived (or after a
  // short quiet time when none is expected).
  std::vector<Bytes> After(int host, size_t mark, size_t want) {
    if (want == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    } else {
      dev_->WaitReceived(Addr(host),
                         [&](const std::vector<Bytes>& r) { return r.size() >= mark + want; });
    }
    auto r = dev_->Received(Addr(host));
    return std::vector<Bytes>(r.begin() + static_cast<long>(std::min(mark, r.size())), r.end());
  }
  _zwnet::zwagi_grp Member() {
    detail::MtxGuard lock(net_->mtx);
    return *net_->agi_grp;
  }
  size_t Unhandled() {
    std::lock_guard l(seen_.mu);
    return seen_.unhandled.size();
  }
  // A Supervision Get around cmd with that session byte.
  static Bytes Spv(uint8_t sess, const Bytes& cmd) {
    Bytes b{0x6C, 0x01, sess, static_cast<uint8_t>(cmd.size())};
    b.insert(b.end(), cmd.begin(), cmd.end());
    return b;
  }
  static Bytes Mcmd(const std::vector<Bytes>& cmds) {
    Bytes b{0x8F, 0x01, static_cast<uint8_t>(cmds.size())};
    for (const Bytes& c : cmds) {
      b.push_back(static_cast<uint8_t>(c.size()));
      b.insert(b.end(), c.begin(), c.end());
    }
    return b;
  }

  CtlrSeen seen_;
  std::unique_ptr<zipsim::LibNet> lib_;
  zipsim::DeviceModels* dev_ = nullptr;
  _zwnet* net_ = nullptr;
  uint8_t seq_ = 0x10;
};

const Bytes kLifelineName = {0x59, 0x02, 0x01, 0x08, 'L', 'i', 'f', 'e', 'l', 'i', 'n', 'e'};

// One row per request: the frame a node sends (host, bytes, bit-addressed), what it gets
// back, and the lifeline member afterwards.
TEST_F(CtlrCmd, AnswersTable) {
  struct Row {
    const char* name;
    int host;
    Bytes cmd;
    std::vector<Bytes> answers;
    int member;  // the lifeline's node afterwards (-1: not checked)
    int member_ep = -1;
    uint8_t dst_ep = 0;
  } rows[] = {
      {"Set fills the lifeline", 5, {0x85, 0x01, 0x01, 0x05}, {}, 5},
      {"the same node again: accepted",
       5,
       Spv(0x41, {0x85, 0x01, 0x01, 0x05}),
       {{0x6C, 0x02, 0x01, 0xFF, 0x00}},
       5},
      {"another node: refused, member stays",
       6,
       Spv(0x42, {0x85, 0x01, 0x01, 0x06}),
       {{0x6C, 0x02, 0x02, 0x02, 0x00}},
       5},
      {"Get of group 7 reports group 1",
       5,
       {0x85, 0x02, 0x07},
       {{0x85, 0x03, 0x01, 0x01, 0x00, 0x05}},
       5},
      {"Set of group 2 under Supervision: fail",
       5,
       Spv(0x45, {0x85, 0x01, 0x02, 0x05}),
       {{0x6C, 0x02, 0x05, 0x02, 0x00}},
       5},
      {"a class the controller lacks under Supervision: no support",
       5,
       Spv(0x46, {0x31, 0x05, 0x01, 0x22, 0x00, 0x10}),
       {{0x6C, 0x02, 0x06, 0x00, 0x00}},
       5},
      {"Groupings Get", 5, {0x85, 0x05}, {{0x85, 0x06, 0x01}}, 5},
      {"Remove clears", 5, {0x85, 0x04, 0x01, 0x05}, {}, 0},
      {"Multi Channel Set with marker, node 5, end point 2",
       5,
       {0x8E, 0x01, 0x01, 0x00, 0x05, 0x02},
       {},
       5,
       2},
      {"Multi Channel Get",
       5,
       {0x8E, 0x02, 0x01},
       {{0x8E, 0x03, 0x01, 0x01, 0x00, 0x00, 0x05, 0x02}},
       5,
       2},
      {"Association Remove of node 5 leaves the end point member",
       5,
       {0x85, 0x04, 0x01, 0x05},
       {},
       5,
       2},
      {"Association Get does not list an end point member",
       5,
       {0x85, 0x02, 0x01},
       {{0x85, 0x03, 0x01, 0x01, 0x00}},
       5,
       2},
      {"Multi Channel Remove with marker, node 5, end point 2 clears",
       5,
       {0x8E, 0x04, 0x01, 0x00, 0x05, 0x02},
       {},
       0},
      {"group information in list mode",
       5,
       {0x59, 0x03, 0x40, 0x01},
       {{0x59, 0x04, 0x81, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
       0},
      {"group name", 5, {0x59, 0x01, 0x01}, {kLifelineName}, 0},
      {"command list", 5, {0x59, 0x05, 0x00, 0x01}, {{0x59, 0x06, 0x01, 0x02, 0x5A, 0x01}}, 0},
      {"version of a built-in class", 5, {0x86, 0x13, 0x85}, {{0x86, 0x14, 0x85, 0x03}}, 0},
      {"version the gateway's interface knows",
       5,
       {0x86, 0x13, 0x72},
       {{0x86, 0x14, 0x72, 0x02}},
       0},
      {"version of an unknown class", 5, {0x86, 0x13, 0x25}, {{0x86, 0x14, 0x25, 0x00}}, 0},
      {"multicast Supervision Get: processed, not answered",
       5,
       Spv(0x47, {0x85, 0x01, 0x01, 0x05}),
       {},
       0,
       -1,
       0x81},
      {"Supervision around an empty Multi Command: fail, nothing dispatched",
       5,
       Spv(0x48, {0x8F, 0x01, 0x00, 0x00}),
       {{0x6C, 0x02, 0x08, 0x02, 0x00}},
       0},
      {"a multicast Get reaches no handler", 5, {0x59, 0x01, 0x01}, {}, 0, -1, 0x81},
      {"AV Get: supported reports", 5, {0x94, 0x02}, {{0x94, 0x03, 0x02}}, 0},
  };
  size_t unhandled = Unhandled();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t m = Mark(r.host);
    From(r.host, r.cmd, 0, r.dst_ep);
    EXPECT_EQ(After(r.host, m, r.answers.size()), r.answers);
    if (r.member >= 0) {
      // A change without an answer: give the receive path time to apply it.
      for (int i = 0; i < 100 && Member().member.node_id != r.member; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto g = Member();
      EXPECT_EQ(g.member.node_id, r.member);
      EXPECT_EQ(g.member.ep_id_valid, r.member_ep >= 0 ? 1 : 0);
      if (r.member_ep >= 0) {
        EXPECT_EQ(g.member.ep_id, r.member_ep);
      }
    }
  }
  // Only the bit-addressed Set reached the application (addressed to an end point); the
  // supervised class the controller lacks, the multicast Get and the empty batch did not.
  EXPECT_EQ(Unhandled() - unhandled, 1u);

  // Simple AV Control: a repeated sequence number calls av_set once; 25 keys come as 20.
  Bytes av{0x94, 0x01, 0x33, 0x00, 0x00, 0x00};
  for (int k = 0; k < 25; k++) av.insert(av.end(), {0x00, static_cast<uint8_t>(k + 1)});
  const size_t av_mark = Mark(5);
  From(5, av);
  From(5, av);
  From(5, {0x94, 0x04, 0x02});
  ASSERT_EQ(After(5, av_mark, 1).size(), 1u);
  {
    std::lock_guard l(seen_.mu);
    ASSERT_EQ(seen_.av_keys.size(), 1u);
    EXPECT_EQ(seen_.av_keys[0].size(), 20u);
    EXPECT_EQ(seen_.av_keys[0][19], 20);
  }
  auto sup = dev_->Received(Addr(5)).back();
  ASSERT_EQ(sup.size(), 11u);  // bytes 32..39 of the bit mask
  EXPECT_EQ(sup[3], 32);
  // Not the unsolicited destination: nothing is answered.
  {
    detail::MtxGuard lock(net_->mtx);
    net_->ctl_propty &= static_cast<uint8_t>(~0x04);
  }
  const size_t m = Mark(5);
  From(5, {0x85, 0x02, 0x01});
  EXPECT_TRUE(After(5, m, 0).empty());
}

TEST_F(CtlrCmd, MultiCommandForwardingAndPacking) {
  // Local answers and a Get forwarded to the gateway's node, packed in one frame.
  size_t m = Mark(5);
  const size_t gw = Mark(1);
  From(5, Mcmd({{0x85, 0x02, 0x01}, {0x86, 0x13, 0x85}, {0x72, 0x04}}));
  auto got = After(5, m, 1);
  ASSERT_EQ(got.size(), 1u);
  const Bytes want{0x8F, 0x01, 0x03, 5,    0x85, 0x03, 0x01, 0x01, 0x00, 4,    0x86, 0x14,
                   0x85, 0x03, 8,    0x72, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(got[0].size(), want.size());
  EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 15), Bytes(want.begin(), want.begin() + 15));
  auto to_gw = After(1, gw, 1);
  ASSERT_FALSE(to_gw.empty());
  EXPECT_EQ(to_gw[0], (Bytes{0x72, 0x04}));

  // 52 bytes of answers for a node without security: 3 whole answers (39 bytes) in the
  // first frame, the last after its send status.
  m = Mark(5);
  const Bytes name{0x59, 0x01, 0x01};
  From(5, Mcmd({name, name, name, name}));
  got = After(5, m, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 3u + 39u);
  EXPECT_EQ(got[0][2], 3);
  EXPECT_EQ(got[1].size(), 3u + 13u);
  EXPECT_EQ(got[1][2], 1);

  // A node without Multi Command gets one answer per frame.
  m = Mark(6);
  From(6, Mcmd({{0x85, 0x05}, {0x86, 0x13, 0x59}}));
  EXPECT_EQ(After(6, m, 2), (std::vector<Bytes>{{0x85, 0x06, 0x01}, {0x86, 0x14, 0x59, 0x03}}));

  // Only forwarded Sets: the gateway gets them, the node nothing; an invalid one goes to
  // the application.
  m = Mark(5);
  const size_t gw2 = Mark(1);
  const size_t un = Unhandled();
  From(5, Mcmd({{0x73, 0x01, 0x00}, {0x73, 0x01, 0x0A}}));
  EXPECT_EQ(After(1, gw2, 1), (std::vector<Bytes>{{0x73, 0x01, 0x00}}));
  EXPECT_TRUE(After(5, m, 0).empty());
  EXPECT_EQ(Unhandled() - un, 1u);

  // A report the gateway sends after the 1 s wait is not collected.
  m = Mark(5);
  From(5, Mcmd({{0x85, 0x05}, {0x7A, 0x01}}));
  got = After(5, m, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x8F, 0x01, 0x01, 3, 0x85, 0x06, 0x01}));
  dev_->Push(Addr(1), {0x7A, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(After(5, Mark(5), 0).empty());
}

TEST(CtlrCmdUnit, FrameLimitsAndChecks) {
  struct Lim {
    uint16_t flag, encap, want;
  } lims[] = {
      {kFrmHost, 0, 44},
      {kFrmHost | kFrmSecure, 0, 46},
      {kFrmHost | kFrmEncap, 0x0100, 26},
      {kFrmHost | kFrmEncap | kFrmSecure, 0x0400, 26},
      {kFrmHost | kFrmEncap | kFrmSecure, 0x8000, 46},
      {kFrmHost | kFrmEncap | kFrmSecure, 0x0000, 44},
  };
  for (const Lim& l : lims)
    EXPECT_EQ(zwnet_mul_cmd_frm_limit(l.flag, l.encap), l.want) << l.flag << " " << l.encap;
  struct Mc {
    uint8_t cnt;
    Bytes b;
    int want;
  } mcs[] = {
      {1, {2, 0x85, 0x02}, 1}, {2, {2, 0x85, 0x02, 1, 0x20}, 1},
      {2, {2, 0x85, 0x02}, 0}, {1, {0}, 0},
      {1, {3, 0x85, 0x02}, 0}, {0, {}, 1},
  };
  for (const Mc& c : mcs)
    EXPECT_EQ(zwnet_mul_cmd_valid(c.cnt, c.b.data(), static_cast<uint16_t>(c.b.size())), c.want);
  struct Spv {
    Bytes b;
    int want;
  } spvs[] = {
      {{0x73, 0x01, 0x00}, 1},
      {{0x73, 0x01, 0x05}, 0},
      {{0x73, 0x01, 0x05, 0x0A}, 1},
      {{0x73, 0x01, 0x0A, 0x0A}, 0},
      {{0x73, 0x04, 0x05, 0x09, 0x00, 0x01}, 1},
      {{0x73, 0x04, 0x05, 0x09, 0x00, 0x00}, 0},
      {{0x73, 0x04, 0x05, 0x0A, 0x00, 0x01}, 0},
      {{0x87, 0x01, 0x63}, 1},
      {{0x87, 0x01, 0x64}, 0},
      {{0x87, 0x01, 0xFF}, 1},
      {{0x87, 0x01, 0x00, 0x01, 0x01, 0x02, 0x03}, 1},
      {{0x87, 0x01, 0x00, 0x01, 0x01, 0x02}, 0},
      {{0x87, 0x01, 0x00, 0x00}, 1},
  };
  for (const Spv& s : spvs)
    EXPECT_EQ(zwnet_spv_set_chk(s.b.data(), static_cast<uint16_t>(s.b.size())), s.want);
}

std::mutex g_hold_mu;
std::vector<std::string> g_hold_trace;
void HoldTrace(void* msg) {
  std::lock_guard l(g_hold_mu);
  g_hold_trace.emplace_back(static_cast<const char*>(msg));
}

// Commands of senders the library cannot map to a node, while the network has no node yet
// (any host that reaches the client's port can send them): at most kHeldCmdLimit wait,
// the latest ones in their order; the dropped ones are counted, with a trace line at each
// power of two, and more commands than a 16-bit count holds change nothing of that.
TEST(CtlrCmdUnit, HeldCommandsBounded) {
  {
    std::lock_guard l(g_hold_mu);
    g_hold_trace.clear();
  }
  _zwnet* net = zwnet_ctx_alloc(HoldTrace);
  ASSERT_NE(net, nullptr);
  {
    detail::MtxGuard lock(net->mtx);
    net->ctl.nodeid = 1;
  }
  frm_rx_info ep{};
  zwnet_rx_info rx{};
  rx.src_node = kRxUnknownNode;
  rx.ep_addr = &ep;
  rx.net = net;
  constexpr uint32_t kSent = 70000;
  for (uint32_t i = 0; i < kSent; i++) {
    uint8_t cmd[5] = {0x20, 0x03, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                      static_cast<uint8_t>(i)};
    detail::MtxGuard lock(net->mtx);
    ASSERT_EQ(zwnet_cmd_hold(net, cmd, sizeof cmd, &rx), 1) << i;
    ASSERT_EQ(net->appl_cmd_cnt, std::min<uint32_t>(i + 1, kHeldCmdLimit)) << i;
  }
  {
    detail::MtxGuard lock(net->mtx);
    EXPECT_EQ(net->appl_cmd_dropped, kSent - kHeldCmdLimit);
    for (uint32_t k = 0; k < kHeldCmdLimit; k++) {
      const zwnet_held_cmd& h = net->appl_cmd_saved[k];
      const uint32_t want = kSent - kHeldCmdLimit + k;
      ASSERT_EQ(h.len, 5);
      EXPECT_EQ(static_cast<uint32_t>(h.cmd[2] << 16 | h.cmd[3] << 8 | h.cmd[4]), want) << k;
    }
  }
  int lines = 0;
  {
    std::lock_guard l(g_hold_mu);
    for (const auto& t : g_hold_trace) lines += t.find("the oldest dropped") != std::string::npos;
  }
  EXPECT_EQ(lines, std::bit_width(kSent - kHeldCmdLimit));  // 1, 2, 4, ... dropped
  // A known sender is not held.
  rx.src_node = 5;
  uint8_t cmd[2] = {0x20, 0x03};
  {
    detail::MtxGuard lock(net->mtx);
    EXPECT_EQ(zwnet_cmd_hold(net, cmd, sizeof cmd, &rx), 0);
    zwnet_held_cmd_clear(net);
    EXPECT_EQ(net->appl_cmd_cnt, 0);
    EXPECT_EQ(net->appl_cmd_dropped, 0u);
  }
  zwnet_ctx_free(net);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
