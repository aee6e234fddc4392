// Entry points of library parts that are not built yet, with their real signatures. Each
// is a weak stub in zwstub.cc that does nothing and answers as the absent part would when
// idle, so the part that brings the real function overrides it without touching this
// file; that part then removes its stub (and its line here).
//
// Stubs:
//   zwpoll_node_rm           polling facility: drop a node's polling entries
//   zwpoll_beam_tx_cb        polling facility: transmit callback of a poll to a
//                            frequently-listening node (stub: only the report wait part)
//   zwif_nameloc_set         Node Naming and Location interface: send name and location
//   zwutl_ni_save            node-information file: save
//   zwif_fw_downld_clean_up  Firmware Update Meta Data interface: firmware context clean-up
//   zw_delete_return_route   network-management request: delete a node's return routes
//   zwif_grp_cb              association interface: return-route chain completion
#pragma once

#include <cstdint>

#include "zwave/lib/zip_appl.h"
#include "zwave/lib/zwnet.h"

namespace hubwarden::zwave::lib {

// 0, or -1 when the node had no entries (the stub: -1).
int zwpoll_node_rm(zwnet_p net, uint16_t node_id);
void zwpoll_beam_tx_cb(_appl_layer_ctx* ctx, int8_t tx_sts, void* prm, uint16_t node_id,
                       const appl_sts_info* sts_info);
// Result of the last send (the stub: kZwErrUnsupported, nothing sent).
int zwif_nameloc_set(zwifd_p ifd, const zw_nameloc_t* nameloc);
// 0 or a negative file error (the stub: 0, nothing written).
int zwutl_ni_save(zwnet_p net, const char* path);
// Stops the firmware context's timers and frees what it holds (not the context itself).
void zwif_fw_downld_clean_up(void* fw_ctx, int rm_file);
// (status, node id) completion of a return-route request.
typedef void (*zw_node_sts_cb_t)(_appl_layer_ctx* ctx, uint8_t sts, uint16_t node_id);
// 0 or a negative send code (the stub: kZwErrUnsupported, nothing sent).
int zw_delete_return_route(_appl_layer_ctx* ctx, uint8_t node_id, zw_node_sts_cb_t cb);
void zwif_grp_cb(_appl_layer_ctx* ctx, uint8_t sts, uint16_t node_id);

}  // namespace hubwarden::zwave::lib
