// Fragment of zip/zwif.h: included at its end, never on its own.
// Periphery interfaces (included by zwif_clim.h): barrier operator (0x66), window covering
// (0x6A), sound switch (0x79), clock (0x81), time (0x8A), climate control schedule (0x46)
// and door lock logging (0x4C). Conventions (descriptor first, get flags, results,
// callback threads) are those of zwif.h. The barrier and window-covering gets live with
// the other gets in zwif.h.
#pragma once

#ifndef HW_ZWAVE_LIB_ZWIF_H
#error "a part of zip/zwif.h: include that instead"
#endif
// Included from zwif.h (through zwif_clim.h), after zw_postset_fn.

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hubwarden::zwave::lib {

struct _zwifd;
typedef _zwifd* zwifd_p;

// ---- Barrier Operator (0x66) --------------------------------------------------------------------
// (descriptor, state: 0 closed, 0xFC closing, 0xFD stopped, 0xFE opening, 0xFF open, else a
// position; time stamp, change counter).
typedef void (*zwrep_barrier_fn)(zwifd_p ifd, uint8_t state, time_t ts, uint16_t chg_cnt);
// (descriptor, signalling subsystem type, its state 0 or 0xFF, time stamp, change counter).
typedef void (*zwrep_barrier_notif_fn)(zwifd_p ifd, uint8_t type, uint8_t state, time_t ts,
                                       uint16_t chg_cnt);
typedef void (*zwrep_barrier_notif_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid);
int zwif_barrier_rpt_set(zwifd_p ifd, zwrep_barrier_fn cb);
// target 0 close, 0xFF open; the post-set callback reports the outcome.
int zwif_barrier_set(zwifd_p ifd, uint8_t target, zw_postset_fn cb, void* usr_param);
int zwif_barrier_mset(zwifd_p* ifds, uint8_t cnt, uint8_t target);
int zwif_barrier_notif_cfg_set(zwifd_p ifd, uint8_t type, uint8_t state);
int zwif_barrier_notif_rpt_set(zwifd_p ifd, zwrep_barrier_notif_fn cb);
int zwif_barrier_notif_cfg_get(zwifd_p ifd, uint8_t type, uint8_t flag);
int zwif_barrier_notif_sup_get(zwifd_p ifd, zwrep_barrier_notif_sup_fn cb, int cache);
// `types` holds room for 255 types.
int zwif_barrier_notif_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types);

// ---- Window Covering (0x6A) ---------------------------------------------------------------------
struct zwwincvr_t {
  uint8_t id;  // parameter id: odd ids are positions, even ones movements
  uint8_t value;
  uint8_t tgt_value;
  uint8_t dur;
};
static_assert(sizeof(zwwincvr_t) == 4);
typedef zwwincvr_t* zwwincvr_p;
typedef void (*zwrep_wincvr_fn)(zwifd_p ifd, zwwincvr_p dat, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_wincvr_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* ids, int valid);
int zwif_wincvr_rpt_set(zwifd_p ifd, zwrep_wincvr_fn cb);
// `cnt` (1..31) odd parameter ids with their values.
int zwif_wincvr_set(zwifd_p ifd, uint8_t cnt, const uint8_t* ids, const uint8_t* values,
                    uint8_t dur);
int zwif_wincvr_mset(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t cnt, const uint8_t* ids,
                     const uint8_t* values, uint8_t dur);
int zwif_wincvr_start(zwifd_p ifd, uint8_t id, uint8_t down, uint8_t dur);
int zwif_wincvr_mstart(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t id, uint8_t down, uint8_t dur);
int zwif_wincvr_stop(zwifd_p ifd, uint8_t id);
int zwif_wincvr_mstop(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t id);
int zwif_wincvr_sup_get(zwifd_p ifd, zwrep_wincvr_sup_fn cb, int cache);
// `ids` holds room for 255 ids.
int zwif_wincvr_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* ids);

// ---- Sound Switch (0x79) ------------------------------------------------------------------------
// A tone's information block as the interface keeps it.
struct zwsnd_tone_blk {
  uint8_t id;
  uint8_t name_len;  // with the terminating zero
  uint16_t dur;      // seconds
  char name[];       // UTF-8, zero-terminated
};
struct zwsnd_tone_info_t {
  uint16_t len;  // of the block
  zwsnd_tone_blk* blk;
};
typedef void (*zwrep_snd_tone_info_fn)(zwifd_p ifd, uint8_t one, zwsnd_tone_info_t* info,
                                       int valid);
typedef void (*zwrep_snd_cfg_fn)(zwifd_p ifd, uint8_t volume, uint8_t dflt_tone, time_t ts,
                                 uint16_t chg_cnt);
typedef void (*zwrep_snd_play_fn)(zwifd_p ifd, uint8_t tone, uint8_t volume, time_t ts,
                                  uint16_t chg_cnt);
// 0, or 1 when either registration failed.
int zwif_snd_switch_rpt_set(zwifd_p ifd, zwrep_snd_cfg_fn cfg_cb, zwrep_snd_play_fn play_cb);
int zwif_snd_switch_tone_info_get(zwifd_p ifd, uint8_t tone, zwrep_snd_tone_info_fn cb, int cache);
// volume 0..100 or 0xFF (restore the last one).
int zwif_snd_switch_config_set(zwifd_p ifd, uint8_t volume, uint8_t dflt_tone);
int zwif_snd_switch_config_get(zwifd_p ifd);
int zwif_snd_switch_tone_play_set(zwifd_p ifd, uint8_t tone, uint8_t volume);
int zwif_snd_switch_tone_play_get(zwifd_p ifd, uint8_t flag);

// ---- Clock (0x81), Time (0x8A) ------------------------------------------------------------------
typedef void (*zwrep_clock_fn)(zwifd_p ifd, uint8_t weekday, uint8_t hour, uint8_t minute);
typedef void (*zwrep_time_fn)(zwifd_p ifd, uint8_t hour, uint8_t minute, uint8_t second,
                              uint8_t rtc_fail);
typedef void (*zwrep_date_fn)(zwifd_p ifd, uint16_t year, uint8_t month, uint8_t day);
struct zwtz_t {
  int32_t sign;  // 1: negative offset
  uint8_t hour;
  uint8_t minute;
};
struct zwdst_t {
  int32_t sign;
  uint8_t minute;
  uint8_t start_month, start_day, start_hour;
  uint8_t end_month, end_day, end_hour;
};
typedef void (*zwrep_tz_dst_fn)(zwifd_p ifd, zwtz_t* tz, zwdst_t* dst);
int zwif_clock_rpt_set(zwifd_p ifd, zwrep_clock_fn cb);
int zwif_clock_get(zwifd_p ifd);
int zwif_clock_set(zwifd_p ifd, uint8_t weekday, uint8_t hour, uint8_t minute);
int zwif_time_rpt_set(zwifd_p ifd, zwrep_time_fn cb);
int zwif_time_get(zwifd_p ifd);
int zwif_date_rpt_set(zwifd_p ifd, zwrep_date_fn cb);
int zwif_date_get(zwifd_p ifd);
int zwif_tz_dst_rpt_set(zwifd_p ifd, zwrep_tz_dst_fn cb);
int zwif_tz_dst_get(zwifd_p ifd);

// ---- Climate Control Schedule (0x46) ------------------------------------------------------------
// State kinds: 0 setback value (tenths of a degree, at most 120), 1 frost protection,
// 2 energy saving, 3 unused (override only).
struct zwclmt_swpt_t {
  uint8_t hour;
  uint8_t minute;
  uint8_t kind;
  int8_t value;
};
struct zwclmt_schd_t {
  uint8_t weekday;  // 1 Monday .. 7 Sunday
  uint8_t cnt;      // switch points in use, 0..9
  zwclmt_swpt_t pts[9];
};
struct zwclmt_ovr_t {
  uint8_t type;  // 0 none, 1 temporary, 2 permanent
  uint8_t kind;
  int8_t value;
};
typedef void (*zwrep_clmt_schd_fn)(zwifd_p ifd, zwclmt_schd_t* schd);
typedef void (*zwrep_clmt_chg_fn)(zwifd_p ifd, uint8_t chg_cnt);
typedef void (*zwrep_clmt_ovr_fn)(zwifd_p ifd, zwclmt_ovr_t* ovr);
int zwif_clmt_ctl_schd_rpt_set(zwifd_p ifd, zwrep_clmt_schd_fn cb);
int zwif_clmt_ctl_schd_get(zwifd_p ifd, uint8_t weekday);
int zwif_clmt_ctl_schd_set(zwifd_p ifd, const zwclmt_schd_t* schd);
int zwif_clmt_ctl_schd_chg_rpt_set(zwifd_p ifd, zwrep_clmt_chg_fn cb);
int zwif_clmt_ctl_schd_ovr_rpt_set(zwifd_p ifd, zwrep_clmt_ovr_fn cb);
int zwif_clmt_ctl_schd_ovr_get(zwifd_p ifd);
int zwif_clmt_ctl_schd_ovr_set(zwifd_p ifd, const zwclmt_ovr_t* ovr);

// ---- Door Lock Logging (0x4C) -------------------------------------------------------------------
struct zwlcklog_t {
  uint8_t rec_num;
  uint8_t status;  // bits 5 to 7 of the report's hour byte
  uint8_t evt_type;
  uint8_t usr_id;
  uint8_t code_len;  // at most 10
  uint8_t code[10];
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};
typedef void (*zwrep_lcklog_fn)(zwifd_p ifd, zwlcklog_t* rec);
typedef void (*zwrep_lcklog_sup_fn)(zwifd_p ifd, uint8_t cnt);
int zwif_lcklog_rpt_set(zwifd_p ifd, zwrep_lcklog_fn cb);
int zwif_lcklog_get(zwifd_p ifd, uint8_t rec_num);
int zwif_lcklog_sup_get(zwifd_p ifd, zwrep_lcklog_sup_fn cb, int cache);
int zwif_lcklog_sup_cache_get(zwifd_p ifd, uint8_t* cnt);

}  // namespace hubwarden::zwave::lib
