// Lists of copied records, message loops, tick timers and wrap-safe tick comparisons.
#pragma once

#include <cstdint>
#include <ctime>

#include "zip/platform/platform.h"

namespace hubwarden::zwave::lib {

// One list entry; a heap block freed with one free() by whoever unlinked it.
struct _util_lst {
  _util_lst* next;
  uint16_t dat_sz;
  alignas(8) uint8_t wr_buf[];  // dat_sz bytes, aligned for any record stored in them
};

// Comparator: (entry data, key) -> 0 on a match.
typedef int (*util_cmp_fn)(const void* entry_dat, const void* key);
// Message handler: (user parameter, message data) -> non-zero ends the loop thread.
typedef int (*util_msg_loop_fn)(void* usr_prm, void* msg);
typedef void (*util_msg_free_fn)(void* msg);

struct _util_msg_loop_ctx {
  int thrd_run;
  int thrd_sts;      // set before the loop thread starts, cleared by it as it ends
  plt_thrd_t* thrd;  // joined by util_msg_loop_shutdown (or util_msg_loop_exit)
  plt_sem_t* sem;
  plt_mtx_t* mtx;  // guards the message list
  _util_lst* msg_hd ABSL_GUARDED_BY(mtx);
  util_msg_free_fn free_fn;
  uint32_t id;
  util_msg_loop_fn cb;
  void* usr_prm;
};

// A tick counter of its own interval, read from the monotonic clock (no thread counts it).
struct _util_tmr_tick_ctx {
  int64_t start_ns;  // the monotonic clock at util_tmr_tick_init
  uint32_t intvl_ms;
};

int util_list_add(plt_mtx_t* mtx, _util_lst** head, const void* data, uint16_t sz);
int util_list_add_no_dup(plt_mtx_t* mtx, _util_lst** head, const void* data, uint16_t sz,
                         util_cmp_fn cmp);
_util_lst* util_list_get(plt_mtx_t* mtx, _util_lst** head);
void util_list_flush(plt_mtx_t* mtx, _util_lst** head);
int util_list_find(plt_mtx_t* mtx, _util_lst* first, void* key, util_cmp_fn cmp);
int util_list_updt(plt_mtx_t* mtx, _util_lst* first, const void* data, util_cmp_fn cmp);
int util_list_rm(plt_mtx_t* mtx, _util_lst** head, util_cmp_fn cmp, const void* key);
int util_list_rplc(plt_mtx_t* mtx, _util_lst** head, const void* data, uint16_t sz,
                   util_cmp_fn cmp);

int util_msg_loop_init(util_msg_loop_fn cb, void* usr_prm, util_msg_free_fn free_fn, uint32_t id,
                       _util_msg_loop_ctx** loop);
int util_msg_loop_send(_util_msg_loop_ctx* loop, const void* data, uint16_t sz);
int util_msg_loop_shutdown(_util_msg_loop_ctx* loop, uint32_t wait_ms);
void util_msg_loop_exit(_util_msg_loop_ctx* loop);

int util_tmr_tick_init(_util_tmr_tick_ctx** tmr, uint32_t intvl_ms);
// Whole intervals since util_tmr_tick_init.
uint32_t util_tmr_tick_get(_util_tmr_tick_ctx* tmr);
void util_tmr_tick_exit(_util_tmr_tick_ctx* tmr);

int util_tmr_exp_chk(uint16_t now, uint16_t exp);
int util_tmr_exp_chk32(uint32_t now, uint32_t exp);
uint16_t util_time_diff(uint16_t later, uint16_t earlier);
uint32_t util_time_diff32(uint32_t a, uint32_t b);
int util_time_stamp(time_t* t);
time_t util_time_get(void);

}  // namespace hubwarden::zwave::lib
