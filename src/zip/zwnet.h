// The public interface of the Z/IP client library, as the Z-Wave driver includes it:
// result codes, the network, node, end point and interface descriptors, the
// initialisation record with its callbacks, the notification records, and the lookups over
// the node tree.
//
// Callers hold descriptors (value copies), never pointers into the library's node tree:
// every call that takes a descriptor finds the object again under the network mutex and
// fails with kZwErrNodeNotFound, kZwErrEpNotFound or kZwErrIntfNotFound when it is gone.
//
// C-style on purpose: plain records, function pointers with a void* user pointer, integer
// results; nothing C++ (types, exceptions) crosses this interface.
//
// Layers, bottom up, a folder each (one unity batch per folder, so names local to a file differ
// within its folder), each including only those below it (`scripts/check/layers`); this folder
// holds the interface (`zwnet.h`, `zwif*.h`), between transport and protocol:
// - `platform/`: `plt_` (recursive mutexes, semaphores, monotonic condition waits, 256 KiB named
//   threads with signals blocked, timers, the test time scale: waits divide their milliseconds by
//   `plt_test_time_scale_get()`), lists and message loops (`list.h`), node-id lists, addresses
//   and whole-file replacement (`address_file.h`), the library's helpers (`internal.h`).
// - `transport/`: UDP and DTLS-PSK (`transport.h`, `dtls.h`), gateway discovery (`discovery.h`).
// - `protocol/`: the Z/IP frame (`frame.h`), session (`session.h`) and application layers
//   (`application.h`, `zwhci_init`/`zwhci_exit`), network-management requests and reply decoding
//   (`network_management.h`, `network_management_reply.h`), command classification
//   (`command_util.h`).
// - `store/`: file names, whole-file reading and writing, CRCs (`files.h`), cJSON helpers
//   (`json.h`).
// - `node/`: the host, the network as every layer above sees it (`host.h`: the first part of the
//   context, and the calls the network fills), the node tree (`node_tree.h`), the command queues
//   (`command_queue.h`, their part of the context: `node_part.h`), the device database
//   (`device_database.h`), what a layer hands up to the callback thread (`callback_request.h`).
// - `cc/`: the command classes, a file a class or family (`interface_internal.h`; their part of
//   the context: `class_part.h`), their rows of the node-information file (`class_rows.h`), and
//   the report dispatch (`report_dispatch.h`).
// - `interview/`: the node and endpoint interviews and their per-class steps (`interview.h`).
// - `facility/`: polling for the application (`poll.h`), the device poll (`device_poll.h`), the
//   post-set poll (`post_set_poll.h`), supervision, event generation, the sleeping-device refresh
//   and the network health check.
// - `network/`: the network context (`context.h`: the parts of the layers, then its own), start
//   and stop, the callback dispatcher (`callback_dispatch.h`), the start-up machines
//   (`machines.h`), the operations (inclusion, learn mode, update, firmware, S2), the receive road
//   (`receive.h`), the node-information file (`node_info_file.h`) and its saving thread
//   (`network_save.h`).
// The driver includes `zwnet.h` only; result codes are the `kZwErr*` constants there.
//
// Lock order: network mutex -> `zip_mtx` -> `snd_mtx` -> session `wr_mtx` -> frame `wr_mtx` ->
// transport locks; `zip_seq_num_mtx`, `expect_mtx` and `node_tbl_mtx` are leaves. `zip_mtx` is
// never held across `zw_send_data` or a callback: a request registers its reply slot first and
// restores it when the send fails. One confirmed send is outstanding at a time (the send slot); no
// radio round trip is waited for under the network mutex: a confirmed send made while the caller
// holds it (`nowait_mtx`, asked with `plt_mtx_held`) and the slot is taken is queued (at most
// `kApplSndQMax`, 32; more get -115) and returns 0; the application callback thread sends the
// queue, oldest first, when the slot frees (a sender without the mutex that gets the slot sends the
// queue first), and a queued send that cannot leave (its node lost its address, a session error,
// 7.6 s in the queue) gives its callback that code as status (a request's reply slot then stays
// until its own timer ends it). So the interview, the health check, network-management requests and
// the update's Device Reset Locally never stall lookups and reads behind an acknowledgement. every
// thread entry and callback is wrapped so no exception leaves it.
//
// Report dispatch: `zwif_rep_hdlr` (`cc/report_dispatch.cc`) splits class and command, takes the
// interface's report slot callbacks and calls the one handler of the class from the table there
// (each class adds its row). Handlers are called with `locked` set by the receive road and the
// callback thread (the network mutex held once); they release it around the application's
// (descriptor) callbacks and never touch the interface after one; callbacks that take the interface
// object belong to the library's machines and run with the mutex held.
//
// Start-up machines (`network/machines.h`): controller information (`network/controller_info.cc`),
// initialisation
// (`network/init_machine.cc`, alone in its object so that a test program may bring its own),
// node-to-IP resolution and the application layer's hooks (`network/machines.cc`). Machine timers
// are slots
// (`zwnet_sm_tmr`): a callback of a stopped timer finds its slot re-armed or empty and does
// nothing. The simulator's gateway model (`tests/support/zipsim/gw_model.h`) plays the gateway's
// side of the start-up, each node's information (`GwNode` classes, listening, frequently
// listening), end point capabilities and aggregated members.
//
// Decoders of received bytes are pure functions of (buffer, length), tested on exact-length heap
// copies and fuzzed (`scripts/fuzz/zwave-lib`, clang + libFuzzer; a smoke pass runs in CI). Every
// count taken from a datagram is clamped to the bytes that arrived.
//
// Every entry point is declared in the header of the part that defines it (the saving facility in
// `network/network_save.h`, the interview machines in `interview/interview.h`, the initialisation
// machine in `network/machines.h`, the node-information file in `network/node_info_file.h`). No
// weak default may stand in for a function the library itself defines (a static archive does not
// pull an object just to override a weak symbol); a test program that brings its own initialisation
// machine or saving requests replaces an object the library keeps alone for that
// (`network/init_machine.cc`, `network/network_save_request.cc`).
//
// JSON: nlohmann-json, except the Z/IP library's own files, which use cJSON. Text from outside the
// process (HTTP bodies and uploaded files, the BLE co-processor's lines, stored token data) is read
// with `jsondepth::Parse` (`src/util/jsondepth/jsondepth.h`, header-only target `jsondepth`): more
// than 64 levels of arrays and objects is refused like malformed text, so the recursive walks that
// follow (copies, comparisons, `dump()`) stay within a connection's stack. Our own writer
// `EncodeJSON` keeps its open levels on the heap. A cloud or server answer that is only read field
// by field needs neither (nlohmann's parser and destructor do not recurse).
#pragma once

#include <cstdint>

#include "zip/platform/platform.h"
#include "zip/transport/discovery.h"
#include "zip/zwif.h"

namespace hubwarden::zwave::lib {

struct _zwnet;
typedef _zwnet* zwnet_p;

// ---- Result codes --------------------------------------------------------------------
// 0 success; 1 queued, 2 answered from the cache, 3 sent (under supervision) and pending;
// negative: failure. The driver names them (ErrorCode...) by these values.
constexpr int kZwErrNone = 0;
constexpr int kZwQueued = 1;
constexpr int kZwCacheAvail = 2;
constexpr int kZwSendPending = 3;
constexpr int kZwErrFailed = -1;
constexpr int kZwErrWrongIntf = -10;
constexpr int kZwErrNoResp = -11;
constexpr int kZwErrMemory = -12;
constexpr int kZwErrNodeNotFound = -13;
constexpr int kZwErrClassNotFound = -14;
constexpr int kZwErrIntfNotFound = -15;
constexpr int kZwErrIntfNoRepHdlr = -16;
constexpr int kZwErrLastOpNotDone = -17;
constexpr int kZwErrNotInList = -18;
constexpr int kZwErrOpFailed = -19;
constexpr int kZwErrEpNotFound = -20;
constexpr int kZwErrRptNotFound = -21;
constexpr int kZwErrNetNotFound = -22;
constexpr int kZwErrCmdVersion = -23;
constexpr int kZwErrPending = -24;
constexpr int kZwErrValue = -25;
constexpr int kZwErrQueueFull = -26;
constexpr int kZwErrUnsupported = -27;
constexpr int kZwErrFileOpen = -28;
constexpr int kZwErrFileWrite = -29;
constexpr int kZwErrFileEof = -30;
constexpr int kZwErrFile = -31;
constexpr int kZwErrFileHomeId = -32;
constexpr int kZwErrExpired = -33;
constexpr int kZwErrNoRes = -34;
constexpr int kZwErrEvent = -35;
constexpr int kZwErrTooLarge = -36;
constexpr int kZwErrTooSmall = -37;
constexpr int kZwErrTimeout = -38;
constexpr int kZwErrTransmit = -39;
constexpr int kZwErrNonceNotFound = -40;
constexpr int kZwErrAuth = -41;
constexpr int kZwErrSeqNumber = -42;
constexpr int kZwErrBusy = -43;
constexpr int kZwErrSecScheme = -44;
constexpr int kZwErrTransportIni = -45;
constexpr int kZwErrFrameIni = -46;
constexpr int kZwErrSessionIni = -47;
constexpr int kZwErrApplIni = -48;
constexpr int kZwErrUnexpected = -49;
constexpr int kZwErrNetworkIntf = -50;
constexpr int kZwErrIpAddr = -51;
constexpr int kZwErrVersion = -52;
constexpr int kZwErrIntfNoData = -53;
constexpr int kZwErrFileRead = -54;
constexpr int kZwErrParseFile = -55;
constexpr int kZwErrMissingEntry = -56;
constexpr int kZwErrDevcfgNotFound = -57;
constexpr int kZwErrDisallowed = -58;
constexpr int kZwErrPskTooShort = -59;
constexpr int kZwErrNoCacheAvail = -60;
constexpr int kZwErrNotApplicable = -61;
constexpr int kZwErrShutdown = -62;
constexpr int kZwErrPostSetPoll = -63;
constexpr int kZwErrOutOfOrder = -64;
// Association adds refused by the group's command list or the nodes' security keys.
constexpr int kZwErrAssocCmdIncompat = -65;  // a member lacks a class of the group's commands
constexpr int kZwErrAssocKeyMismatch = -66;  // a member's highest key is not the target's
constexpr int kZwErrAssocKeyMissing = -67;   // a member lacks the target's highest key
constexpr int kZwErrAssocKeyLower = -68;     // a member's key is not the target's highest

// ---- Sizes ---------------------------------------------------------------------------
constexpr int kZwNameMax = 32;     // end point name and location, bytes without terminator
constexpr int kZwDskTextMax = 48;  // DSK text with terminator
constexpr int kZwDevIdMax = 32;    // device id bytes
constexpr int kZwSwVerMax = 5;     // software version records of a node
constexpr int kZwAggrMembersMax = 126;
constexpr int kZwPskMax = 32;
constexpr int kZwPlInfoMax = 10;  // provisioning-list info records per entry
constexpr int kZwHealthEntMax = 2233;

// ---- Node, end point and interface descriptors ---------------------------------------

// Device id of a node (Manufacturer Specific device id report).
struct dev_id_t {
  uint8_t type;
  uint8_t format;
  uint8_t len;
  uint8_t dev_id[kZwDevIdMax];
};

// One software version of a node (Version report, version 3).
struct zwsw_ver_t {
  uint8_t type;
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint16_t build;
};

// Extended version record: hardware version and firmware versions.
struct ext_ver_t {
  uint8_t hw_ver;
  uint8_t fw_cnt;
  uint16_t rsvd;
  uint16_t fw_ver[];  // fw_cnt entries
};

// Z-Wave Plus information of an end point.
struct zwplus_info_t {
  uint8_t zwplus_ver;
  uint8_t node_type;
  uint8_t role_type;
  uint16_t instr_icon;
  uint16_t usr_icon;
};

// Node descriptor.
struct _zwnoded {
  uint16_t nodeid;
  uint8_t propty;  // kZwNodePropty* bits
  uint16_t vid;    // manufacturer id
  uint16_t _type;  // product type
  uint16_t pid;    // product id
  zwnet_p net;
  dev_id_t dev_id;
  uint16_t proto_ver;
  uint16_t app_ver;
  uint8_t lib_type;
  uint8_t category;
  uint8_t sensor;     // frequently listening
  uint8_t sleep_cap;  // wake-up node
  uint8_t listen;     // always listening
  uint8_t zwsw_ver_cnt;
  zwsw_ver_t zwsw_ver[kZwSwVerMax];
  uint8_t s2_keys_valid;
  uint8_t s2_grnt_keys;  // kZwKey* bits
  char s2_dsk[kZwDskTextMax];
  uint8_t restricted;
  // 1 while the node's status is down (1): the gateway lists it failed, or it stopped
  // answering; the status as the descriptor was taken.
  uint8_t down;
};
typedef _zwnoded* zwnoded_p;

// End point descriptor.
struct _zwepd {
  uint8_t generic;
  uint8_t specific;
  uint8_t epid;  // 0: the node itself (root end point)
  uint16_t nodeid;
  uint8_t aggr_ep_cnt;
  uint8_t aggr_members[kZwAggrMembersMax];
  zwnet_p net;
  char name[kZwNameMax + 1];  // UTF-8, terminated
  char loc[kZwNameMax + 1];
  zwplus_info_t zwplus_info;
};
typedef _zwepd* zwepd_p;

// Interface descriptor (one command class of one end point).
struct _zwifd {
  uint16_t cls;  // above 0xFF: extended class
  uint8_t ver;
  uint8_t real_ver;
  uint8_t propty;  // kZwIfPropty* bits
  uint8_t epid;
  uint16_t nodeid;
  uint8_t rsvd;  // 0 when filled; the group send uses it as an end point bit mask
  zwnet_p net;
};
typedef _zwifd* zwifd_p;

// Node property bits (_zwnoded.propty).
constexpr uint8_t kZwNodeProptyS0Cls = 0x01;     // has a Security (0x98) interface
constexpr uint8_t kZwNodeProptyS2Cls = 0x02;     // has a Security 2 (0x9F) interface
constexpr uint8_t kZwNodeProptySecure = 0x04;    // included securely
constexpr uint8_t kZwNodeProptyUnsecure = 0x08;  // included without security
constexpr uint8_t kZwNodeProptyIdentify = 0x10;  // announced the Node Identify indicator

// Interface property bits (_zwifd.propty).
constexpr uint8_t kZwIfProptySecure = 0x01;  // reached securely
constexpr uint8_t kZwIfProptyCount = 0x02;   // counted by zwif_count
constexpr uint8_t kZwIfProptyHidden1 = 0x40;
constexpr uint8_t kZwIfProptyHidden2 = 0x80;

// Granted security key bits.
constexpr uint8_t kZwKeyS2Unauth = 0x01;
constexpr uint8_t kZwKeyS2Auth = 0x02;
constexpr uint8_t kZwKeyS2Access = 0x04;
constexpr uint8_t kZwKeyS0 = 0x80;

// ---- Network descriptor -----------------------------------------------------------------
struct _zwnetd {
  uint32_t id;      // home id
  uint16_t ctl_id;  // controller node id
  uint8_t ctl_role;
  uint8_t ctl_cap;
  uint8_t ctl_zw_role;
  void* user;
  _plt_ctx* plt_ctx;
};
typedef _zwnetd* zwnetd_p;

// ---- Notifications -------------------------------------------------------------------------

// Operation codes (current operation and the notify callback's operation).
constexpr uint8_t OP_NONE = 0;
constexpr uint8_t OP_INITIALIZE = 1;
constexpr uint8_t OP_ADD_NODE = 2;
constexpr uint8_t OP_RM_NODE = 3;
constexpr uint8_t OP_RP_NODE = 4;
constexpr uint8_t OP_RM_FAILED_ID = 5;
constexpr uint8_t OP_INITIATE = 6;
constexpr uint8_t OP_UPDATE = 7;
constexpr uint8_t OP_RESET = 8;
constexpr uint8_t OP_MIGRATE_SUC = 9;
constexpr uint8_t OP_MIGRATE = 10;
constexpr uint8_t OP_ASSIGN = 11;
constexpr uint8_t OP_LOAD_NW_INFO = 12;
constexpr uint8_t OP_NODE_UPDATE = 13;
constexpr uint8_t OP_SEND_NIF = 14;
constexpr uint8_t OP_NW_CHANGED = 15;
constexpr uint8_t OP_NODE_CACHE_UPT = 16;
constexpr uint8_t OP_SAVE_NW = 17;
constexpr uint8_t OP_SLEEP_NODE_UPT = 18;
constexpr uint8_t OP_FW_UPDT = 19;
constexpr uint8_t OP_HEALTH_CHK = 20;
constexpr uint8_t OP_RST_NODE_RM = 21;
constexpr uint8_t OP_FW_DOWNLD = 22;
constexpr uint8_t OP_SLEEP_DEV = 23;

// Final statuses of an operation; other small values are progress steps.
constexpr uint32_t kZwOpStsDone = 0;
constexpr uint32_t kZwOpStsFailed = 255;

// Node callback modes; a status change is kZwNodeModeStatus plus the node status
// (0 alive, 1 down, 2 sleeping).
constexpr int kZwNodeModeAdded = 0;
constexpr int kZwNodeModeRemoved = 1;
constexpr int kZwNodeModeUpdated = 2;
constexpr int kZwNodeModeStatus = 3;
// The node was reset locally (Device Reset Locally); the library then probes it.
constexpr int kZwNodeModeReset = 6;

// Types of zwnet_notify_info.
constexpr uint32_t kZwNotifyDsk = 0;          // SmartStart inclusion started: DSK text
constexpr uint32_t kZwNotifyFwUpdtPrg = 1;    // firmware update progress
constexpr uint32_t kZwNotifyHealthPrg = 2;    // health check progress
constexpr uint32_t kZwNotifyHealthRpt = 3;    // health check report
constexpr uint32_t kZwNotifyNodeId = 4;       // node id
constexpr uint32_t kZwNotifyNetChange = 5;    // network change kind
constexpr uint32_t kZwNotifyFwDownldPrg = 6;  // firmware download progress

struct zwnet_health_prg {
  uint16_t done;
  uint16_t total;
};

struct zwnet_health_ent {
  uint16_t node_id;
  uint8_t sts;  // category: 0 (values 6..10), 1 (4, 5), 2 (1..3), 3 (0)
  uint8_t val;  // 0..10
};

struct zwnet_health_rpt {
  uint16_t cnt;
  zwnet_health_ent ent[kZwHealthEntMax];
};

// Information record of a notification: type, then the payload of that type.
struct zwnet_notify_info {
  uint32_t type;
  union {
    char dsk[kZwDskTextMax];  // kZwNotifyDsk
    uint8_t fw_updt_prg;      // kZwNotifyFwUpdtPrg: percent
    zwnet_health_prg health_prg;
    zwnet_health_rpt health_rpt;
    uint16_t node_id;          // kZwNotifyNodeId
    uint8_t net_change;        // kZwNotifyNetChange: 0 nothing, 1 controller, 2 Z-Wave role
    uint32_t fw_downld_bytes;  // kZwNotifyFwDownldPrg: bytes received
  } payload;
};

// S2 request handed to add_node_sec2_fn.
constexpr uint8_t kSec2ReqKeys = 0;
constexpr uint8_t kSec2ReqDsk = 1;
struct sec2_add_req {
  uint8_t kind;  // kSec2ReqKeys or kSec2ReqDsk
  union {
    struct {
      uint8_t req_keys;  // the S2 key classes the joining node requests
      uint8_t csa;       // client-side authentication requested
      char csa_pin[12];  // with csa: the first 11 characters of the gateway's DSK
    } key;
    struct {
      uint8_t pin_required;
      const char* dsk;  // the joining node's DSK text
    } dsk;
  } u;
};

// Provisioning-list entry.
struct pl_info_ent {
  uint8_t type;  // TLV type without its critical bit
  uint8_t rsvd;
  uint8_t info[64];
};
struct pl_lst_ent {
  char dsk[kZwDskTextMax];
  pl_info_ent info[kZwPlInfoMax];
  uint8_t info_cnt;
};

// ---- Callbacks ---------------------------------------------------------------------------
// `user` is the initialisation record's `user`.
typedef void (*zwnet_notify_fn)(void* user, uint8_t op, uint32_t sts, zwnet_notify_info* info);
typedef void (*zwnet_node_fn)(void* user, zwnoded_p node, int mode);
// Transmit status of an application command: 0 ok, 1 no acknowledgement, 2 system error,
// 3 destination busy, 4 no route.
typedef void (*zwnet_appl_fn)(void* user, uint8_t tx_sts);
typedef void (*pl_info_fn)(void* user, pl_lst_ent* ent);
typedef void (*pl_list_fn)(void* user, pl_lst_ent* lst, uint16_t cnt, int complete);
typedef void (*zwnet_unhandled_cmd_fn)(void* user, uint16_t node_id, uint8_t ep_id, uint8_t* cmd,
                                       uint16_t len);
typedef void (*zwnet_av_set_fn)(zwepd_p ep, uint16_t* keys, uint8_t key_cnt, uint8_t key_attr);
typedef void (*add_node_sec2_fn)(void* user, sec2_add_req* req);
// A DSK text (the gateway's own): valid only during the call.
typedef void (*get_dsk_fn)(void* usr_param, char* dsk);

// S2 parameters of an inclusion or replacement started by the application.
struct zwnet_sec2_add_prm {
  void* usr_param;
  add_node_sec2_fn cb;  // mandatory
  const char* dsk;      // optional pre-entered DSK text
};

// ---- Initialisation record -------------------------------------------------------------------

// One device record of the device configuration database (the end point records are
// the database's own).
struct ep_record;
struct _dev_record {
  uint32_t vid;    // 0xFFFFFFFF matches any
  uint32_t ptype;  // 0xFFFFFFFF matches any
  uint32_t pid;    // 0xFFFFFFFF matches any
  uint8_t category;
  ep_record* ep_rec;
};

// Device database key: manufacturer id, product type id, product id.
struct dev_rec_srch_key {
  uint32_t vid;
  uint32_t ptype;
  uint32_t pid;
};
// Looks up a device record: 1 found (copied into rec), 0 not.
typedef int (*zwnet_dev_rec_find_fn)(void* dev_cfg_ctx, dev_rec_srch_key* key, _dev_record* rec);

struct dev_global_sett {
  uint16_t type;  // 1: default wake-up interval in seconds
  uint8_t sett[4];
};

struct zwnet_dev_cfg_usr {
  zwnet_dev_rec_find_fn dev_rec_find_fn;
  void* dev_cfg_ctx;
  dev_global_sett* dev_glob_sett;
  uint16_t global_sett_cnt;
};

// Where the device database reader stopped.
struct dev_cfg_error {
  uint32_t dev_ent;
  uint32_t ep_ent;
  uint32_t if_ent;
};

// A command class the client itself supports.
struct zwnet_sup_cmd_cls {
  uint16_t cls;
  uint8_t ver;
  uint8_t propty;
};

struct zwnet_init_prm {
  int32_t instance;
  void* user;
  uint16_t host_port;  // 0: the transport chooses
  int32_t use_ipv4;
  uint8_t zip_router[16];  // network byte order; IPv4 in the first 4 bytes
  zwnet_notify_fn notify;
  zwnet_node_fn node;
  zwnet_appl_fn appl_tx;
  pl_info_fn inif_cb;
  zwnet_unhandled_cmd_fn unhandled_cmd;
  print_fn print_txt_fn;
  zwnet_av_set_fn av_set;
  uint8_t* av_sup_bitmask;
  uint16_t av_sup_bitmask_len;
  const char* net_info_dir;
  const char* pref_dir;
  const char* dev_cfg_file;  // null: dev_cfg_usr; "": no device database
  const char* cmd_cls_cfg_file;
  zwnet_dev_cfg_usr* dev_cfg_usr;
  dev_cfg_error err_loc;  // written back by zwnet_init
  zwnet_sup_cmd_cls* sup_cmd_cls;
  add_node_sec2_fn s2_unsolicited_cb;
  uint8_t sup_cmd_cls_cnt;
  uint8_t dtls_psk[kZwPskMax];
  uint8_t dtls_psk_len;  // 0: plain UDP
};

// ---- Node, end point and interface lookups -------------------------------------------------
// Each takes the network mutex itself.

int zwnode_get_next(zwnoded_p node, zwnoded_p nxt_node);
int zwnode_get_ep(zwnoded_p node, zwepd_p ep);
zwnet_p zwnode_get_net(zwnoded_p node);
int zwep_get_next(zwepd_p ep, zwepd_p nxt_ep);
int zwep_get_node(zwepd_p ep, zwnoded_p node);
int zwep_get_if(zwepd_p ep, zwifd_p ifd);
int zwif_get_next(zwifd_p ifd, zwifd_p nxt_ifd);
int zwif_get_ep(zwifd_p ifd, zwepd_p ep);
int zwif_ifd_get(zwifd_p ifd, uint16_t cls, zwifd_p cls_ifd);

int zwnode_set_user(zwnoded_p node, void* user);
void* zwnode_get_user(zwnoded_p node);
int zwep_set_user(zwepd_p ep, void* user);
void* zwep_get_user(zwepd_p ep);
int zwif_set_user(zwifd_p ifd, void* user);
void* zwif_get_user(zwifd_p ifd);

// A new copy of the node's extended version record (free() it), or null.
ext_ver_t* zwnode_get_ext_ver(zwnoded_p node);

// Report callbacks: stored in the interface's slot of that report command.
typedef void (*zwrep_fn)(void);  // cast to the class's own report callback type
int zwif_set_report(zwifd_p ifd, zwrep_fn rpt_cb, uint8_t rpt);
int zwif_set_sm_report(zwifd_p ifd, zwrep_fn rpt_cb, uint8_t rpt);

// Name and location of an end point (cut to 32 bytes, then to valid UTF-8; the caller's
// strings are cut the same way).
struct zw_nameloc_t {
  char name[kZwNameMax + 1];
  char loc[kZwNameMax + 1];
};
typedef zw_nameloc_t* zw_nameloc_p;
int zwep_nameloc_set(zwepd_p ep, zw_nameloc_p nameloc);

int zwnet_get_node(zwnet_p net, zwnoded_p node);
int zwnet_get_node_by_id(zwnet_p net, uint16_t node_id, zwnoded_p node);
int zwnet_get_ep_by_id(zwnet_p net, uint16_t node_id, uint8_t ep_id, zwepd_p ep);
int zwnet_get_if_by_id(zwnet_p net, uint16_t node_id, uint8_t ep_id, uint16_t cls, zwifd_p ifd);

// ---- Network calls ------------------------------------------------------------------------
// The network context and the network operations define these (declared here so that the
// driver has one header). Operations report their progress and end through `notify`,
// never from inside the call that started them.

// Builds the network; 0 and the handle in *net (written last), or a negative code. Writes
// the device database error location back into init->err_loc.
int zwnet_init(zwnet_init_prm* init, zwnet_p* net);
void zwnet_exit(zwnet_p net);
// The network's descriptor (one for the network's life), refreshed by each call: a caller
// copies it; a field changes only with the network's facts (home id, roles, capabilities).
zwnetd_p zwnet_get_desc(zwnet_p net);
void* zwnet_get_user(zwnet_p net);
void zwnet_version(uint8_t* major, uint8_t* minor, uint8_t* patch);

// Gateway discovery: mDNS when mdns is set, else the Z/IP probe. The context, or null.
void* zwnet_gw_discvr_start(gw_discvr_cb_t cb, void* usr_param, int ipv4, int mdns);
int zwnet_gw_discvr_stop(void* ctx);
// The local address (16 bytes; IPv4 in the first 4) through which this host reaches dest.
int zwnet_local_addr_get(zwnet_p net, uint8_t* dest_ip, uint8_t* local_ip, int use_ipv4);
uint16_t zwnet_listen_port_get(zwnet_p net);

int zwnet_add(zwnet_p net, uint8_t add, zwnet_sec2_add_prm* sec2_param, int on_behalf);
int zwnet_fail(zwnet_p net, uint16_t node_id, uint8_t replace, zwnet_sec2_add_prm* sec2_param,
               int on_behalf);
int zwnet_update(zwnet_p net);
int zwnet_reset(zwnet_p net);
int zwnet_health_chk(zwnet_p net);
int zwnet_abort(zwnet_p net);
// Ends a poll series (by the handle zwpoll_req got) / every series of the token; no
// completion callback. 0, -1 when none matched, kZwErrUnsupported when polling is off.
int zwnet_poll_rm(zwnet_p net, uint16_t handle);
int zwnet_poll_rm_mul(zwnet_p net, uint64_t usr_token);
// Sends the controller's node information frame to the node, or broadcast (operation 14).
int zwnet_send_nif(zwnet_p net, zwnoded_p node, uint8_t broadcast);
int zwnode_update(zwnoded_p node);
// Re-interviews one node (operation 13) with the node-information option (0 none, 1 cached,
// 2 fresh); flags: kZwNodeUpdt* bits.
constexpr int kZwNodeUpdtAwake = 0x01;  // the node is awake now (a sleeping node woke up)
int zwnode_update_ex(zwnoded_p node, int flags, uint8_t nif_opt);

// Learn mode: joins another network (an empty network; with S2 the gateway's DSK goes to cb
// first) or leaves this one (operation 6). The classic form joins without S2.
int zwnet_initiate(zwnet_p net, get_dsk_fn cb, void* usr_param);
int zwnet_initiate_classic(zwnet_p net, get_dsk_fn cb, void* usr_param);
// Hands the primary controller role to a controller being included (operation 10).
int zwnet_migrate(zwnet_p net);

int zwnet_add_sec2_grant_key(zwnet_p net, uint8_t granted_keys, uint8_t grant_csa);
int zwnet_add_sec2_accept(zwnet_p net, int accept, const char* dsk);

// The gateway's DSK through cb (on the callback thread); refused while an inclusion,
// replacement or learn mode runs.
int zwnet_sec2_get_dsk(zwnet_p net, get_dsk_fn cb, void* usr_param);

// The provisioning list (SmartStart). Info records: `type` is the item type (kPl* of the
// network-management layer: 0x00 product type, 0x01 product id, 0x02 inclusion interval,
// 0x03 UUID, 0x32 name, 0x33 location, 0x34 inclusion setting, 0x35 granted keys, 0x36
// bootstrapping mode, 0x37 network status); `info` holds the value in the processor's byte
// order: 0x00 {generic 8, specific 8, icon type 16}; 0x01 {manufacturer 16, product type
// 16, product id 16, application version 8, sub-version 8}; 0x03 {presentation format 8,
// UUID 16 bytes}; 0x32/0x33 text with a terminating zero (at most 63 bytes); 0x37 {node id
// 16, status 8}; the others one byte.
int zwnet_pl_add(zwnet_p net, const char* dsk, pl_info_ent* info, uint8_t info_cnt);
// One entry through cb (called on the answering thread, the entry valid during the call).
int zwnet_pl_get(zwnet_p net, const char* dsk, pl_info_fn cb, void* usr_ctx);
int zwnet_pl_del(zwnet_p net, const char* dsk);
// The whole list through cb in one call (status 1 complete, 0 failed).
int zwnet_pl_list_get(zwnet_p net, pl_list_fn cb, void* usr_ctx);
int zwnet_pl_list_del(zwnet_p net);

// Highest security class of a node: kZwKeyS2Access, kZwKeyS2Auth, kZwKeyS2Unauth, kZwKeyS0,
// or 0 (none, or unknown node).
uint8_t zwnode_highest_sec_get(zwnet_p net, uint16_t node_id);

}  // namespace hubwarden::zwave::lib
