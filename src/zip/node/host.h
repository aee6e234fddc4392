// The network as the layers above the protocol see it: the host they run in. The node
// tables, the command classes, the interview and the facilities reach the network only
// through this: its mutex, its platform (timers, trace), the node tree with the nodes' and
// end points' stored facts, the layer stack and the application's record, and three calls
// the network implements (send a command to an end point with the node's security, hand a
// request up to the callback thread, queue work for the network-execution thread, save the
// node-information file).
//
// `_zwnet` (network/context.h) begins with the parts of its layers, bottom up, this one
// first: each layer reaches its own part and those below from the handle alone (zwhost, and
// the accessor of each part), never the network's own fields. A test may stand a fake in
// for the network: a zwnet_host (or a layer's part) of its own whose calls it fills,
// passed where the library takes a handle.
#pragma once

#include <cstdint>

#include "zip/node/callback_request.h"
#include "zip/node/node_tree.h"
#include "zip/platform/platform.h"
#include "zip/protocol/application.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

// What the network does for its layers (network/context.cc fills the table).
struct zwnet_host_ops {
  // Sends a command to the interface's end point with the node's security: now, through the
  // node's wait queue or in its Multi Command batch (zwif_exec_ex, node/command_queue.h).
  int (*send)(zwifd_p ifd, const uint8_t* cmd, int len, tx_cmplt_cb_t cb, void* cb_prm, int opt,
              void* xtra);
  // Hands a request up to the callback thread (payload copied; node/callback_request.h):
  // 0, or kZwErrMemory (the request is dropped).
  int (*cb_req_queue)(_zwnet* net, void* cb, uint32_t type, const void* payload, uint16_t len);
  // Queues a request for the network-execution thread (data copied): 0 or kZwErrMemory.
  int (*nw_exec_queue)(_zwnet* net, const void* req, uint16_t len);
  // Saves the node-information file now, when the network has one (a change the application
  // made to a node's stored facts).
  void (*ni_save)(_zwnet* net);
  // The transmit callback of a poll's get to a frequently-listening node (kExecPollBeam): the
  // report wait's and then the poll facility's (facility/poll.h).
  tx_cmplt_cb_t poll_beam_tx_cb;
  // A node leaves the tree (zwnode_rm, mutex held): the poll facility forgets its requests.
  void (*node_rm)(_zwnet* net, uint16_t node_id);
};

struct zwnet_host {
  // The network's calls; set with the context, before any thread.
  const zwnet_host_ops* ops;

  // The layer stack (application, session, frame and transport layers): its state is guarded
  // by its own locks; built by the start, taken down by the teardown after its threads.
  _appl_layer_ctx appl_ctx;

  // The network mutex: guards the node tree, curr_op and every state machine. First in the
  // lock order of the layer stack (zwnet.h). Recursive: a call under it reaches others that
  // take it too: zwnet_init its start-up machine, a machine the next one it starts or the
  // callback of its starter (zwnet_health_chk, a facility's start of a node's machine), the
  // receive (zwnet_cmd_dispatch) the classes' report handlers and report chain. Made with the
  // context, destroyed with it.
  plt_mtx_t* mtx ABSL_ACQUIRED_BEFORE(appl_ctx.zip_mtx, appl_ctx.snd_mtx);

  // Platform context (timers, trace output): its timers are guarded by its own mutex; made
  // with the context, before any thread.
  _plt_ctx plt_ctx;

  // The gateway's own node, head of the node list.
  _zwnode ctl ABSL_GUARDED_BY(mtx);

  // Configuration copied from the initialisation record: set by the start, before the threads.
  zwnet_init_prm init;

  // The operation in progress (under mtx), OP_NONE when idle.
  uint8_t curr_op ABSL_GUARDED_BY(mtx);
  // Set once the start-up has finished (plt_flag_get): node callbacks go out from then on.
  int init_done;  // a flag: plt_flag_get and plt_flag_set only
  // Set while the callback thread runs: sends are refused (kZwErrShutdown) once it stopped.
  int cb_thrd_run;  // a flag: plt_flag_get and plt_flag_set only

  // Identity and the controller's facts, written by the network's machines. The gateway's
  // address (IPv4-mapped for IPv4) is set by the start after the layer stack's threads began:
  // a network change that begins then reads it under the mutex too (the analysis does not see
  // the array passed on as a pointer, to memcmp or a request).
  uint32_t homeid ABSL_GUARDED_BY(mtx);
  uint8_t zip_router_addr[16] ABSL_GUARDED_BY(mtx);
  uint8_t ctl_role ABSL_GUARDED_BY(mtx);
  uint8_t ctl_cap ABSL_GUARDED_BY(mtx);
  uint8_t zwave_role ABSL_GUARDED_BY(mtx);
  int use_encap_hdr ABSL_GUARDED_BY(mtx);  // frames carry the encapsulation-format header extension
};

// The host part of a handle (the first part of `_zwnet`, or a test's fake). To the lock
// analysis a part is the network itself (ABSL_LOCK_RETURNED(net), here and in each layer's
// accessor): `zwhost(net)->mtx`, `zwcls(net)->mtx` and `net->mtx` name one mutex.
inline zwnet_host* zwhost(_zwnet* net) ABSL_LOCK_RETURNED(net) {
  return reinterpret_cast<zwnet_host*>(net);
}
inline const zwnet_host* zwhost(const _zwnet* net) ABSL_LOCK_RETURNED(net) {
  return reinterpret_cast<const zwnet_host*>(net);
}

// ---- Calls of the network ------------------------------------------------------------------
// Queues a request for the callback thread (payload copied); 0, or kZwErrMemory (the request
// is dropped).
inline int zwnet_cb_req_queue(zwnet_p net, void* cb, uint32_t type, const void* payload,
                              uint16_t len) {
  return net ? zwhost(net)->ops->cb_req_queue(net, cb, type, payload, len) : kZwErrMemory;
}
// A request of the network-execution thread (copied into its queue).
struct zwnet_nw_exec_req {
  uint16_t node_id;
  uint8_t kind;
  uint16_t count;  // attempts or retries
  void* data;      // owned by the request
};

// Queues a request for the network-execution thread (data copied); 0 or kZwErrMemory.
inline int zwnet_nw_exec_queue(zwnet_p net, const void* req, uint16_t len) {
  return net ? zwhost(net)->ops->nw_exec_queue(net, req, len) : kZwErrMemory;
}

// ---- Notifications ---------------------------------------------------------------------------
// Bytes of an info record that matter for its type (the type field included).
uint32_t zwnet_notify_info_sz(const zwnet_notify_info* info);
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

// ---- Machine timers ----------------------------------------------------------------------------
// Every machine is a function (network, event, data) that runs with the network mutex held;
// timers call back on the platform's timer threads and take the mutex first. A machine's
// timer is one slot: starting it stops the previous one, and a callback of a stopped timer
// that was already on its way finds its slot re-armed or empty and does nothing.
typedef void (*zwnet_sm_tmr_fn)(_zwnet* net, void* arg);
struct zwnet_sm_tmr {
  uint16_t id;
  void* tok;  // the running timer's token, null when idle
};
// Starts the slot's timer (stopping the one it held); fn runs under the mutex. 0, or
// kZwErrNoRes when the timer could not start. Mutex held.
int zwnet_sm_tmr_start(_zwnet* net, zwnet_sm_tmr* slot, uint32_t ms, zwnet_sm_tmr_fn fn, void* arg);
void zwnet_sm_tmr_stop(_zwnet* net, zwnet_sm_tmr* slot);
// The same for a machine: its expiry feeds `evt` (without data) to the machine.
typedef int (*zwnet_sm_fn)(_zwnet* net, int evt, void* data);
int zwnet_sm_evt_tmr_start(_zwnet* net, zwnet_sm_tmr* slot, uint32_t ms, zwnet_sm_fn sm, int evt);

}  // namespace hubwarden::zwave::lib
