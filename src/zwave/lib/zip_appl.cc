// Z/IP application layer and the layer stack (see zip_appl.h).
#include "zwave/lib/zip_appl.h"

#include <cstring>

namespace hubwarden::zwave::lib {

int zwhci_init(_appl_layer_ctx*, const zwhci_init_prm*) { return 4; }
void zwhci_shutdown(_appl_layer_ctx*) {}
void zwhci_exit(_appl_layer_ctx*) {}
// Refuses at once and never invokes the completion callback, so a caller must settle the send from
// the return value and release its own user data.
int zw_send_data(_appl_layer_ctx*, const appl_snd_prm*, tx_cmplt_cb_t, void*) {
  return kApplErrShutdown;
}
void zip_send_cb(_appl_layer_ctx*, int8_t, void*, uint16_t, const appl_sts_info*) {}
void appl_nm_wait_end(_appl_layer_ctx*) {}
uint8_t appl_seq_num_gen(_appl_layer_ctx*, uint16_t, uint8_t) { return 0; }
void appl_seq_num_rm(_appl_layer_ctx*, uint8_t) {}
void appl_seq_num_rm_by_nodeid(_appl_layer_ctx*, uint16_t) {}
void appl_updt_node_sts(_appl_layer_ctx*, uint16_t, uint8_t, int) {}
// Answers down for whatever node is asked, without consulting the context's status array that
// appl_get_all_node_sts copies.
uint8_t appl_get_node_sts(_appl_layer_ctx*, uint16_t) { return kApplNodeDown; }
void appl_get_all_node_sts(_appl_layer_ctx* ctx, uint8_t* buf) {
  // Copies the whole status array, so buf must hold at least sizeof ctx->node_sts bytes.
  memcpy(buf, ctx->node_sts, sizeof ctx->node_sts);
}
void appl_updt_node_slp_cap(_appl_layer_ctx*, uint16_t, uint8_t) {}
void zip_old_status_cb_set(_appl_layer_ctx*, tx_cmplt_cb_t, void*) {}
int zip_node_ipaddr_set(_appl_layer_ctx*, const uint8_t*, uint8_t, uint16_t) { return 0; }
int zip_node_ipaddr_rm(_appl_layer_ctx*, uint16_t) { return 0; }
// The output pointer is left unwritten, so its target keeps the value it had before the call.
int zip_translate_ipaddr(_appl_layer_ctx*, const uint8_t*, uint8_t, uint16_t*) { return 0; }
// Fails without filling in the address or its length.
int appl_node_addr_get(_appl_layer_ctx*, uint16_t, sockaddr_storage*, socklen_t*) {
  return kApplErrNoIp;
}
void zip_close_dtls_conn(_appl_layer_ctx*, uint16_t) {}
void ip_addr_show(_plt_ctx*, const sockaddr*, socklen_t) {}
// The packet is not stored, so after the -1 it still belongs to the caller.
int appl_frame_expect_add(_appl_layer_ctx*, _appl_frame_expect_packet_t*) { return -1; }
void appl_frame_expect_free(_appl_frame_expect_packet_t*) {}
void appl_frame_expect_remove_all(_appl_layer_ctx*) {}
void appl_cmd_dispatch(_ssn_layer_ctx*, sockaddr*, frm_rx_info*, uint8_t*, uint16_t, uint16_t,
                       uint16_t) {}
int appl_from_gateway(_appl_layer_ctx*, const sockaddr*) { return 0; }

// Weak default: a strong definition with the same parameter types replaces it at link time, and
// without one each call yields 0.
__attribute__((weak)) int appl_nm_reply_dispatch(_appl_layer_ctx*, sockaddr*, frm_rx_info*,
                                                 uint8_t*, uint16_t, uint16_t, uint16_t) {
  return 0;
}

}  // namespace hubwarden::zwave::lib
