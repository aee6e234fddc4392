// Network operations of the start-up: the abort of the running operation, the requests of
// the network-execution thread, and the small network services of zwnet.h.
#include "zip/network/operation.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "zip/cc/climate_internal.h"
#include "zip/cc/interface_internal.h"
#include "zip/facility/health_check.h"
#include "zip/interview/interview.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/node/command_queue.h"
#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {
// Waits on op_end_cv until done() (called with the mutex held) or `ms` have passed.
template <typename F>
void EndWait(_zwnet* net, uint32_t ms, F done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    (void)plt_cond_timedwait(net->op_end_cv, net->mtx, static_cast<uint32_t>(left));
  }
}
}  // namespace

int zwnet_abort(zwnet_p net) {
  if (!net) return 0;
  uint8_t op;
  {
    MtxGuard lock(net->mtx);
    op = net->curr_op;
    switch (op) {
      case OP_INITIALIZE:
      case OP_INITIATE:
        if (op == OP_INITIATE) zwnet_learn_abort(net);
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
      case OP_MIGRATE:
        zwnet_add_abort(net, op);
        break;
      default:
        break;
    }
  }
  if (op == OP_FW_UPDT) {
    // A transfer in progress sends one more fragment marked last, then stops (3 s at most):
    // the wait ends when the gateway has taken that fragment (state 4 is its send).
    MtxGuard lock(net->mtx);
    EndWait(net, 3000, [net] {
      plt_mtx_assert_held(net->mtx);
      const bool running = (net->fw_updt_sta == 3 || net->fw_updt_sta == 4) && net->sm_run_sta;
      if (!running || (net->sm_run_sta == 3 && net->fw_updt_sta != 4)) return true;
      net->sm_run_sta = 2;
      return false;
    });
    zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
    zwnet_fw_updt_free(net);
    net->fw_updt_ifd = _zwifd{};
    net->fw_updt_sta = 0;
    net->sm_run_sta = 0;
  }
  if (op == OP_SAVE_NW) {
    // The save ends by itself (20 s at most); it needs the mutex to do so.
    MtxGuard lock(net->mtx);
    EndWait(net, 20000, [net] {
      plt_mtx_assert_held(net->mtx);
      return net->curr_op != OP_SAVE_NW;
    });
  }
  MtxGuard lock(net->mtx);
  if (op != OP_NONE && net->curr_op == op) net->curr_op = OP_NONE;
  return 0;
}

namespace {

constexpr uint8_t kExecNodeUpdt = 5;

// Kind 5: a node update that found another operation running, tried again 500 ms later.
bool NodeUpdtExec(_zwnet* net, const zwnet_nw_exec_req& r) {
  if (r.kind != kExecNodeUpdt) return false;
  if (!zwnet_nw_exec_wait_scaled(net, 500)) return true;
  _zwnoded d{};
  {
    MtxGuard lock(net->mtx);
    _zwnode* node = zwnode_find(&net->ctl, r.node_id);
    if (!node) return true;
    zwnode_get_desc(node, &d);
  }
  if (zwnode_update_ex(&d, kZwNodeUpdtAwake, 2) == kZwErrLastOpNotDone)
    zwnet_node_updt_retry(net, r.node_id);
  return true;
}

}  // namespace

void zwnet_node_updt_retry(_zwnet* net, uint16_t node_id) {
  plt_msg_show(&net->plt_ctx, "Reschedule node update for node:%u", node_id);
  const zwnet_nw_exec_req r{node_id, kExecNodeUpdt, 0, nullptr};
  zwnet_nw_exec_queue(net, &r, sizeof r);
}

void zwnet_nw_exec_hdlr(zwnet_p net, void* req, uint16_t len) {
  if (!net || !req || len < sizeof(zwnet_nw_exec_req)) return;
  auto* r = static_cast<zwnet_nw_exec_req*>(req);
  if (zwnet_rst_exec(net, *r)) return;
  if (zwnet_fw_restart_exec(net, *r)) return;
  if (zwnet_s2_exec(net, *r)) return;
  if (zwnet_held_cmd_exec(net, *r)) return;
  if (NodeUpdtExec(net, *r)) return;
  // The kinds that are not built yet only give back what their request owns.
  free(r->data);
  r->data = nullptr;
}

// ---- small network services ----

int zwnet_local_addr_get(zwnet_p net, uint8_t* dest_ip, uint8_t* local_ip, int use_ipv4) {
  if (!net || !dest_ip || !local_ip) return kZwErrValue;
  const _tpt_layer_ctx& tpt = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx;
  bool gateway;
  {
    MtxGuard lock(net->mtx);
    gateway = !use_ipv4 && memcmp(dest_ip, net->zip_router_addr, 16) == 0;
  }
  if (gateway) {
    memcpy(local_ip, tpt.listen_addr, 16);
    return 0;
  }
  return util_local_addr_get(dest_ip, local_ip, use_ipv4);
}

uint16_t zwnet_listen_port_get(zwnet_p net) {
  return net ? net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.host_port : 0;
}

}  // namespace hubwarden::zwave::lib
