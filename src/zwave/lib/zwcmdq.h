// Node command queues: queued commands (wait queue and Multi Command batch queue) with
// their post-send actions.
#pragma once

#include <cstdint>

#include "zwave/lib/util_list.h"
#include "zwave/lib/zwnet.h"
#include "zwave/lib/zwnode.h"

namespace hubwarden::zwave::lib {

constexpr int kCmdQMaxLen = 223;  // longest queued command

// Post-send action (the data of a _util_lst entry); owns its record.
constexpr uint16_t kCmdQXtraDelRr = 5;  // delete return routes after the send
struct cmd_q_xtra_t {
  add_grp_rr_t* rr;
  uint16_t kind;
  uint16_t node_id;
};

// Queued command (the data of a _util_lst entry, followed by its bytes).
struct _cmd_q_ent {
  _zwifd ifd;
  _util_lst* xtra;  // post-send actions, or null
  uint16_t cmd_id;
  uint8_t cmd_num;
  uint8_t wait;  // waits for a report
  uint8_t len;
  uint8_t dat_buf[];
};

// Frees every action of the list with its record (the head becomes null).
void zwif_cmd_q_xtra_rm(zwnet_p net, _util_lst** xtra_hd);
// Frees every queued command of the queue with its actions (the head becomes null).
void zwnode_mul_cmd_rm_q(zwnet_p net, _util_lst** q_hd);
// Empty the node's batch queue / wait queue (counts to 0). Mutex held.
void zwnode_cmd_q_rm(_zwnode* node);
void zwnode_wait_cmd_q_rm(_zwnode* node);

}  // namespace hubwarden::zwave::lib
