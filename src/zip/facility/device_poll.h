// Device poll facility: refreshes the nodes that may not report their state changes on
// their own (not Z-Wave Plus v2, not sleeping, not virtual) by re-running the endpoint
// interview in cache mode for each of their end points, one node at a time, as the
// low-priority operation 16. Always-listening nodes go round-robin, at most one start per
// 10 s and each no more than once per 30 s, with a back-off of 1, 2, 4, 8, then 16 minutes
// for a node that does not answer; frequently listening nodes every six hours.
//
// Threads: the facility's thread (a pass every second 500 ms tick while it holds a record) and
// its message loop (id 1) both work under `mtx`. Lock order: `mtx` first, then the network
// mutex (a start takes it inside `mtx`); no path takes `mtx` while holding the network mutex:
// the interview's completion and the public calls only post messages; the tick only tries it.
#pragma once

#include <cstdint>

#include "zip/platform/list.h"
#include "zip/platform/platform.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _dpoll_ctx;
struct _zwnode;

constexpr uint32_t kDpollFlirsTicks = 43200;  // 6 h
constexpr uint32_t kDpollChkTicks = 20;       // 10 s between always-listening starts
constexpr uint32_t kDpollGuardTicks = 120;    // 60 s while a refresh runs
constexpr uint32_t kDpollMinTicks = 60;       // 30 s between visits of one node
constexpr uint32_t kDpollBackoffTicks = 120;  // per minute of back-off

struct zwdpoll_flirs_rec {
  zwdpoll_flirs_rec* next;
  uint32_t due_tm;
  _zwnoded node;
};
struct zwdpoll_ao_rec {
  zwdpoll_ao_rec* next;
  uint32_t next_tm;  // 0: none
  uint32_t backoff;  // minutes
  uint32_t min_tm;
  int min_tm_valid;
  _zwnoded node;
};

// Starts a node's refresh (tests record instead): 0 or a negative code.
typedef int (*zwdpoll_start_fn)(_dpoll_ctx* ctx, const _zwnoded* node);

struct _dpoll_ctx {
  _zwnet* net;
  int run;
  uint32_t tmr_tick;  // atomic
  int thrd_run, thrd_sts;
  plt_thrd_t* thrd;  // joined by zwdpoll_shutdown
  plt_sem_t* tmr_sem;
  plt_mtx_t* mtx;  // the facility's, taken before the network mutex
  uint32_t next_chk_tm;
  zwdpoll_flirs_rec* flirs_lst ABSL_GUARDED_BY(mtx);
  zwdpoll_ao_rec* ao_lst ABSL_GUARDED_BY(mtx);
  uint16_t tick_tmr_ctx;
  _util_msg_loop_ctx* msg_loop_ctx;
  int state;  // 0 idle, 1 a frequently listening node, 2 an always-listening node
  uint16_t cur_node_id;
  zwdpoll_start_fn start;  // null: zwdpoll_node_updt_sm_start
  uint8_t cur_ep_id;       // the end point being refreshed (under the network mutex)
};

constexpr int kDpollMsgAdd = 0;
constexpr int kDpollMsgRm = 1;
constexpr int kDpollMsgRmAll = 2;
constexpr int kDpollMsgDone = 3;
struct zwdpoll_msg {
  int kind;
  int prm;  // done: the node answered
  _zwnoded node;
};

// 0 or kZwErrNoRes (nothing left behind).
int zwdpoll_init(_dpoll_ctx* ctx);
void zwdpoll_shutdown(_dpoll_ctx* ctx);
void zwdpoll_exit(_dpoll_ctx* ctx);
// Every qualifying node (network mutex taken here) / one node (interfaces not required).
void zwdpoll_add_all(_dpoll_ctx* ctx);
void zwdpoll_add_node(_dpoll_ctx* ctx, const _zwnoded* node);
void zwdpoll_rm_node(_dpoll_ctx* ctx, const _zwnoded* node);
void zwdpoll_rm_all(_dpoll_ctx* ctx);
void zwdpoll_on_complt(_dpoll_ctx* ctx, const _zwnoded* node, int alive);
// 1 for Z-Wave Plus v2 or later, 0 below, kZwErrNodeNotFound.
int zwdpoll_is_zebra(const _zwnoded* node);
// Whether the node qualifies (network mutex held); interfaces required or not.
bool zwdpoll_node_ok(const _zwnode* node, bool need_if);
// The refresh of one node as operation 16: kZwErrLastOpNotDone, kZwErrUnsupported (the
// controller), kZwErrNodeNotFound, -1 (the endpoint interview did not start), 0.
int zwdpoll_node_updt_sm_start(_zwnet* net, const _zwnoded* node);

// What the timer, the thread and the loop run (tests call them with their own ticks; without a
// loop the posts above run the handler at once). A tick moves the counter on and wakes the
// thread for a pass (zwdpoll_chk) on even ticks while a record is held.
void zwdpoll_tick(_dpoll_ctx* ctx);
int zwdpoll_chk(_dpoll_ctx* ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->mtx);
void zwdpoll_msg_hdlr(_dpoll_ctx* ctx, const zwdpoll_msg* m);

}  // namespace hubwarden::zwave::lib
