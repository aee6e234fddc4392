// Supervision facility: sends a set wrapped in a Supervision Get, follows the session until
// the device's final Supervision Report or a time-out, then tells the application through
// a post-set style callback and, on success, brings the library's state up to date (a
// report replayed through the report dispatcher, or a get sent). All work runs on the
// facility's message loop fed by a 500 ms tick while a session is held; callbacks and replayed
// reports are delivered on the network's callback thread after the session is gone.
#pragma once

#include <cstdint>

#include "zip/cc/interface_internal.h"
#include "zip/facility/post_set_poll.h"
#include "zip/platform/list.h"
#include "zip/zwif.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _zwif;

constexpr uint8_t kSpvBufMax = 40;

// The actions on success (kSpvMode*) and the statuses of the callback (kSpv*):
// cc/interface_internal.h.

struct _spv_q_ent {
  _spv_q_ent* next;
  zw_postset_fn cb;
  void* usr_param;
  _zwifd ifd;
  uint16_t tmout;  // tick at which the session is given up
  uint8_t session_id;
  uint8_t rpt_len;
  uint8_t rpt_buf[kSpvBufMax];
  int mode;
};

struct _spv_ctx {
  _zwnet* net;
  int run;
  uint16_t tmr_tick;
  uint16_t tick_tmr_ctx;
  _spv_q_ent* spv_lst_hd;
  uint32_t held;  // entries of spv_lst_hd (atomic: the tick reads it)
  _util_msg_loop_ctx* evt_msg_loop_ctx;
  zwfac_send_fn send;  // null: the network's sender
};

struct spv_msg_t {
  uint32_t kind;
  _zwifd ifd;
  zw_postset_fn cb;
  void* usr_param;
  int32_t mode;
  uint16_t node_id;  // remove a node
  uint8_t session_id;
  uint8_t more;      // report: more status updates follow
  uint8_t status;    // report
  uint8_t duration;  // report
  uint8_t cmd_len;
  uint8_t rpt_len;
  uint8_t cmd[kSpvBufMax];
  uint8_t rpt_buf[kSpvBufMax];
};

int zwspv_init(_spv_ctx* ctx);
void zwspv_shutdown(_spv_ctx* ctx);
void zwspv_exit(_spv_ctx* ctx);
// 0; kZwErrTooLarge, kZwErrTooSmall, kZwErrValue (a mode-3 buffer that does not chain),
// kZwErrMemory.
int zwspv_add(zwifd_p ifd, const uint8_t* cmd, uint8_t cmd_len, const uint8_t* rpt_buf,
              uint8_t rpt_len, int mode, uint8_t session_id, zw_postset_fn cb, void* usr_param);
// 1 when the command was a Supervision Report (taken by the facility), else 0.
int zwspv_on_rpt_rcv(_zwif* intf, const uint8_t* cmd, uint16_t len);
void zwspv_rm(_spv_ctx* ctx, uint16_t node_id);
void zwspv_rm_all(_spv_ctx* ctx);
void zwspv_cb(const _zwifd* ifd, zw_postset_fn cb, void* usr_param, int status);
// The messages the calls above post (tests run them synchronously with zwspv_msg_hdlr).
int zwspv_add_msg(zwifd_p ifd, const uint8_t* cmd, uint8_t cmd_len, const uint8_t* rpt_buf,
                  uint8_t rpt_len, int mode, uint8_t session_id, zw_postset_fn cb, void* usr_param,
                  spv_msg_t* msg);
bool zwspv_rpt_msg(_zwif* intf, const uint8_t* cmd, uint16_t len, spv_msg_t* msg);
void zwspv_msg_hdlr(_spv_ctx* ctx, const spv_msg_t* msg);
void zwspv_tick(_spv_ctx* ctx);

}  // namespace hubwarden::zwave::lib
