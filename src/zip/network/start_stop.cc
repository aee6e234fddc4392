// Start and shutdown of a network: zwnet_init builds the context from the caller's record,
// the layer stack, the queue threads and the facilities, then starts the initialisation
// machine; zwnet_exit takes it all down again in the reverse order.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/network/node_info_file.h"
#include "zip/network/operation.h"
#include "zip/network/receive.h"
#include "zip/network/s2_inclusion.h"
#include "zip/node/command_queue.h"
#include "zip/node/device_database.h"
#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"
#include "zip/store/files.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

// Built before any thread reads it, then handed to the network.
int zwnet_lifeline_group_add(_zwnet* net) {
  auto* g = static_cast<_zwnet::zwagi_grp*>(calloc(1, sizeof(_zwnet::zwagi_grp)));
  if (!g) return kZwErrMemory;
  g->grp_id = 1;
  g->profile = 0x0001;
  strcpy(g->name, "Lifeline");
  g->max_members = 1;
  g->cmd_lst[0][0] = 0x5A;
  g->cmd_lst[0][1] = 0x01;
  g->cmd_cnt = 1;
  net->agi_grp = g;
  net->agi_grp_cnt = 1;
  return 0;
}

// ---- network-execution queue ----

namespace {

void NwExecThrd(void* arg) {
  auto* net = static_cast<_zwnet*>(arg);
  bool leave = false;
  while (!leave) {
    plt_sem_wait(net->nw_exec_sem);
    if (!plt_flag_get(&net->nw_exec_thrd_run)) break;
    while (_util_lst* e = util_list_get(net->nw_exec_mtx, &net->nw_exec_req_hd)) {
      if (!plt_flag_get(&net->nw_exec_thrd_run)) {
        free(e);
        leave = true;
        break;
      }
      detail::NoThrow([&] { zwnet_nw_exec_hdlr(net, e->wr_buf, e->dat_sz); });
      free(e);
    }
  }
  plt_flag_set(&net->nw_exec_thrd_sts, 0);
}

}  // namespace

int zwnet_nw_exec_thrd_start(zwnet_p net) {
  if (!plt_sem_init(&net->nw_exec_sem)) return kZwErrNoRes;
  if (!plt_mtx_init(&net->nw_exec_mtx)) {
    plt_sem_destroy(net->nw_exec_sem);
    net->nw_exec_sem = nullptr;
    return kZwErrNoRes;
  }
  if (!plt_cond_init(&net->nw_exec_stop_cv)) {
    plt_mtx_destroy(net->nw_exec_mtx);
    plt_sem_destroy(net->nw_exec_sem);
    net->nw_exec_mtx = nullptr;
    net->nw_exec_sem = nullptr;
    net->nw_exec_stop_cv = nullptr;
    return kZwErrNoRes;
  }
  plt_flag_set(&net->nw_exec_thrd_run, 1);
  plt_flag_set(&net->nw_exec_thrd_sts, 1);  // cleared by the thread when it ends
  if (plt_thrd_start("zw-nw-exec", NwExecThrd, net, &net->nw_exec_thrd) != 0) {
    plt_flag_set(&net->nw_exec_thrd_run, 0);
    plt_flag_set(&net->nw_exec_thrd_sts, 0);
    plt_cond_destroy(net->nw_exec_stop_cv);
    plt_mtx_destroy(net->nw_exec_mtx);
    plt_sem_destroy(net->nw_exec_sem);
    net->nw_exec_stop_cv = nullptr;
    net->nw_exec_mtx = nullptr;
    net->nw_exec_sem = nullptr;
    return kZwErrNoRes;
  }
  return 0;
}

bool zwnet_nw_exec_wait(zwnet_p net, uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  MtxGuard g(net->nw_exec_mtx);
  while (plt_flag_get(&net->nw_exec_thrd_run)) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    (void)plt_cond_timedwait(net->nw_exec_stop_cv, net->nw_exec_mtx, static_cast<uint32_t>(left));
  }
  return false;
}

bool zwnet_nw_exec_wait_scaled(zwnet_p net, uint32_t ms) {
  const uint32_t scale = plt_test_time_scale_get() ? plt_test_time_scale_get() : 1;
  return zwnet_nw_exec_wait(net, ms / scale);
}

void zwnet_nw_exec_thrd_stop(zwnet_p net) {
  if (net->nw_exec_mtx && net->nw_exec_stop_cv) {
    MtxGuard g(net->nw_exec_mtx);
    plt_flag_set(&net->nw_exec_thrd_run, 0);
    plt_cond_broadcast(net->nw_exec_stop_cv);
  }
  plt_flag_set(&net->nw_exec_thrd_run, 0);
  if (!net->nw_exec_sem) return;
  plt_sem_post(net->nw_exec_sem);
  (void)plt_thrd_join(net->nw_exec_thrd);
  net->nw_exec_thrd = nullptr;
  while (_util_lst* e = util_list_get(net->nw_exec_mtx, &net->nw_exec_req_hd)) free(e);
}

int zwnet_nw_exec_queue_run(zwnet_p net, const void* req, uint16_t len) {
  if (!net || !net->nw_exec_mtx || !plt_flag_get(&net->nw_exec_thrd_run)) return kZwErrMemory;
  if (util_list_add(net->nw_exec_mtx, &net->nw_exec_req_hd, static_cast<const uint8_t*>(req),
                    len) != 0)
    return kZwErrMemory;
  plt_sem_post(net->nw_exec_sem);
  return 0;
}

// ---- start ----

namespace {

// Applies the database's global settings (type 1: the default wake-up interval).
void GlobalSettApply(_zwnet* net, const dev_global_sett* sett, uint16_t cnt) {
  for (uint16_t i = 0; sett && i < cnt; i++) {
    if (sett[i].type != 1) continue;
    uint32_t v;
    memcpy(&v, sett[i].sett, sizeof v);
    net->dflt_wkup_intv = v;
  }
}

template <typename C, typename I>
int FacilityStart(_zwnet* net, C*& ctx, I init_fn, const char* calloc_msg, const char* init_msg) {
  ctx = static_cast<C*>(calloc(1, sizeof(C)));
  if (!ctx) {
    plt_msg_show(&net->plt_ctx, "%s", calloc_msg);
    return kZwErrMemory;
  }
  ctx->net = net;
  int rc = init_fn(ctx);
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, init_msg, rc);
    free(ctx);  // a facility that did not start has nothing to shut down
    ctx = nullptr;
    return rc;
  }
  return 0;
}

// The device database: the application's finder, or the records and global settings of its
// file (init->err_loc names a fault of the file). 0 or an error.
int DevDbLoad(zwnet_init_prm* init, _zwnet* net) {
  init->err_loc = dev_cfg_error{};
  if (!init->dev_cfg_file) {
    zwnet_dev_cfg_usr* u = init->dev_cfg_usr;
    if (!u || !u->dev_rec_find_fn || !u->dev_cfg_ctx) return kZwErrValue;
    net->dev_rec_find_fn = u->dev_rec_find_fn;
    net->dev_cfg_ctx = u->dev_cfg_ctx;
    if (u->dev_glob_sett && u->global_sett_cnt) {
      GlobalSettApply(net, u->dev_glob_sett, u->global_sett_cnt);
    }
  } else if (*init->dev_cfg_file) {
    dev_global_sett* sett = nullptr;
    uint16_t sett_cnt = 0;
    const int rc = zwdev_cfg_load(init->dev_cfg_file, &net->dev_cfg_rec_buf, &net->dev_cfg_rec_cnt,
                                  &sett, &sett_cnt, &init->err_loc);
    if (rc < 0) return rc;
    init->err_loc = dev_cfg_error{};
    GlobalSettApply(net, sett, sett_cnt);
    if (sett) zwdev_global_sett_free(sett, sett_cnt);
  }
  return 0;
}

// The application layer's hooks into the network.
void ApplHooksSet(_zwnet* net) {
  _appl_layer_ctx& a = net->appl_ctx;
  a.application_command_handler_cb = zwnet_appl_cmd_hdlr;
  a.application_command_here_cb = zwnet_appl_cmd_here;
  a.node_sts_cb = zwnet_node_sts_cb;
  a.nodelst_cb = zwnet_unsolic_node_list_cb;
  a.failed_nlst_cb = zwnet_failed_nlst_cb;
  a.appl_sts_cb = zwnet_appl_sts_cb;
  a.add_node_sts_cb = zwnet_add_node_cb;
  a.ss_started_cb = zwnet_unsolic_ss_started_cb;
  a.inif_cb = zwnet_unsolic_inif_cb;
  a.pl_entry_cb = zwnet_unsolic_pl_cb;
  // A confirmed send made under the network mutex never waits for the send slot there
  // (lookups and reads would wait for a radio round trip): it is queued instead.
  a.nowait_mtx = net->mtx;
}

// The operation slot's first value: the start-up holds it from before the layer stack's
// threads run, so that a node list arriving before the start-up machine begins defers its
// network change, as behind any operation, rather than begin one that the start-up then
// overwrites. Set before any thread that takes the network mutex runs (the 500 ms tick only
// counts), so with no lock for the analysis to see.
void OpSlotStart(_zwnet* net) ABSL_NO_THREAD_SAFETY_ANALYSIS { net->curr_op = OP_INITIALIZE; }

// Everything up to the layer stack; on failure the context is freed (nothing else runs).
int Build(zwnet_init_prm* init, _zwnet* net) {
  uint8_t n = 0;
  int rc = zwnet_cmd_cls_file_load(init->cmd_cls_cfg_file, net->cmd_cls_cfg, kZwCmdClsCfgMax, &n);
  if (rc != 0) return rc;
  net->cmd_cls_cfg_cnt = n;
  rc = zwnet_sup_cmd_cls_build(init->sup_cmd_cls, init->sup_cmd_cls_cnt, &net->sup_cmd_cls,
                               &net->sup_cmd_cls_cnt);
  if (rc != 0) return rc;

  rc = DevDbLoad(init, net);
  if (rc != 0) return rc;

  // Directories end with a separator (file names are appended to them).
  if (init->pref_dir && *init->pref_dir && !(net->pref_dir = util_path_dup(init->pref_dir)))
    return kZwErrMemory;
  if (init->net_info_dir && *init->net_info_dir &&
      !(net->net_info_dir = util_path_dup(init->net_info_dir)))
    return kZwErrMemory;
  if (init->av_sup_bitmask && init->av_sup_bitmask_len) {
    net->av_sup_bitmask = static_cast<uint8_t*>(malloc(init->av_sup_bitmask_len));
    if (!net->av_sup_bitmask) return kZwErrMemory;
    memcpy(net->av_sup_bitmask, init->av_sup_bitmask, init->av_sup_bitmask_len);
    net->av_sup_bitmask_len = init->av_sup_bitmask_len;
  }

  if (zwnet_lifeline_group_add(net) != 0) return kZwErrMemory;

  net->poll_ctx = static_cast<_poll_ctx*>(calloc(1, sizeof(_poll_ctx)));
  if (!net->poll_ctx) return kZwErrMemory;

  if (!plt_mtx_init(&net->cch_set_mtx) || !plt_mtx_init(&net->mul_cmd_sm_mtx)) return kZwErrNoRes;

  OpSlotStart(net);
  // The copy reads only what the library owns or the application keeps for the network's
  // life (the device database lookup, the callbacks).
  net->init = *init;
  net->init.net_info_dir = net->net_info_dir;
  net->init.pref_dir = net->pref_dir;
  net->init.av_sup_bitmask = net->av_sup_bitmask;
  net->init.sup_cmd_cls = nullptr;
  net->init.sup_cmd_cls_cnt = 0;
  net->init.cmd_cls_cfg_file = nullptr;
  net->init.dev_cfg_file = nullptr;

  ApplHooksSet(net);

  zwhci_init_prm p{};
  p.zip_router = init->zip_router;
  p.host_port = init->host_port;
  p.use_ipv4 = init->use_ipv4 ? 1 : 0;
  p.dtls_psk = init->dtls_psk;
  p.dtls_psk_len = init->dtls_psk_len;
  rc = zwhci_init(&net->appl_ctx, &p);
  if (rc != 0) {
    static const char* const kLayer[] = {"transport", "frame", "session", "application"};
    if (rc < 1 || rc > 4) rc = 4;
    plt_msg_show(&net->plt_ctx, "Init %s layer failed", kLayer[rc - 1]);
    return -44 - rc;
  }
  // The layer stack's threads run already: a node list arriving now defers its network
  // change behind the start-up (OpSlotStart), which reads the address under the mutex.
  MtxGuard lock(net->mtx);
  memcpy(net->zip_router_addr, net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.zip_router,
         sizeof net->zip_router_addr);
  return 0;
}

// Threads, facilities and the initialisation machine; on failure the caller runs zwnet_exit.
int Start(_zwnet* net) {
  if (zwnode_q_thrds_start(net) != 0 || zwnet_nw_exec_thrd_start(net) != 0 ||
      zwnet_cb_thrd_start(net) != 0)
    return kZwErrNoRes;

  net->poll_ctx->net = net;
  int rc = zwpoll_init(net->poll_ctx);
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "Init poll facility failed:%d", rc);
    return rc;
  }
  net->poll_enable = 1;
  // The other facilities join the network once started, together and under the mutex: the
  // layer stack's threads run already, and a network change (a node list arriving, deferred
  // behind the start-up) clears them under it. One that started joins even when a later one failed,
  // for zwnet_exit to stop it.
  _spoll_ctx* spoll = nullptr;
  _spv_ctx* spv = nullptr;
  _dpoll_ctx* dpoll = nullptr;
  _sdev_ctx* sdev = nullptr;
  _evtg_ctx* evtg = nullptr;
  rc = FacilityStart(net, spoll, zwspoll_init, "Failed to calloc for post-set poll",
                     "Init post-set poll facility failed:%d");
  if (rc == 0)
    rc = FacilityStart(net, spv, zwspv_init, "Failed to calloc for supervision",
                       "Init supervision facility failed:%d");
  if (rc == 0)
    rc = FacilityStart(net, dpoll, zwdpoll_init, "Failed to calloc for device poll",
                       "Init device poll facility failed:%d");
  if (rc == 0)
    rc = FacilityStart(net, sdev, sdev_init, "Failed to calloc for sleeping device poll",
                       "Init sleeping device poll facility failed:%d");
  if (rc == 0)
    rc = FacilityStart(net, evtg, zwevtg_init, "Failed to calloc for event generation",
                       "Init event generation facility failed:%d");
  {
    MtxGuard lock(net->mtx);
    net->spoll_ctx = spoll;
    net->spv_ctx = spv;
    net->dpoll_ctx = dpoll;
    net->sdev_ctx = sdev;
    net->evtg_ctx = evtg;
  }
  if (rc != 0) return rc;
  if ((rc = FacilityStart(net, net->zwsave_ctx, zwsave_init,
                          "Failed to calloc for network save facility",
                          "Init network save facility failed:%d")) != 0)
    return rc;
  net->ifsm_ctx = ifsm_ctx_init(net);
  if (!net->ifsm_ctx) {
    plt_msg_show(&net->plt_ctx, "Failed to initialize interface state-machines context");
    return kZwErrMemory;
  }

  MtxGuard lock(net->mtx);
  net->curr_op = OP_INITIALIZE;  // held since the build
  net->init_sm_prm = zwnet_init_sm_prm_t{OP_INITIALIZE, 1, nullptr};
  if (zwnet_init_sm(net, kInitSmEvtStart, &net->init_sm_prm) != 0) {
    net->curr_op = OP_NONE;
    plt_msg_show(&net->plt_ctx, "Fail to start zwnet_init_sm");
    return kZwErrFailed;
  }
  return 0;
}

}  // namespace

int zwnet_init(zwnet_init_prm* init, zwnet_p* out) {
  if (!init || !out) return kZwErrValue;
  if (init->dtls_psk_len) {
    // The key field holds 32 bytes: a longer length would read past it.
    if (init->dtls_psk_len > kZwPskMax) return kZwErrValue;
    if (init->dtls_psk_len < 16) return kZwErrPskTooShort;
    if (init->host_port == 4123) return kZwErrDisallowed;
  }
  _zwnet* net = zwnet_ctx_alloc(init->print_txt_fn);
  if (!net) return kZwErrMemory;
  int rc = Build(init, net);
  if (rc != 0) {
    zwnet_ctx_free(net);
    return rc;
  }
  rc = Start(net);
  if (rc != 0) {
    zwnet_exit(net);
    return rc;
  }
  plt_msg_show(&net->plt_ctx, "zwnet_init done!");
  plt_flag_set(&net->init_done, 1);
  *out = net;
  return 0;
}

// ---- shutdown ----

void zwnet_exit(zwnet_p net) {
  if (!net) return;
  zwnet_abort(net);

  // Wake every thread and the layer stack, then wait for them.
  plt_flag_set(&net->cb_thrd_run, 0);
  zwhci_shutdown(&net->appl_ctx);
  zwnet_nw_exec_thrd_stop(net);
  zwnode_q_thrds_stop(net);  // also gives queued batch entries back
  if (!zwnet_cb_thrd_stop(net)) {
    plt_msg_show(&net->plt_ctx, "Callback thread still busy: the context outlives the exit");
  }
  // A one-shot timer callback may still run (a machine's time-out, an add's completion):
  // it takes the network mutex and posts to the facilities, so let it end before they stop,
  // for at most one timer tick (the time a fixed pause gave it before). Callbacks that start
  // later are stopped with their facilities and drained by the layers' exit.
  (void)plt_tmr_cb_drain_for(&net->plt_ctx, 100);  // one still running: drained by the exit

  if (net->poll_ctx && net->poll_enable) zwpoll_shutdown(net->poll_ctx);
  if (net->spoll_ctx) zwspoll_shutdown(net->spoll_ctx);
  if (net->spv_ctx) zwspv_shutdown(net->spv_ctx);
  if (net->dpoll_ctx) zwdpoll_shutdown(net->dpoll_ctx);
  if (net->sdev_ctx) sdev_shutdown(net->sdev_ctx);
  if (net->evtg_ctx) zwevtg_shutdown(net->evtg_ctx);
  if (net->zwsave_ctx) zwsave_shutdown(net->zwsave_ctx);
  zwnet_plst_shutdown(net);
  if (net->ifsm_ctx) ifsm_ctx_shutdown(net->ifsm_ctx);

  char* path = nullptr;  // the node file to save, copied under the mutex
  {
    MtxGuard lock(net->mtx);
    if (net->ctl.mul_cmd_tmr_ctx) plt_tmr_stop(&net->plt_ctx, net->ctl.mul_cmd_tmr_ctx);
    net->ctl.mul_cmd_tmr_ctx = 0;
    if (net->ctl.probe_tmr_ctx) plt_tmr_stop(&net->plt_ctx, net->ctl.probe_tmr_ctx);
    net->ctl.probe_tmr_ctx = 0;
    zwnet_mul_cmd_sm(net, kMcmdEvtStop, nullptr, 0);
    // Under the mutex: a start-up machine's time-out that outlived the drain may still fail,
    // or switch the node file.
    if (net->node_info_file && net->homeid && !net->nw_init_failed)
      path = strdup(net->node_info_file);
  }

  if (path) {
    int rc = zwutl_ni_save(net, path);
    if (rc < 0) plt_msg_show(&net->plt_ctx, "Save node information file '%s' failed: %d", path, rc);
    free(path);
  }

  zwhci_exit(&net->appl_ctx);
  zwnet_ctx_release(net);
}

}  // namespace hubwarden::zwave::lib
