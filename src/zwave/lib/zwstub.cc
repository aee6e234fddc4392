// Weak stubs of entry points whose parts are not built yet (see zwstub.h).
#include "zwave/lib/zwstub.h"

#include "zwave/lib/zwcmdq.h"

namespace hubwarden::zwave::lib {

__attribute__((weak)) int zwpoll_node_rm(zwnet_p, uint16_t) { return -1; }

__attribute__((weak)) void zwpoll_beam_tx_cb(_appl_layer_ctx* ctx, int8_t tx_sts, void* prm,
                                             uint16_t node_id, const appl_sts_info* sts_info) {
  zwnode_wait_tx_cb(ctx, tx_sts, prm, node_id, sts_info);
}

__attribute__((weak)) int zwif_nameloc_set(zwifd_p, const zw_nameloc_t*) {
  return kZwErrUnsupported;
}

__attribute__((weak)) int zwutl_ni_save(zwnet_p, const char*) { return 0; }

__attribute__((weak)) void zwif_fw_downld_clean_up(void*, int) {}

__attribute__((weak)) int zw_delete_return_route(_appl_layer_ctx*, uint8_t, zw_node_sts_cb_t) {
  return kZwErrUnsupported;
}

__attribute__((weak)) void zwif_grp_cb(_appl_layer_ctx*, uint8_t, uint16_t) {}

}  // namespace hubwarden::zwave::lib
