// Commands nodes address to the controller (the client is the gateway's application):
// the held commands of learn mode and start-up, the answers of the controller (lifeline,
// group information, versions, Simple AV Control, Supervision Reports), and the
// multi-command machine that works off a node's Multi Command batch: it forwards items to
// the gateway's own node, collects the reports, and sends the answers back packed.
//
// Commands addressed to the controller (`network/multi_command.h`): the receive road
// (`network/receive.cc`) unwraps Supervision Get and Multi Command, holds commands of unknown
// senders while learn mode starts or the network has no node yet, and hands what nodes ask of the
// controller to `network/controller_commands.cc` (lifeline Association / Multi Channel Association
// / group information on the first group of `agi_grp`, Command Class versions, Simple AV Control,
// the forwarding table and supervised Sets inside a Multi Command, answers and Supervision Reports
// only while `ctl_propty` bit 0x04 says this client is the gateway's unsolicited destination).
// Inside a Multi Command answers become items of the batch, which `network/multi_command.cc` works
// off on its timer slot (`mul_cmd_sm_ctx.tmr_ctx`): items forwarded to the gateway's node
// (`zwnet_ctlr_send`), its reports collected for 1 s, answers packed into frames of 44/46/26 bytes
// by flags and encapsulation (`zwnet_mul_cmd_frm_limit`), the next frame after the previous one's
// send status. Held commands are replayed on the network-execution thread (kind 6), not under the
// caller's network mutex; at most `kHeldCmdLimit` (64) wait, in one array made at the first, and a
// further one drops the oldest
// (`appl_cmd_dropped`, a trace line at each power of two and one at the replay), since any host
// that reaches the client's port can send them. Learn mode and controller change:
// `network/learn_mode.cc`, `network/add_remove.cc`; kind 5 retries a node update that found an
// operation running.
#pragma once

#include <cstdint>

#include "zip/network/machines.h"
#include "zip/network/receive.h"
#include "zip/platform/list.h"
#include "zip/protocol/application.h"

namespace hubwarden::zwave::lib {

// A command held back (learn mode, or no node yet): at most 44 bytes. At most
// kHeldCmdLimit of them wait (the array is made for them all at the first one); a further
// command drops the oldest, counted in appl_cmd_dropped and in a trace line at each power
// of two, since any host that reaches the client's port can send them.
constexpr uint16_t kHeldCmdMax = 44;
constexpr uint16_t kHeldCmdLimit = 64;
struct zwnet_held_cmd {
  uint16_t len;
  uint8_t cmd[kHeldCmdMax];
  frm_rx_info ep_addr;
  zwnet_rx_info rx;  // rx.ep_addr points at ep_addr when it is dispatched
};

// An item of a batch. Kinds: 0 forward to the gateway's node, 1 forward and collect the
// report (rpt of class cls), 2 a ready answer.
constexpr uint8_t kMcmdFwd = 0;
constexpr uint8_t kMcmdFwdRpt = 1;
constexpr uint8_t kMcmdAnswer = 2;
struct zwnet_mcmd_item {
  uint8_t kind;
  uint8_t rpt;
  uint16_t cls;
  uint8_t len;
  uint8_t cmd[];
};

// One batch: its items, the answer form (non-zero: Multi Command Encapsulations), the send
// parameters of the answers (data filled at send time).
struct zwnet_mcmd_req {
  _util_lst* items;
  int mcmd_resp;
  appl_snd_prm snd_prm;
};

// The machine. sta: 0 idle, 1 waiting for the gateway's report, 2 pause after a forwarded
// command, 3 an answer is being sent, 4 stopped.
struct zwnet_mul_cmd_ctx {
  uint8_t sta;
  zwnet_sm_tmr tmr_ctx;
  uint8_t* mcmd_buf;  // 0x8F 0x01 count, then the answers each after its length byte
  uint8_t wr_idx;
  uint8_t rd_idx;
  uint8_t rpt;
  uint16_t rpt_cls;
  uint16_t resnd_cnt;
  zwnet_mcmd_req req;
};

// The network's commands addressed to the controller (a part of _zwnet, network/context.h).
struct zwnet_mul_cmd_part;
// The network holding the part (network/context.h), to the lock analysis the network itself
// (as zwhost): `zwmcmdhost(this)->mtx` is the network mutex.
zwnet_host* zwmcmdhost(zwnet_mul_cmd_part* part) ABSL_LOCK_RETURNED(part);
struct zwnet_mul_cmd_part {
  // The batches' queue lock: made by the start, destroyed by the teardown; taken (by the
  // list calls) under the network mutex, never the other way round.
  plt_mtx_t* mul_cmd_sm_mtx ABSL_ACQUIRED_AFTER(zwmcmdhost(this)->mtx);
  // Held commands, the items of the Multi Command being dispatched and the multi-command
  // machine (under the network mutex), the queue of batches (under mul_cmd_sm_mtx).
  zwnet_held_cmd* appl_cmd_saved ABSL_GUARDED_BY(zwmcmdhost(this)->mtx)
      ABSL_PT_GUARDED_BY(zwmcmdhost(this)->mtx);  // room for kHeldCmdLimit, or null
  uint16_t appl_cmd_cnt ABSL_GUARDED_BY(zwmcmdhost(this)->mtx);
  // The oldest held commands dropped since the list was emptied.
  uint32_t appl_cmd_dropped ABSL_GUARDED_BY(zwmcmdhost(this)->mtx);
  _util_lst* mul_cmd_hd ABSL_GUARDED_BY(zwmcmdhost(this)->mtx);
  _util_lst* mul_cmd_sm_hd ABSL_GUARDED_BY(mul_cmd_sm_mtx);
  zwnet_mul_cmd_ctx mul_cmd_sm_ctx ABSL_GUARDED_BY(zwmcmdhost(this)->mtx);
};

constexpr int kMcmdEvtTmout = 0;
constexpr int kMcmdEvtRpt = 1;  // data: the report, len
constexpr int kMcmdEvtTxSts = 2;
constexpr int kMcmdEvtResend = 3;
constexpr int kMcmdEvtNext = 4;
constexpr int kMcmdEvtStop = 5;
constexpr uint16_t kMcmdBufSz = 200;

// Mutex held; the state after the event.
int zwnet_mul_cmd_sm(_zwnet* net, int evt, const uint8_t* data, uint16_t len)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);
// Frees the queued batches and the machine's buffer (teardown, machine stopped; mutex held).
void zwnet_mul_cmd_free(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);
// The frame limit of packed answers for the batch's send flags and encapsulation format:
// 26 (S2 encapsulation), 46 (S0 or a secure origin), else 44.
uint16_t zwnet_mul_cmd_frm_limit(uint16_t flag, uint16_t encap_fmt);
// Sends bytes to the gateway's own node: 0, kZwErrBusy, or kZwErrOpFailed.
int zwnet_ctlr_send(_zwnet* net, const uint8_t* buf, uint16_t len, tx_cmplt_cb_t cb, void* user);
// 1 when count entries of {length, command} are present, each non-empty, within len.
int zwnet_mul_cmd_valid(uint8_t count, const uint8_t* buf, uint16_t len);
// 1 when a supervised Set inside a Multi Command may be forwarded (Powerlevel Set, Test
// Node Set, Indicator Set).
int zwnet_spv_set_chk(const uint8_t* cmd, uint16_t len);
// Appends an item to the batch being dispatched (mutex held); nothing when the gateway's
// unsolicited destination is not this client.
void zwnet_mul_cmd_item_add(_zwnet* net, uint8_t kind, uint8_t rpt, uint16_t cls,
                            const uint8_t* cmd, uint8_t len)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);
// Queues the batch of the last dispatched Multi Command for the machine (mutex held).
void zwnet_mul_cmd_batch_end(_zwnet* net, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);

// An answer of the controller to the request's sender: the result of zw_send_data,
// kZwErrUnsupported (not the unsolicited destination), kZwErrMemory. encap may be null.
int zwnet_ctlr_rpt_send(_zwnet* net, const uint8_t* buf, uint16_t len, uint16_t dst,
                        const frm_rx_info* ep_addr, int secure, const uint16_t* encap);
// The Supervision Report of a supervised request; kZwErrDisallowed when none is due.
int zwnet_spv_rpt_send(const zwnet_rx_info* rx, uint8_t status);
// The controller's own handling of a command addressed to it (the controller has an
// interface of the class; security checked): a dispatcher result. unhandled is set when
// the command goes on to the application's unhandled_cmd.
int zwnet_ctlr_cmd(_zwnet* net, uint8_t* cmd, uint16_t len, zwnet_rx_info* rx, uint16_t cls,
                   uint8_t op, bool* unhandled);
// Simple AV Control from a node's end point to the controller: 0.
int zwnet_ctlr_av(_zwnet* net, const uint8_t* cmd, uint16_t len, zwnet_rx_info* rx,
                  const _zwepd* ep);
// Holds the command when learn mode or the start-up is not ready for it (mutex held): 1
// held (or dropped for lack of memory), 0 go on.
int zwnet_cmd_hold(_zwnet* net, const uint8_t* cmd, uint16_t len, const zwnet_rx_info* rx)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);
// Drops the held commands (mutex held).
void zwnet_held_cmd_clear(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(zwhost(net)->mtx);
// Network-execution kind 6: dispatch held commands in order, without the mutex; false for
// other kinds.
bool zwnet_held_cmd_exec(_zwnet* net, const zwnet_nw_exec_req& req);

// Dispatches the commands held back during start-up (network/controller_commands.cc; mutex held).
void zwnet_appl_cmd_replay(zwnet_p net);

}  // namespace hubwarden::zwave::lib
