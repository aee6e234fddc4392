// Manufacturer Specific (0x72): the manufacturer, product type and product id report handler,
// for the node interview's machine (its callback takes the interface object).
#include <cstdlib>
#include <cstring>

#include "zip/cc/report_dispatch.h"
#include "zip/node/node_tree.h"

namespace hubwarden::zwave::lib {

int zwif_manf_rep_hdlr(_zwnet*, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb, zwrep_fn,
                       int) {
  if (len < 2) return 0;
  if (cmd[1] == 0x05) {  // Manufacturer Specific Report
    if (len < 8) return 0;
    zw_manf_rec rec{zwif_be16(cmd + 2), zwif_be16(cmd + 4), zwif_be16(cmd + 6)};
    if (rpt_cb) reinterpret_cast<zwrep_manf_fn>(rpt_cb)(intf, &rec);
    return rpt_cb ? 1 : 0;
  }
  if (cmd[1] == 0x07) {  // Device Specific Report
    if (len < 4) return 0;
    dev_id_t id{};
    id.type = cmd[2] & 0x07;
    id.format = static_cast<uint8_t>(cmd[3] >> 5);
    id.len = cmd[3] & 0x1F;
    if (4u + id.len > len) return 0;
    memcpy(id.dev_id, cmd + 4, id.len);
    if (rpt_cb) reinterpret_cast<zwrep_devid_fn>(rpt_cb)(intf, &id);
    return rpt_cb ? 1 : 0;
  }
  return 0;
}

}  // namespace hubwarden::zwave::lib
