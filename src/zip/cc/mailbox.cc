// Mailbox (0x69) report handler: the configuration the controller-information machine reads.
#include <cstdlib>
#include <cstring>

#include "zip/cc/report_dispatch.h"
#include "zip/node/node_tree.h"

namespace hubwarden::zwave::lib {

int zwif_mailbox_rep_hdlr(_zwnet*, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                          zwrep_fn, int) {
  if (len < 23 || cmd[1] != 0x03) return 0;  // Mailbox Configuration Report
  zw_mailbox_cfg cfg{};
  cfg.sup_modes = (cmd[2] >> 3) & 0x03;
  cfg.mode = cmd[2] & 0x07;
  cfg.capacity = zwif_be16(cmd + 3);
  memcpy(cfg.dst_ip, cmd + 5, 16);
  cfg.dst_port = zwif_be16(cmd + 21);
  if (rpt_cb) reinterpret_cast<zwrep_mailbox_fn>(rpt_cb)(intf, &cfg);
  return rpt_cb ? 1 : 0;
}

}  // namespace hubwarden::zwave::lib
