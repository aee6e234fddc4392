// The initialisation machine (start-up and after learn mode): controller information,
// the gateway's unsolicited destination, node list, node-information file, failed node
// list, IP addresses, then the interview of the nodes not known yet.
//
// This file holds the machine alone (its helpers are file-local), so that a program may
// bring its own machine in place of it.
#include <cstdlib>
#include <cstring>

#include "zip/cc/report_dispatch.h"
#include "zip/interview/interview.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/network/multi_command.h"
#include "zip/network/node_info_file.h"
#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"
#include "zip/protocol/command_util.h"
#include "zip/protocol/network_management.h"
#include "zip/store/files.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

constexpr uint32_t kInitWaitMs = 7700;
constexpr uint32_t kInitRetryMs = 100;
constexpr uint32_t kInitBusyMs = 2000;

// States.
constexpr uint8_t kInitIdle = 0;
constexpr uint8_t kInitCtlr = 1;
constexpr uint8_t kInitUnsolDst = 2;
constexpr uint8_t kInitNodeList = 3;
constexpr uint8_t kInitFailedList = 4;
constexpr uint8_t kInitIp = 5;
constexpr uint8_t kInitInterview = 6;

bool Wait(_zwnet* net, uint32_t ms, int evt = kInitEvtTmout) {
  return zwnet_sm_evt_tmr_start(net, &net->sm_tmr_ctx, ms, zwnet_init_sm, evt) == 0;
}

void Fail(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  const uint8_t op = net->init_sm_prm.op;
  net->init_sm_sta = kInitIdle;
  if (net->curr_op == op) net->curr_op = OP_NONE;
  if (op == OP_INITIALIZE) net->nw_init_failed = 1;
  zwnet_notify(net, op, kZwOpStsFailed, nullptr);
}

// A run that ends without an interview ends as an interview run does.
void Done(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  const uint8_t op = net->init_sm_prm.op;
  net->init_sm_sta = kInitIdle;
  if (net->curr_op == op) net->curr_op = OP_NONE;
  zwnet_notify(net, op, kZwOpStsDone, nullptr);
}

void CtlrDone(_zwnet* net, int result) {
  int r = result;
  zwnet_init_sm(net, kInitEvtCtlrDone, &r);
}

void UnsolDstCb(zwifd_p ifd, uint8_t* ip, uint16_t port) {
  _zwnet* net = ifd->net;
  MtxGuard lock(net->mtx);
  zwnet_unsol_dst d{};
  memcpy(d.ip, ip, 16);
  d.port = port;
  zwnet_init_sm(net, kInitEvtUnsolDst, &d);
}

void FailedListCb(_appl_layer_ctx* ctx, node_id_list* lst) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  MtxGuard lock(net->mtx);
  zwnet_init_sm(net, kInitEvtFailedList, lst);
}

void InterviewDone(_zwnet* net, uint16_t) { zwnet_init_sm(net, kInitEvtInterviewDone, nullptr); }

bool AskUnsolDst(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* gw = zwif_find_cls(net->ctl.ep.intf, 0x5F);
  if (!gw) return false;
  _zwifd d{};
  zwif_get_desc(gw, &d);
  return zwif_gw_unsolicit_get(&d, UnsolDstCb) >= 0;
}

bool AskNodeList(_zwnet* net) {
  return zip_node_list_get(&net->appl_ctx, zwnet_ext_node_list_get_cb) == 0;
}

bool AskFailedList(_zwnet* net) {
  const int rc = zip_failed_nlist_get(&net->appl_ctx, FailedListCb);
  if (rc != 0) plt_msg_show(&net->plt_ctx, "zip_failed_nlist_get with error:%d", rc);
  return rc == 0;
}

void StepNodeList(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  net->sm_gen_retry = 0;
  net->sm_busy_retry = 0;
  if (!AskNodeList(net)) {
    Fail(net);
    return;
  }
  net->init_sm_sta = kInitNodeList;
  if (!Wait(net, kInitWaitMs)) Fail(net);
}

// The client's own address as the gateway sees it (IPv6, or IPv4-mapped).
bool OwnAddr(_zwnet* net, uint8_t own[16]) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  const _tpt_layer_ctx& tpt = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx;
  memset(own, 0, 16);
  if (net->init.use_ipv4) {
    uint8_t v4[16] = {};
    if (util_local_addr_get(net->zip_router_addr + 12, v4, 1) != 0) return false;
    own[10] = own[11] = 0xFF;
    memcpy(own + 12, v4, 4);
    return true;
  }
  memcpy(own, tpt.listen_addr, 16);
  return true;
}

// Nodes loaded from the file get their database handling; the others are interviewed.
void StepInterview(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  uint16_t ids[kMaxNodeIds];
  uint16_t n = 0;
  for (_zwnode* node = reinterpret_cast<_zwnode*>(net->ctl.obj.next); node;
       node = reinterpret_cast<_zwnode*>(node->obj.next)) {
    if (node->ep.intf) {
      zwnet_devdb_node_handler(net, node);
      zwnode_secure_propty_set(node);
    } else if (n < kMaxNodeIds) {
      ids[n++] = node->nodeid;
    }
    if (net->ni_file_loaded) {
      sockaddr_storage ss{};
      socklen_t sl = 0;
      if (appl_node_addr_get(&net->appl_ctx, node->nodeid, &ss, &sl) != 0)
        appl_updt_node_sts(&net->appl_ctx, node->nodeid, kApplNodeDown, 1);
    }
  }
  if (n == 0) {
    Done(net);
    return;
  }
  zwnet_ni_job job{};
  job.op = net->init_sm_prm.op;
  job.nif_opt = 1;
  job.num_node = n;
  job.node_id = ids;
  job.cb = InterviewDone;
  net->init_sm_sta = kInitInterview;
  if (zwnet_node_info_sm(net, kNiEvtStart, &job) != 1) Fail(net);
}

// ---- the steps of the machine (mutex held) ----

// The gateway's unsolicited destination came: an empty one is set to this client's address,
// one that is already this client's counts as set; then the commands held for the
// application are replayed and the node list is asked.
void UnsolDstAnswer(_zwnet* net, const zwnet_unsol_dst* d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  uint8_t own[16];
  const uint16_t port = net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.host_port;
  bool set = false;
  if (OwnAddr(net, own)) {
    static const uint8_t kZero[16] = {};
    if (memcmp(d->ip, kZero, 16) == 0) {
      if (_zwif* gw = zwif_find_cls(net->ctl.ep.intf, 0x5F)) {
        _zwifd gd{};
        zwif_get_desc(gw, &gd);
        if (zwif_gw_unsolicit_set(&gd, own, port) >= 0) set = true;
      }
    } else if (memcmp(d->ip, own, 16) == 0 && d->port == port) {
      set = true;
    }
  }
  if (set) net->ctl_propty |= 0x04;
  plt_msg_show(&net->plt_ctx,
               "Local address/port is set to Z/IP gateway unsolicited address 1 : %s",
               set ? "YES" : "NO");
  zwnet_appl_cmd_replay(net);
  StepNodeList(net);
}

// Loads the node-information file when the run asks for it; the controller's identity stays
// as the gateway gave it.
void LoadNodeFile(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  if (!net->init_sm_prm.enable_file_load || !net->node_info_file) return;
  const uint32_t homeid = net->homeid;
  const uint16_t ctl_id = net->ctl.nodeid;
  const int rc = zwutl_ni_load(net, net->node_info_file);
  net->homeid = homeid;
  net->ctl.nodeid = ctl_id;
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "Load node info file '%s' failed: %d", net->node_info_file, rc);
  } else {
    plt_msg_show(&net->plt_ctx, "Network info loaded ...");
    net->ni_file_loaded = 1;
  }
}

// Over the node tree as it now stands: Basic is hidden on an end point with a configured
// actuator class, Multilevel Switch on one with Window Covering; each node's sleeping
// capability goes to the application layer.
void SettleNodeTree(_zwnet* net) {
  for (_zwnode* n = &net->ctl; n; n = reinterpret_cast<_zwnode*>(n->obj.next)) {
    for (_zwep* ep = &n->ep; ep; ep = reinterpret_cast<_zwep*>(ep->obj.next)) {
      _zwif* basic = zwif_find_cls(ep->intf, 0x20);
      for (_zwif* i = ep->intf; basic && i; i = reinterpret_cast<_zwif*>(i->obj.next)) {
        bool cfg = false;
        for (uint8_t k = 0; k < net->cmd_cls_cfg_cnt && !cfg; k++)
          cfg = net->cmd_cls_cfg[k] == i->cls;
        if (cfg && zwutil_is_actuator(i->cls)) basic->propty |= kZwIfProptyHidden2;
      }
      _zwif* ml = zwif_find_cls(ep->intf, 0x26);
      if (ml && zwif_find_cls(ep->intf, 0x6A)) ml->propty |= kZwIfProptyHidden2;
    }
    if (n != &net->ctl) appl_updt_node_slp_cap(&net->appl_ctx, n->nodeid, n->sleep_cap);
  }
}

// The node list came: the file, the tree settled, then the failed node list is asked.
void NodeListAnswer(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  LoadNodeFile(net);
  SettleNodeTree(net);
  net->sm_gen_retry = 0;
  net->sm_busy_retry = 0;
  if (!AskFailedList(net)) {
    Fail(net);
    return;
  }
  net->init_sm_sta = kInitFailedList;
  if (!Wait(net, kInitWaitMs)) Fail(net);
}

// The failed node list came: those nodes are marked down, then the addresses of all nodes
// but the controller are resolved (none: the run is done).
void FailedListAnswer(_zwnet* net, const node_id_list* lst)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  for (_zwnode* n = reinterpret_cast<_zwnode*>(net->ctl.obj.next); n;
       n = reinterpret_cast<_zwnode*>(n->obj.next)) {
    bool failed = false;
    for (uint16_t i = 0; i < lst->cnt && i < kMaxNodeIds && !failed; i++)
      failed = lst->ids[i] == n->nodeid;
    if (failed) appl_updt_node_sts(&net->appl_ctx, n->nodeid, kApplNodeDown, 1);
  }
  // The controller is not resolved: its address is known already.
  auto* nodes = new (std::nothrow) node_id_list{};
  if (!nodes) {
    Fail(net);
    return;
  }
  for (_zwnode* n = reinterpret_cast<_zwnode*>(net->ctl.obj.next); n;
       n = reinterpret_cast<_zwnode*>(n->obj.next))
    node_id_push(nodes, n->nodeid);
  if (nodes->cnt == 0) {
    delete nodes;
    Done(net);
    return;
  }
  zwnet_n2ip_req req{};
  req.retry_on_obsolete = 0;  // an obsolete node is skipped
  req.nodes = nodes;
  req.cb = zwnet_n2ip_job_cb;
  req.params[0] = reinterpret_cast<void*>(kN2ipJobInit);
  net->init_sm_sta = kInitIp;
  const int rc = zwnet_n2ip_sm(net, kN2ipEvtStart, &req);
  delete nodes;
  if (rc != 0) Fail(net);
}

// A step of zwnet_init_sm (network mutex held).

// Waiting for the node list or the failed-node list: its time-out and retries, a busy gateway, the
// failed list.
int InitListWait(zwnet_p net, int evt, void* data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  const bool failed_list = net->init_sm_sta == kInitFailedList;
  const char* what = failed_list ? "failed node list" : "node list";
  if (evt == kInitEvtTmout) {
    plt_msg_show(&net->plt_ctx, "zwnet_init_sm: get %s timeout", what);
    if (net->sm_gen_retry++ == 0 &&
        Wait(net, kInitRetryMs, failed_list ? kInitEvtRetryFailedList : kInitEvtRetryNodeList))
      return 0;
    if (!failed_list && net->init_sm_prm.op == OP_INITIATE) {
      Done(net);  // learn mode without a fresh node list still ends well
      return 0;
    }
    Fail(net);
    return 0;
  }
  if (evt == kInitEvtBusy) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (!b || b[0] != 1 || net->sm_busy_retry++ >= 5) {
      Fail(net);
      return 0;
    }
    if (!Wait(net, kInitBusyMs, failed_list ? kInitEvtRetryFailedList : kInitEvtRetryNodeList))
      Fail(net);
    return 0;
  }
  if (evt == kInitEvtRetryNodeList || evt == kInitEvtRetryFailedList) {
    const bool busy_retry = net->sm_busy_retry > 0;
    if (failed_list) {
      plt_msg_show(&net->plt_ctx, busy_retry
                                      ? "zwnet_init_sm: Retrying get failed node list still busy"
                                      : "zwnet_init_sm: Retrying get failed node list ...");
    } else {
      plt_msg_show(&net->plt_ctx, busy_retry ? "zwnet_init_sm: Retrying get node list still busy"
                                             : "zwnet_init_sm: Retrying get node list ...");
    }
    if ((failed_list ? AskFailedList(net) : AskNodeList(net)) && Wait(net, kInitWaitMs)) return 0;
    Fail(net);
    return 0;
  }
  if (evt == kInitEvtFailedList && failed_list && data) {
    FailedListAnswer(net, static_cast<const node_id_list*>(data));
    return 0;
  }
  return -1;
}

}  // namespace

int zwnet_init_sm(zwnet_p net, int evt, void* data) {
  MtxGuard lock(net->mtx);
  switch (net->init_sm_sta) {
    case kInitIdle: {
      if (evt != kInitSmEvtStart || !data) return -1;
      net->init_sm_prm = *static_cast<const zwnet_init_sm_prm_t*>(data);
      net->ni_file_loaded = 0;
      zwnet_ctlr_sm_start s{CtlrDone, static_cast<zwnet_initiate_ctx*>(net->init_sm_prm.join_ctx)};
      net->init_sm_sta = kInitCtlr;
      if (zwnet_ctlr_info_sm(net, kCtlrEvtStart, &s) != 0) {
        net->init_sm_sta = kInitIdle;
        plt_msg_show(&net->plt_ctx, "zwnet_init_sm: failed to get Z/IP gateway controller info");
        return -1;
      }
      return 0;
    }

    case kInitCtlr:
      if (evt != kInitEvtCtlrDone || !data) return -1;
      if (*static_cast<const int*>(data) < 0) {
        Fail(net);
        return 0;
      }
      if (_zwif* gw = zwif_find_cls(net->ctl.ep.intf, 0x5F)) {
        _zwifd d{};
        zwif_get_desc(gw, &d);
        zwnet_gw_appl_nif_set(net, &d);
        net->sm_gen_retry = 0;
        if (AskUnsolDst(net) && Wait(net, kInitWaitMs)) {
          net->init_sm_sta = kInitUnsolDst;
          return 0;
        }
      }
      StepNodeList(net);
      return 0;

    case kInitUnsolDst:
      if (evt == kInitEvtTmout) {
        plt_msg_show(&net->plt_ctx, "zwnet_init_sm: get unsolicited destination address timeout");
        if (net->sm_gen_retry++ == 0 && AskUnsolDst(net) && Wait(net, kInitWaitMs)) return 0;
        StepNodeList(net);
        return 0;
      }
      if (evt == kInitEvtUnsolDst && data) {
        UnsolDstAnswer(net, static_cast<const zwnet_unsol_dst*>(data));
        return 0;
      }
      return -1;

    case kInitNodeList:
      if (evt == kInitEvtNodeList) {
        NodeListAnswer(net);
        return 0;
      }
      [[fallthrough]];
    case kInitFailedList:
      return InitListWait(net, evt, data);

    case kInitIp:
      if (evt != kInitEvtIpDone || !data) return -1;
      if (*static_cast<const uint8_t*>(data) != 0) {
        plt_msg_show(&net->plt_ctx, "Failed to get node HAN address");
        Fail(net);
        return 0;
      }
      StepInterview(net);
      return 0;

    case kInitInterview:
      if (evt != kInitEvtInterviewDone) return -1;
      net->init_sm_sta = kInitIdle;
      return 0;
  }
  return -1;
}

}  // namespace hubwarden::zwave::lib
