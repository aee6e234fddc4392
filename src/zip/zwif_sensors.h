// Fragment of zip/zwif.h: included at its end, never on its own.
// Records and calls of the sensor-like interfaces: Binary Sensor (0x30), Multilevel Sensor
// (0x31), Sensor Alarm (0x9C), Meter (0x32), Meter Pulse (0x35), Meter Table Configuration
// (0x3C) and Notification (0x71). Included by zwif.h. The records the Z-Wave driver reads
// keep their sizes and byte offsets (checked below).
//
// Sensor-like and access families (`zwif_sensors.h`, included by `zwif.h`: binary and multilevel
// sensor, sensor alarm, meter, pulse meter, notification, door lock, user code;
// `cc/binary_sensor.cc`, `cc/multilevel_sensor.cc`, `cc/sensor_alarm.cc`, `cc/meter.cc`,
// `cc/notification.cc`, `cc/door_lock.cc`): records the driver reads are `static_assert`ed to their
// sizes and offsets; per-type report caches are one-level arrays of (time stamp, record) items
// (`zwif_cch_arr_item`), notification records a two-level cache; supported-information requests
// share `zwif_snsr_sup_req` (device record first for old versions, then forced or stored delivery,
// then the device). A device-database mapping result becomes a Notification report through
// `zwif_alrm_map_rpt`, which the caller enters holding the network mutex `locked` times; handlers
// that ran application callbacks with the mutex released find their interface again from its
// descriptor before they touch it (mapping, Door Lock re-dispatch). Their interview steps (entries
// 5, 13, 15, 16, 18, 19, 21 of the step table) live in `interview/sensor_steps.cc`; they keep their
// read positions in the interview's scratch values `gen_rd_idx` and `sm_gen_counter` (the user-code
// step during an inclusion: `usrcod_chksum`, `usrcod_id`). The interview steps of configuration,
// association and group information (entries 0, 1, 2) live in `interview/association_steps.cc`:
// settings go out through `zwnet_ep_step_set` and come back as answers `kStepTxAns` with their
// transmit status; a step that sends a follow-up on a time-out answers `kStepCont`; the lifeline
// pause is a wait of the interview timer. The interview tests against the gateway model share
// `tests/zip/support/interview_fixture.h`; the command-class interface tests derive their fixtures
// from `LibNetTest` (`interface_network_fixture.h`: the started network, `Ifd`, `Addr`, `WaitCmd`)
// and record callbacks in `CbLog` (`callback_log.h`).
#pragma once

#ifndef HW_ZWAVE_LIB_ZWIF_H
#error "a part of zip/zwif.h: include that instead"
#endif

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hubwarden::zwave::lib {

struct _zwifd;
struct _zwnet;
typedef _zwifd* zwifd_p;

// A list of types (binary sensor, multilevel sensor, sensor alarm, notification).
typedef void (*zwrep_type_sup_fn)(zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid);

// ---- Binary Sensor (0x30) --------------------------------------------------------------------
// (descriptor, state: 0 idle, 0xFF event, sensor type, time stamp).
typedef void (*zwrep_bsensor_fn)(zwifd_p ifd, uint8_t state, uint8_t type, time_t ts);
int zwif_bsensor_sup_get(zwifd_p ifd, zwrep_type_sup_fn cb, int cache);
int zwif_bsensor_sup_cache_get(zwifd_p ifd, uint8_t* types, uint8_t* cnt);

// ---- Multilevel Sensor (0x31) ------------------------------------------------------------------
struct zwsensor_t {
  uint8_t type;
  uint8_t precision;  // decimals
  uint8_t unit;       // scale 0 to 3
  uint8_t size;       // 1, 2 or 4
  uint8_t data[4];    // most significant byte first
};
static_assert(sizeof(zwsensor_t) == 8);
typedef zwsensor_t* zwsensor_p;
typedef void (*zwrep_sensor_fn)(zwifd_p ifd, zwsensor_p dat, time_t ts);
typedef void (*zwrep_sensor_unit_fn)(zwifd_p ifd, uint8_t type, uint8_t unit_mask, int valid);
int zwif_sensor_sup_get(zwifd_p ifd, zwrep_type_sup_fn cb, int cache);
int zwif_sensor_sup_cache_get(zwifd_p ifd, uint8_t* types, uint8_t* cnt);
int zwif_sensor_unit_get(zwifd_p ifd, uint8_t type, zwrep_sensor_unit_fn cb, int cache);
int zwif_sensor_unit_cache_get(zwifd_p ifd, uint8_t type, uint8_t* units, uint8_t* cnt);

// ---- Sensor Alarm (0x9C) ---------------------------------------------------------------------
struct zwalrm_snsr_t {
  uint16_t src_node;
  uint8_t type;
  uint8_t state;
  uint16_t seconds;
};
typedef zwalrm_snsr_t* zwalrm_snsr_p;
typedef void (*zwrep_alrm_snsr_fn)(zwifd_p ifd, zwalrm_snsr_p dat, time_t ts);
int zwif_alrm_snsr_rpt_set(zwifd_p ifd, zwrep_alrm_snsr_fn cb);
int zwif_alrm_snsr_sup_get(zwifd_p ifd, zwrep_type_sup_fn cb, int cache);
int zwif_alrm_snsr_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types);

// ---- Meter (0x32), Meter Pulse (0x35), Meter Table Configuration (0x3C) ---------------------
struct zwmeter_dat_t {
  uint8_t type;
  uint8_t precision;
  uint8_t unit;  // 8 + the second scale byte for a scale field of 7
  uint8_t size;
  uint8_t data[4];
  uint16_t delta_time;  // seconds since the previous value; 0: none
  uint8_t prv_data[4];
  uint8_t rate_type;
  uint8_t rsvd;
};
static_assert(sizeof(zwmeter_dat_t) == 16 && offsetof(zwmeter_dat_t, delta_time) == 8 &&
              offsetof(zwmeter_dat_t, prv_data) == 10 && offsetof(zwmeter_dat_t, rate_type) == 14);
typedef zwmeter_dat_t* zwmeter_dat_p;
struct zwmeter_cap_t {
  uint8_t type;
  uint8_t reset_cap;
  uint8_t rate_type;
  uint8_t rsvd;
  uint16_t unit_sup;  // bit u: unit u supported
};
static_assert(sizeof(zwmeter_cap_t) == 6 && offsetof(zwmeter_cap_t, unit_sup) == 4);
typedef zwmeter_cap_t* zwmeter_cap_p;
typedef void (*zwrep_meter_fn)(zwifd_p ifd, zwmeter_dat_p dat, time_t ts);
typedef void (*zwrep_meter_sup_fn)(zwifd_p ifd, zwmeter_cap_p cap, int valid);
typedef void (*zwrep_pulsemeter_fn)(zwifd_p ifd, uint32_t cnt);
int zwif_meter_sup_get(zwifd_p ifd, zwrep_meter_sup_fn cb, int cache);
int zwif_meter_sup_cache_get(zwifd_p ifd, zwmeter_cap_p cap);
int zwif_meter_reset(zwifd_p ifd);
int zwif_meter_set_admin(zwifd_p ifd, const char* name);
int zwif_meter_get_desc(zwifd_p ifd, zwrep_mtr_desc_fn cb, int cache);
int zwif_pulsemeter_get(zwifd_p ifd);

// ---- Notification (0x71)
// ------------------------------------------------------------------------- Parameter kinds of a
// notification record.
constexpr uint8_t kZwAlrmPrmNone = 0;
constexpr uint8_t kZwAlrmPrmLoc = 1;
constexpr uint8_t kZwAlrmPrmUsrId = 2;
constexpr uint8_t kZwAlrmPrmSys = 3;
constexpr uint8_t kZwAlrmPrmByte = 4;
constexpr uint8_t kZwAlrmPrmEvt = 5;
constexpr uint8_t kZwAlrmPrmRaw = 0xFF;
struct zwalrm_t {
  uint8_t ex_type;   // V1 alarm type
  uint8_t ex_level;  // V1 alarm level
  uint8_t ex_info;   // 1: the version 2 fields below are set
  uint16_t ex_zensr_nodeid;
  uint8_t ex_status;
  uint8_t type;   // notification type
  uint8_t event;  // notification event
  uint8_t ex_has_sequence;
  uint8_t ex_sequence_no;
  uint8_t ex_evt_len;   // parameter bytes that follow
  uint8_t ex_evt_type;  // kZwAlrmPrm*
  uint8_t ex_evt_prm[];
};
static_assert(sizeof(zwalrm_t) == 14 && offsetof(zwalrm_t, ex_info) == 2 &&
              offsetof(zwalrm_t, type) == 7 && offsetof(zwalrm_t, event) == 8 &&
              offsetof(zwalrm_t, ex_evt_prm) == 13);
typedef zwalrm_t* zwalrm_p;
typedef void (*zwrep_alrm_fn)(zwifd_p ifd, zwalrm_p dat, time_t ts);
// (descriptor, V1-alarm flag, count, notification types, valid).
typedef void (*zwrep_alrm_sup_fn)(zwifd_p ifd, uint8_t have_vtype, uint8_t cnt, uint8_t* types,
                                  int valid);
typedef void (*zwrep_alrm_evt_fn)(zwifd_p ifd, uint8_t type, uint8_t cnt, uint8_t* evts, int valid);
struct dev_alarm_ent;
int zwif_alrm_rpt_set(zwifd_p ifd, zwrep_alrm_fn cb);
int zwif_alrm_get(zwifd_p ifd, int16_t vtype, uint8_t type, uint8_t evt, uint8_t flag);
struct zwpoll_req;
int zwif_alrm_get_poll(zwifd_p ifd, int16_t vtype, uint8_t type, uint8_t evt, zwpoll_req* req);
int zwif_alrm_set(zwifd_p ifd, uint8_t type, uint8_t sts);
int zwif_alrm_sup_get(zwifd_p ifd, zwrep_alrm_sup_fn cb, int cache);
int zwif_alrm_sup_cache_get(zwifd_p ifd, uint8_t* have_vtype, uint8_t* cnt, uint8_t* types);
int zwif_alrm_sup_evt_get(zwifd_p ifd, uint8_t type, zwrep_alrm_evt_fn cb, int cache);
int zwif_alrm_sup_evt_cache_get(zwifd_p ifd, uint8_t type, uint8_t* cnt, uint8_t* evts);
// The end point's alarm mapping entries of the device database (the list stays the
// database's); kZwErrDevcfgNotFound without any.
int zwif_alrm_vtype_sup_get(zwifd_p ifd, const dev_alarm_ent** lst);

// ---- Door Lock (0x62) ------------------------------------------------------------------------
struct zwdlck_op_t {
  uint8_t mode;
  uint8_t out_mode;  // outside handles, 4-bit mask
  uint8_t in_mode;   // inside handles, 4-bit mask
  uint8_t cond;      // door condition
  uint8_t tmout_min;
  uint8_t tmout_sec;
  uint8_t tgt_mode;  // 0xFE: not reported
  uint8_t dur;       // 0xFE: not reported
};
static_assert(sizeof(zwdlck_op_t) == 8);
typedef zwdlck_op_t* zwdlck_op_p;
struct zwdlck_cfg_t {
  uint8_t type;  // 1 constant, 2 timed
  uint8_t out_sta;
  uint8_t in_sta;
  uint8_t tmout_min;
  uint8_t tmout_sec;
  uint8_t btb;        // block-to-block
  uint8_t ta;         // twist assist
  uint16_t auto_lck;  // seconds
  uint16_t hold_rel;  // seconds
};
static_assert(sizeof(zwdlck_cfg_t) == 12);
typedef zwdlck_cfg_t* zwdlck_cfg_p;
struct zwdlck_cap_t {
  uint8_t op_type_cnt;
  uint8_t lck_mode_cnt;
  uint8_t out_sta;
  uint8_t in_sta;
  uint8_t door_comp;
  uint8_t feature;  // bit 0 block-to-block, 1 twist assist, 2 hold and release, 3 auto-relock
  uint8_t* op_type;
  uint8_t* lck_mode;
};
typedef zwdlck_cap_t* zwdlck_cap_p;
typedef void (*zwrep_dlck_op_fn)(zwifd_p ifd, zwdlck_op_p op, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_dlck_cfg_fn)(zwifd_p ifd, zwdlck_cfg_p cfg, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_dlck_cap_fn)(zwifd_p ifd, zwdlck_cap_p cap, int valid);
int zwif_dlck_op_set(zwifd_p ifd, uint8_t mode, zw_postset_fn cb, void* usr_param);
int zwif_dlck_op_mset(zwifd_p* ifds, uint8_t cnt, uint8_t mode);
int zwif_dlck_cfg_set(zwifd_p ifd, zwdlck_cfg_p cfg);
int zwif_dlck_cfg_get(zwifd_p ifd, zwrep_dlck_cfg_fn cb, uint8_t flag);
int zwif_dlck_cap_get(zwifd_p ifd, zwrep_dlck_cap_fn cb, int cache);
// An allocated copy (free with zwif_dlck_cap_free).
int zwif_dlck_cap_cache_get(zwifd_p ifd, zwdlck_cap_p* cap);
void zwif_dlck_cap_free(zwdlck_cap_p cap);

// ---- User Code (0x63) ---------------------------------------------------------------------------
constexpr uint8_t kZwUsrCodeMax = 10;
struct zwusrcod_t {
  uint8_t id;
  uint8_t id_sts;  // 0 available, 1 occupied, 2 reserved, 0xFE not available
  uint8_t code_len;
  uint8_t code[kZwUsrCodeMax];
};
typedef zwusrcod_t* zwusrcod_p;
struct zwusrcod_ext_t {
  uint16_t id;
  uint8_t id_sts;
  uint8_t code_len;
  uint8_t code[kZwUsrCodeMax];
};
typedef zwusrcod_ext_t* zwusrcod_ext_p;
constexpr uint16_t kZwUsrCapMsCode = 0x01;
constexpr uint16_t kZwUsrCapMsCodeDeact = 0x02;
constexpr uint16_t kZwUsrCapChksum = 0x04;
constexpr uint16_t kZwUsrCapMultiRpt = 0x08;
constexpr uint16_t kZwUsrCapMultiSet = 0x10;
struct zwusrcod_cap_t {
  uint16_t flags;
  uint8_t sts_cnt;  // at most 10
  uint8_t kp_cnt;   // at most 10
  uint8_t key_cnt;  // at most 128
  uint8_t sts[10];
  uint8_t kp[10];
  uint8_t keys[128];
};
typedef zwusrcod_cap_t* zwusrcod_cap_p;
typedef void (*zwrep_usr_cod_fn)(zwifd_p ifd, zwusrcod_p rec);
typedef void (*zwrep_usr_sup_fn)(zwifd_p ifd, uint16_t users, int valid);
typedef void (*zwrep_usr_cap_fn)(zwifd_p ifd, zwusrcod_cap_p cap, int valid);
typedef void (*zwrep_usr_kp_fn)(zwifd_p ifd, uint8_t mode, time_t ts, uint16_t chg_cnt);
typedef void (*zwrep_usr_ext_fn)(zwifd_p ifd, zwusrcod_ext_p ent, uint8_t cnt, uint16_t next_id);
typedef void (*zwrep_usr_ms_fn)(zwifd_p ifd, uint8_t* code, uint8_t len);
typedef void (*zwrep_usr_chksum_fn)(zwifd_p ifd, uint16_t chksum);
int zwif_usrcod_set(zwifd_p ifd, zwusrcod_p rec);
int zwif_usrcod_get(zwifd_p ifd, uint8_t id);
int zwif_usrcod_ext_set(zwifd_p ifd, zwusrcod_ext_p ent, uint8_t cnt);
int zwif_usrcod_ext_get(zwifd_p ifd, uint16_t id, uint8_t rpt_more);
int zwif_usrcod_sup_get(zwifd_p ifd, zwrep_usr_sup_fn cb, int cache);
int zwif_usrcod_sup_cache_get(zwifd_p ifd, uint16_t* users);
int zwif_usrcod_cap_get(zwifd_p ifd, zwrep_usr_cap_fn cb, int cache);
int zwif_usrcod_cap_cache_get(zwifd_p ifd, zwusrcod_cap_p* cap);
int zwif_usrcod_kp_mod_set(zwifd_p ifd, uint8_t mode);
int zwif_usrcod_kp_mod_get(zwifd_p ifd, uint8_t flag);
int zwif_usrcod_ms_cod_set(zwifd_p ifd, const uint8_t* code, uint8_t len);
int zwif_usrcod_ms_cod_get(zwifd_p ifd);
int zwif_usrcod_chksum_get(zwifd_p ifd);

}  // namespace hubwarden::zwave::lib
