// The callback dispatcher: every callback into the application that the library raises
// from its own state machines goes through one queue and one thread, so application code
// runs off the network mutex and off the protocol threads, one callback at a time, in the
// order the callbacks were raised.
//
// The network's exit joins the thread, waiting 5 s at most for a callback under way; a callback
// that takes longer keeps the thread and its reference to the context, and the thread, let go
// (plt_thrd_release), frees the context as it ends: the one thread of the library that no stop
// joins.
//
// A request carries a payload sized for its own record (a node notification is a few
// bytes, a health-check report a few kilobytes), never a record sized for the largest kind.
//
// Kinds: cached reports and supported information 0-2 (per-class branches: the command
// class parts add their rows to the tables in network/callback_dispatch.cc), notifications 3, node
// callbacks 4, interview events 5, S2 requests 6-8, facility completions 9, command replays 10,
// SmartStart information 11, interview helpers 12, deferred sleeping-device steps 13. The
// dispatcher drops a kind it does not know, and a cached kind whose class has no branch.
#pragma once

#include <cstdint>

#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _zwif;

constexpr uint32_t kCbReqCchRpt = 0;
constexpr uint32_t kCbReqCchSup = 1;
constexpr uint32_t kCbReqDevCfgSup = 2;
constexpr uint32_t kCbReqNotify = 3;
constexpr uint32_t kCbReqNode = 4;
constexpr uint32_t kCbReqIfInfo = 5;
constexpr uint32_t kCbReqS2Dsk = 6;
constexpr uint32_t kCbReqS2Keys = 7;
constexpr uint32_t kCbReqDsk = 8;
constexpr uint32_t kCbReqFacility = 9;
constexpr uint32_t kCbReqReplay = 10;
constexpr uint32_t kCbReqPlInfo = 11;
constexpr uint32_t kCbReqIfHelper = 12;
constexpr uint32_t kCbReqSdevDefer = 13;

// A queued request: the function to call, the kind, and `len` bytes of payload.
struct zwnet_cb_req {
  void* cb;
  uint32_t type;
  uint16_t len;
  alignas(8) uint8_t payload[];
};

// Payload of a notification; `info` holds only the bytes of the info record's own type.
struct zwnet_cb_notify {
  void* user;
  uint8_t op;
  uint8_t has_info;
  uint32_t sts;
  alignas(8) uint8_t info[];
};

// Payload of a node callback.
struct zwnet_cb_node {
  void* user;
  int32_t mode;
  uint16_t node_id;
};

// Payload of a cached report (kind 0): the report command and its parameters.
struct zwnet_cb_cch_rpt {
  _zwifd ifd;
  uint8_t rpt;
  uint8_t param_cnt;
  uint16_t param[16];
};
// Payload of cached or configured supported information (kinds 1 and 2).
struct zwnet_cb_sup {
  _zwifd ifd;
  uint16_t kind;
  uint16_t extra;
  uint8_t dev_rec_kind;  // kind 2 only
};
// A branch: called on the callback thread without the network mutex; it takes the mutex to
// resolve the interface and read its cache, releases it and calls `cb`.
typedef void (*zwnet_cch_rpt_fn)(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req);
typedef void (*zwnet_sup_fn)(_zwnet* net, void* cb, const zwnet_cb_sup* req);
struct zwnet_cch_rpt_branch {
  uint16_t cls;
  zwnet_cch_rpt_fn fn;
};
struct zwnet_sup_branch {
  uint16_t kind;
  zwnet_sup_fn fn;
};
// The branch of the class / kind, or null.
zwnet_cch_rpt_fn zwnet_cch_rpt_branch_find(uint16_t cls);
zwnet_sup_fn zwnet_cch_sup_branch_find(uint16_t kind);
zwnet_sup_fn zwnet_devcfg_sup_branch_find(uint16_t kind);

// Payloads of kinds 5 to 13.
struct zwnet_cb_if_info {  // 5: interview event of an interface
  _zwifd ifd;
  int32_t evt;
};
struct zwnet_cb_s2_dsk {  // 6
  void* user;
  uint8_t pin_required;
  char dsk[kZwDskTextMax + 1];
};
struct zwnet_cb_s2_keys {  // 7
  void* user;
  uint8_t req_keys;
  uint8_t csa;
};
struct zwnet_cb_dsk {  // 8
  void* user;
  char dsk[kZwDskTextMax + 1];
};
// 9: a facility's completion: the facility's function and its own record.
typedef void (*zwnet_facility_cb_fn)(_zwnet* net, void* cb, const uint8_t* rec, uint16_t len);
struct zwnet_cb_facility {
  zwnet_facility_cb_fn fn;
  alignas(8) uint8_t rec[];
};
struct zwnet_cb_replay {  // 10: a command frame fed to the interface's report handler
  _zwifd ifd;
  uint16_t len;
  uint8_t cmd[];
};
struct zwnet_cb_pl_info {  // 11
  void* user;
  pl_lst_ent ent;
};
typedef void (*zwnet_if_helper_fn)(_zwif* intf, uint16_t v16, uint8_t v8);
struct zwnet_cb_if_helper {  // 12
  _zwifd ifd;
  uint16_t v16;
  uint8_t v8;
  zwnet_if_helper_fn fn;
};
typedef void (*zwnet_sdev_defer_fn)(_zwnet* net, _zwif* intf, int locked, void* data);
struct zwnet_cb_sdev_defer {  // 13
  _zwifd ifd;
  void* data;
  zwnet_sdev_defer_fn fn;
};
typedef void (*zwnet_dsk_fn)(void* user, char* dsk);

// Bytes of an info record that matter for its type (the type field included).
uint32_t zwnet_notify_info_sz(const zwnet_notify_info* info);

// Queues a request (payload copied); 0, or kZwErrMemory (the request is dropped).
int zwnet_cb_req_queue(zwnet_p net, void* cb, uint32_t type, const void* payload, uint16_t len);

// Queues a notification for init.notify (nothing when it is null). Never blocks on the
// application.
void zwnet_notify(zwnet_p net, uint8_t op, uint32_t sts, const zwnet_notify_info* info);
// Ends operation `op` with its final notification while curr_op still holds it: curr_op
// is cleared first (under mtx), so the application may start the next operation from
// inside the callback. `op`, or OP_NONE when curr_op held another one (then nothing is
// changed or queued).
uint8_t zwnet_op_end(zwnet_p net, uint8_t op, uint32_t sts, const zwnet_notify_info* info);
// Queues a node callback for init.node (nothing when it is null or before init_done).
void zwnet_node_cb(zwnet_p net, uint16_t node_id, int mode);

// The callback thread (argument: the network).
void zwnet_cb_thrd(void* net);
// Creates the queue's semaphore and mutex and starts the thread; 0 or kZwErrNoRes.
int zwnet_cb_thrd_start(zwnet_p net);
// Stops the thread, waiting at most 5 s for it; requests still queued are dropped without
// calling the application. 1 when the thread ended, 0 when it was still running.
int zwnet_cb_thrd_stop(zwnet_p net);

}  // namespace hubwarden::zwave::lib
