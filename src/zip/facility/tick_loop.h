// The frame shared by the facilities that serialise their work on one message loop fed by
// a 500 ms tick (post-set poll, supervision, event generation): start, tick, stop and free.
// The context records carry the same field names: `net`, `run`, `tmr_tick`, `tick_tmr_ctx`,
// `evt_msg_loop_ctx`, `held`.
//
// The tick counter is written by the timer callback (platform timer thread) and read on
// the loop thread: both go through atomic accesses. `held`, the entries of the loop's list
// (atomic: the loop thread counts them), decides whether a tick wakes the loop: with none a
// tick's pass has nothing to check, and an entry's deadline is counted from the tick its
// add reads.
#pragma once

#include <cstdint>

#include "zip/platform/list.h"
#include "zip/platform/platform.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib::detail {

constexpr uint32_t kFacTickMs = 500;

template <typename Ctx>
uint16_t FacTickGet(Ctx* ctx) {
  return __atomic_load_n(&ctx->tmr_tick, __ATOMIC_SEQ_CST);
}

// One tick: the counter moves on and, while the loop holds an entry, a tick message (kind 0)
// is posted.
template <typename Ctx>
void FacTick(Ctx* ctx) {
  if (!plt_flag_get(&ctx->run) || !ctx->evt_msg_loop_ctx) return;
  __atomic_add_fetch(&ctx->tmr_tick, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&ctx->held, __ATOMIC_SEQ_CST) == 0) return;
  uint32_t kind = 0;
  util_msg_loop_send(ctx->evt_msg_loop_ctx, &kind, sizeof kind);
}

template <typename Ctx>
void FacTickCb(void* data) {
  FacTick(static_cast<Ctx*>(data));
}

// Starts the loop and the periodic tick; 0 or kZwErrNoRes with nothing left behind.
template <typename Ctx>
int FacStart(Ctx* ctx, uint32_t loop_id, util_msg_loop_fn hdlr, _plt_ctx* plt) {
  plt_flag_set(&ctx->run, 1);
  __atomic_store_n(&ctx->tmr_tick, 0, __ATOMIC_SEQ_CST);
  if (util_msg_loop_init(hdlr, ctx, nullptr, loop_id, &ctx->evt_msg_loop_ctx) != 0) {
    ctx->evt_msg_loop_ctx = nullptr;
    plt_flag_set(&ctx->run, 0);
    return kZwErrNoRes;
  }
  ctx->tick_tmr_ctx = plt_periodic_start(plt, kFacTickMs, FacTickCb<Ctx>, ctx);
  if (!ctx->tick_tmr_ctx) {
    plt_flag_set(&ctx->run, 0);
    util_msg_loop_shutdown(ctx->evt_msg_loop_ctx, 0);
    util_msg_loop_exit(ctx->evt_msg_loop_ctx);
    ctx->evt_msg_loop_ctx = nullptr;
    return kZwErrNoRes;
  }
  return 0;
}

// Stops the tick and the loop thread (waiting for it in 100 ms steps).
template <typename Ctx>
void FacShutdown(Ctx* ctx, _plt_ctx* plt) {
  plt_flag_set(&ctx->run, 0);
  if (ctx->tick_tmr_ctx) plt_tmr_stop(plt, ctx->tick_tmr_ctx);
  ctx->tick_tmr_ctx = 0;
  if (ctx->evt_msg_loop_ctx) util_msg_loop_shutdown(ctx->evt_msg_loop_ctx, 0);
}

// Posts a message; 0 or kZwErrMemory.
template <typename Ctx, typename Msg>
int FacPost(Ctx* ctx, const Msg& m) {
  if (!ctx || !ctx->evt_msg_loop_ctx || !plt_flag_get(&ctx->run)) return kZwErrMemory;
  return util_msg_loop_send(ctx->evt_msg_loop_ctx, &m, sizeof m) == 0 ? 0 : kZwErrMemory;
}

}  // namespace hubwarden::zwave::lib::detail
