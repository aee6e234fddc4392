/*
 * Carries callbacks from the library to the application through one list and one thread.
 * zwnet_notify and zwnet_node_cb pack their arguments into a request, zwnet_cb_req_queue copies it
 * into the list and posts the semaphore, and zwnet_cb_thrd takes requests out and hands them to
 * the dispatch function of their kind. The list has a mutex of its own, apart from the network
 * mutex. zwnet_cb_thrd_start must have succeeded before a request can be queued, and
 * zwnet_cb_thrd_stop tears the queue down only once the thread has ended.
 */
#include "zwave/lib/zwnet_cb.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zwave/lib/internal.h"
#include "zwave/lib/zip_appl.h"
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwnode.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

// Counts from the start of the record to the end of the payload member that its type uses. A type
// without a case counts as the bare head, so its payload would not travel.
uint32_t zwnet_notify_info_sz(const zwnet_notify_info* info) {
  const size_t head = offsetof(zwnet_notify_info, payload);
  switch (info->type) {
    case kZwNotifyDsk:
      return head + sizeof info->payload.dsk;
    case kZwNotifyFwUpdtPrg:
      return head + sizeof info->payload.fw_updt_prg;
    case kZwNotifyHealthPrg:
      return head + sizeof info->payload.health_prg;
    case kZwNotifyHealthRpt: {
      uint32_t cnt = info->payload.health_rpt.cnt;
      // Keeps the copy inside the record's array: a count of 2 is sized as the report's head plus
      // two entries, a count above the maximum as the maximum. The count field itself is left as
      // it is.
      if (cnt > kZwHealthEntMax) cnt = kZwHealthEntMax;
      return static_cast<uint32_t>(head + offsetof(zwnet_health_rpt, ent) +
                                   cnt * sizeof(zwnet_health_ent));
    }
    case kZwNotifyNodeId:
      return head + sizeof info->payload.node_id;
    case kZwNotifyNetChange:
      return head + sizeof info->payload.net_change;
    case kZwNotifyFwDownldPrg:
      return head + sizeof info->payload.fw_downld_bytes;
    default:
      return head;
  }
}

int zwnet_cb_req_queue(zwnet_p net, void* cb, uint32_t type, const void* payload, uint16_t len) {
  if (!net || !net->cb_mtx || !net->cb_sem) return kZwErrMemory;
  const size_t sz = sizeof(zwnet_cb_req) + len;
  // The list takes a 16-bit size, so a larger sum would be cut short by the cast below.
  if (sz > 0xFFFF) return kZwErrMemory;
  std::vector<uint8_t> buf;
  try {
    buf.assign(sz, 0);
  } catch (const std::bad_alloc&) {
    return kZwErrMemory;
  }
  auto* req = reinterpret_cast<zwnet_cb_req*>(buf.data());
  req->cb = cb;
  req->type = type;
  req->len = len;
  if (len) memcpy(req->payload, payload, len);
  if (util_list_add(net->cb_mtx, &net->cb_req_hd, buf.data(), static_cast<uint16_t>(sz)) != 0)
    return kZwErrMemory;
  // Posted once the entry is in the list, so that the thread finds it on waking. The thread
  // empties the list at each wake-up, so a later post may find nothing and just costs one more
  // pass.
  plt_sem_post(net->cb_sem);
  return 0;
}

void zwnet_notify(zwnet_p net, uint8_t op, uint32_t sts, const zwnet_notify_info* info) {
  if (!net || !net->init.notify) return;
  const uint32_t info_sz = info ? zwnet_notify_info_sz(info) : 0;
  std::vector<uint8_t> buf(sizeof(zwnet_cb_notify) + info_sz, 0);
  auto* n = reinterpret_cast<zwnet_cb_notify*>(buf.data());
  n->user = net->init.user;
  n->op = op;
  n->sts = sts;
  if (info) {
    n->has_info = 1;
    memcpy(n->info, info, info_sz);
  }
  zwnet_cb_req_queue(net, reinterpret_cast<void*>(net->init.notify), kCbReqNotify, buf.data(),
                     static_cast<uint16_t>(buf.size()));
}

void zwnet_node_cb(zwnet_p net, uint16_t node_id, int mode) {
  if (!net || !net->init.node || !plt_flag_get(&net->init_done)) return;
  zwnet_cb_node n{net->init.user, mode, node_id};
  zwnet_cb_req_queue(net, reinterpret_cast<void*>(net->init.node), kCbReqNode, &n, sizeof n);
}

namespace {

// What the library does itself once the application has seen a notification: save the
// network after an operation that changed it, and hand every node to the device-polling and
// sleeping-device facilities after the network was learnt again.
void NotifyFollowUp(_zwnet* net, uint8_t op, uint32_t sts) {
  auto add_all = [net] {
    if (net->dpoll_ctx) zwdpoll_add_all(net->dpoll_ctx);
    if (net->sdev_ctx) sdev_add_all(net->sdev_ctx);
  };
  auto save = [net] {
    if (net->zwsave_ctx) zwsave_save(net->zwsave_ctx);
  };
  // Any other status goes on to the progress test at the end, which compares the two 16-bit
  // halves: for OP_INITIALIZE, 0x00050005 saves, 0x00050003 does not, and a zero upper half is
  // ruled out.
  if (sts == kZwOpStsDone) {
    switch (op) {
      case OP_INITIALIZE:
        add_all();
        break;
      case OP_ADD_NODE:
      case OP_RM_NODE:
      case OP_RP_NODE:
      case OP_RM_FAILED_ID:
      case OP_RESET:
      case OP_MIGRATE:
      case OP_NODE_UPDATE:
      case OP_RST_NODE_RM:
        save();
        break;
      case OP_INITIATE:
      case OP_UPDATE:
      case OP_NW_CHANGED:
        save();
        add_all();
        break;
      default:
        break;
    }
    return;
  }
  // Interview progress of the start-up: every node done.
  if (op == OP_INITIALIZE && (sts >> 16) != 0 && (sts >> 16) == (sts & 0xFFFF)) save();
}

void DispatchNotify(_zwnet* net, const zwnet_cb_req* req) {
  if (req->len < sizeof(zwnet_cb_notify)) return;
  zwnet_cb_notify n;
  memcpy(&n, req->payload, sizeof n);
  // The application gets a whole record: zeroed, with the bytes that travelled.
  auto* info =
      n.has_info ? static_cast<zwnet_notify_info*>(calloc(1, sizeof(zwnet_notify_info))) : nullptr;
  // Without memory for the record the whole notification is dropped, and NotifyFollowUp does not
  // run for it either.
  if (n.has_info && !info) return;
  if (info) {
    size_t got = req->len - sizeof(zwnet_cb_notify);
    memcpy(info, req->payload + sizeof(zwnet_cb_notify),
           got < sizeof(zwnet_notify_info) ? got : sizeof(zwnet_notify_info));
  }
  if (n.op == OP_INITIALIZE && n.sts == kZwOpStsDone) plt_sleep(10);
  auto fn = reinterpret_cast<zwnet_notify_fn>(req->cb);
  // Plain copies: a record with a flexible array cannot be captured.
  void* user = n.user;
  const uint8_t op = n.op;
  const uint32_t sts = n.sts;
  detail::NoThrow([&] { fn(user, op, sts, info); });
  // The record lives only as long as the callback, so the application has to copy what it wants to
  // keep.
  free(info);
  NotifyFollowUp(net, op, sts);
}

// The descriptor is built at delivery and not when the request was queued, so the application sees
// the node as it is now. A node that has left the tree meanwhile gets no callback, except in
// removed mode, which needs no lookup.
void DispatchNode(_zwnet* net, const zwnet_cb_req* req) {
  if (req->len < sizeof(zwnet_cb_node)) return;
  zwnet_cb_node n;
  memcpy(&n, req->payload, sizeof n);
  auto fn = reinterpret_cast<zwnet_node_fn>(req->cb);
  _zwnoded d{};
  if (n.mode == kZwNodeModeRemoved) {
    // The node no longer exists: only its id and the network.
    d.nodeid = n.node_id;
    d.net = net;
    detail::NoThrow([&] { fn(n.user, &d, n.mode); });
    appl_seq_num_rm_by_nodeid(&net->appl_ctx, n.node_id);
    return;
  }
  {
    MtxGuard lock(net->mtx);
    _zwnode* node = zwnode_find(&net->ctl, n.node_id);
    if (!node || zwnode_get_desc(node, &d) != 0) return;
  }
  // The mutex was released at the end of the block above, so a slow callback does not hold up the
  // threads that need the node tree.
  detail::NoThrow([&] { fn(n.user, &d, n.mode); });
}

}  // namespace

void zwnet_cb_thrd(void* arg) {
  auto* net = static_cast<_zwnet*>(arg);
  // The reference on the context was taken for this thread by zwnet_cb_thrd_start.
  bool leave = false;
  while (!leave) {
    plt_sem_wait(net->cb_sem);
    // A stop clears the flag and then posts the semaphore, so this wake-up ends the thread even
    // with an empty list.
    if (!plt_flag_get(&net->cb_thrd_run)) break;
    while (_util_lst* e = util_list_get(net->cb_mtx, &net->cb_req_hd)) {
      // Tested again for each entry, so that a stop drops the rest of a long list. The entry in
      // hand is already out of the list, where the flush cannot reach it, and must be freed here.
      if (!plt_flag_get(&net->cb_thrd_run)) {
        free(e);
        leave = true;
        break;
      }
      auto* req = reinterpret_cast<zwnet_cb_req*>(e->wr_buf);
      switch (req->type) {
        case kCbReqNotify:
          DispatchNotify(net, req);
          break;
        case kCbReqNode:
          DispatchNode(net, req);
          break;
        default:
          break;  // a kind no part raises yet
      }
      free(e);
    }
  }
  // Whoever ends last frees the context: the network's exit, or this thread when the exit
  // stopped waiting for a slow callback.
  zwnet_ctx_release(net, &net->cb_thrd_sts);
}

int zwnet_cb_thrd_start(zwnet_p net) {
  if (!plt_sem_init(&net->cb_sem)) return kZwErrNoRes;
  if (!plt_mtx_init(&net->cb_mtx)) {
    plt_sem_destroy(net->cb_sem);
    net->cb_sem = nullptr;
    return kZwErrNoRes;
  }
  plt_flag_set(&net->cb_thrd_run, 1);
  plt_flag_set(&net->cb_thrd_sts, 1);  // cleared by the thread when it ends
  {
    // Counted before the thread exists: a thread that ended at once would otherwise drop a
    // reference that had not been taken yet.
    MtxGuard lock(net->mtx);
    net->ctx_ref_cnt++;  // the thread's reference, dropped by the thread
  }
  if (plt_thrd_create_named("zw-cb", zwnet_cb_thrd, net) != 0) {
    {
      MtxGuard lock(net->mtx);
      net->ctx_ref_cnt--;
    }
    plt_flag_set(&net->cb_thrd_run, 0);
    plt_flag_set(&net->cb_thrd_sts, 0);
    plt_mtx_destroy(net->cb_mtx);
    plt_sem_destroy(net->cb_sem);
    net->cb_mtx = nullptr;
    net->cb_sem = nullptr;
    return kZwErrNoRes;
  }
  return 0;
}

int zwnet_cb_thrd_stop(zwnet_p net) {
  plt_flag_set(&net->cb_thrd_run, 0);
  // No semaphore means that the thread was not started or has been stopped before, so there is
  // nothing to wait for.
  if (!net->cb_sem) return 1;
  plt_sem_post(net->cb_sem);
  // 50 waits of 100 ms make the limit of 5 s; the loop ends early once the thread has cleared its
  // status flag.
  for (int i = 0; i < 50 && plt_flag_get(&net->cb_thrd_sts); i++) plt_sleep(100);
  if (plt_flag_get(&net->cb_thrd_sts)) return 0;  // a callback still runs: keep its queue
  util_list_flush(net->cb_mtx, &net->cb_req_hd);
  plt_mtx_destroy(net->cb_mtx);
  plt_sem_destroy(net->cb_sem);
  net->cb_mtx = nullptr;
  net->cb_sem = nullptr;
  return 1;
}

}  // namespace hubwarden::zwave::lib
