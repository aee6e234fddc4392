// Weak stubs of entry points whose parts are not built yet (see zwstub.h).
#include "zwave/lib/zwstub.h"

#include <cstdlib>
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/zwnet_cb.h"
#include "zwave/lib/zwnet_ctx.h"

#include "zwave/lib/discovery.h"
#include "zwave/lib/platform.h"
#include "zwave/lib/zwcmdq.h"

namespace hubwarden::zwave::lib {


__attribute__((weak)) int zwif_nameloc_set(zwifd_p, const zw_nameloc_t*) {
  return kZwErrUnsupported;
}












}  // namespace hubwarden::zwave::lib
