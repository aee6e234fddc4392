// Entry points of library parts that are not built yet, with their real signatures. Each
// is a stub in zwstub.cc that does nothing and answers as the absent part would when idle;
// the part that brings the real function removes its stub (and its line here).
//
// Stubs:
//   zwpoll_node_rm           polling facility: drop a node's polling entries
//   zwif_nameloc_set         Node Naming and Location interface: send name and location
//   zwutl_ni_save            node-information file: save
//   zwif_fw_downld_clean_up  Firmware Update Meta Data interface: firmware context clean-up
#pragma once

#include <cstdint>

#include "zwave/lib/zwnet.h"

namespace hubwarden::zwave::lib {

// 0, or -1 when the node had no entries (the stub: -1).
int zwpoll_node_rm(zwnet_p net, uint16_t node_id);
// Result of the last send (the stub: kZwErrUnsupported, nothing sent).
int zwif_nameloc_set(zwifd_p ifd, const zw_nameloc_t* nameloc);
// 0 or a negative file error (the stub: 0, nothing written).
int zwutl_ni_save(zwnet_p net, const char* path);
// Stops the firmware context's timers and frees what it holds (not the context itself).
void zwif_fw_downld_clean_up(void* fw_ctx, int rm_file);

}  // namespace hubwarden::zwave::lib
