// Post-set poll facility: after a set of a switch, multilevel switch, door lock or barrier,
// reads the device's report a few times (or waits for the transition it announces) and
// tells the application once, through its post-set callback, whether the target was
// reached. All work runs on the facility's message loop, fed by a 500 ms tick while it holds
// an entry; the public calls only post messages. Callbacks run later on the network's callback
// thread.
#pragma once

#include <cstdint>

#include "zip/platform/list.h"
#include "zip/zwif.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _zwif;

// Sends a get command of a facility; the network's sender (zwif_exec_ex with the poll
// option) unless a test puts its own here.
typedef int (*zwfac_send_fn)(zwifd_p ifd, const uint8_t* cmd, uint8_t len);

constexpr uint8_t kSpollGetMax = 8;

struct _spoll_q_ent {
  _spoll_q_ent* next;
  zw_postset_fn cb;
  void* usr_param;
  _zwifd ifd;
  uint16_t last_rpt_dur;   // seconds; 0: none announced yet
  uint16_t next_spoll_tm;  // tick of the next action
  uint16_t max_spoll_cnt;  // polls allowed; 0: waiting for an announced duration
  uint16_t cur_spoll_cnt;  // number of the next poll, from 1
  uint8_t final_tmout;     // the poll after the announced duration was sent
  uint8_t target;
  uint8_t rpt_get_len;
  uint8_t rpt_get_buf[kSpollGetMax];
};

struct _spoll_ctx {
  _zwnet* net;
  int run;
  uint16_t tmr_tick;
  uint16_t tick_tmr_ctx;
  _spoll_q_ent* spoll_lst_hd;
  _util_msg_loop_ctx* evt_msg_loop_ctx;
  zwfac_send_fn send;  // null: the network's sender
  // Whether the loop has a use for a report (atomic accesses): entries held, and the adds
  // posted by zwspoll_add and taken by the loop so far.
  uint32_t held;
  uint32_t adds_posted;
  uint32_t adds_taken;
};

// Messages of the loop.
constexpr uint32_t kFacMsgTick = 0;
constexpr uint32_t kFacMsgAdd = 1;
constexpr uint32_t kFacMsgRpt = 2;
constexpr uint32_t kFacMsgRmNode = 3;
constexpr uint32_t kFacMsgRmAll = 4;

struct spoll_msg_t {
  uint32_t kind;
  _zwifd ifd;
  zw_postset_fn cb;  // add
  void* usr_param;   // add
  uint16_t node_id;  // remove a node
  uint16_t dur;      // report: seconds
  uint8_t target;    // add
  uint8_t value;     // report
  uint8_t has_dur;   // report
  uint8_t get_len;   // add
  uint8_t get_buf[kSpollGetMax];
  uint8_t counted;  // add: counted in adds_posted (posted by zwspoll_add)
};

// Post-set statuses.
constexpr int kSpollReached = 0;
constexpr int kSpollNotReached = 1;
constexpr int kSpollSleeping = 2;
constexpr int kSpollCancelled = 3;
constexpr int kSpollNoDuration = 6;

int zwspoll_init(_spoll_ctx* ctx);
void zwspoll_shutdown(_spoll_ctx* ctx);
void zwspoll_exit(_spoll_ctx* ctx);
// 0; kZwErrTooLarge (get over 8 bytes), kZwErrTooSmall (under 2), kZwErrMemory.
int zwspoll_add(zwifd_p ifd, uint8_t target, const uint8_t* get_buf, uint8_t get_len,
                zw_postset_fn cb, void* usr_param);
// Every received report of the facility's classes passes here: it becomes a report message
// while the loop holds an entry or has an add to take (else the loop is not woken).
void zwspoll_on_rpt_rcv(_zwif* intf, const uint8_t* cmd, uint16_t len);
void zwspoll_rm(_spoll_ctx* ctx, uint16_t node_id);
void zwspoll_rm_all(_spoll_ctx* ctx);
// Queues the post-set callback for the callback thread (nothing without ifd or cb).
void zwspoll_cb(const _zwifd* ifd, zw_postset_fn cb, void* usr_param, int status);
// Queues a post-set style callback record (kind 9) for the callback thread; shared by the
// post-set poll and supervision facilities.
void zwfac_postset_cb(const _zwifd* ifd, zw_postset_fn cb, void* usr_param, int status);
// The messages the calls above post (tests run them synchronously with zwspoll_msg_hdlr):
// the result of zwspoll_add, and whether the command is a report of the facility's classes.
int zwspoll_add_msg(zwifd_p ifd, uint8_t target, const uint8_t* get_buf, uint8_t get_len,
                    zw_postset_fn cb, void* usr_param, spoll_msg_t* msg);
bool zwspoll_rpt_msg(_zwif* intf, const uint8_t* cmd, uint16_t len, spoll_msg_t* msg);
// One message, as the loop thread runs it (tests call it directly with their own ticks).
void zwspoll_msg_hdlr(_spoll_ctx* ctx, const spoll_msg_t* msg);
// One tick of the timer: counter + 1 and a tick message.
void zwspoll_tick(_spoll_ctx* ctx);

// A transition duration byte in seconds; false for "none" (0xFE, 0xFF).
bool zwfac_dur_decode(uint8_t b, uint16_t* secs);

}  // namespace hubwarden::zwave::lib
