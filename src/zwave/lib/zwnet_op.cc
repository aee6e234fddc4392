// Network operations of the start-up: the abort of the running operation, the requests of
// the network-execution thread, and the small network services of zwnet.h.
#include <cstdlib>
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/util_addr.h"
#include "zwave/lib/zip_nm.h"
#include "zwave/lib/zwcmdq.h"
#include "zwave/lib/zwnet_cb.h"
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwnet_sm.h"
#include "zwave/lib/zwstub.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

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
        zwnet_sm_tmr_stop(net, &net->nc_sm_ctx.tmr_ctx);
        zwnet_ni_sm_stop(net);
        zwnet_sm_tmr_stop(net, &net->n2ip_tmr);
        net->nc_sm_ctx.sta = 0;
        net->n2ip_sm_ctx.state = 0;
        break;
      case OP_NODE_UPDATE:
        zwnet_ni_sm_stop(net);
        break;
      default:
        break;
    }
  }
  if (op == OP_SAVE_NW) {
    // The save ends by itself; it needs the mutex to do so.
    for (int i = 0; i < 200; i++) {
      {
        MtxGuard lock(net->mtx);
        if (net->curr_op != OP_SAVE_NW) break;
      }
      plt_sleep(100);
    }
  }
  MtxGuard lock(net->mtx);
  if (op != OP_NONE && net->curr_op == op) net->curr_op = OP_NONE;
  return 0;
}

namespace {

constexpr uint8_t kExecProbe = 0;   // a node announced a local reset: probe it first
constexpr uint8_t kExecRemove = 1;  // the probe found it silent: remove it as failed

// Sleeps in steps that notice the thread's stop; false when the thread is asked to end.
bool ExecSleep(_zwnet* net, uint32_t ms) {
  const uint32_t scale = plt_test_time_scale_get();
  uint32_t left = ms / (scale ? scale : 1);
  while (left) {
    if (!plt_flag_get(&net->nw_exec_thrd_run)) return false;
    const uint32_t step = left < 100 ? left : 100;
    plt_sleep(step);
    left -= step;
  }
  return plt_flag_get(&net->nw_exec_thrd_run) != 0;
}

// Queues the request again; its data goes with the copy.
void Requeue(_zwnet* net, zwnet_nw_exec_req* r) {
  if (zwnet_nw_exec_queue(net, r, sizeof *r) == 0) r->data = nullptr;
}

void RstOpEnd(_zwnet* net, uint32_t sts, uint16_t node_id) {
  zwnet_notify_info info{};
  info.type = kZwNotifyNodeId;
  info.payload.node_id = node_id;
  zwnet_op_end(net, OP_RST_NODE_RM, sts, &info);
}

void RstNodeRmCb(_appl_layer_ctx* ctx, uint8_t sts, uint16_t node_id) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  plt_msg_show(&net->plt_ctx, "zwnet_rst_node_rm_cb: status:%u(%s), node id:%u", sts,
               sts == 1 ? "OK" : sts == 8 ? "Node id not in failing list" : "Failed", node_id);
  MtxGuard lock(net->mtx);
  const uint16_t id = net->reset_node_id;
  _zwnode* n = zwnode_find(&net->ctl, id);
  if (sts == 1) {
    if (n) {
      zwnet_node_cb(net, id, kZwNodeModeRemoved);
      zip_node_ipaddr_rm(&net->appl_ctx, id);
      zwnode_rm(net, id);
    }
    RstOpEnd(net, kZwOpStsDone, id);
    return;
  }
  if (n && n->retry_cnt) {
    plt_msg_show(&net->plt_ctx, "Remove failed node retry cnt:%u", n->retry_cnt);
    n->retry_cnt--;
    const zwnet_nw_exec_req r{id, kExecRemove, 0, nullptr};
    if (zwnet_nw_exec_queue(net, &r, sizeof r) == 0) return;
  }
  zwnet_op_end(net, OP_RST_NODE_RM, kZwOpStsFailed, nullptr);
}

void RstProbeCb(_appl_layer_ctx* ctx, int8_t tx_sts, void*, uint16_t node_id,
                const appl_sts_info*) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  if (tx_sts == 0) {
    plt_msg_show(&net->plt_ctx, "Node:%u is alive", node_id);
    RstOpEnd(net, kZwOpStsFailed, node_id);
    return;
  }
  plt_msg_show(&net->plt_ctx, "Send NOP with tx status:%d", tx_sts);
  const zwnet_nw_exec_req r{node_id, kExecRemove, 4, nullptr};
  if (zwnet_nw_exec_queue(net, &r, sizeof r) != 0)
    zwnet_op_end(net, OP_RST_NODE_RM, kZwOpStsFailed, nullptr);
}

void ExecProbe(_zwnet* net, zwnet_nw_exec_req* r) {
  {
    MtxGuard lock(net->mtx);
    if (net->curr_op == OP_RST_NODE_RM && net->reset_node_id != r->node_id) {
      plt_msg_show(&net->plt_ctx,
                   "Another remove reset node operation is in progress, re-schedule probe ...");
      lock.Unlock();
      if (ExecSleep(net, 200)) Requeue(net, r);
      return;
    }
  }
  if (!ExecSleep(net, 3000)) return;
  MtxGuard lock(net->mtx);
  _zwnode* n = zwnode_find(&net->ctl, r->node_id);
  if (!n) return;
  if (net->curr_op == OP_NODE_CACHE_UPT || net->curr_op == OP_SLEEP_DEV) {
    plt_msg_show(&net->plt_ctx, "Canceled low priority operation");
    zwnet_abort(net);
  }
  if (net->curr_op != OP_NONE) {
    Requeue(net, r);
    return;
  }
  const int rc = zwnode_probe(n, RstProbeCb, nullptr);
  if (rc == kZwErrBusy) {
    Requeue(net, r);
    return;
  }
  if (rc >= 0) {
    net->curr_op = OP_RST_NODE_RM;
    net->reset_node_id = r->node_id;
  }
}

void ExecRemove(_zwnet* net, zwnet_nw_exec_req* r) {
  if (!ExecSleep(net, 3000)) return;
  MtxGuard lock(net->mtx);
  _zwnode* n = zwnode_find(&net->ctl, r->node_id);
  if (!n || net->curr_op != OP_RST_NODE_RM) return;
  if (!(net->ctl_role & 0x02)) {
    zwnet_op_end(net, OP_RST_NODE_RM, kZwOpStsFailed, nullptr);
    return;
  }
  if (r->count) n->retry_cnt = static_cast<uint8_t>(r->count);
  if (zw_remove_failed_node_id(&net->appl_ctx, RstNodeRmCb, r->node_id) != 0) {
    lock.Unlock();
    if (ExecSleep(net, 3000)) Requeue(net, r);
  }
}

}  // namespace

void zwnet_nw_exec_hdlr(zwnet_p net, void* req, uint16_t len) {
  if (!net || !req || len < sizeof(zwnet_nw_exec_req)) return;
  auto* r = static_cast<zwnet_nw_exec_req*>(req);
  if (r->kind == kExecProbe) ExecProbe(net, r);
  if (r->kind == kExecRemove) ExecRemove(net, r);
  // The other kinds are not built yet: their data is only given back.
  free(r->data);
  r->data = nullptr;
}

// ---- small network services ----

int zwnet_local_addr_get(zwnet_p net, uint8_t* dest_ip, uint8_t* local_ip, int use_ipv4) {
  if (!net || !dest_ip || !local_ip) return kZwErrValue;
  const _tpt_layer_ctx& tpt = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx;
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
