// The network context `_zwnet`: root of one network (one Z/IP gateway). Its state is split by
// owner, a part a layer, bottom up and each the base of the next: the host (node/host.h: the
// network mutex, platform, node tree headed by the controller node `ctl`, layer stack, the
// initialisation record's copy), the node tables' part (node/node_part.h), the classes'
// (cc/class_part.h), the interview's (interview/interview_part.h) and the facilities'
// (facility/facility_part.h); a layer reaches its part from the handle (zwhost, zwnodes, zwcls,
// zwiv, zwfac), never the network's own state below. Then the network's own: its threads, S2,
// commands to the controller, machines and copies.
//
// Library-internal: the driver sees only the handle zwnet_p and the calls of zwnet.h.
#pragma once

#include <cstdint>

#include "zip/cc/class_part.h"
#include "zip/facility/device_poll.h"
#include "zip/facility/event_generation.h"
#include "zip/facility/facility_part.h"
#include "zip/facility/health_check.h"
#include "zip/facility/poll.h"
#include "zip/facility/post_set_poll.h"
#include "zip/facility/sleeping_device_refresh.h"
#include "zip/facility/supervision.h"
#include "zip/interview/interview_part.h"
#include "zip/network/machines.h"
#include "zip/network/multi_command.h"
#include "zip/network/network_save.h"
#include "zip/network/s2_inclusion.h"
#include "zip/node/device_database.h"
#include "zip/node/host.h"
#include "zip/node/node_part.h"
#include "zip/node/node_tree.h"
#include "zip/platform/list.h"
#include "zip/platform/platform.h"
#include "zip/protocol/application.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

// The network's threads with their request queues: network execution and callbacks.
struct zwnet_threads {
  // Network-execution requests.
  plt_sem_t* nw_exec_sem;
  plt_mtx_t* nw_exec_mtx;
  _util_lst* nw_exec_req_hd ABSL_GUARDED_BY(nw_exec_mtx);
  int nw_exec_thrd_run, nw_exec_thrd_sts;
  plt_thrd_t* nw_exec_thrd;     // joined by zwnet_nw_exec_thrd_stop
  plt_cond_t* nw_exec_stop_cv;  // with nw_exec_mtx: the stop, for zwnet_nw_exec_wait
  // Callback requests.
  plt_sem_t* cb_sem;
  plt_mtx_t* cb_mtx;
  _util_lst* cb_req_hd ABSL_GUARDED_BY(cb_mtx);
  int cb_thrd_sts;
  // Joined by zwnet_cb_thrd_stop; left to itself when a slow callback outlives the exit.
  plt_thrd_t* cb_thrd;
};

// The network's own state after the parts of its layers (node/host.h: the host first, then
// each layer's part bottom up: zwnet_fac is the first base), then its threads, its S2 and
// SmartStart state (network/s2_inclusion.h) and its commands addressed to the controller
// (network/multi_command.h).
struct _zwnet : zwnet_fac, zwnet_threads, zwnet_s2_part, zwnet_mul_cmd_part {
  // Identity and controller (the host holds the home id, the address, roles and capabilities).
  uint8_t zip_pan[16] ABSL_GUARDED_BY(mtx);
  uint8_t ctl_grnt_keys ABSL_GUARDED_BY(mtx);
  uint8_t ctl_propty ABSL_GUARDED_BY(mtx);
  char gw_dsk[kZwDskTextMax] ABSL_GUARDED_BY(mtx);

  // Configuration copied from the initialisation record (init: the host); set by the start,
  // read only after it: unannotated, as the record's copies below.
  zwnet_sup_cmd_cls* sup_cmd_cls;  // owned: the built-in classes first
  uint8_t sup_cmd_cls_cnt;

  // Operation state. op_end_cv is a condition of mtx, made and destroyed with the context:
  // zwnet_abort waits on it for a firmware transfer's state or the save's end.
  plt_cond_t* op_end_cv;
  zwnet_init_sm_prm_t init_sm_prm ABSL_GUARDED_BY(mtx);
  int nw_init_failed ABSL_GUARDED_BY(mtx);

  // The saving facility (null when not started): set by the start before its first operation
  // (its readers follow an operation's end or a new node's interview), freed by the teardown.
  _zwsave_ctx* zwsave_ctx;

  uint16_t reset_node_id ABSL_GUARDED_BY(mtx);  // the node operation 21 runs for

  // Private copies of the record's texts and buffers (init points at these).
  char* net_info_dir;
  char* pref_dir;
  uint8_t* av_sup_bitmask;
  uint16_t av_sup_bitmask_len;
  // The controller's association groups (the lifeline only, for now).
  struct zwagi_grp {
    uint8_t grp_id;
    uint16_t profile;
    uint16_t evt_code;
    char name[kZwNameMax + 1];
    uint8_t max_members;
    uint16_t cmd_lst[1][2];  // class, command
    uint8_t cmd_cnt;
    struct {
      uint16_t node_id;  // 0: empty
      uint8_t ep_id;
      uint8_t ep_id_valid;  // given as node and end point
    } member;
  };
  // Both set by the start before the layer stack and constant after, the groups freed by the
  // teardown; a group (its member) is read and written under mtx.
  zwagi_grp* agi_grp ABSL_PT_GUARDED_BY(mtx);
  uint8_t agi_grp_cnt;

  // What zwnet_get_desc returns: refreshed there under mtx, a field only when it changed, so
  // that callers on several threads copying it meet no write while the network's facts hold.
  _zwnetd net_desc ABSL_GUARDED_BY(mtx);
  int ctx_ref_cnt ABSL_GUARDED_BY(mtx);
  char* node_info_file ABSL_GUARDED_BY(mtx);  // the home id's node file (NodeFileSwitch)

  // Start-up machines: the operation timer, the controller-information and
  // initialisation machines, node-to-IP resolution (the interview job: the interview's part).
  zwnet_sm_tmr sm_tmr_ctx ABSL_GUARDED_BY(mtx);
  uint8_t ctlr_sm_sta ABSL_GUARDED_BY(mtx);
  uint8_t ctlr_sm_sub_sta ABSL_GUARDED_BY(mtx);
  zwnet_ctlr_sm_ctx ctlr_sm_ctx ABSL_GUARDED_BY(mtx);
  uint8_t init_sm_sta ABSL_GUARDED_BY(mtx);
  zwnet_n2ip_ctx n2ip_sm_ctx ABSL_GUARDED_BY(mtx);
  zwnet_sm_tmr n2ip_tmr ABSL_GUARDED_BY(mtx);
  // Network operations: inclusion waiting for the gateway's DSK, the failed-node machine,
  // the node being removed or replaced, inclusion on behalf of another controller.
  uint8_t add_sm_sta ABSL_GUARDED_BY(mtx);
  uint8_t failed_node_sm_sta ABSL_GUARDED_BY(mtx);
  struct {
    uint8_t mode;  // 1 replace, 2 remove
    uint8_t s2_security;
    uint8_t incl_on_behalf;
    uint16_t node_id;
  } failed_node_sm_ctx ABSL_GUARDED_BY(mtx);
  uint16_t failed_id ABSL_GUARDED_BY(mtx);
  uint8_t incl_on_behalf ABSL_GUARDED_BY(mtx);
  // The application's inclusion has reported its protocol start (3).
  uint8_t add_start_sent ABSL_GUARDED_BY(mtx);
  zwnet_nu_sm_ctx nu_sm_ctx ABSL_GUARDED_BY(mtx);  // the network update
  uint8_t rst_sm_sta ABSL_GUARDED_BY(mtx);         // the reset
  uint16_t nlist_ctl_id ABSL_GUARDED_BY(mtx);      // SUC id of the last node list
  zwnet_sup_cmd_cls* gw_sup_cmd_cls ABSL_GUARDED_BY(mtx);  // the gateway's classes (owned)
  uint8_t gw_sup_cmd_cls_cnt ABSL_GUARDED_BY(mtx);
  uint8_t ni_file_loaded ABSL_GUARDED_BY(mtx);     // the start-up loaded the node-information file
  zwnet_nc_sm_ctx nc_sm_ctx ABSL_GUARDED_BY(mtx);  // the network-change machine
  void (*lr_ch_report_cb)(void* usr_ctx, uint8_t channel)
      ABSL_GUARDED_BY(mtx);  // the long-range channel report
  void* lr_ch_report_usr_ctx ABSL_GUARDED_BY(mtx);
  // Learn mode (network/learn_mode.cc): what it remembers of the network it ran on, the variant
  // (1 classic, 2 with S2) and the state of its wait for the gateway's DSK (1 waiting).
  zwnet_initiate_ctx initiate_ctx ABSL_GUARDED_BY(mtx);
  uint8_t lm_variant ABSL_GUARDED_BY(mtx);
  uint8_t lm_sm_sta ABSL_GUARDED_BY(mtx);
};

inline zwnet_host* zws2host(zwnet_s2_part* s2) { return static_cast<_zwnet*>(s2); }
inline zwnet_host* zwmcmdhost(zwnet_mul_cmd_part* part) { return static_cast<_zwnet*>(part); }

// A zeroed context with its platform layer, network mutex and controller node (node id 0,
// always listening, wake-up interval unknown) linked to it; null on failure. The start of
// the network builds on it; tests use it to hold node trees.
_zwnet* zwnet_ctx_alloc(print_fn print_txt);
// Frees every node with what it owns, whatever facilities, queues and copies the start of
// the network made, the mutex, the platform layer and the context.
void zwnet_ctx_free(_zwnet* net);
// Gives the network the controller's own lifeline group (the start's, and test fixtures'): 0
// or kZwErrMemory.
int zwnet_lifeline_group_add(_zwnet* net);
// Drops one reference (under mtx): the last one frees the context. A thread holding a
// reference passes its status flag, which is cleared under mtx when the context stays,
// so that whoever waits for that flag frees the context only after this call.
void zwnet_ctx_release(_zwnet* net, int* thrd_sts = nullptr);

// The network-execution queue and thread: 0 or kZwErrNoRes (nothing left behind).
int zwnet_nw_exec_thrd_start(zwnet_p net);
// On the network-execution thread: waits `ms` milliseconds unless the thread's stop comes
// first; false when the thread is to stop.
bool zwnet_nw_exec_wait(zwnet_p net, uint32_t ms);
// The same for `ms` on the test time scale (plt_test_time_scale_get).
bool zwnet_nw_exec_wait_scaled(zwnet_p net, uint32_t ms);
// Stops the thread (waiting for it) and frees every queued request.
void zwnet_nw_exec_thrd_stop(zwnet_p net);
// Queues a request for the network-execution thread (data copied); 0 or kZwErrMemory: the
// network's zwnet_nw_exec_queue (node/host.h).
int zwnet_nw_exec_queue_run(zwnet_p net, const void* req, uint16_t len);

// Builds the client's supported command classes: the four built-in classes, then each
// given class not already present. A new array (free() it) of at most 255 entries; 0 or
// kZwErrMemory.
int zwnet_sup_cmd_cls_build(const zwnet_sup_cmd_cls* extra, uint8_t extra_cnt,
                            zwnet_sup_cmd_cls** out, uint8_t* out_cnt);
// The first entry of the class among the first n, or null.
const zwnet_sup_cmd_cls* zwnet_sup_cmd_cls_find(const zwnet_sup_cmd_cls* arr, uint8_t n,
                                                uint16_t cls);
// Reads the command-class names file: six pre-filled classes, then one class per named
// line ("#" lines skipped, unknown names ignored) up to `cap`. A null or empty path gives
// no entries. 0, or kZwErrFileOpen.
int zwnet_cmd_cls_file_load(const char* path, uint16_t* out, uint8_t cap, uint8_t* cnt);

}  // namespace hubwarden::zwave::lib
