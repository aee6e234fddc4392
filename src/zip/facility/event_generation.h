// Event generation facility: delivers a prepared report for an interface after a delay, as
// if the device had sent it (the idle report some time after an event report of a sensor
// or a notification). The report goes to the report dispatcher on the network's callback
// thread, so caches and the application's callbacks see it like any received report. All
// list work runs on the facility's message loop (id 8), fed by a 500 ms tick while an event
// waits; the public
// calls only post messages.
#pragma once

#include <cstdint>

#include "zip/platform/list.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

constexpr uint16_t kEvtgRptMax = 42;
constexpr uint32_t kEvtgDelayMax = 3600;  // seconds

struct _evtg_q_ent {
  _evtg_q_ent* next;
  _zwifd ifd;
  uint8_t rpt_buf[kEvtgRptMax];
  uint16_t rpt_len;
  uint16_t due_tm;  // tick
};

struct _evtg_ctx {
  _zwnet* net;
  int run;
  uint16_t tmr_tick;  // +1 every 500 ms
  uint16_t tick_tmr_ctx;
  _evtg_q_ent* evtg_lst_hd;
  uint32_t held;  // entries of evtg_lst_hd (atomic: the tick reads it)
  _util_msg_loop_ctx* evt_msg_loop_ctx;
};

// Messages of the loop (kind first).
constexpr uint32_t kEvtgMsgTick = 0;
constexpr uint32_t kEvtgMsgAdd = 1;
constexpr uint32_t kEvtgMsgRmNode = 2;
constexpr uint32_t kEvtgMsgRmAll = 3;
struct evtg_msg_t {
  uint32_t kind;
  _zwifd ifd;
  uint16_t rpt_len;
  uint16_t delay;  // ticks
  uint16_t node_id;
  uint8_t rpt_buf[kEvtgRptMax];
};

// 0 or kZwErrNoRes.
int zwevtg_init(_evtg_ctx* ctx);
void zwevtg_shutdown(_evtg_ctx* ctx);
void zwevtg_exit(_evtg_ctx* ctx);
// Queues the report for delivery delay_s seconds from now (a pending event of the same
// interface and bytes is postponed instead). 0; kZwErrTooLarge (delay over 3600 s, report
// over 42 bytes), kZwErrValue (no report, delay 0), kZwErrMemory (not posted).
int zwevtg_add(zwifd_p ifd, const uint8_t* rpt_buf, uint16_t rpt_len, uint32_t delay_s);
// Drops the pending events of a node / of every node; nothing is delivered for them.
void zwevtg_rm(_evtg_ctx* ctx, uint16_t node_id);
void zwevtg_rm_all(_evtg_ctx* ctx);
// The add message of zwevtg_add (its result; tests run it with zwevtg_msg_hdlr).
int zwevtg_add_msg(zwifd_p ifd, const uint8_t* rpt_buf, uint16_t rpt_len, uint32_t delay_s,
                   evtg_msg_t* msg);
// One message as the loop thread runs it (tests call it directly with their own ticks).
void zwevtg_msg_hdlr(_evtg_ctx* ctx, const evtg_msg_t* msg);
// One tick of the timer: counter + 1 and, while an event waits, a tick message.
void zwevtg_tick(_evtg_ctx* ctx);

}  // namespace hubwarden::zwave::lib
