// The report dispatch of an interface and the rows of the classes built here.
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/zwif_int.h"
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwutil.h"

namespace hubwarden::zwave::lib {

namespace {

// In the order of the library's dispatch table.
constexpr zwif_rep_row kCmnRows[] = {
    {0x7E, zwif_antitheft_rep_hdlr},  // Anti-theft Unlock
    {0x9B, zwif_acc_rep_hdlr},        // Association Command Configuration
    {0x20, zwif_basic_rep_hdlr},      // Basic
    {0x80, zwif_battery_rep_hdlr},    // Battery
    {0x5A, zwif_dev_rst_rep_hdlr},    // Device Reset Locally
    {0x3D, zwif_mtr_tbl_rep_hdlr},    // Meter Table Monitor
    {0x60, zwif_mul_ch_rep_hdlr},     // Multi Channel
    {0x77, zwif_nameloc_rep_hdlr},    // Node Naming and Location
    {0x94, zwif_av_rep_hdlr},         // Simple AV Control
    {0x25, zwif_switch_rep_hdlr},     // Binary Switch
    {0x26, zwif_level_rep_hdlr},      // Multilevel Switch
    {0x84, zwif_wakeup_rep_hdlr},     // Wake Up
    {0x5E, zwif_zwplus_rep_hdlr},     // Z-Wave Plus Info
};

// A network-execution request (kind 0: probe a locally reset node).
struct RstExecReq {
  uint16_t node_id;
  uint8_t kind;
  uint16_t count;
  void* data;
};

}  // namespace

const zwif_rep_row* zwif_rep_rows_cmn(size_t* cnt) {
  *cnt = sizeof kCmnRows / sizeof kCmnRows[0];
  return kCmnRows;
}

void zwnet_rst_locally_queue(_zwnet* net, uint16_t node_id) {
  const RstExecReq r{node_id, 0, 0, nullptr};
  zwnet_nw_exec_queue(net, &r, sizeof r);
}

int zwif_rep_hdlr(_zwif* intf, uint8_t* cmd, uint16_t len, int locked) {
  if (!intf || !intf->ep || !intf->ep->node || !intf->ep->node->net) return 0;
  uint16_t cls;
  uint8_t c;
  if (!zwutil_cls_cmd_parse(cmd, len, &cls, &c)) return 0;
  _zwnet* net = intf->ep->node->net;
  zwrep_fn rpt_cb = nullptr, sm_cb = nullptr;
  {
    detail::MtxGuard lock(net->mtx);
    for (int k = 0; k < intf->rpt_num; k++) {
      if (intf->rpt[k].rpt_cmd == c) {
        rpt_cb = intf->rpt[k].rpt_cb;
        sm_cb = intf->rpt[k].sm_rpt_cb;
        break;
      }
    }
  }
  // The state-machine callback only for the reports the library's machines always follow
  // (no single-end-point interview job exists here).
  const bool sm_open = (cls == 0x80 && c == 0x03) || cls == 0x84 || cls == 0x22;
  if (!sm_open) sm_cb = nullptr;
  size_t n = 0;
  const zwif_rep_row* rows = zwif_rep_rows_cmn(&n);
  for (size_t k = 0; k < n; k++) {
    if (rows[k].cls == cls) return rows[k].hdlr(net, intf, cmd, len, rpt_cb, sm_cb, locked);
  }
  return 0;
}

}  // namespace hubwarden::zwave::lib
