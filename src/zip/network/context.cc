// The network context: allocation, release and the small accessors of `_zwnet` (see
// context.h).
#include "zip/network/context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zip/network/callback_dispatch.h"
#include "zip/network/node_info_file.h"
#include "zip/node/command_queue.h"
#include "zip/node/device_database.h"
#include "zip/platform/internal.h"
#include "zip/store/files.h"

namespace hubwarden::zwave::lib {

namespace {
void PollNodeRm(_zwnet* net, uint16_t node_id) { (void)zwpoll_node_rm(net, node_id); }

void NiSave(_zwnet* net) {
  char* path = nullptr;
  {
    detail::MtxGuard lock(net->mtx);
    if (net->node_info_file && net->homeid != 0 && !net->nw_init_failed)
      path = strdup(net->node_info_file);
  }
  if (path) {
    zwutl_ni_save(net, path);
    free(path);
  }
}

// The calls the network makes for its layers.
constexpr zwnet_host_ops kHostOps{zwif_exec_send, zwnet_cb_req_queue_run, zwnet_nw_exec_queue_run,
                                  NiSave,         zwpoll_beam_tx_cb,      PollNodeRm};

// While the context is new: no other thread has it yet.
void CtlInit(_zwnet* net) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  net->ctl.net = net;
  net->ctl.ep.node = &net->ctl;
  zwnode_ctl_reset(&net->ctl);
}

// The network's own reference, taken while the context is new: no other thread has it yet.
void RefFirst(_zwnet* net) ABSL_NO_THREAD_SAFETY_ANALYSIS { net->ctx_ref_cnt = 1; }

// The machines' buffers (the network update's, the AV capability assembly's, the gateway's
// classes), freed with the
// context after its mutex: the last reference, with no thread left to take the lock.
void MachineBuffersFree(_zwnet* net) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  free(net->nu_sm_ctx.nodes);
  free(net->nu_sm_ctx.retry);
  free(net->nu_sm_ctx.added);
  free(net->av_cap.bit_mask_buf);
  free(net->gw_sup_cmd_cls);
}

// The interview job's lists, freed with the context after its mutex (as the machines' buffers).
void InterviewJobFree(_zwnet* net) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  free(net->ni_sm_job.job.node_id);
  free(net->ni_sm_job.job.node_cb);
  net->ni_sm_job.job.node_id = nullptr;
  net->ni_sm_job.job.node_cb = nullptr;
}
}  // namespace

_zwnet* zwnet_ctx_alloc(print_fn print_txt) {
  auto* net = static_cast<_zwnet*>(calloc(1, sizeof(_zwnet)));
  if (!net) return nullptr;
  // The layers reach the host from the handle (zwhost): it is the first part of the context.
  if (static_cast<void*>(static_cast<zwnet_host*>(net)) != static_cast<void*>(net)) abort();
  net->ops = &kHostOps;
  if (plt_init(&net->plt_ctx, print_txt) != 0) {
    free(net);
    return nullptr;
  }
  if (!plt_mtx_init_recursive(&net->mtx)) {
    plt_exit(&net->plt_ctx);
    free(net);
    return nullptr;
  }
  if (!plt_cond_init(&net->op_end_cv)) {
    plt_mtx_destroy(net->mtx);
    plt_exit(&net->plt_ctx);
    free(net);
    return nullptr;
  }
  RefFirst(net);
  CtlInit(net);
  for (int i = 0; i < kApplNodeTblSz; i++) net->node_tmr_ref[i] = {net, static_cast<uint16_t>(i)};
  net->appl_ctx.data = net;
  net->appl_ctx.plt_ctx = &net->plt_ctx;
  return net;
}

namespace {
template <typename C, typename E>
void FacilityFree(C*& ctx, E exit_fn) {
  if (!ctx) return;
  exit_fn(ctx);
  free(ctx);
  ctx = nullptr;
}
void MtxFree(plt_mtx_t*& m) {
  if (m) plt_mtx_destroy(m);
  m = nullptr;
}
void SemFree(plt_sem_t*& s) {
  if (s) plt_sem_destroy(s);
  s = nullptr;
}
}  // namespace

void zwnet_ctx_free(_zwnet* net) {
  if (!net) return;
  // Requests nobody will run any more.
  if (net->nw_exec_mtx) {
    while (_util_lst* e = util_list_get(net->nw_exec_mtx, &net->nw_exec_req_hd)) free(e);
  }
  if (net->cb_mtx) util_list_flush(net->cb_mtx, &net->cb_req_hd);
  {
    detail::MtxGuard lock(net->mtx);
    // Every node after the controller, then the controller's own end points.
    while (net->ctl.obj.next) {
      auto* n = reinterpret_cast<_zwnode*>(net->ctl.obj.next);
      zwnode_rm(net, n->nodeid);
    }
    zwnode_rm(net, net->ctl.nodeid);
  }
  // The machines' timers stop first, and a callback of one already on its way ends, before
  // the facilities it may reach (a node's up or down, a network change's clear) go.
  {
    detail::MtxGuard lock(net->mtx);
    zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
    // The health check's machine: a timer on its way reads it under the mutex.
    free(net->nh_chk_sm_ctx);
    net->nh_chk_sm_ctx = nullptr;
    zwnet_sm_tmr_stop(net, &net->n2ip_tmr);
    zwnet_sm_tmr_stop(net, &net->ni_tmr);
    zwnet_sm_tmr_stop(net, &net->nc_sm_ctx.tmr_ctx);
    zwnet_sm_tmr_stop(net, &net->gw_mode_qry.tmr);
    zwnet_sm_tmr_stop(net, &net->fw_restart_tmr);
    zwnet_sm_tmr_stop(net, &net->fw_retry_tmr);
    zwnet_sm_tmr_stop(net, &net->fw_probe_tmr);
    free(net->fw_retry_pending);
    net->fw_retry_pending = nullptr;
    free(net->node_info_file);
    net->node_info_file = nullptr;
    zwnet_sm_tmr_stop(net, &net->pl_ctx.tmr_ctx);
    zwnet_s2_free(net);
    zwnet_sm_tmr_stop(net, &net->mul_cmd_sm_ctx.tmr_ctx);
    zwnet_mul_cmd_free(net);
    zwnet_held_cmd_clear(net);
    // The key hold's timer: its callback on its way sets the slot under the mutex.
    if (net->av_key_hold.tmr_ctx) plt_tmr_stop(&net->plt_ctx, net->av_key_hold.tmr_ctx);
    net->av_key_hold.tmr_ctx = 0;
  }
  plt_tmr_cb_drain(&net->plt_ctx);
  FacilityFree(net->poll_ctx, zwpoll_exit);
  FacilityFree(net->spoll_ctx, zwspoll_exit);
  FacilityFree(net->spv_ctx, zwspv_exit);
  FacilityFree(net->dpoll_ctx, zwdpoll_exit);
  FacilityFree(net->sdev_ctx, sdev_exit);
  FacilityFree(net->evtg_ctx, zwevtg_exit);
  FacilityFree(net->zwsave_ctx, zwsave_exit);
  if (net->ifsm_ctx) ifsm_ctx_exit(net->ifsm_ctx);
  net->ifsm_ctx = nullptr;
  // A timer callback already on its way finishes before its data goes.
  plt_tmr_cb_drain(&net->plt_ctx);
  SemFree(net->cmd_q_sem);
  MtxFree(net->cmd_q_mtx);
  SemFree(net->nw_exec_sem);
  if (net->nw_exec_stop_cv) plt_cond_destroy(net->nw_exec_stop_cv);
  net->nw_exec_stop_cv = nullptr;
  MtxFree(net->nw_exec_mtx);
  MtxFree(net->cch_set_mtx);
  MtxFree(net->mul_cmd_sm_mtx);
  SemFree(net->cb_sem);
  MtxFree(net->cb_mtx);
  SemFree(net->wait_q_sem);
  plt_cond_destroy(net->op_end_cv);
  net->op_end_cv = nullptr;
  MtxFree(net->mtx);
  plt_exit(&net->plt_ctx);
  if (net->dev_cfg_rec_buf) zwdev_cfg_free(net->dev_cfg_rec_buf, net->dev_cfg_rec_cnt);
  free(net->agi_grp);
  MachineBuffersFree(net);
  InterviewJobFree(net);
  free(net->av_sup_bitmask);
  free(net->net_info_dir);
  free(net->pref_dir);
  free(net->sup_cmd_cls);
  free(net);
}

void zwnet_ctx_release(_zwnet* net, int* thrd_sts) {
  if (!net) return;
  plt_mtx_lck(net->mtx);
  if (net->ctx_ref_cnt >= 2) {
    net->ctx_ref_cnt--;
    if (thrd_sts) plt_flag_set(thrd_sts, 0);
    plt_mtx_ulck(net->mtx);
    return;
  }
  net->ctx_ref_cnt = 0;
  plt_mtx_ulck(net->mtx);
  zwnet_ctx_free(net);
}

zwnetd_p zwnet_get_desc(zwnet_p net) {
  if (!net) return nullptr;
  detail::MtxGuard lock(net->mtx);
  // SmartStart (0x04) counts only for the controller of Z-Wave role 1, and 0x40 only with it.
  uint8_t cap = net->ctl_cap;
  if (!(cap & 0x04)) {
    cap = static_cast<uint8_t>(cap & ~0x40);
  } else if (net->zwave_role != 1) {
    cap = static_cast<uint8_t>(cap & ~0x04);
  }
  // A field is written only when it changed: a caller on another thread may be copying the
  // descriptor its own call returned.
  _zwnetd& d = net->net_desc;
  auto set = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  set(d.id, net->homeid);
  set(d.ctl_id, net->ctl.nodeid);
  set(d.ctl_role, net->ctl_role);
  set(d.ctl_zw_role, net->zwave_role);
  set(d.user, net->init.user);
  set(d.plt_ctx, &net->plt_ctx);
  set(d.ctl_cap, cap);
  return &d;
}

void* zwnet_get_user(zwnet_p net) { return net ? net->init.user : nullptr; }

void zwnet_version(uint8_t* major, uint8_t* minor, uint8_t* patch) {
  if (major) *major = 11;
  if (minor) *minor = 2;
  if (patch) *patch = 3;
}

const zwnet_sup_cmd_cls* zwnet_sup_cmd_cls_find(const zwnet_sup_cmd_cls* arr, uint8_t n,
                                                uint16_t cls) {
  for (uint8_t i = 0; arr && i < n; i++) {
    if (arr[i].cls == cls) return &arr[i];
  }
  return nullptr;
}

int zwnet_sup_cmd_cls_build(const zwnet_sup_cmd_cls* extra, uint8_t extra_cnt,
                            zwnet_sup_cmd_cls** out, uint8_t* out_cnt) {
  static constexpr zwnet_sup_cmd_cls kBuiltIn[] = {
      {0x85, 3, 1}, {0x8E, 4, 1}, {0x59, 3, 1}, {0x5A, 1, 1}};
  // At most 255 entries: the count is 8-bit, so extra classes beyond that are left out
  // rather than written past a list sized by a wrapped count.
  size_t room = sizeof kBuiltIn / sizeof kBuiltIn[0] + (extra ? extra_cnt : 0);
  if (room > 255) room = 255;
  auto* arr = static_cast<zwnet_sup_cmd_cls*>(calloc(room, sizeof(zwnet_sup_cmd_cls)));
  if (!arr) return kZwErrMemory;
  uint8_t n = 0;
  for (const auto& b : kBuiltIn) arr[n++] = b;
  for (uint8_t i = 0; extra && i < extra_cnt && n < room; i++) {
    if (!zwnet_sup_cmd_cls_find(arr, n, extra[i].cls)) arr[n++] = extra[i];
  }
  *out = arr;
  *out_cnt = n;
  return 0;
}

int zwnet_cmd_cls_file_load(const char* path, uint16_t* out, uint8_t cap, uint8_t* cnt) {
  *cnt = 0;
  if (!path || !*path) return 0;
  static constexpr struct {
    const char* name;
    uint16_t cls;
  } kNames[] = {
      {"COMMAND_CLASS_ALARM", 0x71},
      {"COMMAND_CLASS_ANTITHEFT_UNLOCK", 0x7E},
      {"COMMAND_CLASS_BARRIER_OPERATOR", 0x66},
      {"COMMAND_CLASS_BATTERY", 0x80},
      {"COMMAND_CLASS_CENTRAL_SCENE", 0x5B},
      {"COMMAND_CLASS_CONFIGURATION", 0x70},
      {"COMMAND_CLASS_DOOR_LOCK", 0x62},
      {"COMMAND_CLASS_DOOR_LOCK_LOGGING", 0x4C},
      {"COMMAND_CLASS_INDICATOR", 0x87},
      {"COMMAND_CLASS_METER", 0x32},
      {"COMMAND_CLASS_METER_TBL_MONITOR", 0x3D},
      {"COMMAND_CLASS_NODE_NAMING", 0x77},
      {"COMMAND_CLASS_PROTECTION", 0x75},
      {"COMMAND_CLASS_USER_CODE", 0x63},
      {"COMMAND_CLASS_SENSOR_ALARM", 0x9C},
      {"COMMAND_CLASS_SENSOR_BINARY", 0x30},
      {"COMMAND_CLASS_SENSOR_MULTILEVEL", 0x31},
      {"COMMAND_CLASS_SIMPLE_AV_CONTROL", 0x94},
      {"COMMAND_CLASS_SOUND_SWITCH", 0x79},
      {"COMMAND_CLASS_SWITCH_BINARY", 0x25},
      {"COMMAND_CLASS_SWITCH_COLOR", 0x33},
      {"COMMAND_CLASS_SWITCH_MULTILEVEL", 0x26},
      {"COMMAND_CLASS_THERMOSTAT_FAN_MODE", 0x44},
      {"COMMAND_CLASS_THERMOSTAT_FAN_STATE", 0x45},
      {"COMMAND_CLASS_THERMOSTAT_MODE", 0x40},
      {"COMMAND_CLASS_THERMOSTAT_OPERATING_STATE", 0x42},
      {"COMMAND_CLASS_THERMOSTAT_SETPOINT", 0x43},
      {"COMMAND_CLASS_WINDOW_COVERING", 0x6A},
  };
  FILE* f = fopen(path, "r");
  if (!f) return kZwErrFileOpen;
  uint8_t n = 0;
  for (uint16_t c : {0x85, 0x59, 0x20, 0x7A, 0x8E, 0x5E}) {
    if (n < cap) out[n++] = c;
  }
  char line[385];
  char word[384];
  while (n < cap && fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    if (sscanf(line, "%383s", word) != 1) continue;
    for (const auto& e : kNames) {
      if (strcmp(word, e.name) == 0) {
        out[n++] = e.cls;
        break;
      }
    }
  }
  fclose(f);
  *cnt = n;
  return 0;
}

}  // namespace hubwarden::zwave::lib
