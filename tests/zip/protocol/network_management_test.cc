// Network-management requests and replies through the whole layer stack against the
// gateway simulator: each request leaves with its exact bytes, the simulator answers with
// a scripted reply that echoes the request's sequence number, and the decoded record
// reaches the request's reply slot. Also: replies with a wrong sequence number, default
// receivers, one-shot slots, and what the dispatcher passes on.
#include "zip/protocol/network_management.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zip/platform/platform.h"
#include "zip/protocol/application.h"
#include "zipsim/nm_script.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib {
namespace {

using Bytes = std::vector<uint8_t>;
using zipsim::NmScript;

// Joins the numbers with commas, in upper-case hex without a prefix when hex is set. With n of 0
// the result is the empty string, which is why an event can end in "cc= sec=". The buffer takes a
// comma and at most five digits at a time.
std::string Join(const uint16_t* v, int n, bool hex = false) {
  std::string s;
  char b[16];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, hex ? "%s%X" : "%s%u", i ? "," : "", v[i]);
    s += b;
  }
  return s;
}

// The stack (platform, zwhci_init) against a simulator, with every callback recorded as
// one line of text.
class NmStack {
 public:
  // dtls: the simulator and the stack use DTLS with a pre-shared key.
  explicit NmStack(const std::string& gw, bool dtls = false) : gw_(gw), dtls_(dtls) {}
  // Runs also when a fatal assertion makes the test return early, so a stack that came up is taken
  // down whatever the test's outcome.
  ~NmStack() { Stop(); }

  // The simulator is started first, so it is listening by the time zwhci_init runs. A failed
  // ASSERT returns from this method and not from the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The two flags are set only after their init call succeeded, and Stop
  // uses them to undo just what was done.
  void Start() {
    zipsim::Config cfg;
    cfg.addresses = {gw_};
    cfg.answer_probe = false;  // node-info-cached Gets are scripted here
    cfg.dtls = dtls_;
    cfg.nd_nodes = nd_nodes_;
    cfg.psk = kPsk;
    sim_ = std::make_unique<zipsim::Simulator>(cfg);
    zipsim::StartOrThrow(*sim_);
    script_ = std::make_unique<NmScript>(*sim_, gw_, dtls_);
    ASSERT_EQ(plt_init(&plt_, nullptr), 0);
    plt_up_ = true;
    // The braces value-initialise the context, so a callback or slot that is not assigned below
    // does not start out as garbage.
    ctx_.reset(new _appl_layer_ctx{});
    ctx_->plt_ctx = &plt_;
    // The callbacks are static functions that receive just the context; Rec gets back to this
    // object through the data pointer.
    ctx_->data = this;
    ctx_->application_command_handler_cb = OnOther;
    // The default receivers write the same text as the slot callbacks but with "default " in
    // front, so an event shows which of the two routes a reply took.
    ctx_->nodelst_cb = OnDefaultNodeList;
    ctx_->failed_nlst_cb = OnDefaultFailed;
    ctx_->add_node_sts_cb = OnDefaultAdd;
    ctx_->appl_sts_cb = OnApplSts;
    ctx_->ss_started_cb = OnSmartStart;
    ctx_->inif_cb = OnInif;
    ctx_->pl_entry_cb = OnDefaultPl;
    // A local array that prm refers to by pointer, so prm.zip_router is good only until Start
    // returns.
    uint8_t gw[4];
    inet_pton(AF_INET, gw_.c_str(), gw);
    zwhci_init_prm prm{};
    prm.zip_router = gw;
    prm.use_ipv4 = 1;
    if (dtls_) {
      prm.dtls_psk = kPsk.data();
      // The length field is one byte wide; the sixteen-byte key fits.
      prm.dtls_psk_len = static_cast<uint8_t>(kPsk.size());
    }
    ASSERT_EQ(zwhci_init(ctx_.get(), &prm), 0);
    stack_up_ = true;
  }
  // Takes things down in the reverse order of Start: the script built on the simulator, then the
  // stack, then the platform that ctx_->plt_ctx points to, and the simulator last, so the gateway
  // is still there while the stack closes. The flags make this work after a Start that got only
  // part of the way.
  void Stop() {
    script_.reset();
    if (stack_up_) zwhci_exit(ctx_.get());
    stack_up_ = false;
    if (plt_up_) plt_exit(&plt_);
    plt_up_ = false;
    if (sim_) sim_->Stop();
  }

  // Nodes the simulated gateway answers Z/IP ND requests for (set before Start).
  void SetNdNodes(std::vector<zipsim::NdNode> n) { nd_nodes_ = std::move(n); }
  // Null until Start has created the context; script() likewise needs a Start that got as far as
  // creating the script.
  _appl_layer_ctx* ctx() { return ctx_.get(); }
  NmScript& script() { return *script_; }

  // n is the total number of events since the object was made, not the number of new ones, so a
  // test counts up: 1, then 2, and so on. An event recorded before the call counts too, because
  // the predicate is checked before sleeping. Returns false when the limit passes first.
  bool WaitEvents(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return ev_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while callbacks on other
  // threads go on appending.
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return ev_;
  }
  // Feeds a command to the dispatcher as if it came from ip.
  void Dispatch(const Bytes& cmd, const std::string& ip) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(4123);
    inet_pton(AF_INET, ip.c_str(), &src.sin_addr);
    // A writable copy, since the dispatcher takes a non-const pointer. It is exactly as long as
    // the command, so a decoder that reads too far leaves the allocation, where a memory checker
    // can notice it.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cmd.size()]);
    memcpy(buf.get(), cmd.data(), cmd.size());
    frm_rx_info info{};
    appl_cmd_dispatch(&ctx_->ssn_ctx, reinterpret_cast<sockaddr*>(&src), &info, buf.get(),
                      static_cast<uint16_t>(cmd.size()), 0, 0);
  }

  // ---- recorders ----
  static void Rec(_appl_layer_ctx* c, const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    auto* self = static_cast<NmStack*>(c->data);
    {
      // The text is formatted before the lock is taken and waiters are woken after it is released,
      // so the lock covers just the append.
      std::lock_guard l(self->mu_);
      self->ev_.push_back(b);
    }
    self->cv_.notify_all();
  }
  static void NodeList(_appl_layer_ctx* c, const char* who, uint8_t sts, uint16_t ctl,
                       node_id_list* l) {
    Rec(c, "%snodelist sts=%u ctl=%u ids=%s", who, sts, ctl, Join(l->ids, l->cnt).c_str());
  }
  static void OnNodeList(_appl_layer_ctx* c, uint8_t sts, uint16_t ctl, node_id_list* l) {
    NodeList(c, "", sts, ctl, l);
  }
  static void OnDefaultNodeList(_appl_layer_ctx* c, uint8_t sts, uint16_t ctl, node_id_list* l) {
    NodeList(c, "default ", sts, ctl, l);
  }
  static void OnFailed(_appl_layer_ctx* c, node_id_list* l) {
    Rec(c, "failed ids=%s", Join(l->ids, l->cnt).c_str());
  }
  static void OnDefaultFailed(_appl_layer_ctx* c, node_id_list* l) {
    Rec(c, "default failed ids=%s", Join(l->ids, l->cnt).c_str());
  }
  // Command classes are printed in hex and the other numbers in decimal: a granted-keys byte of
  // 0x87 appears as keys=135, while class 0x25 appears as cc=25.
  static void OnNodeInfo(_appl_layer_ctx* c, appl_node_info* n) {
    Rec(c,
        "nodeinfo node=%u sts=%u age=%u listen=%u opt=%u sensor=%u keys=%u dev=%u,%u,%u cc=%s "
        "sec=%s",
        n->node_id, n->status, n->age, n->listen, n->optional, n->sensor, n->grnt_keys, n->basic,
        n->generic, n->specific, Join(n->cc_list, n->cc_cnt, true).c_str(),
        Join(n->sec_cc_list, n->sec_cc_cnt, true).c_str());
  }
  static void OnSts(_appl_layer_ctx* c, uint8_t sts) { Rec(c, "sts=%u", sts); }
  static void OnNodeSts(_appl_layer_ctx* c, uint8_t sts, uint16_t node) {
    Rec(c, "nodests sts=%u node=%u", sts, node);
  }
  static void OnLearn(_appl_layer_ctx* c, appl_learn_mode_rpt* r) {
    Rec(c, "learn sts=%u node=%u valid=%d", r->status, r->node_id, r->valid);
  }
  // Reads dsk[0] and dsk[15] whatever len says, so the caller must hand over at least sixteen
  // bytes.
  static void OnDsk(_appl_layer_ctx* c, uint8_t* dsk, uint8_t len, uint8_t mode) {
    Rec(c, "dsk len=%u mode=%u first=%u last=%u", len, mode, dsk[0], dsk[15]);
  }
  static void OnEpCnt(_appl_layer_ctx* c, uint16_t node, uint8_t ind, uint8_t aggr) {
    Rec(c, "epcnt node=%u ind=%u aggr=%u", node, ind, aggr);
  }
  static void OnEpCap(_appl_layer_ctx* c, appl_ep_cap* e) {
    Rec(c, "epcap node=%u ep=%u dev=%u,%u cc=%s", e->node_id, e->ep, e->generic, e->specific,
        Join(e->cc_list, e->cc_cnt, true).c_str());
  }
  // The members are single bytes and Join takes 16-bit values, so the list is built here.
  static void OnAggr(_appl_layer_ctx* c, uint16_t node, uint8_t ep, uint8_t n, uint8_t* m) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(m[i]);
    Rec(c, "aggr node=%u ep=%u mbr=%s", node, ep, s.c_str());
  }
  // The command byte tells which part of rpt was filled in, so it has to be looked at before any
  // field is read. 0x02 and 0x16 share the add layout. Any command without a case of its own is
  // printed as a DSK report, for example 0x13.
  static void Add(_appl_layer_ctx* c, const char* who, appl_add_node_rpt* r) {
    switch (r->cmd) {
      case 0x02:
      case 0x16:
        Rec(c, "%sadd cmd=%u sts=%u node=%u listen=%u keys_valid=%d dsk=%u", who, r->cmd,
            r->rpt.add.status, r->rpt.add.node_id, r->rpt.add.listen, r->rpt.add.keys_valid,
            r->rpt.add.dsk_len);
        break;
      case 0x0A:
        Rec(c, "%sreplace sts=%u node=%u keys_valid=%d", who, r->rpt.rplc.status,
            r->rpt.rplc.node_id, r->rpt.rplc.keys_valid);
        break;
      case 0x11:
        Rec(c, "%skeys req=%u csa=%u", who, r->rpt.keys.req_keys, r->rpt.keys.req_csa);
        break;
      default:
        Rec(c, "%sdskrpt len=%u", who, r->rpt.dsk.dsk_len);
    }
  }
  static void OnAdd(_appl_layer_ctx* c, appl_add_node_rpt* r) { Add(c, "", r); }
  // Same record type as OnAdd. The "slot8 " prefix is what tells the two callbacks apart when a
  // keys or DSK report could go to either slot.
  static void OnReplace(_appl_layer_ctx* c, appl_add_node_rpt* r) { Add(c, "slot8 ", r); }
  static void OnDefaultAdd(_appl_layer_ctx* c, appl_add_node_rpt* r) { Add(c, "default ", r); }
  // Prints the item types as decoded, which is not the byte on the wire: the type is the upper
  // seven bits, so 0x64 shows as 50, 0x68 as 52 and 0x6D as 54.
  static std::string Types(appl_pl_item* it, uint16_t n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(it[i]._type);
    return s;
  }
  // dsk[0] is printed even when the reply has no DSK; the tests expect it to be 0 then.
  static void OnPlIter(_appl_layer_ctx* c, uint8_t rem, appl_pl_entry* e, appl_pl_item* it,
                       uint16_t n) {
    Rec(c, "pliter rem=%u dsk=%u first=%u items=%s", rem, e->dsk_len, e->dsk[0],
        Types(it, n).c_str());
  }
  // Its text differs from OnPlIter's, so an event would reveal that a later iteration Get had
  // replaced the registered callback.
  static void OnPlIter2(_appl_layer_ctx* c, uint8_t rem, appl_pl_entry*, appl_pl_item*, uint16_t) {
    Rec(c, "second pliter rem=%u", rem);
  }
  static void OnPl(_appl_layer_ctx* c, appl_pl_entry* e, appl_pl_item* it, uint16_t n) {
    Rec(c, "plentry dsk=%u first=%u items=%s", e->dsk_len, e->dsk[0], Types(it, n).c_str());
  }
  static void OnDefaultPl(_appl_layer_ctx* c, appl_pl_entry* e, appl_pl_item* it, uint16_t n) {
    Rec(c, "default plentry dsk=%u items=%s", e->dsk_len, Types(it, n).c_str());
  }
  static void OnStat(_appl_layer_ctx* c, appl_ima_stat_item* it, uint8_t n, uint16_t node) {
    std::string s;
    for (int i = 0; i < n; i++)
      s += (i ? "," : "") + std::to_string(it[i].type) + ":" + std::to_string(it[i].value);
    Rec(c, "stat node=%u items=%s", node, s.c_str());
  }
  // Every count other than 3 is printed as two values, so r must hold at least two bytes.
  static void OnRssi(_appl_layer_ctx* c, uint8_t* r, uint8_t n) {
    if (n == 3)
      Rec(c, "rssi n=%u %u,%u,%u", n, r[0], r[1], r[2]);
    else
      Rec(c, "rssi n=%u %u,%u", n, r[0], r[1]);
  }
  static void OnResync(_appl_layer_ctx* c, uint16_t node, uint8_t reason) {
    Rec(c, "resync node=%u reason=%u", node, reason);
  }
  static void OnLrCh(_appl_layer_ctx* c, uint8_t ch) { Rec(c, "lrch %u", ch); }
  static void OnAdvt(_appl_layer_ctx* c, appl_node_advt* a) {
    Rec(c, "advt node=%u local=%u valid=%u home=%08X", a->node_id, a->local, a->valid, a->home_id);
  }
  static void OnApplSts(_appl_layer_ctx* c, uint8_t cmd, uint8_t sts) {
    Rec(c, "applsts cmd=%u sts=%u", cmd, sts);
  }
  static void OnSmartStart(_appl_layer_ctx* c, appl_dsk_rpt* d) {
    Rec(c, "smartstart len=%u first=%u", d->dsk_len, d->dsk[0]);
  }
  static void OnInif(_appl_layer_ctx* c, appl_dsk_rpt* d) {
    Rec(c, "inif len=%u first=%u", d->dsk_len, d->dsk[0]);
  }
  // Receives what the dispatcher passes on to the application and records the whole command as hex
  // digits, so a test can see that it arrived unchanged.
  static void OnOther(_appl_layer_ctx* c, sockaddr*, frm_rx_info*, uint8_t* cmd, uint16_t len,
                      uint16_t, uint16_t) {
    std::string s;
    char b[4];
    for (int i = 0; i < len; i++) {
      snprintf(b, sizeof b, "%02X", cmd[i]);
      s += b;
    }
    Rec(c, "other %s", s.c_str());
  }

 private:
  // Start gives these same bytes to the simulator and to the stack; with different keys the DTLS
  // handshake would fail.
  static inline const Bytes kPsk = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                    0x0F, 0xED, 0xCB, 0xA9, 0x87, 0x65, 0x43, 0x21};
  std::string gw_;
  bool dtls_;
  std::vector<zipsim::NdNode> nd_nodes_;
  std::unique_ptr<zipsim::Simulator> sim_;
  std::unique_ptr<NmScript> script_;
  // The context keeps a pointer to this member, so it must stay in place until zwhci_exit has
  // returned.
  _plt_ctx plt_{};
  std::unique_ptr<_appl_layer_ctx> ctx_;
  bool plt_up_ = false, stack_up_ = false;
  // Guards ev_, which is appended to by the callbacks and read by the test thread; cv_ is
  // signalled after each append.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ev_;
};

// Sixteen consecutive byte values starting at first: Dsk(0x30) runs from 0x30 to 0x3F, which a
// recorder shows as first=48 last=63. Different starting values let a test see which DSK came
// back.
Bytes Dsk(uint8_t first) {
  Bytes d;
  for (int i = 0; i < 16; i++) d.push_back(static_cast<uint8_t>(first + i));
  return d;
}
// Takes its first argument by value, so it can be extended and returned without touching the
// caller's bytes.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A node list reply with two ids at the far ends of its 29-byte mask. Bit b of mask byte k stands
// for id 8k + b + 1, so bit 0 of byte 0 is node 1 and bit 7 of byte 28 is 224 + 7 + 1 = 232. The
// status is a parameter so that several replies in one test can be told apart; byte 2 is left for
// the sequence number.
Bytes NodeListReply(uint8_t status) {
  Bytes b = {0x52, 0x02, 0x00, status, 0x01};
  Bytes mask(29, 0);
  mask[0] = 0x01;
  mask[28] = 0x80;
  return Cat(b, mask);
}

// One row of the table: a call to make, the bytes that must leave, the scripted answer and the
// line the callback must record.
struct RoundTrip {
  const char* name;
  std::function<int(_appl_layer_ctx*)> request;
  Bytes want;  // the request's command; byte 2 is the sequence number where it has one
  // Also decides how the reply is sent. When false, byte 2 of the reply is ordinary data, such as
  // the node id in a statistics report, and must go out as written.
  bool has_seq;
  Bytes reply;  // empty: none; byte 2 is replaced by the request's sequence number
  // Empty for a row without a reply; the test then checks the request's bytes and moves on.
  std::string event;
};

// Rows run in this order against one stack, so sequence numbers carry on from row to row. Node ids
// above the one-byte range go out as 0xFF followed by two bytes: 300 is 0x01 0x2C, 1 * 256 + 44.
// The long-range statistics Get has no such marker and uses a command of its own, 0x0B in place of
// 0x04.
std::vector<RoundTrip> RoundTrips() {
  using S = NmStack;
  // Captured by value in the lambdas that need it, because they run after this function has
  // returned.
  const Bytes dsk = Dsk(0x30);
  // Some events name a node that the reply does not contain: the neighbour update reply is just
  // status 0x22, and node=9 comes from the request. In the cached node information reply 0x23
  // splits into status 2 and age 3, and the bytes 0xF1 0x00 separate the plain classes (25) from
  // the secure ones (98). In the failed node list mask 0x06 has bits 1 and 2 set, giving ids 2 and
  // 3.
  return {
      {"node list",
       [](auto c) { return zip_node_list_get(c, S::OnNodeList); },
       {0x52, 0x01, 0},
       true,
       NodeListReply(0),
       "nodelist sts=0 ctl=1 ids=1,232"},
      {"failed node list",
       [](auto c) { return zip_failed_nlist_get(c, S::OnFailed); },
       {0x52, 0x0B, 0},
       true,
       Cat({0x52, 0x0C, 0x00, 0x06}, Bytes(28, 0)),
       "failed ids=2,3"},
      {"node info cached",
       [](auto c) { return zip_node_info_chd_get(c, S::OnNodeInfo, 5, 3); },
       {0x52, 0x03, 0, 0x03, 0x05, 0x00, 0x05},
       true,
       {0x52, 0x04, 0, 0x23, 0x80, 0xE0, 0x87, 0x04, 0x10, 0x01, 0x25, 0xF1, 0x00, 0x98},
       "nodeinfo node=5 sts=2 age=3 listen=1 opt=1 sensor=1 keys=135 dev=4,16,1 cc=25 sec=98"},
      {"end point count",
       [](auto c) { return zip_ep_cnt_get(c, S::OnEpCnt, 5); },
       {0x52, 0x05, 0, 0x05, 0x00, 0x05},
       true,
       {0x52, 0x06, 0, 0x05, 0x00, 0x03, 0x02},
       "epcnt node=5 ind=3 aggr=2"},
      {"end point capability",
       [](auto c) { return zip_ep_cap_get(c, S::OnEpCap, 5, 1); },
       {0x52, 0x07, 0, 0x05, 0x01, 0x00, 0x05},
       true,
       {0x52, 0x08, 0, 0x05, 0x02, 0x01, 0x10, 0x01, 0x25, 0x26, 0x00, 0x05},
       "epcap node=5 ep=1 dev=16,1 cc=25,26"},
      {"aggregated members",
       [](auto c) { return zip_aggr_ep_mbr_get(c, S::OnAggr, 300, 3); },
       {0x52, 0x09, 0, 0xFF, 0x03, 0x01, 0x2C},
       true,
       {0x52, 0x0A, 0, 0xFF, 0x03, 0x02, 0x01, 0x02, 0x01, 0x2C},
       "aggr node=300 ep=3 mbr=1,2"},
      {"default set",
       [](auto c) { return zw_set_default(c, S::OnNodeSts, 0); },
       {0x4D, 0x06, 0},
       true,
       {0x4D, 0x07, 0, 0x06},
       "nodests sts=6 node=0"},
      {"learn mode",
       [](auto c) { return zw_set_learn_mode(c, S::OnLearn, 0, 1); },
       {0x4D, 0x01, 0, 0x01, 0x01},
       true,
       {0x4D, 0x02, 0, 0x06, 0x00, 0x05},
       "learn sts=6 node=5 valid=0"},
      {"DSK get",
       [](auto c) { return zw_sec2_dsk_get(c, S::OnDsk, 1); },
       {0x4D, 0x08, 0, 0x01},
       true,
       Cat({0x4D, 0x09, 0, 0x01}, Dsk(0x30)),
       "dsk len=16 mode=1 first=48 last=63"},
      {"network update",
       [](auto c) { return zw_request_network_update(c, S::OnSts); },
       {0x4D, 0x03, 0},
       true,
       {0x4D, 0x04, 0, 0x00},
       "sts=0"},
      {"add node",
       [](auto c) { return zw_add_node_to_network(c, S::OnAdd, 0x07, 0x20); },
       {0x34, 0x01, 0, 0x00, 0x07, 0x20},
       true,
       {0x34, 0x02, 0, 0x06, 0x00, 0x07, 0x03, 0x80, 0x00},
       "add cmd=2 sts=6 node=7 listen=1 keys_valid=0 dsk=0"},
      {"remove node",
       [](auto c) { return zw_remove_node_from_network(c, S::OnNodeSts, 1); },
       {0x34, 0x03, 0, 0x00, 0x01},
       true,
       {0x34, 0x04, 0, 0x06, 0x05},
       "nodests sts=6 node=5"},
      {"remove failed node",
       [](auto c) { return zw_remove_failed_node_id(c, S::OnNodeSts, 300); },
       {0x34, 0x07, 0, 0xFF, 0x01, 0x2C},
       true,
       {0x34, 0x08, 0, 0x01, 0xFF, 0x01, 0x2C},
       "nodests sts=1 node=300"},
      {"replace failed node",
       [](auto c) { return zw_replace_failed_node(c, S::OnReplace, 9, 0x20, 0x01); },
       {0x34, 0x09, 0, 0x09, 0x20, 0x01},
       true,
       {0x34, 0x0A, 0, 0x04, 0x09},
       "slot8 replace sts=4 node=9 keys_valid=0"},
      {"neighbour update",
       [](auto c) { return zw_request_node_neighbor_update(c, S::OnNodeSts, 9); },
       {0x34, 0x0B, 0, 0x09},
       true,
       {0x34, 0x0C, 0, 0x22},
       "nodests sts=34 node=9"},
      {"return route assign",
       [](auto c) { return zw_assign_return_route(c, 3, 4, S::OnNodeSts); },
       {0x34, 0x0D, 0, 0x03, 0x04},
       true,
       {0x34, 0x0E, 0, 0x00},
       "nodests sts=0 node=3"},
      {"return route delete",
       [](auto c) { return zw_delete_return_route(c, 3, S::OnNodeSts); },
       {0x34, 0x0F, 0, 0x03},
       true,
       {0x34, 0x10, 0, 0x00},
       "nodests sts=0 node=3"},
      {"controller change",
       [](auto c) { return zw_controller_change(c, S::OnNodeInfo, 0x02, 0x20); },
       {0x54, 0x01, 0, 0x00, 0x02, 0x20},
       true,
       {0x54, 0x02, 0, 0x06, 0x00, 0x07, 0x03, 0x80, 0x00},
       "nodeinfo node=7 sts=6 age=0 listen=1 opt=0 sensor=0 keys=0 dev=0,0,0 cc= sec="},
      {"provisioning iteration",
       [](auto c) { return zw_pl_iter_get(c, 0xFF, S::OnPlIter); },
       {0x78, 0x03, 0, 0xFF},
       true,
       Cat(Cat({0x78, 0x04, 0, 0x02, 0x10}, Dsk(0x30)), {0x64, 0x03, 'a', 'b', 'c'}),
       "pliter rem=2 dsk=16 first=48 items=50"},
      {"provisioning get", [dsk](auto c) { return zw_pl_get(c, dsk.data(), 16, S::OnPl); },
       Cat({0x78, 0x05, 0, 0x10}, Dsk(0x30)), true,
       Cat(Cat({0x78, 0x06, 0, 0x10}, Dsk(0x30)), {0x68, 0x01, 0x01}),
       "plentry dsk=16 first=48 items=52"},
      {"statistics",
       [](auto c) { return zw_ima_stat_get(c, S::OnStat, 5); },
       {0x67, 0x04, 0x05},
       false,
       {0x67, 0x05, 0x05, 0x00, 0x01, 0x07, 0x02, 0x04, 0x01, 0x02, 0x03, 0x04},
       "stat node=5 items=0:7,2:2"},
      {"statistics, long range",
       [](auto c) { return zw_ima_stat_get(c, S::OnStat, 300); },
       {0x67, 0x0B, 0x01, 0x2C},
       false,
       {0x67, 0x0C, 0x01, 0x2C, 0x03, 0x01, 0x09},
       "stat node=300 items=3:9"},
      {"RSSI",
       [](auto c) { return zw_gw_rssi_get(c, S::OnRssi); },
       {0x67, 0x07},
       false,
       {0x67, 0x08, 0xA0, 0xA1, 0xA2},
       "rssi n=3 160,161,162"},
      {"RSSI, two channels",
       [](auto c) { return zw_gw_rssi_get(c, S::OnRssi); },
       {0x67, 0x07},
       false,
       {0x67, 0x08, 0xA0, 0xA1},
       "rssi n=2 160,161"},
      {"long-range channel",
       [](auto c) { return zw_ima_lr_channel_get(c, S::OnLrCh); },
       {0x67, 0x0D},
       false,
       {0x67, 0x0E, 0x02},
       "lrch 2"},
      // Requests without a reply slot.
      {"S2 key set",
       [](auto c) { return zw_sec2_key_set(c, 0x87, 1, 1, 0); },
       {0x34, 0x12, 0, 0x03, 0x87},
       true,
       {},
       ""},
      {"S2 DSK set, refused",
       [](auto c) { return zw_sec2_dsk_set(c, 0, 2, nullptr, 0); },
       {0x34, 0x14, 0, 0x00},
       true,
       {},
       ""},
      {"node information send",
       [](auto c) {
         // Static, so the record outlives the lambda call whose pointer argument refers to it.
         static const zip_node_info_rec rec{0, 0xFF, 0x25, zip_send_cb, nullptr};
         return zip_node_info_send(c, &rec);
       },
       {0x4D, 0x05, 0, 0x00, 0xFF, 0x25},
       true,
       {},
       ""},
      {"provisioning delete",
       [dsk](auto c) { return zw_pl_del(c, dsk.data(), 16); },
       Cat({0x78, 0x02, 0, 0x10}, Dsk(0x30)),
       true,
       {},
       ""},
      {"provisioning set",
       [dsk](auto c) {
         // Zeroed first, so fields that are not set below have a known value. The items are
         // expected on the wire in array order, and the name is sent with its length, 4, and
         // without the terminating NUL.
         appl_pl_item it[2] = {};
         it[0]._type = kPlBootMode;
         it[0].info.value = 0x01;
         it[1]._type = kPlName;
         strcpy(it[1].info.text, "Lamp");
         return zw_pl_set(c, dsk.data(), 16, it, 2);
       },
       Cat(Cat({0x78, 0x01, 0, 0x10}, Dsk(0x30)),
           {0x6D, 0x01, 0x01, 0x64, 0x04, 'L', 'a', 'm', 'p'}),
       true,
       {},
       ""},
      {"long-range channel set",
       [](auto c) { return zw_ima_lr_channel_set(c, 2); },
       {0x67, 0x0A, 0x02},
       false,
       {},
       ""},
  };
}

// One stack serves the whole table, and each row is finished before the next begins. That makes
// the last request and the last event belong to the current row, and lets the counts and the
// sequence number be followed from row to row.
TEST(NmRoundTrip, EachRequestItsBytesAndItsReplyItsSlot) {
  NmStack s(zipsim::TestAddr("127.0.111.1"));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  size_t events = 0, requests = 0;
  // -1 means that no request with a sequence number has been seen yet, so the first one is taken
  // as the starting point.
  int last_seq = -1;
  // Default set forgets every node's status and sleep capability.
  plt_mtx_lck(s.ctx()->node_tbl_mtx);
  // Values that the default set row must clear; they are checked after the loop.
  s.ctx()->node_sts[5] = kApplNodeSleep;
  s.ctx()->node_slp[5] = 1;
  plt_mtx_ulck(s.ctx()->node_tbl_mtx);
  for (const auto& rt : RoundTrips()) {
    SCOPED_TRACE(rt.name);
    if (!rt.reply.empty()) {
      // A script line is keyed by the first two bytes of the request. It is added before the
      // request is sent, since the simulator could otherwise see the request with no answer ready.
      NmScript::Line l{rt.want[0], rt.want[1], {rt.reply}};
      l.seq = rt.has_seq ? NmScript::Seq::kEcho : NmScript::Seq::kKeep;
      s.script().Add(l);
    }
    ASSERT_EQ(rt.request(s.ctx()), 0);
    // The argument is the running total, so this returns once the current row's request has
    // reached the simulator and back() below is that request.
    ASSERT_TRUE(s.script().WaitRequests(++requests));
    Bytes got = s.script().Requests().back().cmd;
    Bytes want = rt.want;
    if (rt.has_seq) {
      // Fatal, because byte 2 is read next.
      ASSERT_GE(got.size(), 3u);
      // The operation sequence counter steps by one per request that carries it.
      if (last_seq >= 0) {
        // The cast makes the expected number wrap from 255 to 0. Rows without a sequence number
        // leave last_seq alone, so the step is also checked across them.
        EXPECT_EQ(got[2], static_cast<uint8_t>(last_seq + 1));
      }
      last_seq = got[2];
      // The step was checked above, so the number received is copied into the expected bytes and
      // the comparison covers everything else.
      want[2] = got[2];
    }
    EXPECT_EQ(got, want);
    if (rt.event.empty()) continue;
    ASSERT_TRUE(s.WaitEvents(++events));
    EXPECT_EQ(s.Events().back(), rt.event);
  }
  // Nothing went to the application command handler or a default receiver.
  EXPECT_EQ(s.Events().size(), events);
  // The default set reply was handled rows ago and later events have arrived since, so its effect
  // on the table can be read without another wait.
  plt_mtx_lck(s.ctx()->node_tbl_mtx);
  EXPECT_EQ(s.ctx()->node_sts[5], kApplNodeAlive);
  EXPECT_EQ(s.ctx()->node_slp[5], 0);
  plt_mtx_ulck(s.ctx()->node_tbl_mtx);
  // The return-route replies ended the network-management wait.
  plt_mtx_lck(s.ctx()->snd_mtx);
  EXPECT_EQ(s.ctx()->wait_nm_cb, 0);
  plt_mtx_ulck(s.ctx()->snd_mtx);
}

TEST(NmRoundTrip, OverDtls) {
  // The second argument switches both ends to DTLS; the requests and the expected records are the
  // same as in the table.
  NmStack s(zipsim::TestAddr("127.0.116.1"), true);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  s.script().Reply(0x52, 0x01, NodeListReply(0));
  ASSERT_EQ(zip_node_list_get(s.ctx(), NmStack::OnNodeList), 0);
  // Waiting here before the second request fixes the order of the two events compared below.
  ASSERT_TRUE(s.WaitEvents(1));
  s.script().Reply(0x34, 0x01, {0x34, 0x02, 0, 0x06, 0x00, 0x07, 0x03, 0x80, 0x00});
  ASSERT_EQ(zw_add_node_to_network(s.ctx(), NmStack::OnAdd, 0x07, 0x20), 0);
  ASSERT_TRUE(s.WaitEvents(2));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            "nodelist sts=0 ctl=1 ids=1,232",
                            "add cmd=2 sts=6 node=7 listen=1 keys_valid=0 dsk=0",
                        }));
  const auto req = s.script().Requests();
  ASSERT_EQ(req.size(), 2u);
  // The two requests belong to different command classes, yet the second carries the first one's
  // number plus one: they draw from the same counter.
  EXPECT_EQ(req[1].cmd,
            (Bytes{0x34, 0x01, static_cast<uint8_t>(req[0].cmd[2] + 1), 0x00, 0x07, 0x20}));
}

TEST(NmRoundTrip, NodeIdAndAddressLookups) {
  NmStack s(zipsim::TestAddr("127.0.117.1"));
  // Has to come before Start, which copies the list into the simulator's configuration. One node
  // has an IPv4 address and the other an IPv6 address; 0x12c is 300.
  s.SetNdNodes({{5, zipsim::TestAddr("127.0.117.5")}, {300, "fd00::12c"}});
  ASSERT_NO_FATAL_FAILURE(s.Start());
  _appl_layer_ctx* c = s.ctx();
  ASSERT_EQ(zip_node_ipv6_get(c, NmStack::OnAdvt, 5), 0);
  ASSERT_TRUE(s.WaitEvents(1));
  ASSERT_EQ(zip_node_ipv6_get(c, NmStack::OnAdvt, 300), 0);
  ASSERT_TRUE(s.WaitEvents(2));
  // An unknown node still produces an advertisement, with valid=2 in place of 0, so there is an
  // event to wait for.
  ASSERT_EQ(zip_node_ipv6_get(c, NmStack::OnAdvt, 7), 0);  // unknown to the gateway
  ASSERT_TRUE(s.WaitEvents(3));
  uint8_t ip[16];
  // The lookup takes a sixteen-byte address, so the IPv4 address is given in its IPv4-mapped form.
  ASSERT_EQ(inet_pton(AF_INET6, zipsim::TestAddr("::ffff:127.0.117.5").c_str(), ip), 1);
  ASSERT_EQ(zip_node_id_get(c, NmStack::OnAdvt, ip, 0), 0);
  ASSERT_TRUE(s.WaitEvents(4));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            "advt node=5 local=0 valid=0 home=C0FFEE01",
                            "advt node=300 local=0 valid=0 home=C0FFEE01",
                            "advt node=7 local=0 valid=2 home=C0FFEE01",
                            "advt node=5 local=0 valid=0 home=C0FFEE01",
                        }));
  // An id the frame layer refuses leaves the receiver alone.
  EXPECT_NE(zip_node_ipv6_get(c, nullptr, 240), 0);
  plt_mtx_lck(c->zip_mtx);
  // The refused call passed a null callback, so the receiver would read as null here if it had
  // been stored before the id was checked.
  EXPECT_EQ(c->node_advt_cb, NmStack::OnAdvt);
  plt_mtx_ulck(c->zip_mtx);
}

TEST(NmRoundTrip, WrongSequenceNumberIsIgnored) {
  NmStack s(zipsim::TestAddr("127.0.112.1"));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  // A slot-only reply: a wrong sequence number and a wrong node are ignored, the right
  // one (sent last, over the same socket, so decoded last) reaches the slot.
  NmScript::Line ep{0x52,
                    0x05,
                    {{0x52, 0x06, 0, 0x05, 0x00, 0x09, 0x09},
                     {0x52, 0x06, 0, 0x06, 0x00, 0x08, 0x08},
                     {0x52, 0x06, 0, 0x05, 0x00, 0x03, 0x02}}};
  // One offset per reply, added to the echoed number. The first reply carries the request's number
  // plus one; the second has the right number but names node 6 where the Get asked for node 5; the
  // third matches in both.
  ep.seq_offsets = {1, 0, 0};
  s.script().Add(ep);
  ASSERT_EQ(zip_ep_cnt_get(s.ctx(), NmStack::OnEpCnt, 5), 0);
  // The ignored replies leave no event, so the total is 1 after three replies. Were one of them
  // accepted, its 9,9 or 8,8 would show in the final comparison.
  ASSERT_TRUE(s.WaitEvents(1));
  // A reply with a default receiver: a wrong number goes there, the right one to the
  // slot, and the slot is used up by it (a repeat goes to the default receiver).
  NmScript::Line nl{0x52, 0x01, {NodeListReply(9), NodeListReply(0), NodeListReply(3)}};
  // The statuses 9, 0 and 3 mark the replies: 9 goes out with the number before the request's, 0
  // and 3 with the right one.
  nl.seq_offsets = {-1, 0, 0};
  s.script().Add(nl);
  ASSERT_EQ(zip_node_list_get(s.ctx(), NmStack::OnNodeList), 0);
  // One event from the end point count and three from the node lists.
  ASSERT_TRUE(s.WaitEvents(4));
  // The node information slot stays: two answers to one Get both reach it; a Get for
  // another node does not take the first one's answers.
  NmScript::Line ni{0x52, 0x03, {{0x52, 0x04, 0, 0x10, 0, 0, 0}, {0x52, 0x04, 0, 0x20, 0, 0, 0}}};
  s.script().Add(ni);
  // The replies contain no node id; node=7 in both events comes from the request. Their status is
  // the upper half of the fourth byte, so 0x10 and 0x20 give sts=1 and sts=2.
  ASSERT_EQ(zip_node_info_chd_get(s.ctx(), NmStack::OnNodeInfo, 7, 1), 0);
  ASSERT_TRUE(s.WaitEvents(6));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            "epcnt node=5 ind=3 aggr=2",
                            "default nodelist sts=9 ctl=1 ids=1,232",
                            "nodelist sts=0 ctl=1 ids=1,232",
                            "default nodelist sts=3 ctl=1 ids=1,232",
                            "nodeinfo node=7 sts=1 age=0 listen=0 opt=0 sensor=0 keys=0 "
                            "dev=0,0,0 cc= sec=",
                            "nodeinfo node=7 sts=2 age=0 listen=0 opt=0 sensor=0 keys=0 "
                            "dev=0,0,0 cc= sec=",
                        }));
}

TEST(NmRoundTrip, ProvisioningGetWithoutEntryAndIterationCallback) {
  NmStack s(zipsim::TestAddr("127.0.113.1"));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const Bytes dsk = Dsk(0x50);
  // The gateway has no entry: the answer carries no DSK, the Get's DSK is handed back.
  s.script().Reply(0x78, 0x05, {0x78, 0x06, 0, 0x00});
  // The expected event has dsk=16 first=80, the 0x50 that Dsk was started with, and no items.
  ASSERT_EQ(zw_pl_get(s.ctx(), dsk.data(), 16, NmStack::OnPl), 0);
  ASSERT_TRUE(s.WaitEvents(1));
  // Iteration: the first Get (remaining 0xFF) registers the callback, later ones keep it.
  s.script().Reply(0x78, 0x03,
                   Cat(Cat({0x78, 0x04, 0, 0x01, 0x10}, Dsk(0x60)), {0x6D, 0x01, 0x01}));
  ASSERT_EQ(zw_pl_iter_get(s.ctx(), 0xFF, NmStack::OnPlIter), 0);
  ASSERT_TRUE(s.WaitEvents(2));
  s.script().Reply(0x78, 0x03, {0x78, 0x04, 0, 0x00, 0x00});
  // Passes a different callback with remaining 1. The third event must still come from OnPlIter,
  // so this one is not taken up.
  ASSERT_EQ(zw_pl_iter_get(s.ctx(), 0x01, NmStack::OnPlIter2), 0);
  ASSERT_TRUE(s.WaitEvents(3));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            "plentry dsk=16 first=80 items=",
                            "pliter rem=1 dsk=16 first=96 items=54",
                            "pliter rem=0 dsk=0 first=0 items=",
                        }));
}

// Fills a slot directly, as if a request had registered it, so the dispatch tests need no real
// request. The slot's fields are ordered callback, node, sequence number, unlike the parameters
// here. Slots hold callbacks of different types as void*, hence the casts at the callers.
void SetSlot(_appl_layer_ctx* c, int slot, void* cb, uint8_t seq, uint16_t node = 0) {
  plt_mtx_lck(c->zip_mtx);
  c->nm_cb_info[slot] = {cb, node, seq};
  plt_mtx_ulck(c->zip_mtx);
}

// What a slot holds, and the request counter, read under the same mutex.
appl_nm_cb_info Slot(_appl_layer_ctx* c, int slot) {
  plt_mtx_lck(c->zip_mtx);
  // Copied out so that the caller can look at the fields after the mutex has been released.
  const appl_nm_cb_info info = c->nm_cb_info[slot];
  plt_mtx_ulck(c->zip_mtx);
  return info;
}
uint8_t OpSeqNum(_appl_layer_ctx* c) {
  plt_mtx_lck(c->zip_mtx);
  // Reading does not step the counter; the value is the one the next numbered request will carry.
  const uint8_t n = c->zip_op_seq_num;
  plt_mtx_ulck(c->zip_mtx);
  return n;
}

TEST(NmDispatch, UnsolicitedRepliesDefaultsAndWhatIsPassedOn) {
  // Kept in a variable because the dispatcher looks at the sender: the same command can be
  // consumed from the gateway and passed on from another address.
  const std::string gw = zipsim::TestAddr("127.0.114.1");
  NmStack s(gw);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  _appl_layer_ctx* c = s.ctx();
  using S = NmStack;
  // The fourth byte, 0x10, is the DSK length, and the first DSK byte tells the two reports apart
  // in the events.
  s.Dispatch(Cat({0x34, 0x15, 0x01, 0x10}, Dsk(1)), gw);
  s.Dispatch(Cat({0x34, 0x19, 0x01, 0x10}, Dsk(2)), gw);
  s.Dispatch(Cat({0x34, 0x19, 0x01, 0x08}, Dsk(2)), gw);  // DSK length not 16: ignored
  // A null receiver is refused, so the reports below can reach only the one registered next.
  ASSERT_EQ(zw_ima_s2_resync_evt_setup(c, nullptr), -1);
  ASSERT_EQ(zw_ima_s2_resync_evt_setup(c, S::OnResync), 0);
  s.Dispatch({0x67, 0x09, 0x05, 0x02}, gw);
  s.Dispatch({0x67, 0x09, 0x00, 0x02}, gw);  // node 0: ignored
  // Node advertisements reach the receiver the last solicitation registered.
  const uint8_t ip6[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  ASSERT_EQ(zip_node_id_get(c, S::OnAdvt, ip6, 0), 0);
  // The flags byte 0x05 is read as local=1 and valid=1, and the next byte is node 5. Dsk(0) merely
  // fills the sixteen address bytes, and the last four are the home id.
  s.Dispatch(Cat(Cat({0x58, 0x01, 0x05, 0x05}, Dsk(0)), {0xCA, 0xFE, 0x00, 0x01}), gw);
  // Application Status: from the gateway it is consumed, from anyone else passed on.
  s.Dispatch({0x22, 0x01, 0x05}, gw);
  s.Dispatch({0x22, 0x01, 0x05}, zipsim::TestAddr("127.0.114.9"));
  s.Dispatch({0x22, 0x02}, gw);  // no status byte: only ends the wait
  // A command of a network-management class that is no reply is passed on; a reply that
  // is too short is dropped.
  s.Dispatch({0x34, 0x01, 0x00}, gw);
  s.Dispatch({0x34, 0x04, 0x00, 0x06}, gw);
  s.Dispatch({0x25, 0x03, 0xFF}, gw);
  // Keys report: slot 5 first when it matches and has a callback, then slot 8, then the
  // default receiver.
  SetSlot(c, kNmSlotAddNode, reinterpret_cast<void*>(S::OnAdd), 0x77);
  SetSlot(c, kNmSlotReplaceFailed, reinterpret_cast<void*>(S::OnReplace), 0x77);
  // Both slots match 0x77, and slot 5 wins. The byte 0x01 gives csa=1 and 0x87 gives req=135.
  s.Dispatch({0x34, 0x11, 0x77, 0x01, 0x87}, gw);
  SetSlot(c, kNmSlotAddNode, nullptr, 0x77);
  // Slot 5 still matches by number but has no callback, so slot 8 gets the report. len=5 comes
  // from the fourth byte and not from the sixteen bytes that follow.
  s.Dispatch(Cat({0x34, 0x13, 0x77, 0x05}, Dsk(0)), gw);
  // Number 0x78 matches neither slot. This shorter form has no CSA byte: its fourth byte is the
  // keys, 0x81 or 129, and csa is reported as 0.
  s.Dispatch({0x34, 0x11, 0x78, 0x81}, gw);
  // A node-add status empties slot 5.
  SetSlot(c, kNmSlotAddNode, reinterpret_cast<void*>(S::OnAdd), 0x79);
  s.Dispatch({0x34, 0x02, 0x79, 0x06, 0x00, 0x07, 0x00}, gw);
  // Same sequence number as the line before, but the slot is now empty, so node 8 goes to the
  // default receiver.
  s.Dispatch({0x34, 0x02, 0x79, 0x06, 0x00, 0x08, 0x00}, gw);
  // The long-range channel slot is used up; the statistics slot matches by node only.
  SetSlot(c, kNmSlotLrChannel, reinterpret_cast<void*>(S::OnLrCh), 0);
  s.Dispatch({0x67, 0x0E, 0x01}, gw);
  // No event follows from this one: the first report used up the slot, and there is no default
  // receiver for the channel.
  s.Dispatch({0x67, 0x0E, 0x02}, gw);
  // The report carries no sequence number, so the node, 6, is what a reply is matched on.
  SetSlot(c, kNmSlotImaStat, reinterpret_cast<void*>(S::OnStat), 0, 6);
  s.Dispatch({0x67, 0x05, 0x05, 0x00, 0x01, 0x07}, gw);  // another node
  s.Dispatch({0x67, 0x05, 0x06, 0x04, 0x01, 0x07}, gw);  // nothing decodable
  // Still reaches the callback, which shows that neither the report for another node nor the
  // undecodable one used up the slot.
  s.Dispatch({0x67, 0x05, 0x06, 0x01, 0x01, 0x07}, gw);
  // Compared without waiting, so the test relies on the dispatcher having run the callbacks before
  // it returns. Dispatched commands that were ignored, dropped or only ended a wait have no line
  // here.
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            "smartstart len=16 first=1",
                            "inif len=16 first=2",
                            "resync node=5 reason=2",
                            "advt node=5 local=1 valid=1 home=CAFE0001",
                            "applsts cmd=1 sts=5",
                            "other 220105",
                            "other 340100",
                            "other 2503FF",
                            "keys req=135 csa=1",
                            "slot8 dskrpt len=5",
                            "default keys req=129 csa=0",
                            "add cmd=2 sts=6 node=7 listen=0 keys_valid=0 dsk=0",
                            "default add cmd=2 sts=6 node=8 listen=0 keys_valid=0 dsk=0",
                            "lrch 1",
                            "stat node=6 items=1:7",
                        }));
}

TEST(NmDispatch, RequestsThatFailLeaveSlotsAndCounterAlone) {
  NmStack s(zipsim::TestAddr("127.0.115.1"));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  _appl_layer_ctx* c = s.ctx();
  // Arguments out of range: nothing drawn, nothing registered.
  const uint8_t seq = OpSeqNum(c);
  // The callback is valid, so the node id is what causes the refusal; the empty slot checked below
  // shows that it was not registered.
  EXPECT_EQ(zip_node_info_chd_get(c, NmStack::OnNodeInfo, 240, 0), -1);
  EXPECT_EQ(zw_remove_failed_node_id(c, NmStack::OnNodeSts, 255), -1);
  EXPECT_EQ(zw_ima_stat_get(c, NmStack::OnStat, 0), -117);
  appl_pl_item bad{};
  bad._type = kPlName;
  strcpy(bad.info.text, "my_lamp");
  const Bytes dsk = Dsk(0);
  // The DSK has the right length here, so -2 is about the item; the wrong DSK lengths below give
  // -1.
  EXPECT_EQ(zw_pl_set(c, dsk.data(), 16, &bad, 1), -2);
  EXPECT_EQ(zw_pl_set(c, dsk.data(), 8, nullptr, 0), -1);
  EXPECT_EQ(zw_pl_get(c, dsk.data(), 15, NmStack::OnPl), -1);
  EXPECT_EQ(OpSeqNum(c), seq);
  EXPECT_EQ(Slot(c, kNmSlotNodeInfo).cb, nullptr);
  EXPECT_EQ(Slot(c, kNmSlotImaStat).cb, nullptr);
  EXPECT_EQ(Slot(c, kNmSlotPlGet).cb, nullptr);
  // The next request is the first one the gateway sees, and carries the number the
  // refused ones left untouched.
  ASSERT_EQ(zw_request_network_update(c, NmStack::OnSts), 0);
  ASSERT_TRUE(s.script().WaitRequests(1));
  const auto req = s.script().Requests();
  // A count of 1 shows that none of the refused calls sent anything to the gateway.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].cmd, (Bytes{0x4D, 0x03, seq}));
  // A send that fails gives the slot its previous contents back.
  SetSlot(c, kNmSlotNodeList, reinterpret_cast<void*>(NmStack::OnDefaultNodeList), 0x55, 0);
  // Makes the next send fail with kApplErrShutdown. stack_up_ stays set, so Stop still calls
  // zwhci_exit afterwards.
  zwhci_shutdown(c);
  EXPECT_EQ(zip_node_list_get(c, NmStack::OnNodeList), kApplErrShutdown);
  EXPECT_EQ(Slot(c, kNmSlotNodeList).cb, reinterpret_cast<void*>(NmStack::OnDefaultNodeList));
  // The number is checked as well as the callback, since restoring the callback alone would leave
  // the slot waiting for the failed request's number.
  EXPECT_EQ(Slot(c, kNmSlotNodeList).seq_num, 0x55);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
