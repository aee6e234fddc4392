// Thermostat Mode (0x40), Fan Mode (0x44), Fan State (0x45), Operating State (0x42) and
// Setback (0x47) interfaces: their calls, report handlers and cached deliveries, and the
// shared helpers of the climate classes (supported lists, the set with a planned cache
// update).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zip/cc/climate_internal.h"
#include "zip/facility/supervision.h"
#include "zip/internal.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/node/command_queue.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

constexpr zwif_get_row kThrmoMdGet{0x40, 0x02, 0x03, 0x30};
constexpr zwif_get_row kThrmoFanMdGet{0x44, 0x02, 0x03, 0x2C};
constexpr zwif_get_row kThrmoFanStaGet{0x45, 0x02, 0x03, 0x2F};
constexpr zwif_get_row kThrmoOpStaGet{0x42, 0x02, 0x03, 0x33};

// The interface's one-byte supported list contains `v`; mutex taken here.
bool ThrmoSupListHas(zwifd_p ifd, uint8_t v) {
  MtxGuard lock(ifd->net->mtx);
  _zwif* intf = zwif_get_if(ifd);
  if (!intf || !intf->data || !intf->data_cnt || intf->data_item_sz != 1 || intf->b2lvldata)
    return false;
  const auto* l = static_cast<const uint8_t*>(intf->data);
  return std::find(l, l + intf->data_cnt, v) != l + intf->data_cnt;
}

// Calls both callbacks of a report: the state-machine one always, the application's when
// `changed`; each with the mutex released when `locked`.
template <class F>
int ThrmoCallBoth(_zwnet* net, int locked, zwrep_fn rpt_cb, zwrep_fn sm_rpt_cb, bool changed, F f) {
  if (sm_rpt_cb) zwif_rep_cb_call(net, locked, [&] { f(sm_rpt_cb); });
  if (rpt_cb && changed) zwif_rep_cb_call(net, locked, [&] { f(rpt_cb); });
  return rpt_cb || sm_rpt_cb ? 1 : 0;
}
// The same with the mutex kept.
template <class F>
int ThrmoCallBothHeld(zwrep_fn rpt_cb, zwrep_fn sm_rpt_cb, bool changed, F f) {
  if (sm_rpt_cb) detail::NoThrow([&] { f(sm_rpt_cb); });
  if (rpt_cb && changed) detail::NoThrow([&] { f(rpt_cb); });
  return rpt_cb || sm_rpt_cb ? 1 : 0;
}

}  // namespace

// ---- Shared helpers
// -------------------------------------------------------------------------------

void zwif_data_u8_put(_zwif* intf, const uint8_t* list, uint16_t n) {
  if (intf->b2lvldata) zwif_data_2lvl_rm(intf);
  const uint16_t have = intf->data && intf->data_item_sz == 1 ? intf->data_cnt : 0;
  if (!intf->data || n > have || intf->data_item_sz != 1) {
    void* p = realloc(intf->data, n ? n : 1);
    if (!p) {
      intf->data_cnt = 0;
      return;
    }
    intf->data = p;
  }
  if (n) memcpy(intf->data, list, n);
  intf->data_cnt = n;
  intf->data_item_sz = 1;
  intf->b2lvldata = 0;
}

uint16_t zwif_mask_bits(const uint8_t* mask, uint16_t mask_len, uint16_t max_bits, uint8_t base,
                        uint8_t* out) {
  uint16_t n = 0;
  for (uint16_t b = 0; b < mask_len * 8u && b < max_bits; b++) {
    if (mask[b / 8] & (1u << (b % 8))) out[n++] = static_cast<uint8_t>(base + b);
  }
  return n;
}

int zwif_set_with_cch(zwifd_p ifd, const uint8_t* cmd, uint8_t len, const uint8_t* rpt,
                      uint8_t rpt_len, bool plan) {
  _zwnet* net = ifd->net;
  uint32_t id = 0;
  if (plan) id = zwif_cch_set_plan(net, ifd, rpt, rpt_len);
  const int rc = zwif_exec_ex(ifd, cmd, len, zwif_cch_set_tx_cb,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(id)), 0, nullptr);
  if (rc < 0 && plan) {
    MtxGuard lock(net->cch_set_mtx);
    if (net->cch_set_ctx.id == id) net->cch_set_ctx.rpt_len = 0;
  }
  return rc;
}

// ---- Thermostat Mode ---------------------------------------------------------------------------

int zwif_thrmo_md_rpt_set(zwifd_p ifd, zwrep_thrmo_md_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x40, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_thrmo_md_get(zwifd_p ifd, uint8_t flag) {
  return zwif_get_impl(ifd, kThrmoMdGet, nullptr, 0, nullptr, 0, flag, nullptr);
}

int zwif_thrmo_md_set(zwifd_p ifd, uint8_t mode, const uint8_t* mfr_dat, uint8_t mfr_len) {
  if (zwif_cls_chk(ifd, 0x40) != 0) return kZwErrClassNotFound;
  if (!ifd->net) return kZwErrIntfNotFound;
  if (mode >= 0x20) return kZwErrValue;
  if (mode == 0x1F && zwif_real_ver_get(ifd) < 3) return kZwErrCmdVersion;
  uint8_t cmd[11] = {0x40, 0x01, mode};
  uint8_t len = 3;
  if (mode == 0x1F && mfr_dat && mfr_len) {
    if (mfr_len > 7) return kZwErrValue;
    cmd[2] = static_cast<uint8_t>(mfr_len << 5 | mode);
    memcpy(cmd + 3, mfr_dat, mfr_len);
    len = static_cast<uint8_t>(3 + mfr_len);
  }
  const bool plan = mode != 5 && (mode == 0x1F || ThrmoSupListHas(ifd, mode));
  int rc = zwif_cmd_id_set(ifd, 0x31, 1);
  if (rc < 0) return rc;
  uint8_t rpt[11];
  memcpy(rpt, cmd, len);
  rpt[1] = 0x03;
  if (zwif_supervision_get(ifd, cmd, len, plan ? rpt : nullptr, plan ? len : 0,
                           plan ? kSpvModeRpt : kSpvModeNone, nullptr, nullptr) == 0)
    return kZwSendPending;
  return zwif_set_with_cch(ifd, cmd, len, rpt, len, plan);
}

int zwif_thrmo_md_sup_get(zwifd_p ifd, zwrep_thrmo_md_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x40) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x05, kSupThrmoMd, cache, 0x04, 0x32);
}
int zwif_thrmo_md_sup_cache_get(zwifd_p ifd, uint8_t* modes, uint8_t* cnt) {
  return zwif_sup_u8_cache_get(ifd, 0x40, cnt, modes);
}

int zwif_thrmo_md_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                           zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  if (cmd[1] == 0x03) {
    zwif_thrmo_md_cch v{};
    v.ts = zwif_now();
    v.mode = cmd[2] & 0x1F;
    if (v.mode == 0x1F) {
      v.mfr_len = static_cast<uint8_t>(cmd[2] >> 5);
      if (len < 3u + v.mfr_len) v.mfr_len = static_cast<uint8_t>(len - 3);
      memcpy(v.mfr, cmd + 3, v.mfr_len);
    }
    bool changed = true;
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      bool fresh = false;
      auto* c = static_cast<zwif_thrmo_md_cch*>(
          zwif_cch_block(intf, sizeof(zwif_thrmo_md_cch) - sizeof(uint32_t), &fresh));
      if (c) {
        // The first report is a change: it counts too.
        if (!fresh) {
          changed = c->mode != v.mode ||
                    (v.mode == 0x1F &&
                     (c->mfr_len != v.mfr_len || memcmp(c->mfr, v.mfr, v.mfr_len) != 0));
        }
        v.chg_cnt = static_cast<uint16_t>(c->chg_cnt + (changed ? 1 : 0));
        *c = v;
      }
    }
    return ThrmoCallBoth(net, locked, rpt_cb, sm_rpt_cb, changed, [&](zwrep_fn f) {
      zwif_thrmo_md_cch r = v;
      reinterpret_cast<zwrep_thrmo_md_fn>(f)(&ifd, r.mode, r.mfr, r.mfr_len,
                                             static_cast<time_t>(r.ts), r.chg_cnt);
    });
  }
  if (cmd[1] == 0x05) {
    uint8_t modes[248];
    const uint16_t n = zwif_mask_bits(cmd + 2, static_cast<uint16_t>(len - 2), 248, 0, modes);
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      zwif_data_u8_put(intf, modes, n);
    }
    return ThrmoCallBoth(net, locked, rpt_cb, sm_rpt_cb, true, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_thrmo_md_sup_fn>(f)(&ifd, static_cast<uint8_t>(n), modes, 1);
    });
  }
  return 0;
}

void zwif_thrmo_md_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  zwif_thrmo_md_cch c{};
  _zwifd ifd = req->ifd;
  if (!zwif_cch_item_get(net, &req->ifd, c)) return;
  detail::NoThrow([&] {
    reinterpret_cast<zwrep_thrmo_md_fn>(cb)(&ifd, c.mode, c.mfr, c.mfr_len,
                                            static_cast<time_t>(c.ts), c.chg_cnt);
  });
}

// ---- Thermostat Fan Mode and Fan State ------------------------------------------------------

int zwif_thrmo_fan_md_rpt_set(zwifd_p ifd, zwrep_thrmo_fan_md_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x44, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_thrmo_fan_md_get(zwifd_p ifd, uint8_t flag) {
  return zwif_get_impl(ifd, kThrmoFanMdGet, nullptr, 0, nullptr, 0, flag, nullptr);
}

int zwif_thrmo_fan_md_set(zwifd_p ifd, uint8_t off, uint8_t mode) {
  if (zwif_cls_chk(ifd, 0x44) != 0) return kZwErrClassNotFound;
  if (!ifd->net) return kZwErrIntfNotFound;
  if (off && ifd->ver < 2) return kZwErrCmdVersion;
  const uint8_t b = static_cast<uint8_t>((mode & 0x0F) | (off ? 0x80 : 0));
  const uint8_t cmd[3] = {0x44, 0x01, b};
  const uint8_t rpt[3] = {0x44, 0x03, b};
  const bool plan = b == 0x80 || ThrmoSupListHas(ifd, mode & 0x0F);
  const int rc = zwif_cmd_id_set(ifd, 0x2D, 1);
  if (rc < 0) return rc;
  if (zwif_supervision_get(ifd, cmd, 3, nullptr, 0, kSpvModeNone, nullptr, nullptr) == 0)
    return kZwSendPending;
  return zwif_set_with_cch(ifd, cmd, 3, rpt, 3, plan);
}

int zwif_thrmo_fan_md_sup_get(zwifd_p ifd, zwrep_thrmo_fan_md_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x44) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x05, kSupThrmoFanMd, cache, 0x04, 0x2E);
}
int zwif_thrmo_fan_md_sup_cache_get(zwifd_p ifd, uint8_t* off_sup, uint8_t* cnt, uint8_t* modes) {
  const int rc = zwif_sup_u8_cache_get(ifd, 0x44, cnt, modes);
  if (rc == 0) *off_sup = ifd->ver > 1 ? 1 : 0;
  return rc;
}

int zwif_thrmo_fan_md_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len,
                               zwrep_fn rpt_cb, zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  if (cmd[1] == 0x03) {
    zwif_thrmo_fan_md_cch v{};
    v.ts = zwif_now();
    v.mode = cmd[2] & 0x0F;
    bool changed = true;
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      v.off = intf->real_ver >= 3 && (cmd[2] & 0x80) ? 1 : 0;
      bool fresh = false;
      auto* c = static_cast<zwif_thrmo_fan_md_cch*>(
          zwif_cch_block(intf, sizeof(zwif_thrmo_fan_md_cch) - sizeof(uint32_t), &fresh));
      if (c) {
        // A fresh cache reads as fan mode 0, not off: a first report of that value is a
        // change that keeps counter 0.
        const bool differs = c->off != v.off || c->mode != v.mode;
        changed = fresh || differs;
        v.chg_cnt = static_cast<uint16_t>(c->chg_cnt + (differs ? 1 : 0));
        *c = v;
      }
    }
    return ThrmoCallBoth(net, locked, rpt_cb, sm_rpt_cb, changed, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_thrmo_fan_md_fn>(f)(&ifd, v.off, v.mode, static_cast<time_t>(v.ts),
                                                 v.chg_cnt);
    });
  }
  if (cmd[1] == 0x05) {
    uint8_t modes[248];
    const uint16_t n = zwif_mask_bits(cmd + 2, static_cast<uint16_t>(len - 2), 248, 0, modes);
    uint8_t off_sup;
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      zwif_data_u8_put(intf, modes, n);
      off_sup = intf->ver > 1 ? 1 : 0;
    }
    return ThrmoCallBoth(net, locked, rpt_cb, sm_rpt_cb, true, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_thrmo_fan_md_sup_fn>(f)(&ifd, off_sup, static_cast<uint8_t>(n), modes,
                                                     1);
    });
  }
  return 0;
}

void zwif_thrmo_fan_md_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  zwif_thrmo_fan_md_cch c{};
  _zwifd ifd = req->ifd;
  if (!zwif_cch_item_get(net, &req->ifd, c)) return;
  detail::NoThrow([&] {
    reinterpret_cast<zwrep_thrmo_fan_md_fn>(cb)(&ifd, c.off, c.mode, static_cast<time_t>(c.ts),
                                                c.chg_cnt);
  });
}

int zwif_thrmo_fan_sta_rpt_set(zwifd_p ifd, zwrep_thrmo_fan_sta_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x45, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_thrmo_fan_sta_get(zwifd_p ifd, uint8_t flag) {
  return zwif_get_impl(ifd, kThrmoFanStaGet, nullptr, 0, nullptr, 0, flag, nullptr);
}

int zwif_thrmo_fan_sta_rep_hdlr(_zwnet*, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                                zwrep_fn sm_rpt_cb, int) {
  if (len < 3 || cmd[1] != 0x03) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  const uint8_t state = cmd[2] & 0x0F;
  const uint32_t ts = zwif_now();
  bool fresh = false;
  bool changed = true;
  if (auto* c = static_cast<zwif_thrmo_fan_sta_cch*>(
          zwif_cch_block(intf, sizeof(zwif_thrmo_fan_sta_cch) - sizeof(uint32_t), &fresh))) {
    changed = fresh || c->state != state;
    c->ts = ts;
    c->state = state;
  }
  return ThrmoCallBothHeld(rpt_cb, sm_rpt_cb, changed, [&](zwrep_fn f) {
    reinterpret_cast<zwrep_thrmo_fan_sta_fn>(f)(&ifd, state, static_cast<time_t>(ts));
  });
}

void zwif_thrmo_fan_sta_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  zwif_thrmo_fan_sta_cch c{};
  _zwifd ifd = req->ifd;
  if (!zwif_cch_item_get(net, &req->ifd, c)) return;
  detail::NoThrow([&] {
    reinterpret_cast<zwrep_thrmo_fan_sta_fn>(cb)(&ifd, c.state, static_cast<time_t>(c.ts));
  });
}

// ---- Thermostat Operating State ----------------------------------------------------------------

int zwif_thrmo_op_sta_rpt_set(zwifd_p ifd, zwrep_thrmo_op_sta_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x42, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_thrmo_op_sta_get(zwifd_p ifd, uint8_t flag) {
  return zwif_get_impl(ifd, kThrmoOpStaGet, nullptr, 0, nullptr, 0, flag, nullptr);
}
int zwif_thrmo_op_sta_log_rpt_set(zwifd_p ifd, zwrep_thrmo_op_sta_log_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x42, reinterpret_cast<zwrep_fn>(cb), 0x06);
}

int zwif_thrmo_op_sta_log_get(zwifd_p ifd, const uint8_t* types, uint8_t cnt, uint8_t flag) {
  if (!ifd || !types || cnt < 1 || cnt > 16) return kZwErrValue;
  if (zwif_cls_chk(ifd, 0x42) != 0) return kZwErrClassNotFound;
  uint8_t mask[4] = {};
  uint16_t sel[16];
  for (uint8_t k = 0; k < cnt; k++) {
    if (types[k] == 0 || types[k] >= 32) return kZwErrValue;
    mask[types[k] / 8] |= static_cast<uint8_t>(1u << (types[k] % 8));
    sel[k] = types[k];
  }
  if (flag & kZwGetCache) {
    const int rc = zwif_cch_rpt_queue(ifd, 0x06, cnt, sel);
    if (rc != 0) return rc;
  }
  if (!(flag & kZwGetDevice)) return 0;
  uint8_t n = 4;
  while (n > 1 && !mask[n - 1]) n--;
  const int rc = zwif_cmd_id_set(ifd, 0x6F, 1);
  if (rc < 0) return rc;
  return zwif_get_report(ifd, mask, n, 0x05, zwif_exec_cb);
}

int zwif_thrmo_op_sta_log_sup_get(zwifd_p ifd, zwrep_thrmo_op_sta_log_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x42) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x04, kSupOpStaLog, cache, 0x01, 0x6E);
}
int zwif_thrmo_op_sta_log_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types) {
  return zwif_sup_u8_cache_get(ifd, 0x42, cnt, types);
}

int zwif_thrmo_op_sta_rep_hdlr(_zwnet*, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                               zwrep_fn sm_rpt_cb, int) {
  if (len < 3) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  const uint32_t ts = zwif_now();
  const bool have = intf->cch_data && !intf->b2lvlcch &&
                    intf->cch_dat_item_sz == sizeof(zwif_op_sta_cch) && intf->cch_dat_cnt;
  if (cmd[1] == 0x03) {
    const uint8_t state = cmd[2] & 0x0F;
    bool changed = true;
    if (!have && zwif_dat_cache_alloc(intf, sizeof(zwif_op_sta_cch) - sizeof(uint32_t), 0) != 0) {
      // reported without a cache
    } else {
      auto* e0 = static_cast<zwif_op_sta_cch*>(intf->cch_data);
      changed = !have || e0->type != state;
      e0->ts = ts;
      e0->type = state;
    }
    return ThrmoCallBothHeld(rpt_cb, sm_rpt_cb, changed, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_thrmo_op_sta_fn>(f)(&ifd, state, static_cast<time_t>(ts));
    });
  }
  if (cmd[1] == 0x04) {
    uint8_t types[32];
    const uint16_t n = zwif_mask_bits(cmd + 2, static_cast<uint16_t>(len - 2), 32, 0, types);
    zwif_data_u8_put(intf, types, n);
    return ThrmoCallBothHeld(rpt_cb, sm_rpt_cb, true, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_thrmo_op_sta_log_sup_fn>(f)(&ifd, static_cast<uint8_t>(n), types, 1);
    });
  }
  if (cmd[1] == 0x06) {
    if (len < 8) return 0;
    const uint16_t cnt = static_cast<uint16_t>(std::min<int>(len - 3, 160) / 5);
    std::vector<zwthrmo_op_sta_log_t> out;
    if (!have) {
      if (zwif_dat_cache_alloc(intf, sizeof(zwif_op_sta_cch) - sizeof(uint32_t), 0) == 0)
        static_cast<zwif_op_sta_cch*>(intf->cch_data)->type = 0xFF;
    }
    for (uint16_t k = 0; k < cnt; k++) {
      const uint8_t* p = cmd + 3 + 5 * k;
      const zwif_op_sta_cch e{ts, static_cast<uint8_t>(p[0] & 0x0F), p[1], p[2], p[3], p[4]};
      bool added = false;
      bool changed = true;
      if (intf->cch_data && intf->cch_dat_item_sz == sizeof(zwif_op_sta_cch)) {
        auto* items = static_cast<zwif_op_sta_cch*>(intf->cch_data);
        zwif_op_sta_cch* slot = nullptr;
        for (uint16_t j = 1; j < intf->cch_dat_cnt && !slot; j++)
          if (items[j].type == e.type) slot = &items[j];
        if (slot) {
          changed = memcmp(&slot->type, &e.type, 5) != 0;
          *slot = e;
        } else if (intf->cch_dat_cnt < kCchItemsMax) {
          if (auto* g = static_cast<zwif_op_sta_cch*>(
                  realloc(intf->cch_data, (intf->cch_dat_cnt + 1u) * sizeof(zwif_op_sta_cch)))) {
            intf->cch_data = g;
            g[intf->cch_dat_cnt++] = e;
            added = true;
          }
        }
      }
      if (changed || added)
        out.push_back({e.ts, e.type, e.today_hr, e.today_min, e.yday_hr, e.yday_min});
    }
    const auto n = static_cast<uint8_t>(out.size());
    if (sm_rpt_cb) {
      detail::NoThrow(
          [&] { reinterpret_cast<zwrep_thrmo_op_sta_log_fn>(sm_rpt_cb)(&ifd, out.data(), n, 1); });
    }
    if (rpt_cb && n) {
      detail::NoThrow(
          [&] { reinterpret_cast<zwrep_thrmo_op_sta_log_fn>(rpt_cb)(&ifd, out.data(), n, 1); });
    }
    return rpt_cb || sm_rpt_cb ? 1 : 0;
  }
  return 0;
}

void zwif_thrmo_op_sta_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  _zwifd ifd = req->ifd;
  std::vector<zwthrmo_op_sta_log_t> logs;
  zwif_op_sta_cch e0{0, 0xFF, 0, 0, 0, 0};
  {
    MtxGuard lock(net->mtx);
    _zwif* intf = zwif_get_if(&req->ifd);
    if (!intf) return;
    if (intf->cch_data && !intf->b2lvlcch && intf->cch_dat_item_sz == sizeof(zwif_op_sta_cch) &&
        intf->cch_dat_cnt) {
      const auto* items = static_cast<const zwif_op_sta_cch*>(intf->cch_data);
      e0 = items[0];
      for (uint8_t p = 0; p < req->param_cnt; p++) {
        for (uint16_t j = 1; j < intf->cch_dat_cnt; j++) {
          if (items[j].type == req->param[p]) {
            const auto& it = items[j];
            logs.push_back({it.ts, it.type, it.today_hr, it.today_min, it.yday_hr, it.yday_min});
            break;
          }
        }
      }
    }
  }
  if (req->rpt == 0x03) {
    detail::NoThrow([&] {
      reinterpret_cast<zwrep_thrmo_op_sta_fn>(cb)(&ifd, e0.type, static_cast<time_t>(e0.ts));
    });
  } else {
    detail::NoThrow([&] {
      reinterpret_cast<zwrep_thrmo_op_sta_log_fn>(cb)(&ifd, logs.data(),
                                                      static_cast<uint8_t>(logs.size()), 1);
    });
  }
}

// ---- Thermostat Setback ------------------------------------------------------------------------

namespace {

// The state byte of a setback kind and value; false when out of range.
bool ThrmoSetbackByte(uint8_t kind, int8_t value, uint8_t* b) {
  switch (kind) {
    case 0:
      if (value > 120) return false;
      *b = static_cast<uint8_t>(value);
      return true;
    case 1:
      *b = 0x79;
      return true;
    case 2:
      *b = 0x7A;
      return true;
    case 3:
      *b = 0x7F;
      return true;
    default:
      return false;
  }
}

}  // namespace

int zwif_thrmo_setb_rpt_set(zwifd_p ifd, zwrep_thrmo_setb_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x47, reinterpret_cast<zwrep_fn>(cb), 0x03);
}
int zwif_thrmo_setb_get(zwifd_p ifd) {
  static constexpr zwif_get_row kSetbGet{0x47, 0x02, 0x03, 0x34};
  return zwif_get_impl(ifd, kSetbGet, nullptr, 0, nullptr, 0, kZwGetDevice, nullptr);
}

int zwif_thrmo_setb_set(zwifd_p ifd, uint8_t type, uint8_t kind, int8_t value) {
  if (zwif_cls_chk(ifd, 0x47) != 0) return kZwErrClassNotFound;
  uint8_t b = 0;
  if (type > 2 || !ThrmoSetbackByte(kind, value, &b)) return kZwErrValue;
  const int rc = zwif_cmd_id_set(ifd, 0x35, 1);
  if (rc < 0) return rc;
  const uint8_t cmd[4] = {0x47, 0x01, type, b};
  return zwif_set_spv_or_plain(ifd, cmd, 4, nullptr, 0, kSpvModeNone, nullptr, nullptr, nullptr);
}

int zwif_thrmo_setb_rep_hdlr(_zwnet*, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                             zwrep_fn, int) {
  if (len < 4 || cmd[1] != 0x03) return 0;
  const uint8_t type = cmd[2] & 0x03, st = cmd[3];
  uint8_t kind = 0;
  if (st == 0x79)
    kind = 1;
  else if (st == 0x7A)
    kind = 2;
  else if (st == 0x7F)
    kind = 3;
  else if (st >= 0x7B && st <= 0x7E)
    return 1;  // reserved states are not reported
  if (!rpt_cb) return 0;
  _zwifd ifd{};
  zwif_get_desc(intf, &ifd);
  const auto value = static_cast<int8_t>(kind == 0 ? st : 0);
  detail::NoThrow([&] { reinterpret_cast<zwrep_thrmo_setb_fn>(rpt_cb)(&ifd, type, kind, value); });
  return 1;
}

}  // namespace hubwarden::zwave::lib
