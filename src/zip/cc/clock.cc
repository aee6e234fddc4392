// Clock (0x81), Time (0x8A), Climate Control Schedule (0x46) and Door Lock Logging (0x4C)
// interfaces: their calls and report handlers. Only the lock's record count is kept; the
// other reports go to the application as they come.
#include <cstring>

#include "zip/cc/climate_internal.h"
#include "zip/facility/supervision.h"
#include "zip/internal.h"
#include "zip/network/context.h"
#include "zip/node/command_queue.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

int ClkExec(zwifd_p ifd, uint16_t cmd_id, const uint8_t* cmd, uint8_t len) {
  const int rc = zwif_cmd_id_set(ifd, cmd_id, 1);
  if (rc < 0) return rc;
  return zwif_exec(ifd, cmd, len, zwif_exec_cb);
}

int DevGet(zwifd_p ifd, const zwif_get_row& row, const uint8_t* prm, uint8_t n) {
  return zwif_get_impl(ifd, row, prm, n, nullptr, 0, kZwGetDevice, nullptr);
}

// The schedule's state byte of a kind and value; false for a kind or value out of range.
bool StateByte(uint8_t kind, int8_t value, bool unused_ok, uint8_t* out) {
  switch (kind) {
    case 0:
      if (value > 120) return false;
      *out = static_cast<uint8_t>(value);
      return true;
    case 1:
      *out = 0x79;
      return true;
    case 2:
      *out = 0x7A;
      return true;
    case 3:
      *out = 0x7F;
      return unused_ok;
    default:
      return false;
  }
}
// Kind and value of a state byte; false for a reserved one (0x7B to 0x7E).
bool StateKind(uint8_t b, uint8_t* kind, int8_t* value) {
  *value = 0;
  if (b == 0x79) {
    *kind = 1;
  } else if (b == 0x7A) {
    *kind = 2;
  } else if (b == 0x7F) {
    *kind = 3;
  } else if (b >= 0x7B && b <= 0x7E) {
    return false;
  } else {
    *kind = 0;
    *value = static_cast<int8_t>(b);
  }
  return true;
}

// Calls the report callback with the mutex released when `locked`: 1, or 0 without one.
template <class F>
int RptCall(_zwnet* net, int locked, zwrep_fn cb, F f) {
  if (!cb) return 0;
  zwif_rep_cb_call(net, locked, [&] { f(cb); });
  return 1;
}

}  // namespace

// ---- Clock -------------------------------------------------------------------------------------

int zwif_clock_rpt_set(zwifd_p ifd, zwrep_clock_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x81, reinterpret_cast<zwrep_fn>(cb), 0x06);
}
int zwif_clock_get(zwifd_p ifd) {
  static constexpr zwif_get_row kGet{0x81, 0x05, 0x06, 0x39};
  return DevGet(ifd, kGet, nullptr, 0);
}
int zwif_clock_set(zwifd_p ifd, uint8_t weekday, uint8_t hour, uint8_t minute) {
  if (zwif_cls_chk(ifd, 0x81) != 0) return kZwErrClassNotFound;
  if (weekday > 7 || hour > 23 || minute > 59) return kZwErrValue;
  const uint8_t b = static_cast<uint8_t>(weekday << 5 | hour);
  const uint8_t cmd[4] = {0x81, 0x04, b, minute};
  const uint8_t rpt[4] = {0x81, 0x06, b, minute};
  const int rc = zwif_cmd_id_set(ifd, 0x3A, 1);
  if (rc < 0) return rc;
  return zwif_set_spv_or_plain(ifd, cmd, 4, rpt, 4, kSpvModeRpt, nullptr, nullptr, nullptr);
}

int zwif_clock_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                        zwrep_fn, int locked) {
  if (len < 4 || cmd[1] != 0x06) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  const uint8_t wd = cmd[2] >> 5, hr = cmd[2] & 0x1F, mn = cmd[3];
  return RptCall(net, locked, rpt_cb,
                 [&](zwrep_fn f) { reinterpret_cast<zwrep_clock_fn>(f)(&ifd, wd, hr, mn); });
}

// ---- Time
// ----------------------------------------------------------------------------------------

int zwif_time_rpt_set(zwifd_p ifd, zwrep_time_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x8A, reinterpret_cast<zwrep_fn>(cb), 0x02);
}
int zwif_time_get(zwifd_p ifd) {
  static constexpr zwif_get_row kGet{0x8A, 0x01, 0x02, 0x79};
  return DevGet(ifd, kGet, nullptr, 0);
}
int zwif_date_rpt_set(zwifd_p ifd, zwrep_date_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x8A, reinterpret_cast<zwrep_fn>(cb), 0x04);
}
int zwif_date_get(zwifd_p ifd) {
  static constexpr zwif_get_row kGet{0x8A, 0x03, 0x04, 0x7A};
  return DevGet(ifd, kGet, nullptr, 0);
}
int zwif_tz_dst_rpt_set(zwifd_p ifd, zwrep_tz_dst_fn cb) {
  if (zwif_cls_chk(ifd, 0x8A) != 0) return kZwErrClassNotFound;
  if (zwif_real_ver_get(ifd) < 2) return kZwErrCmdVersion;
  return zwif_set_report(ifd, reinterpret_cast<zwrep_fn>(cb), 0x07);
}
int zwif_tz_dst_get(zwifd_p ifd) {
  if (zwif_cls_chk(ifd, 0x8A) != 0) return kZwErrClassNotFound;
  if (zwif_real_ver_get(ifd) < 2) return kZwErrCmdVersion;
  static constexpr zwif_get_row kGet{0x8A, 0x06, 0x07, 0x7B};
  return DevGet(ifd, kGet, nullptr, 0);
}

int zwif_time_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                       zwrep_fn, int locked) {
  if (len < 2) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  switch (cmd[1]) {
    case 0x02: {
      if (len < 5) return 0;
      const uint8_t hr = cmd[2] & 0x1F, fail = cmd[2] >> 7, mn = cmd[3], sec = cmd[4];
      return RptCall(net, locked, rpt_cb, [&](zwrep_fn f) {
        reinterpret_cast<zwrep_time_fn>(f)(&ifd, hr, mn, sec, fail);
      });
    }
    case 0x04: {
      if (len < 6) return 0;
      const uint16_t year = static_cast<uint16_t>(cmd[2] << 8 | cmd[3]);
      const uint8_t mon = cmd[4], day = cmd[5];
      return RptCall(net, locked, rpt_cb,
                     [&](zwrep_fn f) { reinterpret_cast<zwrep_date_fn>(f)(&ifd, year, mon, day); });
    }
    case 0x07: {
      if (len < 11) return 0;
      zwtz_t tz{cmd[2] >> 7, static_cast<uint8_t>(cmd[2] & 0x7F), cmd[3]};
      zwdst_t dst{
          cmd[4] >> 7, static_cast<uint8_t>(cmd[4] & 0x7F), cmd[5], cmd[6], cmd[7], cmd[8], cmd[9],
          cmd[10]};
      return RptCall(net, locked, rpt_cb,
                     [&](zwrep_fn f) { reinterpret_cast<zwrep_tz_dst_fn>(f)(&ifd, &tz, &dst); });
    }
    default:
      return 0;
  }
}

// ---- Climate Control Schedule -------------------------------------------------------------------

int zwif_clmt_ctl_schd_rpt_set(zwifd_p ifd, zwrep_clmt_schd_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x46, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_clmt_ctl_schd_get(zwifd_p ifd, uint8_t weekday) {
  if (zwif_cls_chk(ifd, 0x46) != 0) return kZwErrClassNotFound;
  if (weekday < 1 || weekday > 7) return kZwErrValue;
  static constexpr zwif_get_row kGet{0x46, 0x02, 0x03, 0x3B};
  return DevGet(ifd, kGet, &weekday, 1);
}
int zwif_clmt_ctl_schd_set(zwifd_p ifd, const zwclmt_schd_t* schd) {
  if (zwif_cls_chk(ifd, 0x46) != 0) return kZwErrClassNotFound;
  if (!schd || schd->weekday < 1 || schd->weekday > 7 || schd->cnt > 9) return kZwErrValue;
  uint8_t cmd[30] = {0x46, 0x01, schd->weekday};
  for (uint8_t k = 0; k < 9; k++) {
    uint8_t* p = cmd + 3 + 3 * k;
    if (k >= schd->cnt) {
      p[2] = 0x7F;  // not in use: 00:00, unused
      continue;
    }
    const zwclmt_swpt_t& s = schd->pts[k];
    if (s.hour > 23 || s.minute > 59 || s.kind > 2 || !StateByte(s.kind, s.value, false, &p[2]))
      return kZwErrValue;
    if (k + 1 < schd->cnt) {
      const zwclmt_swpt_t& n = schd->pts[k + 1];
      if (s.hour * 60 + s.minute >= n.hour * 60 + n.minute) return kZwErrValue;  // strictly earlier
    }
    p[0] = s.hour;
    p[1] = s.minute;
  }
  return ClkExec(ifd, 0x3C, cmd, 30);
}
int zwif_clmt_ctl_schd_chg_rpt_set(zwifd_p ifd, zwrep_clmt_chg_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x46, reinterpret_cast<zwrep_fn>(cb), 0x05);
}
int zwif_clmt_ctl_schd_ovr_rpt_set(zwifd_p ifd, zwrep_clmt_ovr_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x46, reinterpret_cast<zwrep_fn>(cb), 0x08);
}
int zwif_clmt_ctl_schd_ovr_get(zwifd_p ifd) {
  static constexpr zwif_get_row kGet{0x46, 0x07, 0x08, 0x3E};
  return DevGet(ifd, kGet, nullptr, 0);
}
int zwif_clmt_ctl_schd_ovr_set(zwifd_p ifd, const zwclmt_ovr_t* ovr) {
  if (zwif_cls_chk(ifd, 0x46) != 0) return kZwErrClassNotFound;
  uint8_t b = 0;
  if (!ovr || ovr->type > 2 || !StateByte(ovr->kind, ovr->value, true, &b)) return kZwErrValue;
  const uint8_t cmd[4] = {0x46, 0x06, ovr->type, b};
  return ClkExec(ifd, 0x3F, cmd, 4);
}

int zwif_clmt_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                       zwrep_fn, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  switch (cmd[1]) {
    case 0x03: {
      if (len < 30) return 0;
      zwclmt_schd_t s{};
      s.weekday = cmd[2] & 0x07;
      bool ended = false;
      for (uint8_t k = 0; k < 9; k++) {
        const uint8_t* p = cmd + 3 + 3 * k;
        uint8_t kind = 0;
        int8_t value = 0;
        if (!StateKind(p[2], &kind, &value)) return 1;  // a reserved state drops the report
        if (kind == 3) ended = true;
        if (ended) continue;
        s.pts[s.cnt++] = {static_cast<uint8_t>(p[0] & 0x1F), static_cast<uint8_t>(p[1] & 0x3F),
                          kind, value};
      }
      return RptCall(net, locked, rpt_cb,
                     [&](zwrep_fn f) { reinterpret_cast<zwrep_clmt_schd_fn>(f)(&ifd, &s); });
    }
    case 0x05: {
      const uint8_t n = cmd[2];
      return RptCall(net, locked, rpt_cb,
                     [&](zwrep_fn f) { reinterpret_cast<zwrep_clmt_chg_fn>(f)(&ifd, n); });
    }
    case 0x08: {
      if (len < 4) return 0;
      zwclmt_ovr_t o{static_cast<uint8_t>(cmd[2] & 0x03), 0, 0};
      if (!StateKind(cmd[3], &o.kind, &o.value)) return 1;
      return RptCall(net, locked, rpt_cb,
                     [&](zwrep_fn f) { reinterpret_cast<zwrep_clmt_ovr_fn>(f)(&ifd, &o); });
    }
    default:
      return 0;
  }
}

// ---- Door Lock Logging
// ---------------------------------------------------------------------------

int zwif_lcklog_rpt_set(zwifd_p ifd, zwrep_lcklog_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x4C, reinterpret_cast<zwrep_fn>(cb), 0x04);
}
int zwif_lcklog_get(zwifd_p ifd, uint8_t rec_num) {
  {
    zwif_locked l(ifd, 0x4C);
    if (l.rc != 0) return l.rc;
    const _zwif* i = l.intf;
    if (i->data && i->data_cnt && !i->b2lvldata && i->data_item_sz == 1 &&
        rec_num > *static_cast<const uint8_t*>(i->data))
      return kZwErrValue;
  }
  static constexpr zwif_get_row kGet{0x4C, 0x03, 0x04, 0x8A};
  return DevGet(ifd, kGet, &rec_num, 1);
}
int zwif_lcklog_sup_get(zwifd_p ifd, zwrep_lcklog_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x4C) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x02, kSupLcklog, cache, 0x01, 0x8B);
}
int zwif_lcklog_sup_cache_get(zwifd_p ifd, uint8_t* cnt) {
  zwif_locked l(ifd, 0x4C);
  if (l.rc != 0) return l.rc;
  const _zwif* i = l.intf;
  if (!i->data || !i->data_cnt || i->b2lvldata || i->data_item_sz != 1) return kZwErrNoCacheAvail;
  *cnt = *static_cast<const uint8_t*>(i->data);
  return 0;
}

int zwif_lcklog_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                         zwrep_fn sm_rpt_cb, int) {
  if (len < 3) return 0;
  _zwifd ifd{};
  MtxGuard lock(net->mtx);
  zwif_get_desc(intf, &ifd);
  // Both callbacks, the state machine's first, with the mutex kept.
  auto both = [&](auto f) {
    if (sm_rpt_cb) detail::NoThrow([&] { f(sm_rpt_cb); });
    if (rpt_cb) detail::NoThrow([&] { f(rpt_cb); });
    return rpt_cb || sm_rpt_cb ? 1 : 0;
  };
  if (cmd[1] == 0x02) {
    const uint8_t n = cmd[2];
    zwif_data_set(intf, &n, 1, 1);
    return both([&](zwrep_fn f) { reinterpret_cast<zwrep_lcklog_sup_fn>(f)(&ifd, n); });
  }
  if (cmd[1] == 0x04) {
    if (len < 13) return 0;
    zwlcklog_t r{};
    r.rec_num = cmd[2];
    r.year = static_cast<uint16_t>(cmd[3] << 8 | cmd[4]);
    r.month = cmd[5];
    r.day = cmd[6];
    r.hour = cmd[7] & 0x1F;
    r.status = cmd[7] >> 5;
    r.minute = cmd[8];
    r.second = cmd[9];
    r.evt_type = cmd[10];
    r.usr_id = cmd[11];
    r.code_len = cmd[12] > 10 ? 10 : cmd[12];
    if (len >= 13u + r.code_len) memcpy(r.code, cmd + 13, r.code_len);
    return both([&](zwrep_fn f) { reinterpret_cast<zwrep_lcklog_fn>(f)(&ifd, &r); });
  }
  return 0;
}

}  // namespace hubwarden::zwave::lib
