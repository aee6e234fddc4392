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



__attribute__((weak)) void nhchk_pwrlvl_rpt_cb(zwifd_p, uint16_t, uint8_t, uint16_t) {}




__attribute__((weak)) void sdev_on_event(_sdev_ctx*, int, const _zwnoded*) {}

#define HW_FACILITY_STUBS(pfx, ctx_t)                                 \
  __attribute__((weak)) int pfx##_init(ctx_t* ctx) {                  \
    plt_flag_set(&ctx->run, 1);                                       \
    return 0;                                                         \
  }                                                                   \
  __attribute__((weak)) void pfx##_shutdown(ctx_t* ctx) { plt_flag_set(&ctx->run, 0); } \
  __attribute__((weak)) void pfx##_exit(ctx_t*) {}

HW_FACILITY_STUBS(zwdpoll, _dpoll_ctx)
HW_FACILITY_STUBS(sdev, _sdev_ctx)
#undef HW_FACILITY_STUBS

__attribute__((weak)) void zwdpoll_add_all(_dpoll_ctx*) {}
__attribute__((weak)) void sdev_add_all(_sdev_ctx*) {}


__attribute__((weak)) int zwnet_health_chk(zwnet_p) { return kZwErrUnsupported; }

}  // namespace hubwarden::zwave::lib
