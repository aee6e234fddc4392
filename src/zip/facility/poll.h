// Polling facility: repeats a get command on an interface at a fixed interval for the
// application and tells it, through the entry's completion callback, when the series has
// ended. At most one poll is outstanding network-wide: the next one waits 10 s (plus the
// transmission time of the last), except the due entries of the node that just reported,
// which go out back to back.
//
// Threads: the poll thread (one pass per 500 ms tick while an entry is held), the report
// loop (id 4) and the completion loop (id 3), plus the callers of add/remove and the
// transmit callbacks. Every field is guarded by poll_mtx; the tick counter is written by the
// timer thread through atomic accesses. Lock order: the network mutex may be held when
// poll_mtx is taken (zwpoll_node_rm from a node's removal); poll_mtx is never held across a
// send or a callback, so no path takes the network mutex while holding it.
//
// Upkeep facilities (`facility/poll.h` polling, `facility/device_poll.h` device poll,
// sleeping-device refresh, health check): their tick counters are atomic and start at
// `plt_test_tick_start_get()` (0 in production; tests start them just below the 32-bit wrap beside
// `plt_test_time_scale_set`); every deadline is compared with `util_tmr_exp_chk32`. Their passes
// and message handlers are public so that unit tests drive them with their own ticks and a
// recording `send`/`start` hook. Polling: `poll_mtx` guards the list; it may be taken with the
// network mutex held (a node's removal) and is never held across a send or a callback (a poll is
// picked under it and sent after it is released). Device poll (`facility/device_poll.h`, operation
// 16): lock order `mtx` (the facility's) -> network mutex: its thread and loop (id 1) take `mtx`
// and a start takes the network mutex inside it; nothing takes `mtx` with the network mutex held
// (the interview's completion and the public calls only post messages); its thread reads `curr_op`
// under the network mutex, released before `mtx` is taken. Sleeping-device refresh
// (`facility/sleeping_device_refresh.h`, operation 23, loop id 10, 1 s tick): records only on the
// loop thread; the refresh context lives in the facility and is guarded by the network mutex; the
// report chain hands every report to `sdev_rpt_cb` after its handler stored it; a node marked down
// (kind 7) while its refresh runs is remembered in the refresh context (`zwsdev_sm::down`), because
// the node's own answer marks it alive again before the refresh sees it, and that answer then ends
// the refresh with status 1. An answer not come `kSdevAnsS` (300) ticks after its get
// (`zwsdev_sm::ans_due`, checked by the tick) ends the refresh with `kSdevStsTmout` (4; the record
// is due again in 30 s like any other status), so an unanswered get never holds operation 23.
// Health check (`facility/health_check.h`, operation 20): `nhchk_sm` on `sm_tmr_ctx` under the
// network mutex (context `_zwnet::nh_chk_sm_ctx`, allocated at the first run); its requests go
// through an `nhchk_io` table that tests replace. Operations 16, 20 and 23 end only while `curr_op`
// still holds them.
//
// Facilities that serialise on a message loop with a 500 ms tick (post-set poll `zwspoll`,
// supervision `zwspv`, event generation `zwevtg`: delayed idle reports replayed through the
// callback thread as kind 10) share `facility/tick_loop.h`; their message handlers are public so
// that tests drive them with their own ticks, and a context's `send` hook records what they would
// send.
#pragma once

#include <cstdint>

#include "zip/platform/list.h"
#include "zip/platform/platform.h"
#include "zip/protocol/application.h"
#include "zip/zwif.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _zwif;
struct _poll_ctx;

constexpr uint32_t kPollRptWait = 20;  // ticks (10 s)
constexpr uint32_t kPollChkStep = 2;   // ticks (1 s)
constexpr int kPollOptAdd = 0x0400;    // the poll option
constexpr int kPollOptThrd = 0x1400;   // poll option, not marked for a sleeping node

// One poll request, allocated by the caller with room for the get command and freed by
// the polling facility once added.
struct _poll_q_ent {
  _poll_q_ent* next;
  _poll_q_ent* prev;
  _zwifd ifd;
  uint32_t next_poll_tm;
  uint32_t rpt_tout;
  uint32_t slp_node_tout;
  uint64_t usr_token;
  uint32_t interval;  // ticks of 500 ms
  zwpoll_cmplt_fn cmplt_cb;
  void* usr_param;
  uint16_t active_sts;  // 2 repeating, 1 the last poll of the series is outstanding
  uint16_t expired;
  uint16_t sleeping;
  uint16_t wr_cmd_q;
  uint16_t wait_rpt;
  uint16_t poll_seq_num;
  uint16_t poll_cnt;
  uint16_t tot_poll_cnt;
  uint16_t handle;
  uint16_t cmd_cls;
  uint8_t rpt;
  uint16_t node_id;
  uint8_t dat_len;
  uint8_t dat_buf[];
};

// Sends a poll's get command (tests record instead); 0 or a negative code.
typedef int (*zwpoll_send_fn)(_poll_ctx* ctx, const _zwifd* ifd, const uint8_t* cmd, uint8_t len,
                              int opt);

struct _poll_ctx {
  _zwnet* net;
  int run;
  uint32_t tmr_tick;  // atomic
  int tmr_chk_thrd_run;
  int tmr_chk_thrd_sts;
  plt_thrd_t* tmr_chk_thrd;  // joined by zwpoll_shutdown
  uint32_t next_poll_tm;
  plt_sem_t* tmr_sem;
  plt_mtx_t* poll_mtx;
  uint16_t tick_tmr_ctx;
  _poll_q_ent* poll_lst_hd ABSL_GUARDED_BY(poll_mtx);
  _poll_q_ent* poll_lst_tail ABSL_GUARDED_BY(poll_mtx);
  _util_msg_loop_ctx* cb_msg_loop_ctx;   // id 3: completion callbacks
  _util_msg_loop_ctx* evt_msg_loop_ctx;  // id 4: reports received
  uint16_t handle_gen;
  uint16_t poll_seq_num;
  uint32_t cur_start_tm;
  uint32_t cur_cmd_tm;
  uint16_t cur_cmd_cls;
  uint8_t cur_rpt;
  uint16_t cur_node_id;
  uint32_t chk_tm;      // the thread's next expiry check
  zwpoll_send_fn send;  // null: zwif_exec_ex
};

// Messages.
struct zwpoll_cmplt_msg {
  zwpoll_cmplt_fn cmplt_cb;
  void* usr_param;
  uint64_t usr_token;
  uint16_t handle;
};
struct zwpoll_rpt_msg {
  uint32_t kind;  // 1
  uint16_t node_id;
  uint8_t rpt;
  uint16_t cls;
};

// 0; the error of the first loop, or kZwErrNoRes with nothing left behind.
int zwpoll_init(_poll_ctx* ctx);
void zwpoll_shutdown(_poll_ctx* ctx);
// Frees the loops, the entries, the semaphore and the mutex (not the context).
void zwpoll_exit(_poll_ctx* ctx);
// 0 and the handle, or kZwErrRptNotFound (the entry stays the caller's).
int zwpoll_add(zwnet_p net, _poll_q_ent* ent, uint16_t* handle);
// 0, or -1 when nothing matched / the list is empty; kZwErrUnsupported when polling is
// off. No completion callback is called.
int zwpoll_rm(zwnet_p net, uint16_t handle);
int zwpoll_rm_mul(zwnet_p net, uint64_t usr_token);
int zwpoll_node_rm(zwnet_p net, uint16_t node_id);
// Every received report (mutex held): a report message for the loop when a poll awaits it.
void zwpoll_on_rpt_rcv(_zwif* intf, const uint8_t* cmd, uint16_t len);
// The same for a parsed command (class, report command) of the interface's node.
void zwpoll_rpt_rcvd(_zwif* intf, uint16_t cls, uint8_t rpt);
// Whether the report message would change the list: it is the current poll's report, or a
// polled entry waits for it (poll_mtx held).
bool zwpoll_rpt_awaited(const _poll_ctx* ctx, const zwpoll_rpt_msg* m)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->poll_mtx);
// Transmit callbacks of the thread's polls (the second for a frequently listening node's
// wait queue: the report wait first).
void zwpoll_tx_cb(_appl_layer_ctx* ctx, int8_t tx_sts, void* prm, uint16_t node_id,
                  const appl_sts_info* sts_info);
void zwpoll_beam_tx_cb(_appl_layer_ctx* ctx, int8_t tx_sts, void* prm, uint16_t node_id,
                       const appl_sts_info* sts_info);

// What the thread, the loops and the transmit callbacks run; tests call them with their
// own ticks on a context without thread or timer (completions are then called at once).
// One 500 ms tick of the timer: the counter moves on and, while an entry is held, the
// thread is woken for a pass (zwpoll_chk).
void zwpoll_tick(_poll_ctx* ctx);
void zwpoll_chk(_poll_ctx* ctx);
void zwpoll_rpt_hdlr(_poll_ctx* ctx, const zwpoll_rpt_msg* m);
void zwpoll_tx_done(_poll_ctx* ctx, int8_t tx_sts);

}  // namespace hubwarden::zwave::lib
