// Meter Table Monitor (0x3D) report handler (the gets that ask for it are in cc/meter.cc).
#include <cstdlib>
#include <cstring>
#include <span>

#include "zip/cc/interface_internal.h"
#include "zip/internal.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/node/command_queue.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

// Up to `cap` characters of a count-prefixed text (count in the low 5 bits of byte 2).
void MtrText(const uint8_t* cmd, uint16_t len, char* out, size_t cap) {
  size_t n = cmd[2] & 0x1F;
  if (n > static_cast<size_t>(len - 3)) n = len - 3;
  if (n > cap - 1) n = cap - 1;
  memcpy(out, cmd + 3, n);
  out[n] = '\0';
}

}  // namespace

int zwif_mtr_tbl_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                          zwrep_fn sm_rpt_cb, int locked) {
  if (len < 3) return 0;
  _zwifd ifd{};
  if (cmd[1] == 0x04) {  // Table ID Report
    {
      MtxGuard lock(net->mtx);
      zwif_get_desc(intf, &ifd);
      net->meter_desc = zwmeter_desc_t{};
      net->meter_desc.caps = 0x01;
      if (intf->ep && zwif_find_cls(intf->ep->intf, 0x3C)) net->meter_desc.caps |= 0x02;
      MtrText(cmd, len, net->meter_desc.id, sizeof net->meter_desc.id);
    }
    zwif_get_report(&ifd, nullptr, 0, 0x01, zwif_exec_cb);
    return 1;
  }
  if (cmd[1] != 0x02) return 0;
  zwmeter_desc_t desc;
  {
    MtxGuard lock(net->mtx);
    zwif_get_desc(intf, &ifd);
    MtrText(cmd, len, net->meter_desc.admin, sizeof net->meter_desc.admin);
    desc = net->meter_desc;
    zwif_data_2lvl_rm(intf);
    if ((intf->data = malloc(sizeof desc)) != nullptr) {
      memcpy(intf->data, &desc, sizeof desc);
      intf->data_cnt = 1;
      intf->data_item_sz = sizeof desc;
      intf->b2lvldata = 0;
    }
  }
  for (zwrep_fn f : {sm_rpt_cb, rpt_cb}) {
    if (!f) continue;
    zwmeter_desc_t r = desc;
    zwif_rep_cb_call(net, locked, [&] { reinterpret_cast<zwrep_mtr_desc_fn>(f)(&ifd, &r, 1); });
  }
  return rpt_cb || sm_rpt_cb ? 1 : 0;
}

}  // namespace hubwarden::zwave::lib
