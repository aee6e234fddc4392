// Z/IP network-management requests to the Z/IP gateway (node lists and cached node
// information, learn mode, default set, inclusion and exclusion, failed nodes, return
// routes, S2 keys and DSK, controller change, the provisioning list, installation and
// maintenance) and the dispatch of their replies into the application layer's reply slots.
//
// A request draws its sequence number (byte 2 of the payload) from zip_op_seq_num and
// registers its reply slot under zip_mtx before the payload is handed to zw_send_data, so
// that a reply always finds its slot filled; when the send fails the slot gets its previous
// contents back. zip_mtx is never held across zw_send_data or a callback.
//
// Replies arrive on the session callback thread through appl_nm_reply_dispatch (the
// application layer's network-management hook), are decoded (protocol/network_management_reply.h)
// and handed to the slot's callback, or to the context's default callback, with the context first.
#pragma once

#include <cstdint>
#include <vector>

#include "zip/protocol/application.h"
#include "zip/protocol/network_management_reply.h"

namespace hubwarden::zwave::lib {

// Transmit option of the inclusion, exclusion and controller-change requests: explorer frames.
inline constexpr uint8_t kTxOptExplore = 0x20;

// Reply slots of _appl_layer_ctx.nm_cb_info.
enum : int {
  kNmSlotNodeList = 0,
  kNmSlotNodeInfo = 1,
  kNmSlotDefaultSet = 2,
  kNmSlotLearnMode = 3,
  kNmSlotNetUpdate = 4,
  kNmSlotAddNode = 5,
  kNmSlotRemoveNode = 6,
  kNmSlotRemoveFailed = 7,
  kNmSlotReplaceFailed = 8,
  kNmSlotNeighborUpdate = 9,
  kNmSlotCtlChange = 10,
  kNmSlotRouteAssign = 11,
  kNmSlotRouteDelete = 12,
  kNmSlotDskGet = 13,
  kNmSlotEpCount = 14,
  kNmSlotEpCap = 15,
  kNmSlotAggrMembers = 16,
  kNmSlotPlIter = 17,
  kNmSlotPlGet = 18,
  kNmSlotImaStat = 20,
  kNmSlotRssi = 21,
  kNmSlotFailedList = 22,
  kNmSlotS2Resync = 23,
  kNmSlotLrChannel = 24,
};

// Callbacks of the reply slots (each first with the application layer context).
// Slot 4: (status).
typedef void (*zw_sts_cb_t)(_appl_layer_ctx* ctx, uint8_t sts);
// Slots 2, 6, 7, 9, 11, 12: (status, node id).
typedef void (*zw_node_sts_cb_t)(_appl_layer_ctx* ctx, uint8_t sts, uint16_t node_id);
// Slots 1 and 10: node information (lists freed after the call).
typedef void (*zip_node_info_cb_t)(_appl_layer_ctx* ctx, appl_node_info* info);
// Slot 3.
typedef void (*zw_learn_mode_cb_t)(_appl_layer_ctx* ctx, appl_learn_mode_rpt* rpt);
// Slot 13: (DSK, its length 16, add mode: 0xFF when the report has none).
typedef void (*zw_dsk_get_cb_t)(_appl_layer_ctx* ctx, uint8_t* dsk, uint8_t dsk_len,
                                uint8_t add_mode);
// Slot 14: (node id, individual end points, aggregated end points).
typedef void (*zip_ep_cnt_cb_t)(_appl_layer_ctx* ctx, uint16_t node_id, uint8_t ind_ep,
                                uint8_t aggr_ep);
// Slot 15.
typedef void (*zip_ep_cap_cb_t)(_appl_layer_ctx* ctx, appl_ep_cap* cap);
// Slot 16: (node id, end point, member count, members).
typedef void (*zip_aggr_mbr_cb_t)(_appl_layer_ctx* ctx, uint16_t node_id, uint8_t ep,
                                  uint8_t mbr_cnt, uint8_t* mbr);
// Slot 17: (remaining count, entry, items, item count).
typedef void (*zw_pl_iter_cb_t)(_appl_layer_ctx* ctx, uint8_t remaining, appl_pl_entry* ent,
                                appl_pl_item* items, uint16_t item_cnt);
// Slot 20: (items, count, node id).
typedef void (*zw_ima_stat_cb_t)(_appl_layer_ctx* ctx, appl_ima_stat_item* items, uint8_t cnt,
                                 uint16_t node_id);
// Slot 21: (RSSI bytes, 3).
typedef void (*zw_gw_rssi_cb_t)(_appl_layer_ctx* ctx, uint8_t* rssi, uint8_t cnt);
// Slot 23: (node id, reason).
typedef void (*zw_s2_resync_cb_t)(_appl_layer_ctx* ctx, uint16_t node_id, uint8_t reason);
// Slot 24: (channel).
typedef void (*zw_lr_channel_cb_t)(_appl_layer_ctx* ctx, uint8_t channel);
// Slots 0 and 22: node_list_get_cb_t, failed_nlist_get_cb_t; slots 5 and 8:
// add_node_nw_cb_t; slot 18: zw_pl_info_fn (protocol/application.h).

// Record of zip_node_info_send.
struct zip_node_info_rec {
  uint16_t dst_node_id;  // Z/IP destination: 0..232 or 256..2255
  uint16_t node_id;      // where the Node Information frame goes: 1..232 or 0xFF
  uint8_t tx_opt;
  tx_cmplt_cb_t cb;
  void* cb_prm;
};

// ---- Requests: 0 or the result of zw_send_data, -1 for arguments outside their range ---------
int zip_node_list_get(_appl_layer_ctx* ctx, node_list_get_cb_t cb);
int zip_failed_nlist_get(_appl_layer_ctx* ctx, failed_nlist_get_cb_t cb);
int zip_node_info_chd_get(_appl_layer_ctx* ctx, zip_node_info_cb_t cb, uint16_t node_id,
                          uint8_t max_age);
int zip_ep_cnt_get(_appl_layer_ctx* ctx, zip_ep_cnt_cb_t cb, uint16_t node_id);
int zip_ep_cap_get(_appl_layer_ctx* ctx, zip_ep_cap_cb_t cb, uint16_t node_id, uint8_t ep);
int zip_aggr_ep_mbr_get(_appl_layer_ctx* ctx, zip_aggr_mbr_cb_t cb, uint16_t node_id, uint8_t ep);
int zw_set_default(_appl_layer_ctx* ctx, zw_node_sts_cb_t cb, uint16_t dst_node_id);
int zw_set_learn_mode(_appl_layer_ctx* ctx, zw_learn_mode_cb_t cb, uint16_t dst_node_id,
                      uint8_t mode);
int zw_sec2_dsk_get(_appl_layer_ctx* ctx, zw_dsk_get_cb_t cb, uint8_t add_mode);
int zip_node_info_send(_appl_layer_ctx* ctx, const zip_node_info_rec* rec);
int zw_request_network_update(_appl_layer_ctx* ctx, zw_sts_cb_t cb);
int zw_add_node_to_network(_appl_layer_ctx* ctx, add_node_nw_cb_t cb, uint8_t mode, uint8_t tx_opt);
int zw_remove_node_from_network(_appl_layer_ctx* ctx, zw_node_sts_cb_t cb, uint8_t mode);
int zw_remove_failed_node_id(_appl_layer_ctx* ctx, zw_node_sts_cb_t cb, uint16_t node_id);
int zw_replace_failed_node(_appl_layer_ctx* ctx, add_node_nw_cb_t cb, uint8_t node_id,
                           uint8_t tx_opt, uint8_t mode);
int zw_request_node_neighbor_update(_appl_layer_ctx* ctx, zw_node_sts_cb_t cb, uint8_t node_id);
int zw_assign_return_route(_appl_layer_ctx* ctx, uint8_t src_node_id, uint8_t dst_node_id,
                           zw_node_sts_cb_t cb);
int zw_delete_return_route(_appl_layer_ctx* ctx, uint8_t node_id, zw_node_sts_cb_t cb);
int zw_sec2_key_set(_appl_layer_ctx* ctx, uint8_t grnt_keys, uint8_t grnt_csa, uint8_t accept,
                    uint16_t extra_flag);
int zw_sec2_dsk_set(_appl_layer_ctx* ctx, uint8_t accept, uint8_t dsk_len, const uint8_t* dsk,
                    uint16_t extra_flag);
int zw_controller_change(_appl_layer_ctx* ctx, zip_node_info_cb_t cb, uint8_t mode, uint8_t tx_opt);
// -1 for a DSK length other than 16, -2 for an invalid item, -100 when memory is short.
int zw_pl_set(_appl_layer_ctx* ctx, const uint8_t* dsk, uint8_t dsk_len, const appl_pl_item* items,
              uint8_t item_cnt);
int zw_pl_del(_appl_layer_ctx* ctx, const uint8_t* dsk, uint8_t dsk_len);
int zw_pl_iter_get(_appl_layer_ctx* ctx, uint8_t remaining, zw_pl_iter_cb_t cb);
int zw_pl_get(_appl_layer_ctx* ctx, const uint8_t* dsk, uint8_t dsk_len, zw_pl_info_fn cb);
// -117 for a node id outside 1..232 and 256..2255.
int zw_ima_stat_get(_appl_layer_ctx* ctx, zw_ima_stat_cb_t cb, uint16_t node_id);
int zw_gw_rssi_get(_appl_layer_ctx* ctx, zw_gw_rssi_cb_t cb);
int zw_ima_lr_channel_set(_appl_layer_ctx* ctx, uint8_t channel);
int zw_ima_lr_channel_get(_appl_layer_ctx* ctx, zw_lr_channel_cb_t cb);
// Sends nothing: registers the receiver of S2 resynchronisation events. -1 for null.
int zw_ima_s2_resync_evt_setup(_appl_layer_ctx* ctx, zw_s2_resync_cb_t cb);
// Z/IP ND node solicitation / inverse node solicitation to the gateway; the callback
// becomes node_advt_cb when the frame layer accepted the request.
int zip_node_id_get(_appl_layer_ctx* ctx, node_advt_cb_t cb, const uint8_t* ipv6, int new_conn);
int zip_node_ipv6_get(_appl_layer_ctx* ctx, node_advt_cb_t cb, uint16_t node_id);

// Decodes statistics TLVs for node_id and hands them to slot 20 when its node id matches.
void appl_ima_stat_parse(_appl_layer_ctx* ctx, uint16_t node_id, const uint8_t* tlv, uint16_t len);

namespace detail {

// Payloads of the requests, sequence number included (byte 2 of those that carry one).
// 0, or -1 when an argument is outside its range (-2, -117 where the request says so).
using NmBytes = std::vector<uint8_t>;
int NmNodeListGet(uint8_t seq, NmBytes* out);
int NmFailedNodeListGet(uint8_t seq, NmBytes* out);
int NmNodeInfoCachedGet(uint8_t seq, uint16_t node_id, uint8_t max_age, NmBytes* out);
int NmEpCountGet(uint8_t seq, uint16_t node_id, NmBytes* out);
int NmEpCapGet(uint8_t seq, uint16_t node_id, uint8_t ep, NmBytes* out);
int NmAggrMembersGet(uint8_t seq, uint16_t node_id, uint8_t ep, NmBytes* out);
int NmDefaultSet(uint8_t seq, NmBytes* out);
int NmLearnModeSet(uint8_t seq, uint8_t mode, NmBytes* out);
int NmDskGet(uint8_t seq, uint8_t add_mode, NmBytes* out);
int NmNodeInfoSend(uint8_t seq, const zip_node_info_rec& rec, NmBytes* out);
int NmNetworkUpdate(uint8_t seq, NmBytes* out);
int NmAddNode(uint8_t seq, uint8_t mode, uint8_t tx_opt, NmBytes* out);
int NmRemoveNode(uint8_t seq, uint8_t mode, NmBytes* out);
int NmRemoveFailed(uint8_t seq, uint16_t node_id, NmBytes* out);
int NmReplaceFailed(uint8_t seq, uint8_t node_id, uint8_t tx_opt, uint8_t mode, NmBytes* out);
int NmNeighborUpdate(uint8_t seq, uint8_t node_id, NmBytes* out);
int NmReturnRouteAssign(uint8_t seq, uint8_t src, uint8_t dst, NmBytes* out);
int NmReturnRouteDelete(uint8_t seq, uint8_t node_id, NmBytes* out);
int NmS2KeySet(uint8_t seq, uint8_t keys, uint8_t csa, uint8_t accept, NmBytes* out);
int NmS2DskSet(uint8_t seq, uint8_t accept, uint8_t dsk_len, const uint8_t* dsk, NmBytes* out);
int NmControllerChange(uint8_t seq, uint8_t mode, uint8_t tx_opt, NmBytes* out);
int NmPlSet(uint8_t seq, const uint8_t* dsk, uint8_t dsk_len, const appl_pl_item* items,
            uint8_t item_cnt, NmBytes* out);
int NmPlDel(uint8_t seq, const uint8_t* dsk, uint8_t dsk_len, NmBytes* out);
int NmPlIterGet(uint8_t seq, uint8_t remaining, NmBytes* out);
int NmPlGet(uint8_t seq, const uint8_t* dsk, uint8_t dsk_len, NmBytes* out);
int NmImaStatGet(uint16_t node_id, NmBytes* out);
int NmGwRssiGet(NmBytes* out);
int NmLrChannelSet(uint8_t channel, NmBytes* out);
int NmLrChannelGet(NmBytes* out);

}  // namespace detail
}  // namespace hubwarden::zwave::lib
