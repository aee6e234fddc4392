// The network context `_zwnet`: root of one network (one Z/IP gateway). Holds the node
// tree (its head is the controller node `ctl`), the network mutex that guards it, the
// initialisation record's copy, the work queues with their threads, and the contexts of
// the layer stack and the facilities.
//
// Library-internal: the driver sees only the handle zwnet_p and the calls of zwnet.h.
#pragma once

#include <cstdint>

#include "zwave/lib/platform.h"
#include "zwave/lib/util_list.h"
#include "zwave/lib/zip_appl.h"
#include "zwave/lib/zwnet.h"
#include "zwave/lib/zwnode.h"

namespace hubwarden::zwave::lib {

// What a node's batching and wait timers carry: stays valid for the life of the network,
// whatever happens to the node meanwhile.
struct zwnode_tmr_ref {
  _zwnet* net;
  uint16_t node_id;
};

constexpr int kZwCmdClsCfgMax = 37;

struct _zwnet {
  // Identity and controller.
  uint32_t homeid;
  _zwnode ctl;  // the gateway's own node, head of the node list
  uint8_t zip_router_addr[16];
  uint8_t zip_pan[16];
  uint8_t ctl_role;
  uint8_t ctl_cap;
  uint8_t ctl_grnt_keys;
  uint8_t zwave_role;
  uint8_t ctl_propty;
  char gw_dsk[kZwDskTextMax];

  // Configuration copied from the initialisation record.
  zwnet_init_prm init;
  zwnet_sup_cmd_cls* sup_cmd_cls;  // owned: the built-in classes first
  uint8_t sup_cmd_cls_cnt;
  uint16_t cmd_cls_cfg[kZwCmdClsCfgMax];  // configured command classes
  uint8_t cmd_cls_cfg_cnt;
  int use_encap_hdr;  // frames carry the encapsulation-format header extension

  // The layer stack (application, session, frame and transport layers).
  _appl_layer_ctx appl_ctx;

  // The network mutex: guards the node tree, curr_op and every state machine (recursive).
  plt_mtx_t* mtx;

  // Operation state.
  uint8_t curr_op;
  int init_done;
  int nw_init_failed;

  // Node command queue: requests {node id, command queue}.
  plt_sem_t* cmd_q_sem;
  plt_mtx_t* cmd_q_mtx;
  _util_lst* cmd_q_req_hd;
  int cmd_q_thrd_run, cmd_q_thrd_sts;
  // Wait queue: node ids (guarded by mtx).
  plt_sem_t* wait_q_sem;
  _util_lst* wait_q_req_hd;
  int wait_q_thrd_run, wait_q_thrd_sts;
  // Callback requests.
  plt_sem_t* cb_sem;
  plt_mtx_t* cb_mtx;
  _util_lst* cb_req_hd;
  int cb_thrd_run, cb_thrd_sts;

  // Platform context (timers, trace output), the periodic 500 ms timer and its ticks.
  _plt_ctx plt_ctx;
  uint16_t tmr_ctx;
  uint32_t tmr_tick;

  // Facilities.
  void* poll_ctx;
  int poll_enable;

  // Timer data of each node id (index = node id).
  zwnode_tmr_ref node_tmr_ref[kApplNodeTblSz];

  _zwnetd net_desc;
  int ctx_ref_cnt;
  char* node_info_file;
};

// A zeroed context with its platform layer, network mutex and controller node (node id 0,
// always listening, wake-up interval unknown) linked to it; null on failure. The start of
// the network builds on it; tests use it to hold node trees.
_zwnet* zwnet_ctx_alloc(print_fn print_txt);
// Frees every node with what it owns, the mutex, the platform layer and the context.
void zwnet_ctx_free(_zwnet* net);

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

// Appends a new node (with its root end point) to the network's node list; null when the id
// is taken or memory is short. Mutex held.
_zwnode* zwnode_add(_zwnet* net, uint16_t node_id);
// Appends a new end point to the node; null when the id is taken or memory is short.
_zwep* zwep_add(_zwnode* node, uint8_t ep_id);
// Appends an interface (from zwif_create) to the end point.
void zwif_add(_zwep* ep, _zwif* intf);

}  // namespace hubwarden::zwave::lib
