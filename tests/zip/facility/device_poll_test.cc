// The device poll facility driven check by check on the test's own thread: injected ticks
// that start just below the 32-bit wrap, a recording start hook and injected completions.
#include "zip/facility/device_poll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "zip/network/context.h"
#include "zip/platform/internal.h"
#include "zip/support/op_slot.h"

namespace hubwarden::zwave::lib {
namespace {

class DpollNet {
 public:
  static constexpr uint32_t kStart = 0xFFFFFF00u;

  DpollNet() {
    net_ = zwnet_ctx_alloc(nullptr);
    ctx_ = static_cast<_dpoll_ctx*>(calloc(1, sizeof(_dpoll_ctx)));
    ctx_->net = net_;
    plt_mtx_init(&ctx_->mtx);
    ctx_->tmr_tick = kStart;
    ctx_->next_chk_tm = kStart + kDpollChkTicks;
    ctx_->run = 1;
    ctx_->start = Start;
    net_->dpoll_ctx = ctx_;
    detail::MtxGuard lock(net_->mtx);
    net_->ctl.nodeid = 1;
    current_ = this;
  }
  ~DpollNet() {
    current_ = nullptr;
    zwnet_ctx_free(net_);
  }
  // A node: listening / frequently listening / sleeping, Z-Wave Plus version, device class.
  void Node(uint16_t id, bool listen, bool flirs, bool sleep, uint8_t zwplus = 1,
            uint8_t generic = 0x10, uint8_t specific = 0x01) {
    detail::MtxGuard lock(net_->mtx);
    _zwnode* n = zwnode_add(net_, id);
    n->listen = listen;
    n->sensor = flirs;
    n->sleep_cap = sleep;
    n->ep.zwplus_info.zwplus_ver = zwplus;
    n->ep.generic = generic;
    n->ep.specific = specific;
    zwif_add(&n->ep, zwif_create(0x25, 1, 0));
  }
  uint32_t Now() const { return ctx_->tmr_tick - kStart; }
  // The heads of the facility's two lists, read under its mutex.
  zwdpoll_ao_rec* AlwaysListening() {
    detail::MtxGuard lock(ctx_->mtx);
    return ctx_->ao_lst;
  }
  zwdpoll_flirs_rec* FrequentlyListening() {
    detail::MtxGuard lock(ctx_->mtx);
    return ctx_->flirs_lst;
  }
  // n ticks; the thread's check on every even tick.
  void Tick(uint32_t n = 1) {
    for (uint32_t i = 0; i < n; i++) {
      ctx_->tmr_tick++;
      if (ctx_->tmr_tick & 1) continue;
      detail::MtxGuard lock(ctx_->mtx);
      zwdpoll_chk(ctx_);
    }
  }
  void Done(uint16_t id, int alive) {
    _zwnoded d{};
    d.nodeid = id;
    d.net = net_;
    {
      detail::MtxGuard lock(net_->mtx);
      if (CurrOp(net_) == OP_NODE_CACHE_UPT) SetCurrOp(net_, OP_NONE);
    }
    zwdpoll_on_complt(ctx_, &d, alive);
  }
  // Runs the facility until `count` starts were made, answering each at once.
  void Run(size_t count, int alive, uint32_t limit) {
    for (uint32_t i = 0; i < limit && starts.size() < count; i++) {
      const size_t before = starts.size();
      Tick();
      if (starts.size() > before) Done(starts.back().second, alive);
    }
  }

  std::vector<std::pair<uint32_t, uint16_t>> starts;  // (tick, node)
  _zwnet* net_;
  _dpoll_ctx* ctx_;

 private:
  static int Start(_dpoll_ctx* ctx, const _zwnoded* node) {
    current_->starts.push_back({current_->Now(), node->nodeid});
    SetCurrOp(ctx->net, OP_NODE_CACHE_UPT);
    return 0;
  }
  static DpollNet* current_;
};
DpollNet* DpollNet::current_ = nullptr;

// A tick moves the counter on and wakes the thread for a pass on even ticks only, and only
// while a record is held.
TEST(Dpoll, ATickWakesThePassOnEvenTicksWithARecord) {
  DpollNet f;
  ASSERT_EQ(plt_sem_init(&f.ctx_->tmr_sem), 1);  // freed with the context
  auto woken = [&] { return plt_sem_timedwait(f.ctx_->tmr_sem, 0) == 0; };  // takes a wake
  for (bool with_record : {false, true}) {
    if (with_record) {
      f.Node(2, true, false, false);
      zwdpoll_add_all(f.ctx_);
      ASSERT_NE(f.AlwaysListening(), nullptr);
    }
    for (int i = 0; i < 4; i++) {
      const uint32_t before = f.Now();
      zwdpoll_tick(f.ctx_);
      EXPECT_EQ(f.Now(), before + 1);
      EXPECT_EQ(woken(), with_record && (f.ctx_->tmr_tick & 1) == 0) << with_record << i;
    }
  }
}

TEST(Dpoll, WhoIsAdded) {
  DpollNet f;
  f.Node(2, true, false, false);                 // listening, Z-Wave Plus v1
  f.Node(3, true, false, false, 2);              // Z-Wave Plus v2
  f.Node(4, false, false, true);                 // sleeping
  f.Node(5, true, false, false, 0, 0x0F, 0x02);  // virtual node
  f.Node(6, false, true, false);                 // frequently listening
  zwdpoll_add_all(f.ctx_);
  std::vector<uint16_t> ao, fl;
  for (auto* r = f.AlwaysListening(); r; r = r->next) ao.push_back(r->node.nodeid);
  for (auto* r = f.FrequentlyListening(); r; r = r->next) fl.push_back(r->node.nodeid);
  EXPECT_EQ(ao, (std::vector<uint16_t>{2}));
  EXPECT_EQ(fl, (std::vector<uint16_t>{6}));
  // Adding again keeps the record; removal and removing all.
  _zwnoded d{};
  d.nodeid = 2;
  d.net = f.net_;
  zwdpoll_add_node(f.ctx_, &d);
  EXPECT_EQ(f.AlwaysListening()->next, nullptr);
  zwdpoll_rm_node(f.ctx_, &d);
  EXPECT_EQ(f.AlwaysListening(), nullptr);
  zwdpoll_rm_all(f.ctx_);
  EXPECT_EQ(f.FrequentlyListening(), nullptr);

  struct Z {
    uint16_t id;
    int want;
  };
  for (Z z : {Z{2, 0}, Z{3, 1}, Z{77, kZwErrNodeNotFound}}) {
    d.nodeid = z.id;
    EXPECT_EQ(zwdpoll_is_zebra(&d), z.want) << z.id;
  }
}

TEST(Dpoll, SilentNodeBacksOff) {
  DpollNet f;
  f.Node(2, true, false, false);
  zwdpoll_add_all(f.ctx_);
  f.Run(8, 0, 20000);
  ASSERT_EQ(f.starts.size(), 8u);
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < f.starts.size(); i++)
    gaps.push_back(f.starts[i].first - f.starts[i - 1].first);
  // 1, 2, 4, 8, then every 16 minutes (120 ticks a minute).
  EXPECT_EQ(gaps, (std::vector<uint32_t>{120, 240, 480, 960, 1920, 1920, 1920}));
  EXPECT_EQ(f.starts[0].first, kDpollChkTicks);
  // An answer ends the back-off: the next visit comes 30 s later.
  f.Done(2, 1);
  const uint32_t at = f.Now();
  f.Run(9, 1, 20000);
  ASSERT_EQ(f.starts.size(), 9u);
  EXPECT_EQ(f.starts[8].first, at + kDpollMinTicks);
}

TEST(Dpoll, RoundRobinAtMostOneStartPerTenSeconds) {
  DpollNet f;
  for (uint16_t id : {2, 3, 4}) f.Node(id, true, false, false);
  zwdpoll_add_all(f.ctx_);
  f.Run(9, 1, 4000);
  ASSERT_EQ(f.starts.size(), 9u);
  std::vector<uint16_t> order;
  for (auto& s : f.starts) order.push_back(s.second);
  EXPECT_EQ(order, (std::vector<uint16_t>{2, 3, 4, 2, 3, 4, 2, 3, 4}));
  for (size_t i = 1; i < f.starts.size(); i++) {
    EXPECT_GE(f.starts[i].first - f.starts[i - 1].first, kDpollChkTicks) << i;
    if (i >= 3) {
      EXPECT_GE(f.starts[i].first - f.starts[i - 3].first, kDpollMinTicks) << i;
    }
  }
  // While another operation runs nothing starts; the round resumes afterwards.
  {
    detail::MtxGuard lock(f.net_->mtx);
    SetCurrOp(f.net_, OP_UPDATE);
  }
  f.Tick(400);
  EXPECT_EQ(f.starts.size(), 9u);
  {
    detail::MtxGuard lock(f.net_->mtx);
    SetCurrOp(f.net_, OP_NONE);
  }
  f.Run(10, 1, 400);
  EXPECT_EQ(f.starts.back().second, 2);
}

TEST(Dpoll, FlirsEverySixHoursWhateverTheOutcome) {
  DpollNet f;
  f.Node(6, false, true, false);
  zwdpoll_add_all(f.ctx_);
  f.Run(1, 0, 50000);
  f.Run(2, 1, 50000);
  f.Run(3, 0, 50000);
  ASSERT_EQ(f.starts.size(), 3u);
  EXPECT_EQ(f.starts[0].first, kDpollFlirsTicks);
  EXPECT_EQ(f.starts[1].first - f.starts[0].first, kDpollFlirsTicks);
  EXPECT_EQ(f.starts[2].first - f.starts[1].first, kDpollFlirsTicks);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
