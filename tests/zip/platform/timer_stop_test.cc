// A timer's stop and its running callback: after plt_tmr_stop returns, the callback's data may
// go; from inside the callback, or with a library mutex held, the stop returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zip/platform/platform.h"

// The test holds a library mutex across calls to show a stop that must not wait under it,
// which clang's lock analysis cannot follow: it is off for this file alone.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety"
#endif

namespace hubwarden::zwave::lib::timer_stop_test {
namespace {

bool Eventually(const std::atomic<int>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (flag.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return flag.load() != 0;
}

// What a callback uses; freed by the test as soon as the stop has returned.
struct Box {
  std::atomic<int> entered{0}, ended{0};
};

// Opened once the stop has returned. The callback waits for it a while: a stop that waits
// for the callback sees it end after the bound, a stop that does not returns first.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

struct Held {
  Box* box;
  Gate* gate;
};

void HoldingCallback(void* p) {
  auto* r = static_cast<Held*>(p);
  if (r->box->entered.exchange(1) == 1) return;  // a periodic timer's later ticks
  {
    std::unique_lock l(r->gate->mu);
    r->gate->cv.wait_for(l, std::chrono::milliseconds(300), [&] { return r->gate->open; });
  }
  r->box->ended = 1;  // freed memory, if the stop returned before the callback's end
}

class TimerStop : public ::testing::TestWithParam<bool> {  // periodic?
 protected:
  void SetUp() override { ASSERT_EQ(plt_init(&ctx_, nullptr), 0); }
  void TearDown() override { plt_exit(&ctx_); }
  uint16_t Start(tmr_cb_fn cb, void* data) {
    return GetParam() ? plt_periodic_start(&ctx_, 100, cb, data)
                      : plt_tmr_start(&ctx_, 100, cb, data);
  }
  _plt_ctx ctx_{};
};

TEST_P(TimerStop, ReturnsAfterTheRunningCallback) {
  Gate gate;
  auto* box = new Box;
  Held run{box, &gate};
  const uint16_t id = Start(HoldingCallback, &run);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Eventually(box->entered));
  (void)plt_tmr_stop(&ctx_, id);
  const bool ended = box->ended.load() == 1;
  gate.Open();
  delete box;
  EXPECT_TRUE(ended);
}

struct Self {
  _plt_ctx* ctx;
  std::atomic<int> id{0}, stopped{0};
};

TEST_P(TimerStop, FromItsOwnCallbackReturns) {
  Self s{&ctx_};
  s.id = Start(
      [](void* p) {
        auto* self = static_cast<Self*>(p);
        while (self->id.load() == 0) std::this_thread::yield();
        (void)plt_tmr_stop(self->ctx, static_cast<uint16_t>(self->id.load()));
        self->stopped = 1;
      },
      &s);
  ASSERT_NE(s.id.load(), 0);
  EXPECT_TRUE(Eventually(s.stopped));
}

struct Locking {
  plt_mtx_t* mtx;
  std::atomic<int> entered{0}, locked{0};
};

// The callback waits for the mutex the stopping thread holds: the stop does not wait for it.
TEST_P(TimerStop, UnderALibraryMutexDoesNotWait) {
  Locking l{};
  ASSERT_EQ(plt_mtx_init(&l.mtx), 1);
  plt_mtx_lck(l.mtx);
  const uint16_t id = Start(
      [](void* p) {
        auto* st = static_cast<Locking*>(p);
        if (st->entered.exchange(1) == 1) return;
        plt_mtx_lck(st->mtx);
        st->locked = 1;
        plt_mtx_ulck(st->mtx);
      },
      &l);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Eventually(l.entered));
  (void)plt_tmr_stop(&ctx_, id);
  plt_mtx_ulck(l.mtx);
  EXPECT_TRUE(Eventually(l.locked));
  plt_tmr_cb_drain(&ctx_);
  (void)plt_periodic_stop(&ctx_, id);
  plt_mtx_destroy(l.mtx);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Periodic" : "OneShot"; });

struct Blocked {
  Gate gate;
  std::atomic<int> entered{0}, ended{0};
};

// The bounded drain: 1 while a one-shot callback still runs at the deadline (this one waits
// for the gate without limit), 0 once it has ended.
TEST(TimerDrain, BoundedWaitReportsARunningCallback) {
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  Blocked b;
  ASSERT_NE(plt_tmr_start(
                &ctx, 100,
                [](void* p) {
                  auto* st = static_cast<Blocked*>(p);
                  st->entered = 1;
                  std::unique_lock l(st->gate.mu);
                  st->gate.cv.wait(l, [&] { return st->gate.open; });
                  st->ended = 1;
                },
                &b),
            0);
  ASSERT_TRUE(Eventually(b.entered));
  EXPECT_EQ(plt_tmr_cb_drain_for(&ctx, 10), 1);
  b.gate.Open();
  EXPECT_EQ(plt_tmr_cb_drain_for(&ctx, 60000), 0);
  EXPECT_EQ(b.ended.load(), 1);
  plt_exit(&ctx);
}

}  // namespace
}  // namespace hubwarden::zwave::lib::timer_stop_test
