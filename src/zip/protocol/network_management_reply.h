// Network-management replies from the Z/IP gateway: the records handed to the reply
// callbacks, and the decoders that build them from one received command.
//
// The decoders are pure functions of (bytes, length): they read nothing past the length
// they are given. Every count that a reply carries (node information length, class-list
// length, member count, bitmask length, TLV length, DSK length) is clamped to the bytes
// actually received; a count that would come out negative is 0. A long-range bitmask is
// used only when it lies wholly inside the reply, and a TLV walk stops at the first
// incomplete TLV, keeping the complete ones before it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zip/platform/node_id_list.h"
#include "zip/platform/platform.h"

namespace hubwarden::zwave::lib {

// Node information of a Node Info Cached Report or a Controller Change Status.
struct appl_node_info {
  uint16_t node_id;
  uint8_t listen;    // bit 7 of the first capability byte
  uint8_t optional;  // bit 7 of the second capability byte
  uint8_t sensor;    // 1 when bits 5-6 of the second capability byte are not 0
  uint8_t status;
  uint8_t age;
  uint8_t grnt_keys;
  uint8_t basic;
  uint8_t generic;
  uint8_t specific;
  uint8_t cc_cnt;
  uint8_t sec_cc_cnt;
  uint16_t* cc_list;      // cc_cnt classes (heap, freed by the dispatcher after the call)
  uint16_t* sec_cc_list;  // sec_cc_cnt classes (heap, likewise)
};

// Node-add family of reports, tagged by the report's command.
struct appl_add_node_rpt {
  uint16_t cmd;       // 0x02, 0x16 node-add status, 0x0A replace, 0x11 keys, 0x13 DSK
  uint16_t rx_flags;  // the frame's receive flags
  union {
    struct {  // 0x02 and 0x16
      uint16_t node_id;
      uint8_t listen;
      uint8_t optional;
      uint8_t sensor;
      uint8_t status;
      uint8_t basic;
      uint8_t generic;
      uint8_t specific;
      uint8_t cc_cnt;
      uint8_t sec_cc_cnt;
      uint16_t* cc_list;
      uint16_t* sec_cc_list;
      int keys_valid;
      uint8_t grnt_keys;
      uint8_t kex_fail;
      uint8_t dsk_len;
      uint8_t dsk[16];
    } add;
    struct {  // 0x0A
      uint8_t status;
      uint16_t node_id;
      int keys_valid;
      uint8_t grnt_keys;
      uint8_t kex_fail;
    } rplc;
    struct {  // 0x11
      uint8_t req_keys;
      uint8_t req_csa;
    } keys;
    struct {  // 0x13
      uint8_t dsk[16];
      uint8_t dsk_len;  // the input DSK length
    } dsk;
  } rpt;
};

// Learn Mode Set Status.
struct appl_learn_mode_rpt {
  uint8_t status;
  uint16_t node_id;
  int valid;  // 1 when the S2 part below was present
  uint8_t grnt_keys;
  uint8_t dsk[16];
};

// Z/IP node advertisement (Z/IP ND).
struct appl_node_advt {
  uint8_t local;
  uint8_t valid;  // validity, 2 bits
  uint16_t node_id;
  uint8_t ipv6[16];
  uint32_t home_id;
};

// DSK of a SmartStart join-started or an included-NIF report.
struct appl_dsk_rpt {
  uint8_t dsk_len;
  uint8_t dsk[16];
};

// Provisioning-list entry of an iteration or a get report.
struct appl_pl_entry {
  uint8_t dsk_len;
  uint8_t dsk[16];
};

// Provisioning information types (the TLV type without its critical bit).
constexpr uint8_t kPlProductType = 0x00;
constexpr uint8_t kPlProductId = 0x01;
constexpr uint8_t kPlInclInterval = 0x02;
constexpr uint8_t kPlUuid16 = 0x03;
constexpr uint8_t kPlSupportedProtocols = 0x04;
constexpr uint8_t kPlName = 0x32;
constexpr uint8_t kPlLocation = 0x33;
constexpr uint8_t kPlInclSetting = 0x34;
constexpr uint8_t kPlAdvJoining = 0x35;
constexpr uint8_t kPlBootMode = 0x36;
constexpr uint8_t kPlNetworkStatus = 0x37;

// One provisioning information item: 66 bytes, the information laid out by type.
struct appl_pl_item {
  uint8_t _type;
  uint8_t spare;
  union {
    struct {
      uint8_t generic;
      uint8_t specific;
      uint16_t icon_type;
    } prod_type;
    struct {
      uint16_t manf_id;
      uint16_t prod_type;
      uint16_t prod_id;
      uint8_t app_ver;
      uint8_t app_sub_ver;
    } prod_id;
    struct {
      uint8_t pres_fmt;
      uint8_t uuid[16];
    } uuid16;
    struct {
      uint16_t node_id;
      uint8_t status;
    } net_status;
    uint8_t value;  // inclusion interval, supported protocols, inclusion setting,
                    // advanced joining, bootstrapping mode
    char text[64];  // name, location: NUL-terminated, at most 63 bytes
    uint8_t raw[64];
  } info;
};
static_assert(sizeof(appl_pl_item) == 66);

// One item of an installation and maintenance statistics report.
struct appl_ima_stat_item {
  uint8_t type;
  uint8_t value;
};
constexpr int kImaStatMax = 8;

// End point capability report (reply to zip_ep_cap_get).
struct appl_ep_cap {
  uint16_t node_id;
  uint8_t ep;
  uint8_t generic;
  uint8_t specific;
  uint8_t cc_cnt;
  uint8_t sec_cc_cnt;
  uint16_t* cc_list;
  uint16_t* sec_cc_list;
};

// Reads the provisioning TLVs at tlv (len bytes). Counts the complete TLVs, stopping at the
// first one that runs past the end, allocates one item per TLV and decodes the ones of a
// known type and length; *items is null and *cnt 0 when nothing decoded. The caller frees
// *items with free(). 0, or -1 when memory is short.
int appl_pl_tlv_parse(const uint8_t* tlv, uint16_t len, appl_pl_item** items, uint8_t* cnt);

// Checks a provisioning name or location: 1 valid, 0 invalid.
int appl_pl_name_chk(const char* str);

// Walks installation and maintenance statistics TLVs into at most kImaStatMax items;
// returns the number decoded.
int appl_ima_stat_tlv_parse(const uint8_t* tlv, uint16_t len, appl_ima_stat_item* items);

namespace detail {

// What kind of network-management reply a command is.
enum class NmKind : uint8_t {
  kNone,            // not a network-management reply, or too short / malformed: ignored
  kNodeList,        // 0x52 0x02  -> slot 0 / nodelst_cb
  kFailedNodeList,  // 0x52 0x0C  -> slot 22 / failed_nlst_cb
  kNodeInfoCached,  // 0x52 0x04  -> slot 1
  kEpCount,         // 0x52 0x06  -> slot 14
  kEpCap,           // 0x52 0x08  -> slot 15
  kAggrMembers,     // 0x52 0x0A  -> slot 16
  kNodeAdd,         // 0x34 0x02, 0x16, 0x0A, 0x11, 0x13 -> slots 5/8 / add_node_sts_cb
  kNodeRemove,      // 0x34 0x04  -> slot 6
  kFailedRemove,    // 0x34 0x08  -> slot 7
  kNeighborUpdate,  // 0x34 0x0C  -> slot 9
  kRouteAssign,     // 0x34 0x0E  -> slot 11
  kRouteDelete,     // 0x34 0x10  -> slot 12
  kSmartStart,      // 0x34 0x15  -> ss_started_cb
  kIncludedNif,     // 0x34 0x19  -> inif_cb
  kLearnMode,       // 0x4D 0x02  -> slot 3
  kNetUpdate,       // 0x4D 0x04  -> slot 4
  kDefaultSet,      // 0x4D 0x07  -> slot 2
  kDskReport,       // 0x4D 0x09  -> slot 13
  kCtlChange,       // 0x54 0x02  -> slot 10
  kNodeAdvt,        // 0x58 0x01  -> node_advt_cb
  kImaStat,         // 0x67 0x05, 0x0C -> slot 20
  kRssi,            // 0x67 0x08  -> slot 21
  kS2Resync,        // 0x67 0x09  -> slot 23
  kLrChannel,       // 0x67 0x0E  -> slot 24
  kPlIter,          // 0x78 0x04  -> slot 17
  kPlReport,        // 0x78 0x06  -> slot 18 / pl_entry_cb
  kApplStatus,      // 0x22 any   -> appl_sts_cb (from the gateway)
  kOther,           // not consumed: the application command handler gets it
};

// A decoded reply. Owns the class lists and the provisioning items it holds.
struct NmReply {
  NmKind kind = NmKind::kNone;
  uint8_t cls = 0;
  uint8_t cmd = 0;
  uint8_t seq = 0;       // byte 2 (the sequence number of replies that carry one)
  uint8_t status = 0;    // status byte of status replies; S2 resync reason; RSSI count
  uint16_t node_id = 0;  // the reply's node id, where it carries one
  bool has_node_id = false;

  std::unique_ptr<node_id_list> nlist;  // node lists
  uint8_t ctl_node_id = 0;              // node list: the controller's node id

  appl_node_info ni{};      // node info cached, controller change
  appl_add_node_rpt add{};  // node-add family
  appl_learn_mode_rpt learn{};
  appl_node_advt advt{};
  appl_dsk_rpt dsk{};  // SmartStart, included NIF
  appl_ep_cap ep_cap{};
  uint8_t ep = 0;      // end point count / aggregated members: end point
  uint8_t ep_ind = 0;  // end point count: individual, aggregated
  uint8_t ep_aggr = 0;
  const uint8_t* bytes = nullptr;  // aggregated members, RSSI, DSK report: into the command
  uint8_t bytes_len = 0;
  uint8_t add_mode = 0;  // DSK report
  uint8_t channel = 0;   // long-range channel

  const uint8_t* stat_tlv = nullptr;  // statistics TLVs, into the command
  uint16_t stat_tlv_len = 0;

  appl_pl_entry pl{};
  uint8_t pl_remaining = 0;
  bool pl_no_dsk = false;  // get/iteration report without DSK
  appl_pl_item* pl_items = nullptr;
  uint8_t pl_item_cnt = 0;

  NmReply() = default;
  NmReply(const NmReply&) = delete;
  NmReply& operator=(const NmReply&) = delete;
  ~NmReply();
};

// Decodes one received command. rx_flags are the frame's receive flags (kept in the
// node-add record); plt (may be null) receives the decoders' diagnostic lines. The
// result's kind is kNone for a reply that is ignored, kOther for a command that is not
// a network-management reply. Pointers in the result point into cmd.
void NmDecode(const uint8_t* cmd, uint16_t len, uint16_t rx_flags, _plt_ctx* plt, NmReply* out);

}  // namespace detail
}  // namespace hubwarden::zwave::lib
