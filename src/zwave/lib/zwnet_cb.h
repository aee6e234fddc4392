// The callback dispatcher: every callback into the application that the library raises
// from its own state machines goes through one queue and one thread, so application code
// runs off the network mutex and off the protocol threads, one callback at a time, in the
// order the callbacks were raised.
//
// A request carries a payload sized for its own record (a node notification is a few
// bytes, a health-check report a few kilobytes), never a record sized for the largest kind.
//
// Built so far: notifications (kind 3) and node callbacks (kind 4). The other kinds (cached
// reports and supported information 0-2, interview events 5, S2 requests 6-8, facility
// completions 9, command replays 10, SmartStart information 11, interview helpers 12,
// deferred sleeping-device steps 13) come with the parts that raise them; the dispatcher
// drops a kind it does not know.
#pragma once

#include <cstdint>

#include "zwave/lib/zwnet.h"

namespace hubwarden::zwave::lib {

constexpr uint32_t kCbReqNotify = 3;
constexpr uint32_t kCbReqNode = 4;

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

// Bytes of an info record that matter for its type (the type field included).
uint32_t zwnet_notify_info_sz(const zwnet_notify_info* info);

// Queues a request (payload copied); 0, or kZwErrMemory (the request is dropped).
int zwnet_cb_req_queue(zwnet_p net, void* cb, uint32_t type, const void* payload, uint16_t len);

// Queues a notification for init.notify (nothing when it is null). Never blocks on the
// application.
void zwnet_notify(zwnet_p net, uint8_t op, uint32_t sts, const zwnet_notify_info* info);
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
