// Fragment of zip/zwif.h: included at its end, never on its own.
// Climate and device-periphery interfaces (included by zwif.h): thermostat mode, fan mode
// and state, operating state with its logging, setback (0x40, 0x44, 0x45, 0x42, 0x47),
// thermostat set-point (0x43), colour switch (0x33), central scene (0x5B), indicator
// (0x87), protection (0x75) and powerlevel (0x73). Conventions (descriptor first, get
// flags, results, callback threads) are those of zwif.h.
#pragma once

#ifndef HW_ZWAVE_LIB_ZWIF_H
#error "a part of zip/zwif.h: include that instead"
#endif

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hubwarden::zwave::lib {

struct _zwnet;
struct _zwifd;
struct _zwnoded;
typedef _zwnet* zwnet_p;
typedef _zwifd* zwifd_p;
typedef _zwnoded* zwnoded_p;

// ---- Thermostat Mode (0x40) ------------------------------------------------------------------
// (descriptor, mode, manufacturer data, its length, time stamp, change counter).
typedef void (*zwrep_thrmo_md_fn)(zwifd_p ifd, uint8_t mode, uint8_t* mfr_dat, uint8_t mfr_len,
                                  time_t ts, uint16_t chg_cnt);
// (descriptor, count, mode list, valid).
typedef void (*zwrep_thrmo_md_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* modes, int valid);
int zwif_thrmo_md_rpt_set(zwifd_p ifd, zwrep_thrmo_md_fn cb);
int zwif_thrmo_md_get(zwifd_p ifd, uint8_t flag);
int zwif_thrmo_md_set(zwifd_p ifd, uint8_t mode, const uint8_t* mfr_dat, uint8_t mfr_len);
int zwif_thrmo_md_sup_get(zwifd_p ifd, zwrep_thrmo_md_sup_fn cb, int cache);
// `modes` holds room for 255 modes.
int zwif_thrmo_md_sup_cache_get(zwifd_p ifd, uint8_t* modes, uint8_t* cnt);

// ---- Thermostat Fan Mode (0x44) and Fan State (0x45) ------------------------------------------
typedef void (*zwrep_thrmo_fan_md_fn)(zwifd_p ifd, uint8_t off, uint8_t mode, time_t ts,
                                      uint16_t chg_cnt);
typedef void (*zwrep_thrmo_fan_md_sup_fn)(zwifd_p ifd, uint8_t off_sup, uint8_t cnt, uint8_t* modes,
                                          int valid);
typedef void (*zwrep_thrmo_fan_sta_fn)(zwifd_p ifd, uint8_t state, time_t ts);
int zwif_thrmo_fan_md_rpt_set(zwifd_p ifd, zwrep_thrmo_fan_md_fn cb);
int zwif_thrmo_fan_md_get(zwifd_p ifd, uint8_t flag);
int zwif_thrmo_fan_md_set(zwifd_p ifd, uint8_t off, uint8_t mode);
int zwif_thrmo_fan_md_sup_get(zwifd_p ifd, zwrep_thrmo_fan_md_sup_fn cb, int cache);
int zwif_thrmo_fan_md_sup_cache_get(zwifd_p ifd, uint8_t* off_sup, uint8_t* cnt, uint8_t* modes);
int zwif_thrmo_fan_sta_rpt_set(zwifd_p ifd, zwrep_thrmo_fan_sta_fn cb);
int zwif_thrmo_fan_sta_get(zwifd_p ifd, uint8_t flag);

// ---- Thermostat Operating State (0x42) -------------------------------------------------------
struct zwthrmo_op_sta_log_t {
  uint32_t ts;
  uint8_t type;
  uint8_t today_hr;
  uint8_t today_min;
  uint8_t yday_hr;
  uint8_t yday_min;
};
typedef void (*zwrep_thrmo_op_sta_fn)(zwifd_p ifd, uint8_t state, time_t ts);
typedef void (*zwrep_thrmo_op_sta_log_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid);
typedef void (*zwrep_thrmo_op_sta_log_fn)(zwifd_p ifd, zwthrmo_op_sta_log_t* logs, uint8_t cnt,
                                          int valid);
int zwif_thrmo_op_sta_rpt_set(zwifd_p ifd, zwrep_thrmo_op_sta_fn cb);
int zwif_thrmo_op_sta_get(zwifd_p ifd, uint8_t flag);
int zwif_thrmo_op_sta_log_rpt_set(zwifd_p ifd, zwrep_thrmo_op_sta_log_fn cb);
int zwif_thrmo_op_sta_log_get(zwifd_p ifd, const uint8_t* types, uint8_t cnt, uint8_t flag);
int zwif_thrmo_op_sta_log_sup_get(zwifd_p ifd, zwrep_thrmo_op_sta_log_sup_fn cb, int cache);
int zwif_thrmo_op_sta_log_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types);

// ---- Thermostat Setback (0x47) ---------------------------------------------------------------
// (descriptor, setback type 0..3, state kind: 0 setback in tenths of a degree, 1 frost
// protection, 2 energy saving, 3 unused; value).
typedef void (*zwrep_thrmo_setb_fn)(zwifd_p ifd, uint8_t type, uint8_t kind, int8_t value);
int zwif_thrmo_setb_rpt_set(zwifd_p ifd, zwrep_thrmo_setb_fn cb);
int zwif_thrmo_setb_get(zwifd_p ifd);
int zwif_thrmo_setb_set(zwifd_p ifd, uint8_t type, uint8_t kind, int8_t value);

// ---- Thermostat Setpoint (0x43) ----------------------------------------------------------------
// The 8-byte value record the driver reads.
struct zwsetp_t {
  uint8_t _type;      // 1..15
  uint8_t precision;  // 0..7 decimals
  uint8_t unit;       // 0 Celsius, 1 Fahrenheit
  uint8_t size;       // 1, 2 or 4
  uint8_t data[4];    // big-endian signed, first `size` bytes
};
static_assert(sizeof(zwsetp_t) == 8);
static_assert(offsetof(zwsetp_t, data) == 4);
typedef zwsetp_t* zwsetp_p;
// A range: minimum then maximum.
struct zwsetp_range_t {
  zwsetp_t min;
  zwsetp_t max;
};
static_assert(sizeof(zwsetp_range_t) == 16);
typedef void (*zwrep_thrmo_setp_fn)(zwifd_p ifd, zwsetp_p dat, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_thrmo_setp_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid);
typedef void (*zwrep_thrmo_setp_range_fn)(zwifd_p ifd, uint8_t type, zwsetp_range_t* ranges,
                                          uint8_t cnt, int valid);
int zwif_thrmo_setp_rpt_set(zwifd_p ifd, zwrep_thrmo_setp_fn cb);
int zwif_thrmo_setp_set(zwifd_p ifd, const zwsetp_t* dat);
int zwif_thrmo_setp_sup_get(zwifd_p ifd, zwrep_thrmo_setp_sup_fn cb, int cache);
// `types` holds room for 255 types.
int zwif_thrmo_setp_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types);
int zwif_thrmo_setp_sup_range_get(zwifd_p ifd, uint8_t type, zwrep_thrmo_setp_range_fn cb,
                                  int cache);
// `ranges` holds room for 2 ranges.
int zwif_thrmo_setp_sup_range_cache_get(zwifd_p ifd, uint8_t type, zwsetp_range_t* ranges,
                                        uint8_t* cnt);

// ---- Colour Switch (0x33) ----------------------------------------------------------------------
// The component record the driver reads (bytes 0 to 3).
struct zwcolor_t {
  uint8_t id;     // 0 warm white .. 8 indexed colour
  uint8_t value;  // current value
  uint8_t tgt_value;
  uint8_t dur;
};
static_assert(sizeof(zwcolor_t) == 4);
static_assert(offsetof(zwcolor_t, id) == 0 && offsetof(zwcolor_t, value) == 1 &&
              offsetof(zwcolor_t, tgt_value) == 2 && offsetof(zwcolor_t, dur) == 3);
typedef zwcolor_t* zwcolor_p;
struct zwcolor_lvl_chg_t {
  uint8_t dir;  // bit 0: 0 up, 1 down
  uint8_t id;
  uint8_t use_start_lvl;  // 0: ignore the start level
  uint8_t start_lvl;
  uint8_t dur;
};
typedef void (*zwrep_color_fn)(zwifd_p ifd, zwcolor_p dat, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_color_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* ids, int valid);
int zwif_color_sw_rpt_set(zwifd_p ifd, zwrep_color_fn cb);
int zwif_color_sw_set(zwifd_p ifd, uint8_t cnt, const uint8_t* ids, const uint8_t* values,
                      uint8_t dur);
int zwif_color_sw_start(zwifd_p ifd, const zwcolor_lvl_chg_t* chg);
int zwif_color_sw_stop(zwifd_p ifd, uint8_t id);
int zwif_color_sw_sup_get(zwifd_p ifd, zwrep_color_sup_fn cb, int cache);
int zwif_color_sw_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* ids);

// ---- Central Scene (0x5B)
// ------------------------------------------------------------------------ The notification record
// the driver reads: bytes 0 sequence number, 1 key attributes, 2 scene number, 3 with bit 7 the
// slow-refresh bit (scene bit 15).
struct zwcsc_notif_t {
  uint8_t seq_no;
  uint8_t key_attr;
  uint16_t scene;
};
static_assert(sizeof(zwcsc_notif_t) == 4);
static_assert(offsetof(zwcsc_notif_t, seq_no) == 0 && offsetof(zwcsc_notif_t, key_attr) == 1 &&
              offsetof(zwcsc_notif_t, scene) == 2);
typedef zwcsc_notif_t* zwcsc_notif_p;
typedef void (*zwrep_csc_fn)(zwifd_p ifd, zwcsc_notif_p dat, time_t ts);
typedef void (*zwrep_csc_cfg_fn)(zwifd_p ifd, uint8_t slow_refresh, time_t ts);
// (descriptor, scene count, identical flag, row width, rows, slow-refresh supported, valid).
typedef void (*zwrep_csc_sup_fn)(zwifd_p ifd, uint8_t scene_cnt, uint8_t same_ka, uint8_t width,
                                 uint8_t* rows, uint8_t slow_rfsh, int valid);
int zwif_csc_rpt_set(zwifd_p ifd, zwrep_csc_fn cb);
int zwif_csc_sup_get(zwifd_p ifd, zwrep_csc_sup_fn cb, int cache);
int zwif_csc_cfg_set(zwifd_p ifd, uint8_t slow_refresh);
int zwif_csc_cfg_rpt_set(zwifd_p ifd, zwrep_csc_cfg_fn cb);
int zwif_csc_cfg_get(zwifd_p ifd);

// ---- Indicator (0x87)
// ------------------------------------------------------------------------------
struct zwind_pair_t {
  uint8_t prop_id;
  uint8_t value;
};
struct zwind_t {
  uint8_t id;
  uint8_t cnt;  // pairs
  zwind_pair_t* pairs;
};
typedef zwind_t* zwind_p;
struct zwind_sup_t {
  uint8_t id;
  uint8_t cnt;
  uint8_t* props;  // allocated on its own
};
// (descriptor, indicator 0 value, record or null, time stamp, change counter).
typedef void (*zwrep_ind_fn)(zwifd_p ifd, uint8_t ind0_val, zwind_p ind, time_t ts,
                             uint16_t chg_cnt);
typedef void (*zwrep_ind_sup_fn)(zwifd_p ifd, uint8_t cnt, zwind_sup_t* list, int valid);
int zwif_ind_rpt_set(zwifd_p ifd, zwrep_ind_fn cb);
int zwif_ind_set(zwifd_p ifd, uint8_t value, uint8_t cnt, const zwind_t* objs);
int zwif_ind_sup_get(zwifd_p ifd, zwrep_ind_sup_fn cb);
int zwif_ind_sup_cache_get(zwifd_p ifd, uint8_t* cnt, zwind_sup_t** list);
void zwif_ind_sup_free(uint8_t cnt, zwind_sup_t* list);
// Blinks the node's indicator 0x50 (on/off periods, cycles, on time); the node needs an
// Indicator interface of version 3 or more.
int zwnode_identify(zwnoded_p node);
// The same for the controller: kZwErrUnsupported unless its Indicator is of version 3 or
// more (capability bit 0x20).
int zwnet_identify(zwnet_p net);

// ---- Protection (0x75)
// ---------------------------------------------------------------------------
struct zwprot_sup_t {
  uint8_t excl_ctl;  // exclusive control supported
  uint8_t tmout;     // timeout supported
  uint8_t lcl_prot[16];
  uint8_t lcl_prot_cnt;
  uint8_t rf_prot[16];
  uint8_t rf_prot_cnt;
};
typedef zwprot_sup_t* zwprot_sup_p;
typedef void (*zwrep_prot_fn)(zwifd_p ifd, uint8_t local, uint8_t rf, time_t ts, uint16_t local_chg,
                              uint16_t rf_chg);
typedef void (*zwrep_prot_sup_fn)(zwifd_p ifd, zwprot_sup_p sup, int valid);
typedef void (*zwrep_prot_ec_fn)(zwifd_p ifd, uint8_t node_id, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_prot_tmout_fn)(zwifd_p ifd, uint8_t tmout, time_t ts);
int zwif_prot_rpt_set(zwifd_p ifd, zwrep_prot_fn cb);
int zwif_prot_set(zwifd_p ifd, uint8_t local, uint8_t rf);
int zwif_prot_sup_get(zwifd_p ifd, zwrep_prot_sup_fn cb, int cache);
int zwif_prot_sup_cache_get(zwifd_p ifd, zwprot_sup_p sup);
int zwif_prot_ec_rpt_set(zwifd_p ifd, zwrep_prot_ec_fn cb);
int zwif_prot_ec_get(zwifd_p ifd, uint8_t flag);
int zwif_prot_ec_set(zwifd_p ifd, uint8_t node_id);
int zwif_prot_tmout_rpt_set(zwifd_p ifd, zwrep_prot_tmout_fn cb);
int zwif_prot_tmout_get(zwifd_p ifd, uint8_t flag);
int zwif_prot_tmout_set(zwifd_p ifd, uint8_t tmout);

// ---- Powerlevel (0x73)
// ---------------------------------------------------------------------------
typedef void (*zwrep_power_level_fn)(zwifd_p ifd, uint8_t lvl, uint8_t tmout);
typedef void (*zwrep_power_level_test_fn)(zwifd_p ifd, uint16_t node_id, uint8_t sts,
                                          uint16_t frame_cnt);
int zwif_power_level_rpt_set(zwifd_p ifd, zwrep_power_level_fn cb);
int zwif_power_level_get(zwifd_p ifd);
int zwif_power_level_set(zwifd_p ifd, uint8_t lvl, uint8_t tmout);
int zwif_power_level_test_rpt_set(zwifd_p ifd, zwrep_power_level_test_fn cb);
int zwif_power_level_test_get(zwifd_p ifd);
int zwif_power_level_test_set(zwifd_p ifd, const uint16_t* node_id, uint8_t lvl,
                              uint16_t frame_cnt);

// ---- Firmware Update Meta Data (0x7A) -----------------------------------------------------------
struct zwfw_info_t {
  uint16_t vid;          // manufacturer id
  uint16_t zw_fw_id;     // firmware 0 id
  uint16_t chksum;       // firmware 0 checksum
  uint16_t max_frag_sz;  // 40 when not reported
  uint8_t fixed_frag_sz;
  uint8_t upgrade_flg;  // 0xFF when not reported
  uint8_t hw_ver_valid;
  uint8_t hw_ver;
  uint8_t func_normally;  // 0 not reported, 1 no, 2 yes
  uint8_t non_secure;     // the same
  uint16_t other_fw_cnt;
  uint16_t* other_fw_id;
};
typedef void (*zwrep_fw_info_fn)(zwifd_p ifd, zwfw_info_t* info, time_t ts);
// Request status (Request Report) and prepare status (Prepare Report).
typedef void (*zwrep_fw_sts_fn)(zwifd_p ifd, uint8_t sts);
// Update status (Status Report): status, wait time in seconds, whether it was reported.
typedef void (*zwrep_fw_updt_sts_fn)(zwifd_p ifd, uint8_t sts, uint16_t wait_tm, int wait_valid);
struct zwfw_actv_t {
  uint16_t vid;
  uint16_t fw_id;
  uint16_t chksum;
  uint8_t fw_tgt;
  uint8_t sts;
  uint16_t hw_ver;  // 0 when absent
};
typedef void (*zwrep_fw_actv_fn)(zwifd_p ifd, zwfw_actv_t* actv);
typedef void (*zwfw_downld_cmplt_fn)(zwifd_p ifd, uint8_t sts);
// After an update: the node answered (0) or stayed silent (1).
typedef void (*zwfw_restart_fn)(zwnet_p net, uint16_t node_id, int sts);
struct zwfw_updt_req_t {
  uint16_t vid;
  uint16_t fw_id;
  uint8_t hw_ver;
  uint8_t fw_tgt;
  uint8_t delay_actv;
  const char* path;  // .hex, .ihex, .ota, .otz (any case): Intel HEX; else binary
  zwrep_fw_sts_fn sts_cb;
  zwrep_fw_updt_sts_fn cmplt_cb;
  zwfw_restart_fn restart_cb;
};
struct zwfw_downld_req_t {
  uint16_t vid;
  uint16_t fw_id;
  uint8_t fw_tgt;
  uint8_t hw_ver;
  const char* path;  // created or truncated: the caller validates it
  zwrep_fw_sts_fn prep_cb;
  zwfw_downld_cmplt_fn cmplt_cb;
};
int zwif_fw_info_get(zwifd_p ifd, zwrep_fw_info_fn cb, uint8_t flag);
int zwif_fw_updt_req(zwifd_p ifd, const zwfw_updt_req_t* req);
int zwif_fw_downld_req(zwifd_p ifd, const zwfw_downld_req_t* req);
int zwif_fw_updt_actv(zwifd_p ifd, zwrep_fw_actv_fn cb);

}  // namespace hubwarden::zwave::lib

#include "zip/zwif_periph.h"
