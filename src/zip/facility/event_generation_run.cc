// Start and stop of the event-generation facility, alone in their object so that a test
// program may bring its own recording versions.
#include "zip/facility/event_generation.h"
#include "zip/facility/tick_loop.h"
#include "zip/network/context.h"
#include "zip/platform/internal.h"

namespace hubwarden::zwave::lib {

namespace {

int EvtgLoopHdlr(void* usr, void* msg) {
  zwevtg_msg_hdlr(static_cast<_evtg_ctx*>(usr), static_cast<const evtg_msg_t*>(msg));
  return 0;
}

}  // namespace

int zwevtg_init(_evtg_ctx* ctx) {
  ctx->evtg_lst_hd = nullptr;
  __atomic_store_n(&ctx->held, 0, __ATOMIC_SEQ_CST);
  return detail::FacStart(ctx, 8, EvtgLoopHdlr, &ctx->net->plt_ctx);
}

void zwevtg_shutdown(_evtg_ctx* ctx) { detail::FacShutdown(ctx, &ctx->net->plt_ctx); }

}  // namespace hubwarden::zwave::lib
