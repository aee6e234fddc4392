// Device database lookups the start-up uses.
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwnet_sm.h"

namespace hubwarden::zwave::lib {

uint8_t zwdev_if_ver_get(const _dev_record*, uint8_t, uint16_t) { return 0; }

void zwnet_devdb_node_handler(_zwnet*, _zwnode*) {}

}  // namespace hubwarden::zwave::lib
