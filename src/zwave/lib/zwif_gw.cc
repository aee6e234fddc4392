// Z/IP Gateway interface: the unsolicited destination (get, set, report), and the report
// handlers of the Z/IP Gateway and Application Status classes.
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/util_addr.h"
#include "zwave/lib/zwcmdq.h"
#include "zwave/lib/zwif_rep.h"
#include "zwave/lib/zwnode.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {
// Commands to the gateway itself: no size check, never batched, never through the wait
// queue, secure-origin flag without encapsulation format.
constexpr int kGwOpt = 0x023E;
// The high byte comes first, so the bytes 0x12 0x34 give 0x1234, which is 4660.
uint16_t Be16Of(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

// Reports failures only: a zero status ends it silently, and so does a null context, which leaves
// nothing to print through.
void zwif_gw_unsolicit_tx_cb(_appl_layer_ctx* ctx, int8_t tx_sts, void*, uint16_t node_id,
                             const appl_sts_info*) {
  if (tx_sts != 0 && ctx)
    plt_msg_show(ctx->plt_ctx, "Z/IP gateway unsolicited destination set, tx status:%d, node:%u",
                 tx_sts, node_id);
}

int zwif_gw_unsolicit_get(zwifd_p ifd, zwrep_gw_unsol_fn cb) {
  if (!ifd || !ifd->net) return kZwErrIntfNotFound;
  if (ifd->cls != 0x5F) return kZwErrClassNotFound;
  // Stored before the get goes out, so that the answer finds its callback. The cast only fits the
  // common slot type; zwif_zipgw_rep_hdlr casts it back before the call.
  int rc = zwif_set_report(ifd, reinterpret_cast<zwrep_fn>(cb), 0x0A);
  if (rc < 0) return rc;
  zwif_cmd_id_set(ifd, 0x52, 1);
  return zwif_get_report_ex(ifd, nullptr, 0, 0x09, nullptr, 1);
}

int zwif_gw_unsolicit_set(zwifd_p ifd, const uint8_t* ip, uint16_t port) {
  if (!ifd || !ifd->net) return kZwErrIntfNotFound;
  if (ifd->cls != 0x5F) return kZwErrClassNotFound;
  zwif_cmd_id_set(ifd, 0x51, 1);
  if (!ip) return kZwErrIpAddr;
  _zwnet* net = ifd->net;
  uint8_t own[16] = {};
  uint16_t own_port = 0;
  {
    MtxGuard lock(net->mtx);
    // Cleared first, so that a failed address lookup below leaves 0 here and not the result of an
    // earlier set.
    net->local_as_unsol = 0;
    const _tpt_layer_ctx& tpt = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx;
    own_port = tpt.host_port;
    if (net->init.use_ipv4) {
      // The comparison below works on 16 bytes, so the local IPv4 address is written in its
      // IPv6-mapped form: ten zero bytes, two of 0xFF, then the four address bytes. The caller's
      // address matches only in that form.
      uint8_t v4[16] = {};
      if (util_local_addr_get(net->zip_router_addr + 12, v4, 1) != 0) return kZwErrIpAddr;
      own[10] = own[11] = 0xFF;
      memcpy(own + 12, v4, 4);
    } else {
      memcpy(own, tpt.listen_addr, 16);
    }
    if (memcmp(own, ip, 16) == 0 && port == own_port) net->local_as_unsol = 1;
  }
  // Two command bytes, 16 address bytes, then the port with its high byte first, 20 in all: port
  // 4660 ends the frame with 0x12 0x34.
  uint8_t cmd[20] = {0x5F, 0x08};
  memcpy(cmd + 2, ip, 16);
  cmd[18] = static_cast<uint8_t>(port >> 8);
  cmd[19] = static_cast<uint8_t>(port);
  return zwif_exec_ex(ifd, cmd, sizeof cmd, zwif_gw_unsolicit_tx_cb, nullptr, kGwOpt, nullptr);
}

int zwif_zipgw_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                        zwrep_fn, int locked) {
  if (len < 2) return 0;
  if (cmd[1] == 0x0A) {  // Unsolicited Destination Report
    // 20 bytes reach just to the end of the port; a shorter report is dropped whole.
    if (len < 20 || !rpt_cb) return 0;
    _zwifd ifd{};
    zwif_get_desc(intf, &ifd);
    uint8_t ip[16];
    memcpy(ip, cmd + 2, 16);
    const uint16_t port = Be16Of(cmd + 18);
    zwif_rep_cb_call(net, locked,
                     [&] { reinterpret_cast<zwrep_gw_unsol_fn>(rpt_cb)(&ifd, ip, port); });
    return 1;
  }
  return 0;
}

int zwif_appl_sts_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len,
                           zwrep_fn rpt_cb, zwrep_fn sm_rpt_cb, int locked) {
  if (len < 2) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  if (cmd[1] == 0x01) {  // Busy
    if (len < 4) return 0;
    const uint8_t sts = cmd[2], wait_tm = cmd[3];
    // The state-machine callback runs directly and first; the application's goes through
    // zwif_rep_cb_call, which is told whether the caller holds the lock.
    if (sm_rpt_cb) reinterpret_cast<zwrep_appl_busy_fn>(sm_rpt_cb)(&ifd, sts, wait_tm);
    if (rpt_cb)
      zwif_rep_cb_call(net, locked,
                       [&] { reinterpret_cast<zwrep_appl_busy_fn>(rpt_cb)(&ifd, sts, wait_tm); });
    // 1 means that at least one callback was there to take the report.
    return (rpt_cb || sm_rpt_cb) ? 1 : 0;
  }
  if (cmd[1] == 0x02) {  // Rejected Request
    if (len < 3) return 0;
    const uint8_t sts = cmd[2];
    if (sm_rpt_cb) reinterpret_cast<zwrep_appl_reject_fn>(sm_rpt_cb)(&ifd, sts);
    if (rpt_cb)
      zwif_rep_cb_call(net, locked,
                       [&] { reinterpret_cast<zwrep_appl_reject_fn>(rpt_cb)(&ifd, sts); });
    return (rpt_cb || sm_rpt_cb) ? 1 : 0;
  }
  return 0;
}

}  // namespace hubwarden::zwave::lib
