// Association Command Configuration (0x9B) report handler (its requests are in
// cc/association.cc).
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

int zwif_acc_rep_hdlr(_zwnet* net, _zwif* intf, uint8_t* cmd, uint16_t len, zwrep_fn rpt_cb,
                      zwrep_fn, int locked) {
  if (len < 2 || !rpt_cb) return 0;
  _zwifd ifd{};
  {
    MtxGuard lock(net->mtx);
    zwif_get_desc(intf, &ifd);
  }
  if (cmd[1] == 0x02) {
    if (len < 7) return 0;
    zwacc_rec_t rec{};
    rec.cmd_cfg = cmd[2] & 1;
    rec.cfg = (cmd[2] >> 1) & 1;
    rec.max_len = static_cast<uint8_t>(cmd[2] >> 2);
    rec.free_rec = static_cast<uint16_t>(cmd[3] << 8 | cmd[4]);
    rec.max_rec = static_cast<uint16_t>(cmd[5] << 8 | cmd[6]);
    zwif_rep_cb_call(net, locked, [&] { reinterpret_cast<zwrep_acc_sup_fn>(rpt_cb)(&ifd, &rec); });
    return 1;
  }
  if (cmd[1] != 0x05 || len < 6) return 0;
  const uint8_t clen = cmd[5];
  if (len <= 5u + clen) return 0;
  zwif_rep_cb_call(net, locked, [&] {
    reinterpret_cast<zwrep_acc_cmd_fn>(rpt_cb)(&ifd, cmd[2], cmd[3], cmd + 6, clen);
  });
  return 1;
}

}  // namespace hubwarden::zwave::lib
