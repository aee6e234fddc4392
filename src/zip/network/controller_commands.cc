// What nodes ask of the controller: the lifeline group (Association, Multi Channel
// Association, Association Group Information), class versions, Simple AV Control, and,
// inside a Multi Command, the Gets and supervised Sets forwarded to the gateway's own node;
// the answers, the Supervision Report, and the commands held back while learn mode or the
// start-up cannot take them yet.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zip/network/context.h"
#include "zip/network/multi_command.h"
#include "zip/platform/internal.h"
#include "zip/protocol/command_util.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

// Handles commands addressed to the controller itself. zwnet_ctlr_cmd picks a handler by command
// class; the handlers read or change the association group and hand their reports to Answer, which
// puts them in the Multi Command batch or sends them through zwnet_ctlr_rpt_send. Commands that
// come too early take another path: zwnet_cmd_hold stores copies, zwnet_appl_cmd_replay passes the
// whole array to the network-execution thread, and zwnet_held_cmd_exec dispatches and frees it
// there. The group's member, the batch and the held list are shared state under net->mtx.
constexpr uint8_t kExecHeldCmds = 6;

// The last Simple AV Control Set sequence number taken (one for the whole library).
std::atomic<uint8_t> g_av_seq{0xFF};

// Gets forwarded to the gateway's node inside a Multi Command: class, Get, its report.
struct FwdRow {
  uint8_t cls, get, rpt;
};
// Rows match on class and command together, so a class may appear more than once. Example: Get
// 0x04 of class 0x72 is queued with 0x05 as the report to expect.
constexpr FwdRow kFwd[] = {{0x5E, 0x01, 0x02}, {0x73, 0x02, 0x03}, {0x73, 0x05, 0x06},
                           {0x72, 0x04, 0x05}, {0x72, 0x06, 0x07}, {0x7A, 0x01, 0x02},
                           {0x87, 0x02, 0x03}, {0x87, 0x04, 0x05}, {0x8A, 0x03, 0x04},
                           {0x8A, 0x01, 0x02}, {0x6C, 0x01, 0x02}};

// Reads the first two bytes, so the command must hold at least its class and command. It looks at
// the kind of command alone; zwnet_spv_set_chk judges the contents afterwards.
bool SupervisedSet(const uint8_t* cmd) {
  return (cmd[0] == 0x73 && (cmd[1] == 0x01 || cmd[1] == 0x04)) ||
         (cmd[0] == 0x87 && cmd[1] == 0x01);
}

// The answer to the request: queued into the batch inside a Multi Command, else sent; a
// failed send is traced with `what`.
void Answer(_zwnet* net, const zwnet_rx_info* rx, const uint8_t* buf, uint16_t len,
            const char* what) {
  // The group handlers call this with the mutex already held, so the mutex must let its owner lock
  // it again. The batch takes the length as one byte, which limits an answer to 255 bytes.
  if (rx->mcmd_cnt) {
    MtxGuard lock(net->mtx);
    zwnet_mul_cmd_item_add(net, kMcmdAnswer, 0, 0, buf, static_cast<uint8_t>(len));
    return;
  }
  // The answer mirrors the request: same node and end point, secure if the request was, and in the
  // same encapsulation format when it had one.
  const int rc =
      zwnet_ctlr_rpt_send(net, buf, len, rx->src_node, rx->ep_addr, (rx->flags & kRxSecure) != 0,
                          rx->encap_valid ? &rx->encap_fmt : nullptr);
  // The failure stops here: the handlers return kRxHandled whether or not the report went out.
  if (rc < 0) plt_msg_show(&net->plt_ctx, what, rc);
}

using Grp = _zwnet::zwagi_grp;

// The controller's group g (net->agi_grp) and its answers: under the mutex, as the group.
int Assoc(_zwnet* net, Grp* g, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  auto& m = g->member;
  switch (cmd[1]) {
    case 0x01: {  // Set
      // Class, command, group and exactly one node make 4 bytes; a Set with several nodes is
      // refused, as the group has a single member slot.
      if (len != 4) return kRxRefused;
      if (cmd[2] != g->grp_id) {
        plt_msg_show(&net->plt_ctx, "Group ID %d not supported", cmd[2]);
        return kRxRefused;
      }
      if (m.node_id == 0) {
        m = {cmd[3], 0, 0};
        return kRxHandled;
      }
      // A taken slot is not overwritten. With node 5 stored, Set 5 is handled again without a
      // change, while Set 7 is refused. A member stored with an end point does not count as the
      // same.
      return m.node_id == cmd[3] && !m.ep_id_valid ? kRxHandled : kRxRefused;
    }
    case 0x02: {  // Get
      // A Get without a group id is accepted but not answered. Otherwise the report describes the
      // controller's group, whatever id was asked for.
      if (len == 2) return kRxHandled;
      uint8_t r[6] = {0x85, 0x03, g->grp_id, g->max_members, 0};
      uint16_t n = 5;
      // A member with an end point is left out, since this report has room for a bare node id
      // only; the Multi Channel report shows it.
      if (m.node_id && !m.ep_id_valid) r[n++] = static_cast<uint8_t>(m.node_id);
      Answer(net, rx, r, n, "Association ASSOCIATION_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    case 0x04: {  // Remove
      if (len == 2) return kRxRefused;
      // Group 0 is accepted besides the group's own id.
      if (cmd[2] != g->grp_id && cmd[2] != 0) {
        plt_msg_show(&net->plt_ctx,
                     len == 3 ? "Group ID %d not supported" : "Group ID not supported:%d", cmd[2]);
        return kRxRefused;
      }
      // A plain Remove leaves an end-point member alone. Without a node in the command (3 bytes)
      // it clears a plain member whatever its id.
      if (!m.ep_id_valid && (len == 3 || cmd[3] == m.node_id)) m = {};
      return kRxHandled;
    }
    case 0x05: {
      const uint8_t r[3] = {0x85, 0x06, net->agi_grp_cnt};
      Answer(net, rx, r, 3, "Association ASSOCIATION_GROUPINGS_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    case 0x0B: {
      const uint8_t r[3] = {0x85, 0x0C, 0};
      Answer(net, rx, r, 3,
             "Association ASSOCIATION_SPECIFIC_GROUP_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    default:
      return kRxUnsupported;
  }
}

// Works on the same single member slot as Assoc, but a zero byte in the node list acts as a
// marker: ids before it are plain nodes, and node and end-point pairs follow it.
int McAssoc(_zwnet* net, Grp* g, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  auto& m = g->member;
  switch (cmd[1]) {
    case 0x01: {  // Set
      if (len <= 3) return kRxRefused;
      if (cmd[2] != g->grp_id) {
        plt_msg_show(&net->plt_ctx, "Group ID %d not supported", cmd[2]);
        return kRxRefused;
      }
      uint16_t node;
      uint8_t ep = 0, with_ep;
      // Marker first: the command must then hold exactly one pair, 6 bytes in all. Example: after
      // the group, 00 05 02 means node 5, end point 2.
      if (cmd[3] == 0) {
        if (len != 6) return kRxRefused;
        node = cmd[4];
        ep = cmd[5];
        with_ep = 1;
      } else {
        // A plain node may be followed by a marker with nothing after it; more bytes would be a
        // second member.
        if (!(len == 4 || (len == 5 && cmd[4] == 0))) return kRxRefused;
        node = cmd[3];
        with_ep = 0;
      }
      if (m.node_id == 0) {
        m = {node, ep, with_ep};
        return kRxHandled;
      }
      // End points are compared for pairs only; for two plain nodes the node id decides.
      const bool same =
          m.node_id == node && m.ep_id_valid == with_ep && (!with_ep || m.ep_id == ep);
      return same ? kRxHandled : kRxRefused;
    }
    case 0x02: {  // Get
      if (len == 2) return kRxHandled;
      uint8_t r[8] = {0x8E, 0x03, g->grp_id, g->max_members, 0};
      uint16_t n = 5;
      // A plain node 5 is reported as 05 00, and node 5 with end point 2 as 00 05 02. The longer
      // form fills the 8-byte buffer exactly.
      if (m.node_id && !m.ep_id_valid) {
        r[n++] = static_cast<uint8_t>(m.node_id);
        r[n++] = 0x00;
      } else if (m.node_id) {
        r[n++] = 0x00;
        r[n++] = static_cast<uint8_t>(m.node_id);
        r[n++] = m.ep_id;
      }
      Answer(net, rx, r, n, "Association ASSOCIATION_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    case 0x04: {  // Remove
      // A Remove with no group clears the member here, whereas Assoc refuses it.
      if (len == 2) {
        m = {};
        return kRxHandled;
      }
      if (cmd[2] != g->grp_id && cmd[2] != 0) {
        plt_msg_show(&net->plt_ctx,
                     len == 3 ? "Group ID %d not supported" : "Group ID not supported:%d", cmd[2]);
        return kRxRefused;
      }
      if (len == 3) {
        m = {};
        return kRxHandled;
      }
      // Marker first: with nothing behind it the member is cleared, with half a pair the command
      // is refused, and a full pair must match both node and end point. The length checks come
      // before bytes 4 and 5 are read.
      if (cmd[3] == 0) {
        if (len == 4) {
          m = {};
          return kRxHandled;
        }
        if (len == 5) return kRxRefused;
        if (m.ep_id_valid && m.node_id == cmd[4] && m.ep_id == cmd[5]) m = {};
        return kRxHandled;
      }
      // A plain node id does not remove a member stored with an end point, even on the same node.
      if (!m.ep_id_valid && m.node_id == cmd[3]) m = {};
      return kRxHandled;
    }
    case 0x05: {
      const uint8_t r[3] = {0x8E, 0x06, net->agi_grp_cnt};
      Answer(net, rx, r, 3, "Association ASSOCIATION_GROUPINGS_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    default:
      return kRxUnsupported;
  }
}

int Agi(_zwnet* net, Grp* g, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  switch (cmd[1]) {
    case 0x01: {  // Group Name Get
      if (len == 2) return kRxHandled;
      uint8_t r[4 + kZwNameMax + 1] = {0x59, 0x02, g->grp_id};
      // The search stops at kZwNameMax characters, so the name always fits r behind its 4 header
      // bytes. The terminator is not sent; the length byte tells where the name ends.
      const size_t n = strnlen(g->name, sizeof g->name - 1);
      r[3] = static_cast<uint8_t>(n);
      memcpy(r + 4, g->name, n);
      Answer(net, rx, r, static_cast<uint16_t>(4 + n),
             "AGI ASSOCIATION_GROUP_NAME_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    case 0x03: {  // Group Info Get
      if (len < 4) return kRxHandled;
      // Bit 0x40 of the request comes back as bit 0x80 above the group count. Example: one group
      // asked for with 0x40 set gives 0x81.
      const uint8_t cnt = static_cast<uint8_t>(net->agi_grp_cnt | ((cmd[2] & 0x40) ? 0x80 : 0));
      const uint8_t r[10] = {0x59,
                             0x04,
                             cnt,
                             g->grp_id,
                             0,
                             static_cast<uint8_t>(g->profile >> 8),
                             static_cast<uint8_t>(g->profile),
                             0,
                             static_cast<uint8_t>(g->evt_code >> 8),
                             static_cast<uint8_t>(g->evt_code)};
      Answer(net, rx, r, 10, "AGI ASSOCIATION_GROUP_INFO_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    case 0x05: {  // Command List Get
      if (len < 4) return kRxHandled;
      uint8_t r[4 + 3 * 4] = {0x59, 0x06, g->grp_id, 0};
      uint16_t n = 4;
      // Bounded by the array as well as by cmd_cnt, so a larger count cannot read past the list.
      for (uint8_t i = 0; i < g->cmd_cnt && i < std::size(g->cmd_lst); i++) {
        const uint16_t c = g->cmd_lst[i][0];
        // Classes above 0xFF take two bytes, high byte first; others take one.
        if (c > 0xFF) r[n++] = static_cast<uint8_t>(c >> 8);
        r[n++] = static_cast<uint8_t>(c);
        r[n++] = static_cast<uint8_t>(g->cmd_lst[i][1]);
      }
      // Counts bytes, not entries: a single one-byte class with its command gives 2.
      r[3] = static_cast<uint8_t>(n - 4);
      Answer(net, rx, r, n, "AGI ASSOCIATION_GROUP_COMMAND_LIST_REPORT: Send rpt with error:%d");
      return kRxHandled;
    }
    default:
      return kRxUnsupported;
  }
}

int Version(_zwnet* net, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx) {
  if (cmd[1] == 0x13) {
    if (len == 2) return kRxHandled;
    uint8_t ver = 0;
    {
      MtxGuard lock(net->mtx);
      // The client's own class table comes first; an entry with version 0 falls through to the
      // gateway's interface. A class found in neither is reported as version 0.
      const zwnet_sup_cmd_cls* s =
          zwnet_sup_cmd_cls_find(net->sup_cmd_cls, net->sup_cmd_cls_cnt, cmd[2]);
      if (s && s->ver) {
        ver = s->ver;
      } else if (_zwif* i = zwif_find_cls(net->ctl.ep.intf, cmd[2])) {
        ver = i->ver;
      }
    }
    const uint8_t r[4] = {0x86, 0x14, cmd[2], ver};
    Answer(net, rx, r, 4, "VERSION_COMMAND_CLASS_REPORT: Send rpt with error:%d");
    return kRxHandled;
  }
  if (cmd[1] == 0x11) {
    // The general version Get is answered by the gateway's node: inside a Multi Command it is
    // forwarded and report 0x12 expected, outside one it is accepted with no answer from here.
    if (rx->mcmd_cnt) {
      MtxGuard lock(net->mtx);
      zwnet_mul_cmd_item_add(net, kMcmdFwdRpt, 0x12, 0x86, cmd, static_cast<uint8_t>(len));
    }
    return kRxHandled;
  }
  return kRxUnsupported;
}

}  // namespace

int zwnet_ctlr_rpt_send(_zwnet* net, const uint8_t* buf, uint16_t len, uint16_t dst,
                        const frm_rx_info* ep_addr, int secure, const uint16_t* encap) {
  bool encap_hdr;
  {
    MtxGuard lock(net->mtx);
    // Nothing can be sent until the unsolicited destination bit is set in ctl_propty; the caller
    // gets kZwErrUnsupported.
    if (!(net->ctl_propty & 0x04)) return kZwErrUnsupported;
    encap_hdr = net->use_encap_hdr != 0;
  }
  // The send record gets its own copy because buf is const. A failed allocation becomes a return
  // code instead of an exception leaving the function.
  std::vector<uint8_t> copy;
  try {
    copy.assign(buf, buf + len);
  } catch (const std::bad_alloc&) {
    return kZwErrMemory;
  }
  appl_snd_prm p{};
  p.node_id = dst;
  p.ep_addr = {0, ep_addr ? ep_addr->src_ep : uint8_t{0}, 0};
  p.flag = kFrmHost;
  if (encap) {
    p.flag |= kFrmEncap;
    p.encap_fmt = *encap;
  }
  // use_encap_hdr, set once class 0x23 answers with version 3 or more, makes reports secure even
  // when the request was not.
  if (secure || encap_hdr) p.flag |= kFrmSecure;
  p.dat_buf = copy.data();
  p.dat_len = len;
  return zw_send_data(&net->appl_ctx, &p, nullptr, nullptr);
}

int zwnet_spv_rpt_send(const zwnet_rx_info* rx, uint8_t status) {
  // A Supervision Report goes out only if the request asked for one; its session id lets the
  // sender match the two.
  if (!rx->spv_rpt) return kZwErrDisallowed;
  _zwnet* net = rx->net;
  const uint8_t r[5] = {0x6C, 0x02, rx->spv_sess_id, status, 0};
  const int rc =
      zwnet_ctlr_rpt_send(net, r, 5, rx->src_node, rx->ep_addr, (rx->flags & kRxSecure) != 0,
                          rx->encap_valid ? &rx->encap_fmt : nullptr);
  if (rc < 0) plt_msg_show(&net->plt_ctx, "Send supervision rpt with error:%d", rc);
  return rc;
}

// Besides the result, *unhandled is set when no branch took the command or when a supervised Set
// failed its check. A kRxUnsupported from the group or version handlers leaves it false.
int zwnet_ctlr_cmd(_zwnet* net, uint8_t* cmd, uint16_t len, zwnet_rx_info* rx, uint16_t cls,
                   uint8_t op, bool* unhandled) {
  *unhandled = false;
  switch (cls) {
    case 0x85:
    case 0x8E:
    case 0x59: {
      // Held through the whole handler, so checking the member and changing it are one step.
      MtxGuard lock(net->mtx);
      Grp* g = net->agi_grp_cnt ? net->agi_grp : nullptr;
      if (!g) return kRxUnsupported;
      return cls == 0x85   ? Assoc(net, g, cmd, len, rx)
             : cls == 0x8E ? McAssoc(net, g, cmd, len, rx)
                           : Agi(net, g, cmd, len, rx);
    }
    case 0x86:
      return Version(net, cmd, len, rx);
    default:
      break;
  }
  // Forwarding exists only inside a Multi Command, where the batch can take the gateway's report;
  // outside one these commands end up as unhandled.
  if (rx->mcmd_cnt && cls <= 0xFF) {
    for (const FwdRow& f : kFwd) {
      if (f.cls == cls && f.get == op) {
        MtxGuard lock(net->mtx);
        zwnet_mul_cmd_item_add(net, kMcmdFwdRpt, f.rpt, cls, cmd, static_cast<uint8_t>(len));
        return kRxHandled;
      }
    }
    if (SupervisedSet(cmd)) {
      if (!zwnet_spv_set_chk(cmd, len)) {
        *unhandled = true;
        return kRxRefused;
      }
      MtxGuard lock(net->mtx);
      zwnet_mul_cmd_item_add(net, kMcmdFwd, 0, cls, cmd, static_cast<uint8_t>(len));
      return kRxHandled;
    }
  }
  *unhandled = true;
  return kRxUnsupported;
}

int zwnet_ctlr_av(_zwnet* net, const uint8_t* cmd, uint16_t len, zwnet_rx_info* rx,
                  const _zwepd* ep) {
  switch (cmd[1]) {
    case 0x01: {  // Set: keys from byte 6
      // Eight bytes are the least that hold one key, at bytes 6 and 7. A repeat of the last
      // sequence number is accepted silently, so a retransmitted Set does not reach the
      // application twice.
      if (len < 8 || cmd[2] == g_av_seq.load()) return kRxHandled;
      g_av_seq = cmd[2];
      zwnet_av_set_fn fn = net->init.av_set;
      if (!fn) return kRxHandled;
      uint16_t keys[20];
      uint8_t n = 0;
      // Stops at 20 keys and ignores an odd last byte: a length of 9 gives one key.
      for (uint16_t p = 6; p + 1 < len && n < 20; p += 2)
        keys[n++] = static_cast<uint16_t>(cmd[p] << 8 | cmd[p + 1]);
      _zwepd d = *ep;
      detail::NoThrow([&] { fn(&d, keys, n, static_cast<uint8_t>(cmd[3] & 0x07)); });
      return kRxHandled;
    }
    case 0x02: {  // Get: the number of supported reports
      uint16_t bm_len;
      {
        MtxGuard lock(net->mtx);
        bm_len = net->av_sup_bitmask_len;
      }
      if (!bm_len) return kRxHandled;
      // Rounds up to blocks of 32 bytes: a 32-byte bitmask gives 1 report, a 33-byte one gives 2.
      const uint8_t r[3] = {0x94, 0x03, static_cast<uint8_t>((bm_len - 1) / 32 + 1)};
      Answer(net, rx, r, 3, "Send  AV control rpt with error:%d");
      return kRxHandled;
    }
    case 0x04: {  // Supported Get
      if (len <= 2 || cmd[2] == 0) return kRxHandled;
      uint8_t r[3 + 32] = {0x94, 0x05, cmd[2]};
      uint16_t n = 3;
      {
        MtxGuard lock(net->mtx);
        // Report numbers start at 1, so report 2 begins at byte 32. With a 40-byte bitmask it
        // carries the last 8 bytes, and report 3 is not answered.
        const uint32_t at = (cmd[2] - 1u) * 32u;
        if (at >= net->av_sup_bitmask_len || !net->av_sup_bitmask) return kRxHandled;
        const uint32_t k = std::min<uint32_t>(32, net->av_sup_bitmask_len - at);
        memcpy(r + 3, net->av_sup_bitmask + at, k);
        n = static_cast<uint16_t>(3 + k);
      }
      Answer(net, rx, r, n, "Send  AV control supported rpt with error:%d");
      return kRxHandled;
    }
    default:
      return kRxHandled;
  }
}

int zwnet_cmd_hold(_zwnet* net, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // Returning 0 tells the caller to go on with the command, 1 that it was taken here. A replayed
  // command must pass, or it would be held again without end.
  if (rx->src_node != kRxUnknownNode || rx->replayed) return 0;
  // Two situations hold commands: learn mode while init_sm_sta is below 2, and an idle network
  // whose node list has nothing but the controller.
  const bool learn = net->curr_op == OP_INITIATE && net->init_sm_sta < 2;
  const bool empty = !net->ctl.obj.next && net->curr_op == OP_NONE;
  if (!learn && !empty) return 0;
  if (!net->appl_cmd_saved) {
    net->appl_cmd_saved =
        static_cast<zwnet_held_cmd*>(malloc(kHeldCmdLimit * sizeof(zwnet_held_cmd)));
    // With no memory the command is lost, yet still counts as taken.
    if (!net->appl_cmd_saved) return 1;  // dropped
    net->appl_cmd_cnt = 0;
  }
  if (net->appl_cmd_cnt >= kHeldCmdLimit) {
    // Full: the oldest goes, so the list keeps the latest commands.
    memmove(net->appl_cmd_saved, net->appl_cmd_saved + 1,
            (kHeldCmdLimit - 1u) * sizeof(zwnet_held_cmd));
    net->appl_cmd_cnt = kHeldCmdLimit - 1;
    const uint32_t n = ++net->appl_cmd_dropped;
    // True for powers of two, so drops 1, 2, 4, 8 and so on are traced and a long flood does not
    // fill the log.
    if ((n & (n - 1)) == 0)
      plt_msg_show(&net->plt_ctx,
                   "zwnet_cmd_hold: %u commands held, the oldest dropped (%u so far)",
                   kHeldCmdLimit, n);
  }
  zwnet_held_cmd& h = net->appl_cmd_saved[net->appl_cmd_cnt++];
  h = zwnet_held_cmd{};
  h.len = len > kHeldCmdMax ? kHeldCmdMax : len;
  memcpy(h.cmd, cmd, h.len);
  // The address is copied by value because rx points at the caller's; rx->ep_addr must not be null
  // here. Commands longer than kHeldCmdMax were cut above.
  h.ep_addr = *rx->ep_addr;
  h.rx = *rx;
  h.rx.ep_addr = nullptr;  // set when it is dispatched
  return 1;
}

void zwnet_held_cmd_clear(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  free(net->appl_cmd_saved);
  net->appl_cmd_saved = nullptr;
  net->appl_cmd_cnt = 0;
  net->appl_cmd_dropped = 0;
}

// The held commands go to the network-execution thread, which dispatches them without the
// mutex the caller holds (their handlers and the application's callbacks take it
// themselves).
void zwnet_appl_cmd_replay(zwnet_p net) {
  MtxGuard lock(net->mtx);
  if (!net->appl_cmd_cnt) return;
  if (net->appl_cmd_dropped)
    plt_msg_show(&net->plt_ctx, "zwnet_appl_cmd_replay: %u held commands, %u older ones dropped",
                 net->appl_cmd_cnt, net->appl_cmd_dropped);
  // The request carries a pointer to the array, not its contents. Once queued, the array belongs
  // to the request; if queueing fails it is still the network's and is freed here.
  const zwnet_nw_exec_req r{0, kExecHeldCmds, net->appl_cmd_cnt, net->appl_cmd_saved};
  if (zwnet_nw_exec_queue(net, &r, sizeof r) != 0) {
    zwnet_held_cmd_clear(net);
    return;
  }
  // Forgetting the array keeps zwnet_held_cmd_clear from freeing what the thread is using; the
  // next held command allocates a new one.
  net->appl_cmd_saved = nullptr;
  net->appl_cmd_cnt = 0;
  net->appl_cmd_dropped = 0;
}

bool zwnet_held_cmd_exec(_zwnet* net, const zwnet_nw_exec_req& req) {
  // False leaves a request of another kind to the caller, untouched.
  if (req.kind != kExecHeldCmds) return false;
  auto* held = static_cast<zwnet_held_cmd*>(req.data);
  for (uint16_t i = 0; held && i < req.count; i++) {
    zwnet_held_cmd& h = held[i];
    // The address sits in the same array entry, so the pointer stays valid until the array is
    // freed after the loop.
    h.rx.ep_addr = &h.ep_addr;
    h.rx.net = net;
    h.rx.appl_ctx = &net->appl_ctx;
    // The network may look empty again while the replay runs (a learnt network of the
    // controller alone once its operation has ended): the command is delivered now.
    h.rx.replayed = 1;
    zwnet_cmd_dispatch(h.cmd, h.len, &h.rx);
  }
  free(held);
  return true;
}

}  // namespace hubwarden::zwave::lib
