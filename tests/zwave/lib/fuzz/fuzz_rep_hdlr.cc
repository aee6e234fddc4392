// libFuzzer target: the report dispatch. Each input is one command a node sends (class
// byte first) to its interface of that class; every class of the dispatch table has an
// interface (version from the second input byte's class table below), and the report
// callbacks read every byte of the records they are handed (ASan reports a record that
// points past the command or into freed memory). Nothing is sent: the network has no layer
// stack, so the follow-up requests of some handlers fail at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "zwave/lib/internal.h"
#include "zwave/lib/zwif_int.h"
#include "zwave/lib/zwnet_ctx.h"

using namespace hubwarden::zwave::lib;

namespace {

std::atomic<unsigned> g_sink;

void Touch(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  unsigned s = 0;
  for (size_t i = 0; i < n; i++) s += b[i];
  g_sink.fetch_add(s, std::memory_order_relaxed);
}
void Desc(zwifd_p d) { Touch(d, sizeof *d); }

void Level(zwifd_p d, zwlevel_dat_p r, time_t, uint16_t) { Desc(d), Touch(r, sizeof *r); }
void LvlSup(zwifd_p d, uint8_t a, uint8_t b, int) { Desc(d), g_sink += a + b; }
void Batt(zwifd_p d, zwbatt_dat_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void Health(zwifd_p d, zwbatt_health_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void Wkup(zwifd_p d, zwif_wakeup_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void Anti(zwifd_p d, zwantitheft_unlock_p r, time_t, uint16_t) { Desc(d), Touch(r, sizeof *r); }
void Zwplus(_zwif*, zwplus_info_t* r) { Touch(r, sizeof *r); }
void McInst(_zwif*, uint8_t a, uint8_t b) { g_sink += a + b; }
void McEp(_zwif*, uint8_t a, uint8_t b, uint8_t c) { g_sink += a + b + c; }
void McFind(_zwif*, zwmc_ep_find_t* r) {
  if (r->eps) Touch(r->eps, r->ep_cnt);
}
void AccSup(zwifd_p d, zwacc_rec_t* r) { Desc(d), Touch(r, sizeof *r); }
void AccCmd(zwifd_p d, uint8_t, uint8_t, uint8_t* c, uint8_t n) { Desc(d), Touch(c, n); }
void Mtr(zwifd_p d, zwmeter_desc_p r, int) { Desc(d), Touch(r, sizeof *r); }
void Name(_zwif*, uint8_t* t, uint8_t n, uint8_t) { Touch(t, n); }
void Av(zwifd_p d, uint16_t n, uint8_t* m, int) { Desc(d), Touch(m, n); }
// Sensor-like and access classes.
void Bsnsr(zwifd_p d, uint8_t s, uint8_t t, time_t) { Desc(d), g_sink += s + t; }
void Types(zwifd_p d, uint8_t n, uint8_t* t, int) { Desc(d), Touch(t, n); }
void Snsr(zwifd_p d, zwsensor_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void Units(zwifd_p d, uint8_t t, uint8_t m, int) { Desc(d), g_sink += t + m; }
void AlrmSnsr(zwifd_p d, zwalrm_snsr_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void Meter(zwifd_p d, zwmeter_dat_p r, time_t) { Desc(d), Touch(r, sizeof *r); }
void MeterCap(zwifd_p d, zwmeter_cap_p r, int) { Desc(d), Touch(r, sizeof *r); }
void Pulse(zwifd_p d, uint32_t n) { Desc(d), g_sink += n; }
void Alrm(zwifd_p d, zwalrm_p r, time_t) { Desc(d), Touch(r, sizeof *r + r->ex_evt_len); }
void AlrmSup(zwifd_p d, uint8_t, uint8_t n, uint8_t* t, int) { Desc(d), Touch(t, n); }
void AlrmEvt(zwifd_p d, uint8_t, uint8_t n, uint8_t* e, int) { Desc(d), Touch(e, n); }
void DlckOp(zwifd_p d, zwdlck_op_p r, time_t, uint16_t) { Desc(d), Touch(r, sizeof *r); }
void DlckCfg(zwifd_p d, zwdlck_cfg_p r, time_t, uint16_t) { Desc(d), Touch(r, sizeof *r); }
void DlckCap(zwifd_p d, zwdlck_cap_p r, int) {
  Desc(d), Touch(r->op_type, r->op_type_cnt), Touch(r->lck_mode, r->lck_mode_cnt);
}
void Usr(zwifd_p d, zwusrcod_p r) { Desc(d), Touch(r->code, r->code_len); }
void UsrN(zwifd_p d, uint16_t n, int) { Desc(d), g_sink += n; }
void UsrCap(zwifd_p d, zwusrcod_cap_p r, int) { Desc(d), Touch(r, sizeof *r); }
void UsrKp(zwifd_p d, uint8_t m, time_t, uint16_t) { Desc(d), g_sink += m; }
void UsrExt(zwifd_p d, zwusrcod_ext_p e, uint8_t n, uint16_t) {
  Desc(d);
  for (uint8_t k = 0; k < n; k++) Touch(e[k].code, e[k].code_len);
}
void UsrMs(zwifd_p d, uint8_t* c, uint8_t n) { Desc(d), Touch(c, n); }
void UsrSum(zwifd_p d, uint16_t s) { Desc(d), g_sink += s; }

struct Slot {
  uint16_t cls;
  uint8_t rpt;
  zwrep_fn cb;
};
template <typename F>
zwrep_fn C(F f) {
  return reinterpret_cast<zwrep_fn>(f);
}
const Slot kSlots[] = {
    {0x20, 0x03, C(Level)},  {0x25, 0x03, C(Level)},  {0x26, 0x03, C(Level)},
    {0x26, 0x07, C(LvlSup)}, {0x80, 0x03, C(Batt)},   {0x80, 0x05, C(Health)},
    {0x84, 0x06, C(Wkup)},   {0x84, 0x0A, C(Wkup)},   {0x7E, 0x02, C(Anti)},
    {0x5E, 0x02, C(Zwplus)}, {0x60, 0x05, C(McInst)}, {0x60, 0x08, C(McEp)},
    {0x60, 0x0C, C(McFind)}, {0x9B, 0x02, C(AccSup)}, {0x9B, 0x05, C(AccCmd)},
    {0x3D, 0x02, C(Mtr)},    {0x77, 0x03, C(Name)},   {0x77, 0x06, C(Name)},
    {0x94, 0x03, C(Av)},     {0x94, 0x05, C(Av)},
    // Sensor-like and access classes.
    {0x30, 0x03, C(Bsnsr)},  {0x30, 0x04, C(Types)},  {0x31, 0x05, C(Snsr)},
    {0x31, 0x02, C(Types)},  {0x31, 0x06, C(Units)},  {0x9C, 0x02, C(AlrmSnsr)},
    {0x9C, 0x04, C(Types)},  {0x32, 0x02, C(Meter)},  {0x32, 0x04, C(MeterCap)},
    {0x35, 0x05, C(Pulse)},  {0x71, 0x05, C(Alrm)},   {0x71, 0x08, C(AlrmSup)},
    {0x71, 0x02, C(AlrmEvt)}, {0x62, 0x03, C(DlckOp)}, {0x62, 0x06, C(DlckCfg)},
    {0x62, 0x08, C(DlckCap)}, {0x63, 0x03, C(Usr)},    {0x63, 0x05, C(UsrN)},
    {0x63, 0x07, C(UsrCap)}, {0x63, 0x0A, C(UsrKp)},  {0x63, 0x0D, C(UsrExt)},
    {0x63, 0x10, C(UsrMs)},  {0x63, 0x12, C(UsrSum)},
};

_zwnet* Net() {
  static _zwnet* net = [] {
    _zwnet* n = zwnet_ctx_alloc(nullptr);
    detail::MtxGuard lock(n->mtx);
    n->ctl.nodeid = 1;
    _zwnode* node = zwnode_add(n, 5);
    for (int c = 0; c < 256; c++) {
      if (!zwif_rep_hdlr_find(static_cast<uint16_t>(c))) continue;
      // The highest version each class knows, so that every report has a slot.
      if (_zwif* i = zwif_create(static_cast<uint16_t>(c), 8, 0)) zwif_add(&node->ep, i);
    }
    for (const Slot& s : kSlots) {
      _zwifd d{};
      if (zwnet_get_if_by_id(n, 5, 0, s.cls, &d) == 0) zwif_set_report(&d, s.cb, s.rpt);
    }
    return n;
  }();
  return net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  _zwnet* net = Net();
  _zwif* intf;
  {
    detail::MtxGuard lock(net->mtx);
    intf = zwif_get_by_id(net, 5, 0, data[0]);
  }
  if (!intf) return 0;
  // An exact-length copy, so that a read past the command is caught.
  auto* cmd = static_cast<uint8_t*>(malloc(size));
  memcpy(cmd, data, size);
  zwif_rep_hdlr(intf, cmd, static_cast<uint16_t>(size), 0);
  free(cmd);
  return 0;
}
