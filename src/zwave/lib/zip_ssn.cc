// Z/IP session layer (see zip_ssn.h).
#include "zwave/lib/zip_ssn.h"

namespace hubwarden::zwave::lib {

int ssn_init(_ssn_layer_ctx*) { return 3; }
void ssn_exit(_ssn_layer_ctx*) {}
// Fails before looking at the request, so nothing is queued or retained.
int ssn_cmd_snd(_ssn_layer_ctx*, const _ssn_snd_req*) { return kFrmErrNotRunning; }
void ssn_old_snd_status_cb_set(_ssn_layer_ctx*, snd_sts_cb_t, void*) {}
// Every input status collapses to the no-answer code.
int ssn_sts_map(int) { return kSsnStsNoAnswer; }

}  // namespace hubwarden::zwave::lib
