// Stubs of entry points whose parts are not built yet (see zwstub.h).
#include "zwave/lib/zwstub.h"

namespace hubwarden::zwave::lib {

int zwpoll_node_rm(zwnet_p, uint16_t) { return -1; }

int zwif_nameloc_set(zwifd_p, const zw_nameloc_t*) { return kZwErrUnsupported; }

int zwutl_ni_save(zwnet_p, const char*) { return 0; }

void zwif_fw_downld_clean_up(void*, int) {}

}  // namespace hubwarden::zwave::lib
