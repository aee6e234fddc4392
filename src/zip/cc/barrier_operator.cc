// Barrier Operator (0x66), Window Covering (0x6A) and Sound Switch (0x79) interfaces: their
// calls, report handlers, cached deliveries and the sound switch's tone data.
#include <cstdlib>
#include <cstring>

#include "zip/cc/climate_internal.h"
#include "zip/facility/supervision.h"
#include "zip/internal.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/node/command_queue.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

// The state-machine callback always, the report callback when `changed`, each with the
// network mutex released when `locked`.
template <class F>
int PeriphCalls(_zwnet* net, int locked, zwrep_fn sm_rpt_cb, zwrep_fn rpt_cb, bool changed,
                F call) {
  if (sm_rpt_cb) zwif_rep_cb_call(net, locked, [&] { call(sm_rpt_cb); });
  if (rpt_cb && changed) zwif_rep_cb_call(net, locked, [&] { call(rpt_cb); });
  return rpt_cb || sm_rpt_cb ? 1 : 0;
}

// A plain command with its command id and the generic completion callback.
int PeriphExec(zwifd_p ifd, uint16_t cmd_id, const uint8_t* cmd, uint8_t len) {
  const int rc = zwif_cmd_id_set(ifd, cmd_id, 1);
  if (rc < 0) return rc;
  return zwif_exec(ifd, cmd, len, zwif_exec_cb);
}

// Barrier cache: the item of `key` updated with `value`; false when nothing was stored
// before (or the cache cannot grow), else whether the value changed. Mutex held.
bool BarrierCchPut(_zwif* intf, uint8_t key, uint8_t value, uint32_t ts, uint16_t* chg) {
  bool added = false;
  zwif_barrier_cch* c = zwif_cch_arr_item<zwif_barrier_cch>(
      intf, [&](const zwif_barrier_cch& it) { return it.key == key; }, &added);
  if (!c) {
    *chg = 0;
    return true;
  }
  const bool changed = added || c->value != value;
  if (!added && changed) c->chg_cnt++;
  c->ts = ts;
  c->key = key;
  c->value = value;
  *chg = c->chg_cnt;
  return changed;
}

bool WincvrArgsOk(uint8_t cnt, const uint8_t* ids, const uint8_t* values) {
  if (cnt < 1 || cnt > 31 || !ids || !values) return false;
  for (uint8_t k = 0; k < cnt; k++)
    if ((ids[k] & 1) == 0) return false;  // even ids are movements, never set
  return true;
}
// The Set: 0x6A 0x05 count, pairs, duration (2 x count + 4 bytes).
uint8_t WincvrSetFrm(uint8_t cnt, const uint8_t* ids, const uint8_t* values, uint8_t dur,
                     uint8_t* frm) {
  uint8_t n = 0;
  frm[n++] = 0x6A;
  frm[n++] = 0x05;
  frm[n++] = cnt;
  for (uint8_t k = 0; k < cnt; k++) {
    frm[n++] = ids[k];
    frm[n++] = values[k];
  }
  frm[n++] = dur;
  return n;
}

}  // namespace

// ---- Barrier Operator ---------------------------------------------------------------------------

int zwif_barrier_rpt_set(zwifd_p ifd, zwrep_barrier_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x66, reinterpret_cast<zwrep_fn>(cb), 0x03);
}

int zwif_barrier_set(zwifd_p ifd, uint8_t target, zw_postset_fn cb, void* usr_param) {
  if (zwif_cls_chk(ifd, 0x66) != 0) return kZwErrClassNotFound;
  if (target != 0 && target != 0xFF) return kZwErrValue;
  const int id_rc = zwif_cmd_id_set(ifd, 0x61, 1);
  if (id_rc < 0) return id_rc;
  const uint8_t cmd[3] = {0x66, 0x01, target};
  const uint8_t rpt[3] = {0x66, 0x03, target};
  if (zwif_supervision_get(ifd, cmd, 3, rpt, 3, kSpvModeRpt, cb, usr_param) == 0)
    return kZwSendPending;
  const int rc = zwif_set_with_cch(ifd, cmd, 3, rpt, 3, false);
  if (rc < 0) return rc;
  const int prc = zwif_post_set_poll(ifd, target, cb, usr_param);
  if (prc != 0 && prc != kZwErrUnsupported) {
    plt_msg_show(&ifd->net->plt_ctx, "zwif_barrier_set post-set poll with error:%d", prc);
    zwif_cch_set_plan(ifd->net, ifd, rpt, 3);
    return kZwErrPostSetPoll;
  }
  return rc;
}

int zwif_barrier_mset(zwifd_p* ifds, uint8_t cnt, uint8_t target) {
  if (!ifds || !cnt) return kZwErrValue;
  if (cnt == 1) return zwif_barrier_set(ifds[0], target, nullptr, nullptr);
  if (zwif_cls_chk(ifds[0], 0x66) != 0) return kZwErrClassNotFound;
  if (target != 0 && target != 0xFF) return kZwErrValue;
  const uint8_t cmd[3] = {0x66, 0x01, target};
  return zwif_mcast_group_send(ifds, cnt, cmd, 3, 0x61);
}

int zwif_barrier_notif_cfg_set(zwifd_p ifd, uint8_t type, uint8_t state) {
  if (zwif_cls_chk(ifd, 0x66) != 0) return kZwErrClassNotFound;
  if (type == 0 || (state != 0 && state != 0xFF)) return kZwErrValue;
  const int rc = zwif_cmd_id_set(ifd, 0x63, 1);
  if (rc < 0) return rc;
  const uint8_t cmd[4] = {0x66, 0x06, type, state};
  const uint8_t rpt[4] = {0x66, 0x08, type, state};
  if (zwif_supervision_get(ifd, cmd, 4, rpt, 4, kSpvModeRpt, nullptr, nullptr) == 0)
    return kZwSendPending;
  return zwif_set_with_cch(ifd, cmd, 4, rpt, 4, true);
}

int zwif_barrier_notif_rpt_set(zwifd_p ifd, zwrep_barrier_notif_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x66, reinterpret_cast<zwrep_fn>(cb), 0x08);
}

int zwif_barrier_notif_cfg_get(zwifd_p ifd, uint8_t type, uint8_t flag) {
  static constexpr zwif_get_row kGet{0x66, 0x07, 0x08, 0x64};
  const uint16_t sel[1] = {type};
  return zwif_get_impl(ifd, kGet, &type, 1, sel, 1, flag, nullptr);
}

int zwif_barrier_notif_sup_get(zwifd_p ifd, zwrep_barrier_notif_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x66) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x05, kSupBarrier, cache, 0x04, 0x65);
}
int zwif_barrier_notif_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* types) {
  return zwif_sup_u8_cache_get(ifd, 0x66, cnt, types);
}

int zwif_barrier_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                          zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  const uint32_t ts = zwif_now();
  if (cmd[1] == 0x03 || cmd[1] == 0x08) {
    const bool sig = cmd[1] == 0x08;
    if (sig && len < 4) return 0;
    const uint8_t key = sig ? cmd[2] : 0, value = sig ? cmd[3] : cmd[2];
    uint16_t chg = 0;
    bool changed = false;
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      // Subsystem type 0 names no subsystem: not cached, never the application's.
      if (!sig || key != 0) changed = BarrierCchPut(intf, key, value, ts, &chg);
    }
    return PeriphCalls(net, locked, sm_rpt_cb, rpt_cb, changed, [&](zwrep_fn f) {
      if (sig)
        reinterpret_cast<zwrep_barrier_notif_fn>(f)(&ifd, key, value, static_cast<time_t>(ts), chg);
      else
        reinterpret_cast<zwrep_barrier_fn>(f)(&ifd, value, static_cast<time_t>(ts), chg);
    });
  }
  if (cmd[1] == 0x05) {
    uint8_t types[255];
    const uint16_t mlen = static_cast<uint16_t>(len - 2 > 32 ? 32 : len - 2);
    const uint16_t n = zwif_mask_bits(cmd + 2, mlen, 255, 1, types);
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      if (n) zwif_data_u8_put(intf, types, n);
    }
    return PeriphCalls(net, locked, sm_rpt_cb, rpt_cb, true, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_barrier_notif_sup_fn>(f)(&ifd, static_cast<uint8_t>(n), types, 1);
    });
  }
  return 0;
}

void zwif_barrier_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  _zwifd ifd = req->ifd;
  const uint8_t key = req->rpt == 0x08 && req->param_cnt ? static_cast<uint8_t>(req->param[0]) : 0;
  zwif_barrier_cch c{};
  c.key = key;
  {
    MtxGuard lock(net->mtx);
    _zwif* intf = zwif_get_if(&req->ifd);
    if (!intf) return;
    zwif_cch_arr_get(
        intf, [&](const zwif_barrier_cch& it) { return it.key == key; }, c);
  }
  detail::NoThrow([&] {
    if (req->rpt == 0x08)
      reinterpret_cast<zwrep_barrier_notif_fn>(cb)(&ifd, key, c.value, static_cast<time_t>(c.ts),
                                                   c.chg_cnt);
    else
      reinterpret_cast<zwrep_barrier_fn>(cb)(&ifd, c.value, static_cast<time_t>(c.ts), c.chg_cnt);
  });
}

// ---- Window Covering ----------------------------------------------------------------------------

int zwif_wincvr_rpt_set(zwifd_p ifd, zwrep_wincvr_fn cb) {
  return zwif_clim_rpt_set(ifd, 0x6A, reinterpret_cast<zwrep_fn>(cb), 0x04);
}

int zwif_wincvr_set(zwifd_p ifd, uint8_t cnt, const uint8_t* ids, const uint8_t* values,
                    uint8_t dur) {
  if (zwif_cls_chk(ifd, 0x6A) != 0) return kZwErrClassNotFound;
  if (!WincvrArgsOk(cnt, ids, values)) return kZwErrValue;
  uint8_t cmd[66];
  const uint8_t len = WincvrSetFrm(cnt, ids, values, dur, cmd);
  // Reports to replay, built apart from the Set: one per parameter, length-prefixed. The
  // facility takes at most 40 bytes of them: more than five parameters go out plainly.
  uint8_t rpts[31 * 7];
  uint16_t rlen = 0;
  for (uint8_t k = 0; k < cnt; k++) {
    const uint8_t r[7] = {6, 0x6A, 0x04, ids[k], values[k], values[k], 0x00};
    memcpy(rpts + rlen, r, 7);
    rlen = static_cast<uint16_t>(rlen + 7);
  }
  const int rc = zwif_cmd_id_set(ifd, 0x7D, 1);
  if (rc < 0) return rc;
  if (rlen <= 0xFF && zwif_supervision_get(ifd, cmd, len, rpts, static_cast<uint8_t>(rlen),
                                           kSpvModeRptSeq, nullptr, nullptr) == 0)
    return kZwSendPending;
  return zwif_exec(ifd, cmd, len, zwif_exec_cb);
}

int zwif_wincvr_mset(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t cnt, const uint8_t* ids,
                     const uint8_t* values, uint8_t dur) {
  if (!ifds || !ifd_cnt) return kZwErrValue;
  if (ifd_cnt == 1) return zwif_wincvr_set(ifds[0], cnt, ids, values, dur);
  if (zwif_cls_chk(ifds[0], 0x6A) != 0) return kZwErrClassNotFound;
  if (!WincvrArgsOk(cnt, ids, values)) return kZwErrValue;
  uint8_t cmd[66];
  const uint8_t len = WincvrSetFrm(cnt, ids, values, dur, cmd);
  return zwif_mcast_group_send(ifds, ifd_cnt, cmd, len, 0x7D);
}

int zwif_wincvr_start(zwifd_p ifd, uint8_t id, uint8_t down, uint8_t dur) {
  if (zwif_cls_chk(ifd, 0x6A) != 0) return kZwErrClassNotFound;
  const uint8_t cmd[5] = {0x6A, 0x06, static_cast<uint8_t>(down ? 0x40 : 0x00), id, dur};
  return PeriphExec(ifd, 0x7E, cmd, 5);
}
int zwif_wincvr_mstart(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t id, uint8_t down, uint8_t dur) {
  if (!ifds || !ifd_cnt) return kZwErrValue;
  if (ifd_cnt == 1) return zwif_wincvr_start(ifds[0], id, down, dur);
  if (zwif_cls_chk(ifds[0], 0x6A) != 0) return kZwErrClassNotFound;
  const uint8_t cmd[5] = {0x6A, 0x06, static_cast<uint8_t>(down ? 0x40 : 0x00), id, dur};
  return zwif_mcast_group_send(ifds, ifd_cnt, cmd, 5, 0x7E);
}
int zwif_wincvr_stop(zwifd_p ifd, uint8_t id) {
  if (zwif_cls_chk(ifd, 0x6A) != 0) return kZwErrClassNotFound;
  const uint8_t cmd[3] = {0x6A, 0x07, id};
  return PeriphExec(ifd, 0x7F, cmd, 3);
}
int zwif_wincvr_mstop(zwifd_p* ifds, uint8_t ifd_cnt, uint8_t id) {
  if (!ifds || !ifd_cnt) return kZwErrValue;
  if (ifd_cnt == 1) return zwif_wincvr_stop(ifds[0], id);
  if (zwif_cls_chk(ifds[0], 0x6A) != 0) return kZwErrClassNotFound;
  const uint8_t cmd[3] = {0x6A, 0x07, id};
  return zwif_mcast_group_send(ifds, ifd_cnt, cmd, 3, 0x7F);
}

int zwif_wincvr_sup_get(zwifd_p ifd, zwrep_wincvr_sup_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x6A) != 0) return kZwErrClassNotFound;
  return zwif_sup_req(ifd, reinterpret_cast<void*>(cb), 0x02, kSupWincvr, cache, 0x01, 0x80);
}
int zwif_wincvr_sup_cache_get(zwifd_p ifd, uint8_t* cnt, uint8_t* ids) {
  return zwif_sup_u8_cache_get(ifd, 0x6A, cnt, ids);
}

int zwif_wincvr_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                         zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  if (cmd[1] == 0x04) {
    if (len < 6) return 0;
    zwif_wincvr_cch v{};
    v.ts = zwif_now();
    v.dat = {cmd[2], cmd[3], cmd[4], cmd[5]};
    bool changed = true;
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      bool added = false;
      if (zwif_wincvr_cch* c = zwif_cch_arr_item<zwif_wincvr_cch>(
              intf, [&](const zwif_wincvr_cch& it) { return it.dat.id == v.dat.id; }, &added)) {
        if (!added) {
          changed = c->dat.value != v.dat.value;
          v.chg_cnt = static_cast<uint16_t>(c->chg_cnt + (changed ? 1 : 0));
        }
        *c = v;
      }
    }
    return PeriphCalls(net, locked, sm_rpt_cb, rpt_cb, changed, [&](zwrep_fn f) {
      zwwincvr_t r = v.dat;
      reinterpret_cast<zwrep_wincvr_fn>(f)(&ifd, &r, static_cast<time_t>(v.ts), v.chg_cnt);
    });
  }
  if (cmd[1] == 0x02) {
    const uint8_t mlen = cmd[2] & 0x0F;
    uint8_t ids[248];
    uint16_t n = 0;
    if (mlen && len >= 3u + mlen) n = zwif_mask_bits(cmd + 3, mlen, 248, 0, ids);
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      zwif_data_u8_put(intf, ids, n);
    }
    return PeriphCalls(net, locked, sm_rpt_cb, rpt_cb, true, [&](zwrep_fn f) {
      reinterpret_cast<zwrep_wincvr_sup_fn>(f)(&ifd, static_cast<uint8_t>(n), ids, 1);
    });
  }
  return 0;
}

void zwif_wincvr_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  _zwifd ifd = req->ifd;
  const uint8_t id = req->param_cnt ? static_cast<uint8_t>(req->param[0]) : 0;
  zwif_wincvr_cch c{};
  c.dat.id = id;
  {
    MtxGuard lock(net->mtx);
    _zwif* intf = zwif_get_if(&req->ifd);
    if (!intf) return;
    zwif_cch_arr_get(
        intf, [&](const zwif_wincvr_cch& it) { return it.dat.id == id; }, c);
  }
  detail::NoThrow([&] {
    reinterpret_cast<zwrep_wincvr_fn>(cb)(&ifd, &c.dat, static_cast<time_t>(c.ts), c.chg_cnt);
  });
}

// ---- Sound Switch: tone data --------------------------------------------------------------------

int zwif_snd_tone_cnt(const _zwif* intf) {
  if (!intf->b2lvldata || !intf->data || !intf->data_cnt) return -1;
  return static_cast<const zwif_2lvl_ent*>(intf->data)[0].sz;
}

const zwsnd_tone_blk* zwif_snd_tone_find(const _zwif* intf, uint8_t tone, uint16_t* sz) {
  if (zwif_snd_tone_cnt(intf) < 0) return nullptr;
  const auto* ent = static_cast<const zwif_2lvl_ent*>(intf->data);
  for (uint16_t k = 1; k < intf->data_cnt; k++) {
    const auto* b = static_cast<const zwsnd_tone_blk*>(ent[k].item);
    if (b && ent[k].sz >= sizeof(zwsnd_tone_blk) && b->id == tone) {
      if (sz) *sz = ent[k].sz;
      return b;
    }
  }
  return nullptr;
}

void zwif_snd_tone_cnt_put(_zwif* intf, uint8_t cnt) {
  const int held = zwif_snd_tone_cnt(intf);
  if (held == cnt) return;
  zwif_data_2lvl_rm(intf);
  auto* ent = static_cast<zwif_2lvl_ent*>(calloc(1, sizeof(zwif_2lvl_ent)));
  if (!ent) return;
  ent[0] = {cnt, nullptr};
  intf->data = ent;
  intf->data_cnt = 1;
  intf->data_item_sz = sizeof(zwif_2lvl_ent);
  intf->b2lvldata = 1;
}

bool zwif_snd_tone_put(_zwif* intf, zwsnd_tone_blk* blk, uint16_t sz) {
  if (zwif_snd_tone_cnt(intf) < 0) zwif_snd_tone_cnt_put(intf, 0);
  if (zwif_snd_tone_cnt(intf) < 0) return false;
  auto* ent = static_cast<zwif_2lvl_ent*>(intf->data);
  for (uint16_t k = 1; k < intf->data_cnt; k++) {
    auto* b = static_cast<zwsnd_tone_blk*>(ent[k].item);
    if (b && b->id == blk->id) {
      free(b);
      ent[k] = {sz, blk};
      return true;
    }
  }
  if (intf->data_cnt >= kCchItemsMax) return false;
  auto* g = static_cast<zwif_2lvl_ent*>(
      realloc(intf->data, (intf->data_cnt + 1u) * sizeof(zwif_2lvl_ent)));
  if (!g) return false;
  intf->data = g;
  g[intf->data_cnt++] = {sz, blk};
  return true;
}

// ---- Sound Switch: calls -----------------------------------------------------------------------

int zwif_snd_switch_rpt_set(zwifd_p ifd, zwrep_snd_cfg_fn cfg_cb, zwrep_snd_play_fn play_cb) {
  if (zwif_cls_chk(ifd, 0x79) != 0) return kZwErrClassNotFound;
  const int a = zwif_set_report(ifd, reinterpret_cast<zwrep_fn>(cfg_cb), 0x07);
  const int b = zwif_set_report(ifd, reinterpret_cast<zwrep_fn>(play_cb), 0x0A);
  return a == 0 && b == 0 ? 0 : 1;
}

int zwif_snd_switch_tone_info_get(zwifd_p ifd, uint8_t tone, zwrep_snd_tone_info_fn cb, int cache) {
  if (zwif_cls_chk(ifd, 0x79) != 0) return kZwErrClassNotFound;
  const int reg = zwif_set_report(ifd, reinterpret_cast<zwrep_fn>(cb), 0x04);
  if (cache || tone == 0)
    return zwif_cch_sup_queue(ifd, reinterpret_cast<void*>(cb), kSupTone, tone, 1);
  bool held = false;
  {
    zwif_locked l(ifd, 0x79);
    if (l.rc != 0) return l.rc;
    held = zwif_snd_tone_find(l.intf, tone, nullptr) != nullptr;
  }
  if (held) {
    zwif_cch_sup_queue(ifd, reinterpret_cast<void*>(cb), kSupTone, tone, 1);
    return kZwCacheAvail;
  }
  if (reg != 0) return reg;
  const int rc = zwif_cmd_id_set(ifd, 0x73, 1);
  if (rc < 0) return rc;
  return zwif_get_report(ifd, &tone, 1, 0x03, zwif_exec_cb);
}

int zwif_snd_switch_config_set(zwifd_p ifd, uint8_t volume, uint8_t dflt_tone) {
  if (zwif_cls_chk(ifd, 0x79) != 0) return kZwErrClassNotFound;
  if (volume > 100 && volume != 0xFF) return kZwErrValue;
  const int rc = zwif_cmd_id_set(ifd, 0x74, 1);
  if (rc < 0) return rc;
  const uint8_t cmd[4] = {0x79, 0x05, volume, dflt_tone};
  return zwif_set_spv_or_plain(ifd, cmd, 4, nullptr, 0, kSpvModeNone, nullptr, nullptr, nullptr);
}

int zwif_snd_switch_config_get(zwifd_p ifd) {
  static constexpr zwif_get_row kGet{0x79, 0x06, 0x07, 0x75};
  return zwif_get_impl(ifd, kGet, nullptr, 0, nullptr, 0, kZwGetDevice, nullptr);
}

int zwif_snd_switch_tone_play_set(zwifd_p ifd, uint8_t tone, uint8_t volume) {
  if (zwif_cls_chk(ifd, 0x79) != 0) return kZwErrClassNotFound;
  const int rc = zwif_cmd_id_set(ifd, 0x76, 1);
  if (rc < 0) return rc;
  const uint8_t cmd[4] = {0x79, 0x08, tone, volume};
  return zwif_set_spv_or_plain(ifd, cmd, 4, nullptr, 0, kSpvModeNone, nullptr, nullptr, nullptr);
}

int zwif_snd_switch_tone_play_get(zwifd_p ifd, uint8_t flag) {
  static constexpr zwif_get_row kGet{0x79, 0x09, 0x0A, 0x77};
  return zwif_get_impl(ifd, kGet, nullptr, 0, nullptr, 0, flag, nullptr);
}

// ---- Sound Switch: reports ---------------------------------------------------------------------

int zwif_snd_switch_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                             zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  switch (cmd[1]) {
    case 0x02: {
      const uint8_t cnt = cmd[2] == 0xFF ? 0xFE : cmd[2];
      {
        MtxGuard lock(net->mtx);
        zwif_get_desc(intf, &ifd);
        zwif_snd_tone_cnt_put(intf, cnt);
      }
      if (cnt && sm_rpt_cb) {
        typedef void (*tones_fn)(zwifd_p, uint8_t, int);
        zwif_rep_cb_call(net, locked, [&] { reinterpret_cast<tones_fn>(sm_rpt_cb)(&ifd, cnt, 1); });
      }
      return 1;
    }
    case 0x04: {
      if (len < 6) return 0;
      const uint8_t id = cmd[2], nlen = cmd[5];
      const uint16_t dur = static_cast<uint16_t>(cmd[3] << 8 | cmd[4]);
      const uint16_t have = static_cast<uint16_t>(len - 6);
      const bool fits = nlen <= have;
      const uint8_t copy = static_cast<uint8_t>(fits ? nlen : have);
      const uint16_t sz = static_cast<uint16_t>(sizeof(zwsnd_tone_blk) + copy + 1u);
      auto* blk = static_cast<zwsnd_tone_blk*>(calloc(1, sz));
      if (!blk) return 0;
      blk->id = id;
      blk->dur = dur;
      blk->name_len = static_cast<uint8_t>(copy + 1);
      memcpy(blk->name, cmd + 6, copy);
      bool stored = false;
      {
        MtxGuard lock(net->mtx);
        zwif_get_desc(intf, &ifd);
        if (id != 0 && fits && !(nlen == 0 && dur == 0)) stored = zwif_snd_tone_put(intf, blk, sz);
      }
      zwsnd_tone_info_t info{sz, blk};
      // Both callbacks inside one release of the mutex; the stored block stays the
      // interface's, so they see a copy.
      auto* view = static_cast<zwsnd_tone_blk*>(malloc(sz));
      if (view) memcpy(view, blk, sz);
      info.blk = view ? view : blk;
      if (!stored || view) {
        zwif_rep_cb_call(net, locked, [&] {
          if (sm_rpt_cb) reinterpret_cast<zwrep_snd_tone_info_fn>(sm_rpt_cb)(&ifd, 1, &info, 1);
          if (rpt_cb) reinterpret_cast<zwrep_snd_tone_info_fn>(rpt_cb)(&ifd, 1, &info, 1);
        });
      }
      free(view);
      if (!stored) free(blk);
      return rpt_cb || sm_rpt_cb ? 1 : 0;
    }
    case 0x07:
    case 0x0A: {
      const bool cfg = cmd[1] == 0x07;
      if (cfg && len < 4) return 0;
      zwif_snd_cch v{};
      v.ts = zwif_now();
      v.kind = cfg ? 1 : 2;
      v.a = cmd[2];
      if (cfg) {
        v.b = cmd[3];
      } else if (len >= 4) {
        v.b = 1;
        v.c = cmd[3];
      }
      bool changed = true;
      {
        MtxGuard lock(net->mtx);
        zwif_get_desc(intf, &ifd);
        bool added = false;
        if (zwif_snd_cch* c = zwif_cch_arr_item<zwif_snd_cch>(
                intf, [&](const zwif_snd_cch& it) { return it.kind == v.kind; }, &added)) {
          if (!added) {
            changed = c->a != v.a || c->b != v.b || (v.b && !cfg && c->c != v.c);
            v.chg_cnt = static_cast<uint16_t>(c->chg_cnt + (changed ? 1 : 0));
          }
          *c = v;
        }
      }
      // Configuration reports reach the application every time.
      return PeriphCalls(net, locked, sm_rpt_cb, rpt_cb, cfg || changed, [&](zwrep_fn f) {
        if (cfg)
          reinterpret_cast<zwrep_snd_cfg_fn>(f)(&ifd, v.a, v.b, static_cast<time_t>(v.ts),
                                                v.chg_cnt);
        else
          reinterpret_cast<zwrep_snd_play_fn>(f)(&ifd, v.a, v.c, static_cast<time_t>(v.ts),
                                                 v.chg_cnt);
      });
    }
    default:
      return 0;
  }
}

void zwif_snd_switch_cch_deliver(_zwnet* net, void* cb, const zwnet_cb_cch_rpt* req) {
  if (!cb) return;
  _zwifd ifd = req->ifd;
  const uint8_t kind = req->rpt == 0x07 ? 1 : 2;
  zwif_snd_cch c{};
  {
    MtxGuard lock(net->mtx);
    _zwif* intf = zwif_get_if(&req->ifd);
    if (!intf) return;
    zwif_cch_arr_get(
        intf, [&](const zwif_snd_cch& it) { return it.kind == kind; }, c);
  }
  detail::NoThrow([&] {
    if (kind == 1)
      reinterpret_cast<zwrep_snd_cfg_fn>(cb)(&ifd, c.a, c.b, static_cast<time_t>(c.ts), c.chg_cnt);
    else
      reinterpret_cast<zwrep_snd_play_fn>(cb)(&ifd, c.a, c.c, static_cast<time_t>(c.ts), c.chg_cnt);
  });
}

}  // namespace hubwarden::zwave::lib
