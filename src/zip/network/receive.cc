// The receive road of the network: sender lookup, report dispatch to the sending end
// point's interface, the controller's path, the Application Node Info Set.
#include "zip/network/receive.h"

#include <netinet/in.h>

#include <cstring>

#include "zip/cc/report_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/multi_command.h"
#include "zip/network/report_path.h"
#include "zip/node/command_queue.h"
#include "zip/node/device_database.h"
#include "zip/node/node_tree.h"
#include "zip/platform/internal.h"
#include "zip/protocol/command_util.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

// The sender's node id (233 for an address the table lacks, which is then entered there).
uint16_t SenderOf(_zwnet* net, const sockaddr* src) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _appl_layer_ctx* ctx = &net->appl_ctx;
  const uint8_t* addr = nullptr;
  uint8_t sz = 0;
  if (src->sa_family == AF_INET) {
    addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(src)->sin_addr);
    sz = 4;
    if (memcmp(addr, net->zip_router_addr + 12, 4) == 0) return net->ctl.nodeid;
  } else if (src->sa_family == AF_INET6) {
    addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(src)->sin6_addr);
    sz = 16;
    if (ctx->use_ipv4 && addr[10] == 0xFF && addr[11] == 0xFF) {
      addr += 12;
      sz = 4;
      if (memcmp(addr, net->zip_router_addr + 12, 4) == 0) return net->ctl.nodeid;
    } else if (memcmp(addr, net->zip_router_addr, 16) == 0) {
      return net->ctl.nodeid;
    }
  } else {
    return kRxUnknownNode;
  }
  uint16_t id = 0;
  if (zip_translate_ipaddr(ctx, addr, sz, &id) == 1 && id) return id;
  zip_node_ipaddr_set(ctx, addr, sz, kRxUnknownNode);
  return kRxUnknownNode;
}

void Unhandled(_zwnet* net, uint16_t node_id, uint8_t ep_id, uint8_t* cmd, uint16_t len) {
  zwnet_unhandled_cmd_fn fn = net->init.unhandled_cmd;
  if (!fn) return;
  void* user = net->init.user;
  detail::NoThrow([&] { fn(user, node_id, ep_id, cmd, len); });
}

// The receive information of a command from `src`: its sender (looked up under the mutex),
// security and addressing.
void RxInfoOf(_zwnet* net, _appl_layer_ctx* ctx, sockaddr* src, frm_rx_info* ep, uint16_t flags,
              uint16_t encap, zwnet_rx_info* rx) {
  *rx = zwnet_rx_info{};
  rx->appl_ctx = ctx;
  static const frm_rx_info kNoEp{};
  rx->ep_addr = ep ? ep : &kNoEp;
  rx->net = net;
  bool encap_hdr;
  {
    MtxGuard lock(net->mtx);
    rx->src_node = SenderOf(net, src);
    encap_hdr = net->use_encap_hdr != 0;
  }
  const uint16_t enc_hi = static_cast<uint16_t>(encap >> 8);
  if (encap_hdr) {
    if ((flags & kFrmEncap) && (enc_hi & 0x87)) rx->flags |= kRxSecure;
  } else if (flags & kFrmSecure) {
    rx->flags |= kRxSecure;
  }
  if (flags & kFrmEncap) {
    rx->encap_valid = 1;
    rx->encap_fmt = encap;
  }
  if ((flags & kFrmMcastRx) || rx->ep_addr->bit_addr) rx->flags |= kRxMcast;
  rx->zip_flags = flags;
}

// The node's end point that takes a command of the class from its end point `src_ep` (the
// device record may redirect it) and that end point's interface of the class (Central Scene
// also from the root); nulls when there is none. Mutex held.
_zwif* SenderIf(_zwnode* node, uint8_t src_ep, uint16_t cls, uint8_t op, uint8_t* ep_id,
                _zwep** ep) {
  *ep_id = src_ep;
  if (node->dev_cfg_valid) zwdev_redir_ep_get(node->dev_cfg_rec.ep_rec, src_ep, cls, op, ep_id);
  *ep = zwep_find(&node->ep, *ep_id);
  _zwif* intf = *ep ? zwif_find_cls((*ep)->intf, cls) : nullptr;
  if (!intf && *ep && cls == 0x5B) intf = zwif_find_cls(node->ep.intf, cls);
  return intf;
}

// Whether the parsed report may be handled on the thread that received it: its class's
// handler only decodes and calls back (the row says so), it is no Supervision Get or Multi
// Command, its sender is a known node that is alive (no status change to report) with no
// operation or interview of the network running, and the sender's interface takes it.
bool HandledHere(_zwnet* net, const zwnet_rx_info& rx, const zwrx_cmd& cmd) {
  if (!cmd.is_rpt || !cmd.row || !cmd.row->here) return false;
  if (rx.src_node == kRxUnknownNode || (rx.flags & kRxMcast)) return false;
  _appl_layer_ctx* ctx = rx.appl_ctx;
  if (appl_get_node_sts(ctx, rx.src_node) != kApplNodeAlive ||
      appl_get_node_sts(ctx, ctx->ctl_node_id) == kApplNodeDown)
    return false;
  MtxGuard lock(net->mtx);
  if (rx.src_node == net->ctl.nodeid || net->curr_op != OP_NONE) return false;
  if (net->single_ep_job.sts && net->single_ep_job.node_id == rx.src_node) return false;
  _zwnode* node = zwnode_find(&net->ctl, rx.src_node);
  if (!node) return false;
  uint8_t ep_id;
  _zwep* ep;
  _zwif* intf = SenderIf(node, rx.ep_addr->src_ep, cmd.cls, cmd.op, &ep_id, &ep);
  return intf && zwnet_if_sec_accept(net, node, intf, (rx.flags & kRxSecure) != 0, rx.encap_fmt,
                                     rx.encap_valid);
}

}  // namespace

int zwnet_appl_cmd_here(_appl_layer_ctx* ctx, sockaddr* src, frm_rx_info* ep, uint8_t* cmd,
                        uint16_t len, uint16_t flags, uint16_t encap) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  if (!net || !src || !cmd || !plt_flag_get(&net->cb_thrd_run)) return 0;
  zwrx_cmd parsed;
  // Cheap refusals first: most commands that are not such reports need no look-up.
  if (!zwrx_parse(cmd, len, &parsed) || !parsed.is_rpt || !parsed.row || !parsed.row->here)
    return 0;
  zwnet_rx_info rx;
  RxInfoOf(net, ctx, src, ep, flags, encap, &rx);
  if (!HandledHere(net, rx, parsed)) return 0;
  appl_updt_node_sts(ctx, rx.src_node, kApplNodeAlive, 1);  // alive already: no change
  (void)zwnet_cmd_dispatch_rx(parsed, &rx);
  return 1;
}

void zwnet_appl_cmd_hdlr(_appl_layer_ctx* ctx, sockaddr* src, frm_rx_info* ep, uint8_t* cmd,
                         uint16_t len, uint16_t flags, uint16_t encap) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  if (!net || !src || !cmd || !plt_flag_get(&net->cb_thrd_run)) return;
  zwnet_rx_info rx;
  RxInfoOf(net, ctx, src, ep, flags, encap, &rx);
  appl_updt_node_sts(ctx, rx.src_node, kApplNodeAlive, 1);

  // Supervision Get: unwrapped; its report goes back at the end unless it came multicast.
  if (len >= 2 && cmd[0] == 0x6C && cmd[1] == 0x01) {
    rx.spv_rpt = (rx.flags & kRxMcast) ? 0 : 1;
    {
      MtxGuard lock(net->mtx);
      _zwif* spv = zwif_find_cls(net->ctl.ep.intf, 0x6C);
      if (!spv) return;
      if ((rx.flags & kRxSecure) && (spv->propty & 0x03) == 0x01 &&
          !zwnet_sec_key_chk(&net->ctl, rx.encap_fmt, rx.encap_valid))
        return;
    }
    if (len < 4 || cmd[3] + 3 >= len) return;
    rx.spv_sess_id = cmd[2] & 0x3F;
    rx.spv = 1;
    if (len >= 6 && cmd[4] == 0x8F && cmd[5] == 0x01 &&
        (len < 8 || cmd[6] == 0 ||
         !zwnet_mul_cmd_valid(cmd[6], cmd + 7, static_cast<uint16_t>(len - 7)))) {
      zwnet_spv_rpt_send(&rx, 0x02);
      return;
    }
    cmd += 4;
    len = static_cast<uint16_t>(len - 4);
  }

  int result = kRxHandled;
  if (len >= 2 && cmd[0] == 0x8F && cmd[1] == 0x01) {
    if (len < 3 || cmd[2] == 0 ||
        !zwnet_mul_cmd_valid(cmd[2], cmd + 3, static_cast<uint16_t>(len - 3)))
      return;
    const uint8_t cnt = cmd[2];
    uint16_t p = 3;
    for (uint8_t i = 1; i <= cnt; i++) {
      const uint8_t l = cmd[p];
      if (len - p - 1 < l) break;
      rx.mcmd_cnt = cnt;
      rx.mcmd_idx = i;
      const int r = zwnet_cmd_dispatch(cmd + p + 1, l, &rx);
      if (r < result) result = r;
      p = static_cast<uint16_t>(p + 1 + l);
    }
  } else {
    result = zwnet_cmd_dispatch(cmd, len, &rx);
  }
  if (rx.spv)
    zwnet_spv_rpt_send(&rx, result == kRxHandled ? 0xFF : result == kRxUnsupported ? 0x00 : 0x02);
}

namespace {

// The controller's path of a command addressed to the client itself.
int CtlrPath(_zwnet* net, uint8_t* cmd, uint16_t len, zwnet_rx_info* rx, uint16_t cls, uint8_t op,
             uint8_t ep_id) {
  if (rx->ep_addr->dst_ep != 0 || len < 2) {
    Unhandled(net, rx->src_node, ep_id, cmd, len);
    return kRxHandled;
  }
  bool ctl_has = false, accept = false;
  {
    MtxGuard lock(net->mtx);
    _zwif* intf = zwif_find_cls(net->ctl.ep.intf, cls);
    ctl_has = intf != nullptr;
    // The sender being the controller itself is exempt from the security rule.
    accept = intf && (rx->src_node == net->ctl.nodeid ||
                      zwnet_if_sec_accept(net, &net->ctl, intf, (rx->flags & kRxSecure) != 0,
                                          rx->encap_fmt, rx->encap_valid));
  }
  if (!ctl_has) {
    if (rx->spv) return kRxUnsupported;
    Unhandled(net, rx->src_node, ep_id, cmd, len);
    return kRxHandled;
  }
  if (!accept) return rx->spv ? kRxUnsupported : kRxHandled;
  bool unhandled = false;
  const int rc = zwnet_ctlr_cmd(net, cmd, len, rx, cls, op, &unhandled);
  if (unhandled) Unhandled(net, rx->src_node, ep_id, cmd, len);
  return rc;
}

}  // namespace

int zwnet_cmd_dispatch(uint8_t* cmd, uint16_t len, zwnet_rx_info* rx) {
  zwrx_cmd parsed;  // the one parse of the command
  if (!zwrx_parse(cmd, len, &parsed)) return kRxUnsupported;
  return zwnet_cmd_dispatch_rx(parsed, rx);
}

int zwnet_cmd_dispatch_rx(const zwrx_cmd& parsed, zwnet_rx_info* rx) {
  _zwnet* net = rx->net;
  uint8_t* cmd = parsed.cmd;
  const uint16_t len = parsed.len;
  const uint16_t cls = parsed.cls;
  const uint8_t op = parsed.op;
  const uint8_t src_ep = rx->ep_addr->src_ep;
  uint8_t ep_id = 0;

  // Learn mode, or a network without nodes yet: commands of unknown senders wait.
  {
    MtxGuard lock(net->mtx);
    if (zwnet_cmd_hold(net, cmd, len, rx)) return kRxHandled;
  }

  // A Get that came multicast or inside a Supervision Get is not served.
  if (zwnet_get_refused(parsed, (rx->flags & kRxMcast) != 0, rx->spv != 0)) return kRxUnsupported;

  // The gateway's own node answering what the multi-command machine forwarded.
  if (!rx->mcmd_cnt) {
    MtxGuard lock(net->mtx);
    if (rx->src_node == net->ctl.nodeid) zwnet_mul_cmd_sm(net, kMcmdEvtRpt, cmd, len);
  }

  int result = kRxHandled;
  bool done = false;
  // A node's own report: its end point's interface of the class.
  if (rx->src_node != kRxUnknownNode && len >= 2) {
    _zwepd av_ep{};
    bool av = false;
    {
      MtxGuard lock(net->mtx);
      _zwnode* node = zwnode_find(&net->ctl, rx->src_node);
      if (node) {
        _zwep* ep;
        _zwif* intf = SenderIf(node, src_ep, cls, op, &ep_id, &ep);
        // A frame the interface's security refuses goes on to the controller's path.
        if (intf && zwnet_if_sec_accept(net, node, intf, (rx->flags & kRxSecure) != 0,
                                        rx->encap_fmt, rx->encap_valid)) {
          if (zwnet_if_rpt_chain_rx(net, intf, parsed, rx->zip_flags, rx->spv != 0) == 0)
            done = true;
        }
        // Simple AV Control from a known end point to the controller's root.
        if (!done && ep && cls == 0x94 && rx->ep_addr->dst_ep == 0 && !rx->ep_addr->bit_addr) {
          av = zwep_get_desc(ep, &av_ep) == 0;
        }
      }
    }
    if (!done && av) {
      result = zwnet_ctlr_av(net, cmd, len, rx, &av_ep);
      done = true;
    }
  }
  if (!done) result = CtlrPath(net, cmd, len, rx, cls, op, ep_id);

  // The last command of a Multi Command: its batch goes to the multi-command machine.
  if (rx->mcmd_cnt && rx->mcmd_idx == rx->mcmd_cnt) {
    MtxGuard lock(net->mtx);
    zwnet_mul_cmd_batch_end(net, rx);
  }
  return result;
}

int zwnet_gw_appl_nif_set(_zwnet* net, _zwifd* gw_ifd) {
  uint8_t buf[2 + 200] = {0x5F, 0x0B};
  size_t n = 2;
  constexpr size_t kMax = sizeof buf;
  auto put = [&](uint16_t c) {
    const size_t need = c >= 0xF100 ? 2 : 1;
    if (n + need > kMax) return;
    if (need == 2) buf[n++] = static_cast<uint8_t>(c >> 8);
    buf[n++] = static_cast<uint8_t>(c);
  };
  {
    MtxGuard lock(net->mtx);
    for (uint8_t i = 0; i < net->sup_cmd_cls_cnt; i++)
      if (net->sup_cmd_cls[i].propty & 0x01) put(net->sup_cmd_cls[i].cls);
    if (kMax - n < 2) return 0;  // no room for the mark: nothing is sent
    const size_t mark = n;
    buf[n++] = 0xF1;
    buf[n++] = 0x00;
    for (uint8_t i = 0; i < net->sup_cmd_cls_cnt; i++)
      if (net->sup_cmd_cls[i].propty & 0x02) put(net->sup_cmd_cls[i].cls);
    if (n == mark + 2) n = mark;  // no secure class follows the mark
  }
  if (n == 2) return 0;
  return zwif_exec_ex(gw_ifd, buf, static_cast<int>(n), zwif_tx_sts_cb, nullptr, 0x023E, nullptr);
}

}  // namespace hubwarden::zwave::lib
