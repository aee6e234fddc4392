// Sleeping-device refresh (see zwsdev.h).
#include "zwave/lib/zwsdev.h"

#include <cstdlib>
#include <cstring>

#include "zwave/lib/internal.h"
#include "zwave/lib/zwcmdq.h"
#include "zwave/lib/zwnet_cb.h"
#include "zwave/lib/zwnet_ctx.h"
#include "zwave/lib/zwutil.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

constexpr uint32_t kSdevLoopId = 10;
constexpr uint32_t kSdevTickMs = 1000;
// Seconds between a normal record coming due and the start of its refresh.
constexpr uint32_t kSdevSoonDueS = 2;

// The counter grows by one per tick of 1000 ms, so all due times are in seconds. It is read
// atomically because the timer callback writes it while messages are handled.
uint32_t SdNow(const _sdev_ctx* ctx) { return __atomic_load_n(&ctx->tmr_tick, __ATOMIC_SEQ_CST); }

// The record list has no lock of its own. It is touched by the message handler and by sdev_exit,
// which ends the message loop first, and new code has to keep to that.
zwsdev_rec* SdFind(_sdev_ctx* ctx, uint16_t id) {
  for (zwsdev_rec* r = ctx->sdev_lst; r; r = r->next)
    if (r->node.nodeid == id) return r;
  return nullptr;
}

// Walks the links and not the records, so the first record needs no special case. It must return
// right after the free, since the loop step would read the freed record.
void SdDelete(_sdev_ctx* ctx, uint16_t id) {
  for (zwsdev_rec** p = &ctx->sdev_lst; *p; p = &(*p)->next) {
    if ((*p)->node.nodeid == id) {
      zwsdev_rec* r = *p;
      *p = r->next;
      free(r);
      return;
    }
  }
}

void SdFlush(_sdev_ctx* ctx) {
  while (zwsdev_rec* r = ctx->sdev_lst) {
    ctx->sdev_lst = r->next;
    free(r);
  }
}

void SdPost(_sdev_ctx* ctx, const zwsdev_msg& m) { sdev_post(ctx, m); }

}  // namespace

// Hands the message to the loop, or handles it on the caller's thread when there is no loop. Once
// the run flag is down, messages are dropped.
void sdev_post(_sdev_ctx* ctx, const zwsdev_msg& m) {
  if (!ctx || !plt_flag_get(&ctx->run)) return;
  if (ctx->msg_loop_ctx) {
    util_msg_loop_send(ctx->msg_loop_ctx, &m, sizeof m);
  } else {
    sdev_msg_hdlr(ctx, &m);
  }
}

namespace {

int SdLoopHdlr(void* usr, void* msg) {
  zwsdev_msg m;
  memcpy(&m, msg, sizeof m);
  sdev_msg_hdlr(static_cast<_sdev_ctx*>(usr), &m);
  return 0;
}

void SdTickCb(void* data) {
  auto* ctx = static_cast<_sdev_ctx*>(data);
  if (!plt_flag_get(&ctx->run)) return;
  __atomic_add_fetch(&ctx->tmr_tick, 1, __ATOMIC_SEQ_CST);
  SdPost(ctx, zwsdev_msg{kSdevMsgTick, 0, 0, {}});
}

// A send to a sleeping node that waits at the gateway.
void SdOldStsCb(_appl_layer_ctx* actx, int8_t tx_sts, void* prm, uint16_t node_id,
              const appl_sts_info*) {
  auto* ctx = static_cast<_sdev_ctx*>(prm);
  // Only a send that the gateway holds for a sleeping node matters here; every other status is
  // ignored.
  if (!ctx || tx_sts != kApplTxNackWait || !actx) return;
  zwsdev_msg m{kSdevEvtQueued, 0, 0, {}};
  {
    MtxGuard lock(ctx->net->mtx);
    _zwnode* n = zwnode_find(&ctx->net->ctl, node_id);
    if (!n || zwnode_get_desc(n, &m.node) != 0) return;
  }
  SdPost(ctx, m);
}

// ---- the refresh steps -------------------------------------------------------------------

// The next get of the class's step, by its cursor; false when the class is done.
typedef bool (*zwsdev_next_fn)(const _zwif* intf, zwsdev_step& s, uint8_t* get, uint8_t& len);

bool SdReadable(const _zwif* intf) { return (intf->propty & 0x04) != 0; }

// Asks once, and only while the end point's Z-Wave Plus version is still 0, that is, unknown.
bool SdZwPlusNext(const _zwif* intf, zwsdev_step& s, uint8_t* g, uint8_t& n) {
  if (s.state != 0 || !intf->ep || intf->ep->zwplus_info.zwplus_ver != 0) return false;
  s.state = 1;
  g[0] = 0x5E, g[1] = 0x01, n = 2;
  return true;
}

// Version 1 gets a single request, 80 02 for the level; from version 2 on, 80 04 for the battery
// health follows.
bool SdBattNext(const _zwif* intf, zwsdev_step& s, uint8_t* g, uint8_t& n) {
  g[0] = 0x80;
  n = 2;
  if (s.state == 0) {
    s.state = 1;
    g[1] = 0x02;
    return true;
  }
  if (s.state == 1 && intf->real_ver >= 2) {
    s.state = 2;
    g[1] = 0x04;
    return true;
  }
  return false;
}

// Before version 2 there is one plain get, and only if the interface is readable. From version 2
// on the supported types are asked for if unknown, then each type gets its own request: stored
// types 2 and 8 give 30 02 02, then 30 02 08.
bool SdBsnsrNext(const _zwif* intf, zwsdev_step& s, uint8_t* g, uint8_t& n) {
  g[0] = 0x30;
  if (intf->real_ver < 2) {
    if (s.state != 0 || !SdReadable(intf)) return false;
    s.state = 1;
    g[1] = 0x02, n = 2;
    return true;
  }
  // Worked out anew at each call, so that types stored from the answer to the first request count
  // at the next one. If they are still unknown then, the class ends.
  const bool known = intf->data && intf->data_cnt && !intf->b2lvldata;
  if (s.state == 0) {
    s.state = 1;
    if (!known) {
      g[1] = 0x01, n = 2;
      return true;
    }
  }
  if (!known || s.idx >= intf->data_cnt) return false;
  const size_t sz = intf->data_item_sz ? intf->data_item_sz : 1;
  g[1] = 0x02;
  g[2] = static_cast<const uint8_t*>(intf->data)[s.idx * sz];
  n = 3;
  s.idx++;
  return true;
}

// Before version 5 a single get without type or scale is sent. Later versions go through the
// stored types, held as pairs of type and scale mask, with idx on the type and idx2 on the scale
// bit, so each call resumes where the last one stopped.
bool SdSnsrNext(const _zwif* intf, zwsdev_step& s, uint8_t* g, uint8_t& n) {
  g[0] = 0x31;
  if (intf->real_ver < 5) {
    if (s.state != 0) return false;
    s.state = 1;
    g[1] = 0x04, n = 2;
    return true;
  }
  const bool known =
      intf->data && intf->data_cnt && !intf->b2lvldata && intf->data_item_sz == 2;
  if (s.state == 0) {
    s.state = 1;
    if (!known) {
      g[1] = 0x01, n = 2;
      return true;
    }
  }
  if (!known) return false;
  const auto* d = static_cast<const uint8_t*>(intf->data);
  // Per type: its scales (asked once when unknown), then one get per supported scale.
  while (s.idx < intf->data_cnt) {
    const uint8_t type = d[2 * s.idx], mask = d[2 * s.idx + 1] & 0x0F;
    // v1 holds the index plus one of the type whose scales were last asked for, so that 0 can mean
    // none. If the mask is still empty after that request, no scale bit is found and the type is
    // passed over, which keeps a node that gives no scales from being asked forever.
    if (!mask && s.v1 != s.idx + 1u) {
      s.v1 = static_cast<uint16_t>(s.idx + 1);
      g[1] = 0x03, g[2] = type, n = 3;
      return true;
    }
    while (s.idx2 < 4 && !(mask & (1u << s.idx2))) s.idx2++;
    if (s.idx2 < 4) {
      // The scale sits in bits 3 and 4 of the last byte: type 1 with mask 0x03 gives 31 04 01 00,
      // then 31 04 01 08.
      g[1] = 0x04, g[2] = type, g[3] = static_cast<uint8_t>(s.idx2 << 3), n = 4;
      s.idx2++;
      return true;
    }
    s.idx++;
    s.idx2 = 0;
  }
  return false;
}

// The text in err is a format string that receives the error code, so it needs exactly one integer
// conversion.
struct StepRow {
  uint16_t cls;
  zwsdev_next_fn next;
  const char* err;
};
// The classes with a refresh step.
constexpr StepRow kSteps[] = {
    {0x5E, SdZwPlusNext, "ifsm_zwplus_info_get with error:%d"},
    {0x30, SdBsnsrNext, "ifsm_bsensor_get: get report with error:%d"},
    {0x31, SdSnsrNext, "ifsm_sensor_get: get report with error:%d"},
    {0x80, SdBattNext, "ifsm_batt_lvl_get: get report with error:%d"},
};

const StepRow* SdStepOf(uint16_t cls) {
  for (const StepRow& r : kSteps)
    if (r.cls == cls) return &r;
  return nullptr;
}

_sdev_ctx* SdCtxOf(_zwnet* net) { return net ? net->sdev_ctx : nullptr; }

// Hidden interfaces are left out; an empty list of configured classes means that every class is
// allowed.
bool SdAllowed(const _zwnet* net, const _zwif* intf) {
  if (intf->propty & kZwIfProptyHidden2) return false;
  if (!net->cmd_cls_cfg_cnt) return true;
  for (uint8_t i = 0; i < net->cmd_cls_cfg_cnt; i++)
    if (net->cmd_cls_cfg[i] == intf->cls) return true;
  return false;
}

// Ends the refresh with a status: 0 for all done, 1 for a node that is down, 2 for an abort, 3 for
// a failed step. The node is copied out first because clearing the state machine wipes it. Without
// notify the record gets no completion message, and the caller must deal with the result.
void SdEnd(_zwnet* net, int status, int notify) {
  _sdev_ctx* ctx = SdCtxOf(net);
  if (!ctx) return;
  const _zwnoded node = ctx->sm.node;
  ctx->sm = zwsdev_sm{};
  if (net->curr_op == OP_SLEEP_DEV) net->curr_op = OP_NONE;
  if (notify) sdev_on_complt(ctx, &node, status);
}

void SdDefer(_zwnet* net, _zwif* intf);

// Runs the current interface's step (mutex held): 0 waiting for an answer (or deferred),
// 1 the class is done, or a negative code.
int SdStep(_zwnet* net, _zwif* intf, int evt) {
  _sdev_ctx* ctx = SdCtxOf(net);
  const StepRow* row = SdStepOf(intf->cls);
  if (!ctx || !row) return 1;
  zwsdev_step& s = ctx->sm.step;
  // Event 0 starts a class, so its cursor must be untouched; otherwise the caller forgot to reset
  // the step and requests would be skipped.
  if (evt == 0 && (s.state != 0 || s.idx || s.idx2)) return -1;
  uint8_t get[8];
  uint8_t n = 0;
  if (!row->next(intf, s, get, n)) {
    if (evt == 0) {
      SdDefer(net, intf);  // nothing to ask: the class ends from the callback thread
      return 0;
    }
    return 1;
  }
  uint16_t cls;
  uint8_t rpt;
  if (!zwutil_get_cmd_to_rpt(get, n, &cls, &rpt)) return kZwErrRptNotFound;
  _zwifd d{};
  zwif_get_desc(intf, &d);
  // Noted before the send, so that sdev_rpt_cb can tell the answer to this get from other reports
  // of the same interface.
  ctx->sm.wait_cls = cls;
  ctx->sm.wait_rpt = rpt;
  // A send function set in the context replaces the real one and gets the whole command;
  // zwif_get_report_ex takes the command and its parameters apart, hence the offset of 2.
  const int rc = ctx->send ? ctx->send(ctx, &d, get, n, kSdevGetOpt)
                           : zwif_get_report_ex(&d, get + 2, static_cast<uint8_t>(n - 2), get[1],
                                                nullptr, 2);
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, row->err, rc);
    return rc;
  }
  return 0;
}

// After an answer (or a deferral): the next get, or the next interface.
void SdAdvance(_zwnet* net, _zwif* intf) {
  // A result of 0 means that another get is under way, and the next report brings control back
  // here.
  const int rc = SdStep(net, intf, 1);
  if (rc == 1) {
    sdev_ifsm_next(net, intf, 1);
  } else if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "sdev_ifsm_next: error: %d", rc);
    SdEnd(net, 3, 1);
  }
}

// Compares node, end point and class and not a stored pointer, so the state machine does not
// depend on an interface staying in memory between two reports.
bool SdIsCurrent(const _sdev_ctx* ctx, const _zwif* intf) {
  return ctx->sm.sts && intf && intf->ep && intf->ep->node &&
         intf->ep->node->nodeid == ctx->sm.node.nodeid && intf->ep->epid == ctx->sm.cur_ep_id &&
         intf->cls == ctx->sm.cur_cls;
}

void SdDeferRun(_zwnet* net, _zwif* intf, int, void*) {
  _sdev_ctx* ctx = SdCtxOf(net);
  // The refresh may have been aborted or moved on while the request waited in the queue, so the
  // position is checked again.
  if (!ctx || !SdIsCurrent(ctx, intf)) return;
  SdAdvance(net, intf);
}

void SdDefer(_zwnet* net, _zwif* intf) {
  zwnet_cb_sdev_defer r{};
  zwif_get_desc(intf, &r.ifd);
  r.fn = SdDeferRun;
  zwnet_cb_req_queue(net, nullptr, kCbReqSdevDefer, &r, sizeof r);
}

}  // namespace

// The run flag goes up before the loop and the timer start, because their handlers do nothing
// while it is down. Each failure undoes the steps before it, and the status callback is set last,
// when nothing more can fail.
int sdev_init(_sdev_ctx* ctx) {
  __atomic_store_n(&ctx->tmr_tick, plt_test_tick_start_get(), __ATOMIC_SEQ_CST);
  plt_flag_set(&ctx->run, 1);
  if (util_msg_loop_init(SdLoopHdlr, ctx, nullptr, kSdevLoopId, &ctx->msg_loop_ctx) != 0) {
    ctx->msg_loop_ctx = nullptr;
    plt_flag_set(&ctx->run, 0);
    return kZwErrNoRes;
  }
  ctx->tick_tmr_ctx = plt_periodic_start(&ctx->net->plt_ctx, kSdevTickMs, SdTickCb, ctx);
  if (!ctx->tick_tmr_ctx) {
    plt_flag_set(&ctx->run, 0);
    util_msg_loop_shutdown(ctx->msg_loop_ctx, 0);
    util_msg_loop_exit(ctx->msg_loop_ctx);
    ctx->msg_loop_ctx = nullptr;
    return kZwErrNoRes;
  }
  zip_old_status_cb_set(&ctx->net->appl_ctx, SdOldStsCb, ctx);
  return 0;
}

// Cuts off the sources of messages before asking the loop to stop. The loop's context and the
// records stay until sdev_exit, which must come afterwards.
void sdev_shutdown(_sdev_ctx* ctx) {
  plt_flag_set(&ctx->run, 0);
  if (ctx->tick_tmr_ctx) plt_tmr_stop(&ctx->net->plt_ctx, ctx->tick_tmr_ctx);
  ctx->tick_tmr_ctx = 0;
  zip_old_status_cb_set(&ctx->net->appl_ctx, nullptr, nullptr);
  if (ctx->msg_loop_ctx) util_msg_loop_shutdown(ctx->msg_loop_ctx, 0);
}

void sdev_exit(_sdev_ctx* ctx) {
  if (ctx->msg_loop_ctx) util_msg_loop_exit(ctx->msg_loop_ctx);
  ctx->msg_loop_ctx = nullptr;
  SdFlush(ctx);
}

// Accepts sleeping nodes whose Z-Wave Plus version is below 2, and never the controller. need_if
// also asks for at least one interface on the root end point.
bool sdev_node_ok(const _zwnode* node, bool need_if) {
  if (!node || node == &node->net->ctl) return false;
  if (need_if && !node->ep.intf) return false;
  return node->sleep_cap && node->ep.zwplus_info.zwplus_ver < 2;
}

void sdev_add_node(_sdev_ctx* ctx, const _zwnoded* noded) {
  if (!ctx || !noded || !plt_flag_get(&ctx->run)) return;
  zwsdev_msg m{kSdevMsgAdd, 0, 0, {}};
  {
    MtxGuard lock(ctx->net->mtx);
    _zwnode* n = zwnode_find(&ctx->net->ctl, noded->nodeid);
    // The caller's descriptor serves only for its id; the one in the message is read afresh from
    // the node tree.
    if (!sdev_node_ok(n, false) || zwnode_get_desc(n, &m.node) != 0) return;
  }
  SdPost(ctx, m);
}

void sdev_rm_node(_sdev_ctx* ctx, const _zwnoded* node) {
  if (ctx && node) SdPost(ctx, zwsdev_msg{kSdevMsgRm, 0, 0, *node});
}

void sdev_rm_all(_sdev_ctx* ctx) {
  if (ctx) SdPost(ctx, zwsdev_msg{kSdevMsgRmAll, 0, 0, {}});
}

void sdev_on_event(_sdev_ctx* ctx, int evt, const _zwnoded* node) {
  if (ctx && node && evt >= kSdevEvtRpt && evt <= kSdevEvtSleep)
    SdPost(ctx, zwsdev_msg{evt, 0, 0, *node});
}

void sdev_on_complt(_sdev_ctx* ctx, const _zwnoded* node, int status) {
  if (ctx && node) SdPost(ctx, zwsdev_msg{kSdevMsgDone, status, 0, *node});
}

// Claims the network for one node's refresh and sends the first request. It returns 0 when a
// request is under way or there was nothing to ask. The codes before the claim tell the cause, and
// the tick handler relies on kZwErrNodeNotFound to drop a record; later failures all become -1.
int sdev_poll_sm_start(_zwnet* net, const _zwnoded* noded) {
  MtxGuard lock(net->mtx);
  _sdev_ctx* ctx = SdCtxOf(net);
  if (!ctx) return -1;
  if (net->curr_op != OP_NONE) return kZwErrLastOpNotDone;
  _zwnode* node = zwnode_find(&net->ctl, noded->nodeid);
  if (!node) return kZwErrNodeNotFound;
  _zwif* first = node->ep.intf;
  if (!first) return kZwErrIntfNotFound;
  net->curr_op = OP_SLEEP_DEV;
  ctx->sm = zwsdev_sm{};
  zwnode_get_desc(node, &ctx->sm.node);
  ctx->sm.cur_ep_id = 0;
  ctx->sm.cur_cls = first->cls;
  ctx->sm.sts = 1;
  int rc;
  if (SdAllowed(net, first) && SdStepOf(first->cls)) {
    rc = SdStep(net, first, 0);
  } else {
    rc = sdev_ifsm_next(net, first, 0);
  }
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "sdev_poll_sm_start: error: %d", rc);
    // sdev_ifsm_next may have ended the refresh already, which leaves sts at 0. No completion
    // message is sent, as the caller learns of the failure from the return value.
    if (ctx->sm.sts) SdEnd(net, 0, 0);
    return -1;
  }
  return 0;
}

// Looks for the next interface with a step, first behind the given one, then on the following end
// points, and starts it with a fresh cursor. When none is left the refresh ends with status 0. The
// result is -2 if the interface is not the one being refreshed.
int sdev_ifsm_next(_zwnet* net, _zwif* intf, int notify) {
  MtxGuard lock(net->mtx);
  _sdev_ctx* ctx = SdCtxOf(net);
  if (!ctx || !SdIsCurrent(ctx, intf)) return -2;
  _zwif* i = reinterpret_cast<_zwif*>(intf->obj.next);
  _zwep* ep = intf->ep;
  for (;;) {
    for (; i; i = reinterpret_cast<_zwif*>(i->obj.next)) {
      if (!SdAllowed(net, i) || !SdStepOf(i->cls)) continue;
      ctx->sm.cur_ep_id = ep->epid;
      ctx->sm.cur_cls = i->cls;
      ctx->sm.step = zwsdev_step{};
      const int rc = SdStep(net, i, 0);
      if (rc >= 0) return 0;
      plt_msg_show(&net->plt_ctx, "sdev_ifsm_next: error: %d", rc);
      SdEnd(net, 3, notify);
      return rc;
    }
    ep = reinterpret_cast<_zwep*>(ep->obj.next);
    if (!ep) break;
    i = ep->intf;
  }
  SdEnd(net, 0, notify);
  return 0;
}

void sdev_rpt_cb(_zwnet* net, _zwif* intf, const uint8_t* cmd, uint16_t len) {
  _sdev_ctx* ctx = SdCtxOf(net);
  if (!ctx || !ctx->sm.sts || !SdIsCurrent(ctx, intf)) return;
  uint16_t cls;
  uint8_t rpt;
  // Reports that were not asked for may arrive in between; only the awaited class and command move
  // the refresh on.
  if (!zwutil_cls_cmd_parse(cmd, len, &cls, &rpt) || cls != ctx->sm.wait_cls ||
      rpt != ctx->sm.wait_rpt)
    return;
  if (appl_get_node_sts(&net->appl_ctx, ctx->sm.node.nodeid) == kApplNodeDown) {
    SdEnd(net, 1, 1);
    return;
  }
  SdAdvance(net, intf);
}

void sdev_abort(_zwnet* net) {
  _sdev_ctx* ctx = SdCtxOf(net);
  if (ctx && ctx->sm.sts) SdEnd(net, 2, 1);
}

// Keeps the schedule of all records. A normal record that comes due turns to kSdevDue and is
// refreshed 2 s later: due at 100, it starts at 102 and is next due at 102 plus kSdevOkS, unless
// its completion message sets another time.
void sdev_msg_hdlr(_sdev_ctx* ctx, const zwsdev_msg* m) {
  if (!plt_flag_get(&ctx->run)) return;
  const uint32_t now = SdNow(ctx);
  const uint16_t id = m->node.nodeid;
  // Ticks and the removal of all records carry no node, so there is no id to look up.
  zwsdev_rec* r = m->kind == kSdevMsgTick || m->kind == kSdevMsgRmAll ? nullptr : SdFind(ctx, id);
  auto set = [now](zwsdev_rec* x, int state, uint32_t in_s) {
    x->state = state;
    x->due_tm = now + in_s;
  };
  switch (m->kind) {
    case kSdevMsgTick: {
      _zwnet* net = ctx->net;
      for (zwsdev_rec* x = ctx->sdev_lst; x;) {
        // Taken before the record is handled, since a node that is not found has its record freed
        // below.
        zwsdev_rec* next = x->next;
        if (util_tmr_exp_chk32(now, x->due_tm)) {
          MtxGuard lock(net->mtx);
          // One operation runs at a time, so a due record waits while another is active and keeps
          // its state. The same holds after one record of this pass has started a refresh.
          if (net->curr_op != OP_NONE) {
            x->due_tm = now + kSdevSoonS;
          } else if (x->state == kSdevNormal) {
            set(x, kSdevDue, kSdevSoonDueS);
          } else {
            const int was = x->state;
            const int rc = ctx->start ? ctx->start(ctx, &x->node) : sdev_poll_sm_start(net, &x->node);
            if (rc < 0) plt_msg_show(&net->plt_ctx, "sdev_poll_sm_start failed: %d", rc);
            if (rc == kZwErrNodeNotFound) {
              SdDelete(ctx, x->node.nodeid);
            } else if (was == kSdevDown) {
              // A node that was down stays so until a completion with status 0 shows that it
              // answered.
              x->due_tm = now + kSdevDownS;
            } else {
              set(x, kSdevNormal, kSdevOkS);
            }
          }
        }
        x = next;
      }
      break;
    }
    case kSdevMsgAdd:
      // Adding a known node again changes nothing, so its running schedule is kept.
      if (r) break;
      r = static_cast<zwsdev_rec*>(calloc(1, sizeof(zwsdev_rec)));
      if (!r) break;
      r->node = m->node;
      if (appl_get_node_sts(&ctx->net->appl_ctx, id) == kApplNodeDown) {
        set(r, kSdevDown, kSdevDownS);
      } else {
        set(r, kSdevNormal, kSdevSoonS + static_cast<uint32_t>(m->stagger_s));
      }
      {
        zwsdev_rec** p = &ctx->sdev_lst;
        while (*p) p = &(*p)->next;
        *p = r;
      }
      break;
    case kSdevMsgRm:
      SdDelete(ctx, id);
      break;
    case kSdevMsgRmAll:
      SdFlush(ctx);
      break;
    case kSdevMsgDone:
      if (!r) break;
      // Success brings the long interval, a node that is down its own interval, and an abort or a
      // failed step a new try after kSdevSoonS.
      if (m->prm == 0) set(r, kSdevNormal, kSdevOkS);
      else if (m->prm == 1) set(r, kSdevDown, kSdevDownS);
      else set(r, kSdevDue, kSdevSoonS);
      break;
    case kSdevEvtRpt:
    case kSdevEvtSleep:
      // Applies in any state, so a node thought to be down is tried again soon after it has been
      // heard.
      if (r) set(r, kSdevDue, kSdevSoonS);
      break;
    case kSdevEvtQueued:
      // A request is already waiting at the gateway for this node, so a normal record is put off
      // by a full interval; due and down records keep their times.
      if (r && r->state == kSdevNormal) r->due_tm = now + kSdevOkS;
      break;
    case kSdevEvtDown:
      if (r && r->state == kSdevNormal) set(r, kSdevDown, kSdevDownS);
      break;
    default:
      break;
  }
}

}  // namespace hubwarden::zwave::lib
