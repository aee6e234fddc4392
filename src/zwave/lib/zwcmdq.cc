/*
 * Frees a node's queued commands from the outside in: each queue entry first releases its own list
 * of post-send actions, then itself.
 */
#include "zwave/lib/zwcmdq.h"

#include <cstdlib>
#include <cstring>

namespace hubwarden::zwave::lib {

void zwif_cmd_q_xtra_rm(zwnet_p, _util_lst** xtra_hd) {
  if (!xtra_hd) return;
  _util_lst* e = *xtra_hd;
  *xtra_hd = nullptr;
  while (e) {
    // The link is read before free releases the entry holding it.
    _util_lst* nxt = e->next;
    cmd_q_xtra_t x;
    // Copying the record out avoids relying on wr_buf's alignment.
    memcpy(&x, e->wr_buf, sizeof x);
    free(x.rr);
    free(e);
    e = nxt;
  }
}

void zwnode_mul_cmd_rm_q(zwnet_p net, _util_lst** q_hd) {
  if (!q_hd) return;
  _util_lst* e = *q_hd;
  *q_hd = nullptr;
  while (e) {
    _util_lst* nxt = e->next;
    auto* ent = reinterpret_cast<_cmd_q_ent*>(e->wr_buf);
    // The action list is reachable only through this entry, so it must go first.
    zwif_cmd_q_xtra_rm(net, &ent->xtra);
    free(e);
    e = nxt;
  }
}

void zwnode_cmd_q_rm(_zwnode* node) {
  zwnode_mul_cmd_rm_q(node->net, &node->mul_cmd_q_hd);
  node->mul_cmd_q_cnt = 0;
}

void zwnode_wait_cmd_q_rm(_zwnode* node) {
  zwnode_mul_cmd_rm_q(node->net, &node->wait_cmd_q_hd);
  node->wait_cmd_q_cnt = 0;
}

}  // namespace hubwarden::zwave::lib
