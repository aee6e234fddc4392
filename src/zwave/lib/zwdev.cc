// Device database lookups the start-up uses.
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwnet_sm.h"

namespace hubwarden::zwave::lib {

void zwnet_devdb_node_handler(_zwnet*, _zwnode*) {}

}  // namespace hubwarden::zwave::lib
