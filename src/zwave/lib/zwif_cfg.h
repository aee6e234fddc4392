// Records and calls of the Configuration (0x70) interface and the interface state machines
// that carry its bulk set. Included by zwif.h. The parameter record the Z-Wave driver reads
// keeps its size (checked below).
#pragma once

#include <cstdint>

namespace hubwarden::zwave::lib {

struct _zwifd;
struct _zwif;
struct _zwnet;
struct zwcfg_param_ent;
struct zwcfg_info_lst;
typedef _zwifd* zwifd_p;

// ---- Configuration (0x70) --------------------------------------------------------------------
// One parameter value: `size` bytes of `data` used, most significant first.
struct zwconfig_t {
  uint8_t param_num;
  uint8_t size;  // 1, 2 or 4
  uint8_t data[4];
  uint8_t use_default;  // non-zero: the device restores the default
};
static_assert(sizeof(zwconfig_t) == 7);
typedef zwconfig_t* zwconfig_p;
typedef void (*zwrep_config_fn)(zwifd_p ifd, zwconfig_p param);

constexpr uint16_t kZwCfgBulkMax = 255;
// A bulk set: `cnt` parameters from `first`, each `size` bytes.
struct zwcfg_bulk_req_t {
  uint16_t first;
  uint8_t cnt;
  uint8_t size;  // 1, 2 or 4
  uint8_t handshake;
  uint8_t dflt;
  uint32_t val[kZwCfgBulkMax];
};
struct zwcfg_bulk_ent_t {
  uint8_t size;
  uint32_t value;  // host order
};
// A bulk report: `cnt` entries from parameter `first`.
struct zwcfg_bulk_rpt_t {
  uint16_t first;
  uint8_t cnt;
  uint8_t handshake;
  uint8_t dflt;
  zwcfg_bulk_ent_t ent[kZwCfgBulkMax];
};
typedef void (*zwrep_cfg_bulk_fn)(zwifd_p ifd, zwcfg_bulk_rpt_t* rpt);
// Interview callbacks (interface object first): a name or information text of a parameter
// is complete; the properties of a parameter.
typedef void (*zwrep_cfg_txt_fn)(_zwif* intf, uint16_t param_num);
typedef void (*zwrep_cfg_prop_fn)(_zwif* intf, zwcfg_param_ent* ent, uint8_t bulk_sup,
                                  uint16_t next_param);

// Longest parameter name or information text kept (bytes, whole UTF-8 characters).
constexpr uint16_t kZwCfgTxtMax = 1024;

int zwif_config_get(zwifd_p ifd, uint8_t param_num);
// Checks the value against the parameter's information when the library holds it; with
// use_default the caller's record becomes size 4, value 0.
int zwif_config_set(zwifd_p ifd, zwconfig_p param);
int zwif_config_bulk_get(zwifd_p ifd, uint16_t first, uint8_t cnt);
// 3 (kZwSendPending) when the first frame went out, else kZwErrBusy; a count of 1 clears the
// caller's handshake flag.
int zwif_config_bulk_set(zwifd_p ifd, zwcfg_bulk_req_t* req);
int zwif_config_prm_reset(zwifd_p ifd);
// A new deep copy of the parameter information (free it with zwif_config_info_free).
int zwif_config_info_get(zwifd_p ifd, zwcfg_info_lst** lst);
void zwif_config_info_free(zwcfg_info_lst* lst);

// Collects a bulk report into the interface's bulk context (from_rpt: a bulk get's report,
// else the bulk set's handshake report); 1 when the collection is complete and copied into
// `rec`. Takes the network mutex.
int zwif_cfg_bulk_rpt_hdlr(const _zwifd* ifd, zwcfg_bulk_rpt_t* rec, uint8_t to_follow,
                           int from_rpt);

// Bulk context of a Configuration interface (its tmp_data): the bulk set's progress and
// request, the two accumulators and the reports a bulk get still expects.
struct zwcfg_bulk_ctx {
  uint8_t remain;        // parameters not sent yet
  uint8_t remain_saved;  // before the last frame
  uint16_t last_rpt;     // first parameter of the last handshake report taken
  uint16_t max_frm;      // largest frame
  zwcfg_bulk_req_t req;
  zwcfg_bulk_rpt_t set_acc;
  zwcfg_bulk_rpt_t get_acc;
  int16_t get_expect;  // -1 before the first report
};
// The interface's bulk context, created zeroed when missing (mutex held); null on failure.
zwcfg_bulk_ctx* zwif_cfg_bulk_ctx(_zwif* intf);
// A Bulk Set frame of the context's next parameters (frm of at least max_frm bytes); its
// length, or kZwErrValue.
int ifsm_cfg_bulk_build(zwcfg_bulk_ctx* c, uint8_t* frm);
// The longest prefix of whole UTF-8 characters of txt[0..len) within max bytes.
uint16_t zwif_utf8_prefix(const uint8_t* txt, uint16_t len, uint16_t max);

// ---- Interface state machines ------------------------------------------------------------------
struct _ifsm_ctx;
// The interface state-machine context of a network (null when it cannot be allocated);
// shutdown stops its machines (mutex taken), exit frees it.
_ifsm_ctx* ifsm_ctx_init(_zwnet* net);
void ifsm_ctx_shutdown(_ifsm_ctx* ctx);
void ifsm_ctx_exit(_ifsm_ctx* ctx);
// Configuration machine events.
constexpr int kIfsmCfgEvtTmout = 0;
constexpr int kIfsmCfgEvtStart = 1;
constexpr int kIfsmCfgEvtRpt = 2;
constexpr int kIfsmCfgEvtTx = 3;
constexpr int kIfsmCfgEvtStop = 4;
struct ifsm_cfg_start_t {
  const _zwifd* ifd;
  const zwcfg_bulk_req_t* req;
};
// Return-route machine events.
constexpr int kIfsmRrEvtTmout = 0;
constexpr int kIfsmRrEvtStart = 1;
constexpr int kIfsmRrEvtTx = 2;
constexpr int kIfsmRrEvtDel = 3;
constexpr int kIfsmRrEvtAssign = 4;
constexpr int kIfsmRrEvtStop = 5;
// Completion of an association add: (interface descriptor, status, user parameter); 0 sent,
// 1 time-out, 2 or 3 failure.
typedef void (*zwrep_grp_add_fn)(zwifd_p ifd, uint8_t sts, void* usr_param);
struct ifsm_rr_start_t {
  const _zwifd* ifd;
  const uint8_t* cmd;
  const uint16_t* dst;
  zwrep_grp_add_fn cb;
  void* usr_param;
  uint8_t cmd_len;
  uint8_t dst_cnt;
};
// Results of events 2 to 4.
struct ifsm_rr_sts_t {
  uint16_t node_id;
  int sts;
};
// Event 1: 0 started, 1 done at once, or a negative code; event 5: kZwErrShutdown; others
// kZwErrBusy.
int ifsm_rr_sm(_zwnet* net, int evt, void* data);

// A handshake Bulk Report; when it completes the bulk set, `rpt` holds the collected record
// and `done` the callback the caller runs without the network mutex.
struct ifsm_cfg_rpt_t {
  const _zwifd* ifd;
  zwcfg_bulk_rpt_t* rpt;
  uint8_t to_follow;
  zwrep_cfg_bulk_fn done;
};
struct ifsm_cfg_tx_t {
  int sts;
  _zwif* intf;
};
// Event 1: 1 when the first frame went out, else 0.
int ifsm_config_sm(_zwnet* net, int evt, void* data);
// The handshake Bulk Report of a running bulk set (mutex held): event 2 of the machine; the
// callback to run without the mutex when it completed the set, else null.
zwrep_cfg_bulk_fn ifsm_config_bulk_cb(const _zwifd* ifd, zwcfg_bulk_rpt_t* rpt, uint8_t to_follow);

}  // namespace hubwarden::zwave::lib
