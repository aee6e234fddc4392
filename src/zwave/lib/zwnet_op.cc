// Network operations of the start-up: the abort of the running operation, the requests of
// the network-execution thread, and the small network services of zwnet.h.
#include <cstdlib>
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/util_addr.h"
#include "zwave/lib/zwcmdq.h"
#include "zwave/lib/zwif_clim_int.h"
#include "zwave/lib/zwif_int.h"
#include "zwave/lib/zwnet_cb.h"
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwnet_ni.h"
#include "zwave/lib/zwnet_op.h"
#include "zwave/lib/zwnhchk.h"
#include "zwave/lib/zwnet_sm.h"
#include "zwave/lib/zwstub.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

// Stops whatever operation is current and returns 0 in every case. Most operations are cleared in
// one go under the mutex; a firmware update and a save need time to wind down, so they are handled
// after the switch with the mutex released between polls.
int zwnet_abort(zwnet_p net) {
  if (!net) return 0;
  uint8_t op;
  {
    MtxGuard lock(net->mtx);
    op = net->curr_op;
    switch (op) {
      case OP_INITIALIZE:
      case OP_INITIATE:
        zwnet_ni_sm_stop(net);
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        zwnet_sm_tmr_stop(net, &net->n2ip_tmr);
        net->init_sm_sta = 0;
        net->n2ip_sm_ctx.state = 0;
        net->ctlr_sm_sta = 0;
        net->ctlr_sm_sub_sta = 0;
        break;
      case OP_NW_CHANGED:
        zwnet_ni_sm_stop(net);
        zwnet_sm_tmr_stop(net, &net->n2ip_tmr);
        net->n2ip_sm_ctx.state = 0;
        break;
      case OP_NODE_UPDATE:
        zwnet_ni_sm_stop(net);
        break;
      case OP_NODE_CACHE_UPT:
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        zwnet_sm_tmr_stop(net, &net->ni_tmr);
        zwnet_ep_sm_clear(net);
        break;
      // sdev_abort sets curr_op back to OP_NONE itself, so the test at the end finds nothing left
      // to clear for this operation.
      case OP_SLEEP_DEV:
        sdev_abort(net);
        break;
      case OP_HEALTH_CHK:
        nhchk_clear(net);
        break;
      case OP_FW_DOWNLD:
        zwnet_fw_downld_free(net, 1);
        net->fw_dl_ifd = _zwifd{};
        net->fw_dl_sta = 0;
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        break;
      case OP_UPDATE:
        zwnet_updt_sm_reset(net);
        break;
      case OP_RESET:
        zwnet_rst_sm_clear(net);
        break;
      case OP_ADD_NODE:
      case OP_RM_NODE:
      case OP_RP_NODE:
      case OP_RM_FAILED_ID:
        zwnet_add_abort(net, op);
        break;
      default:
        break;
    }
  }
  if (op == OP_FW_UPDT) {
    // A transfer in progress sends one more fragment marked last, then stops.
    for (int i = 0; i < 15; i++) {
      {
        MtxGuard lock(net->mtx);
        // Asks a running transfer to stop by setting 2 and waits until it is no longer running or
        // shows 3. The lock covers a single look, so the transfer can go on between them; 15
        // rounds of 200 ms limit the wait to about 3 s.
        const bool running = (net->fw_updt_sta == 3 || net->fw_updt_sta == 4) && net->sm_run_sta;
        if (!running || net->sm_run_sta == 3) break;
        net->sm_run_sta = 2;
      }
      plt_sleep(200);
    }
    MtxGuard lock(net->mtx);
    zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
    zwnet_fw_updt_free(net);
    net->fw_updt_ifd = _zwifd{};
    net->fw_updt_sta = 0;
    net->sm_run_sta = 0;
  }
  if (op == OP_SAVE_NW) {
    // The save ends by itself; it needs the mutex to do so.
    for (int i = 0; i < 200; i++) {
      {
        MtxGuard lock(net->mtx);
        // 200 rounds of 100 ms give the save about 20 s; after that the operation is cleared below
        // even if it has not ended.
        if (net->curr_op != OP_SAVE_NW) break;
      }
      plt_sleep(100);
    }
  }
  MtxGuard lock(net->mtx);
  // The mutex was free during the waits, so another operation may have begun; it is left alone
  // unless it is of the same kind.
  if (op != OP_NONE && net->curr_op == op) net->curr_op = OP_NONE;
  return 0;
}

// Offers the request to each executor in turn, and the first that returns non-zero has taken it,
// along with the data it owns.
void zwnet_nw_exec_hdlr(zwnet_p net, void* req, uint16_t len) {
  if (!net || !req || len < sizeof(zwnet_nw_exec_req)) return;
  auto* r = static_cast<zwnet_nw_exec_req*>(req);
  if (zwnet_rst_exec(net, *r)) return;
  if (zwnet_fw_restart_exec(net, *r)) return;
  if (zwnet_s2_exec(net, *r)) return;
  // The kinds that are not built yet only give back what their request owns.
  free(r->data);
  // Cleared so that the caller's record does not keep a pointer to freed memory.
  r->data = nullptr;
}

// ---- small network services ----

int zwnet_local_addr_get(zwnet_p net, uint8_t* dest_ip, uint8_t* local_ip, int use_ipv4) {
  if (!net || !dest_ip || !local_ip) return kZwErrValue;
  const _tpt_layer_ctx& tpt = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx;
  // Towards the gateway itself over IPv6 the listening address is the answer; other destinations,
  // and all of IPv4, go through the lookup.
  if (!use_ipv4 && memcmp(dest_ip, net->zip_router_addr, 16) == 0) {
    memcpy(local_ip, tpt.listen_addr, 16);
    return 0;
  }
  return util_local_addr_get(dest_ip, local_ip, use_ipv4);
}

uint16_t zwnet_listen_port_get(zwnet_p net) {
  return net ? net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.host_port : 0;
}

}  // namespace hubwarden::zwave::lib
