#include "zip/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/platform/address_file.h"
#include "zip/platform/list.h"
#include "zip/support/second_hold.h"

namespace hubwarden::zwave::lib {
namespace {

// Collects trace lines handed to a print callback.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
};
Lines* g_lines = nullptr;
void Collect(void* msg) {
  std::lock_guard l(g_lines->mu);
  g_lines->v.emplace_back(static_cast<const char*>(msg));
}

// Waits (generous bound) until pred() holds.
template <typename P>
bool WaitFor(P pred, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    ASSERT_EQ(plt_init(&ctx_, Collect), 0);
  }
  void TearDown() override {
    plt_exit(&ctx_);
    g_lines = nullptr;
  }
  _plt_ctx ctx_{};
  Lines lines_;
};

TEST(PlatformTicks, MillisecondsRoundUpToTicks) {
  struct {
    uint32_t ms, ticks;
  } cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {250, 3}, {1000, 10}, {2500, 25}};
  for (auto c : cases) EXPECT_EQ(plt_ms_to_ticks(c.ms), c.ticks) << c.ms;
}

TEST_F(PlatformTest, OneShotIdsWrapToOneNeverZero) {
  auto cb = [](void*) {};
  // Park the generator just before the wrap and start timers across it.
  plt_mtx_lck(ctx_.tmr_mtx);
  ctx_.id_gen = 0x7FFE;
  plt_mtx_ulck(ctx_.tmr_mtx);
  uint16_t a = plt_tmr_start(&ctx_, 100000, cb, nullptr);
  uint16_t b = plt_tmr_start(&ctx_, 100000, cb, nullptr);  // 0x8000 masked -> 0 -> 1
  uint16_t c = plt_tmr_start(&ctx_, 100000, cb, nullptr);
  EXPECT_EQ(a, 0x7FFF);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  uint16_t p = plt_periodic_start(&ctx_, 100000, cb, nullptr);
  EXPECT_TRUE(p & 0x8000);
  EXPECT_EQ(plt_tmr_stop(&ctx_, a), 1);
  EXPECT_EQ(plt_tmr_stop(&ctx_, a), 0);
  EXPECT_EQ(plt_tmr_stop(&ctx_, 0), 0);
  EXPECT_EQ(plt_tmr_modify(&ctx_, 0, 10), 0);
  EXPECT_EQ(plt_tmr_modify(&ctx_, b, 10), 1);
}

struct FireRec {
  std::atomic<int> n{0};
  std::atomic<uint32_t> tick{0};
  std::atomic<_plt_ctx*> ctx{nullptr};
  std::atomic<uint16_t> id{0};
  std::atomic<int> stop_after{0};
};

TEST_F(PlatformTest, OneShotFiresAfterRoundedTicks) {
  FireRec r;
  r.ctx = &ctx_;
  auto cb = [](void* p) {
    auto* rec = static_cast<FireRec*>(p);
    rec->tick = plt_tmr_tick_get(rec->ctx);
    rec->n++;
  };
  uint32_t start = plt_tmr_tick_get(&ctx_);  // the start's tick is this one or later
  uint16_t id = plt_tmr_start(&ctx_, 250, cb, &r);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return r.n.load() == 1; }));
  // Expires when the tick reaches start + 3; the tick can move on before the callback reads it.
  EXPECT_GE(r.tick.load() - start, 3u);
  EXPECT_EQ(plt_tmr_stop(&ctx_, id), 0);  // a fired one-shot is gone
}

TEST_F(PlatformTest, ZeroTimeoutFiresAtNextCheck) {
  FireRec r;
  r.ctx = &ctx_;
  auto cb = [](void* p) { static_cast<FireRec*>(p)->n++; };
  ASSERT_NE(plt_tmr_start(&ctx_, 0, cb, &r), 0);
  EXPECT_TRUE(WaitFor([&] { return r.n.load() == 1; }));
}

TEST_F(PlatformTest, PeriodicStopsItselfFromItsCallback) {
  FireRec r;
  r.ctx = &ctx_;
  r.stop_after = 3;
  auto cb = [](void* p) {
    auto* rec = static_cast<FireRec*>(p);
    // Read everything before the count the test waits for: rec may be gone after it.
    _plt_ctx* ctx = rec->ctx;
    uint16_t id = rec->id;
    int stop_after = rec->stop_after;
    if (++rec->n == stop_after) {
      EXPECT_EQ(plt_tmr_stop(ctx, id), 1);
    }
  };
  plt_mtx_lck(ctx_.tmr_mtx);  // id stored before the first call
  r.id = plt_periodic_start(&ctx_, 100, cb, &r);
  plt_mtx_ulck(ctx_.tmr_mtx);
  ASSERT_TRUE(WaitFor([&] { return r.n.load() >= 3; }));
  // Several more ticks: no further call.
  uint32_t t = plt_tmr_tick_get(&ctx_);
  ASSERT_TRUE(WaitFor([&] { return plt_tmr_tick_get(&ctx_) >= t + 5; }));
  EXPECT_EQ(r.n.load(), 3);
}

TEST_F(PlatformTest, ModifyRestartsCountdown) {
  FireRec r;
  r.ctx = &ctx_;
  auto cb = [](void* p) { static_cast<FireRec*>(p)->n++; };
  uint16_t id = plt_tmr_start(&ctx_, 300, cb, &r);
  ASSERT_EQ(plt_tmr_modify(&ctx_, id, 3600 * 1000), 1);
  uint32_t t = plt_tmr_tick_get(&ctx_);
  ASSERT_TRUE(WaitFor([&] { return plt_tmr_tick_get(&ctx_) >= t + 6; }));
  EXPECT_EQ(r.n.load(), 0);
  EXPECT_EQ(plt_tmr_stop(&ctx_, id), 1);
}

// plt_exit waits for one-shot callbacks that are still running.
TEST(PlatformExit, WaitsForRunningOneShotCallbacks) {
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  struct S {
    std::atomic<int> entered{0}, done{0};
  } s;
  auto cb = [](void* p) {
    auto* st = static_cast<S*>(p);
    st->entered = 1;
    plt_sleep(300);
    st->done = 1;
  };
  ASSERT_NE(plt_tmr_start(&ctx, 0, cb, &s), 0);
  ASSERT_TRUE(WaitFor([&] { return s.entered.load() == 1; }));
  plt_exit(&ctx);
  EXPECT_EQ(s.done.load(), 1);
}

// A periodic callback runs unlocked on the timer thread: the stop that lets its data go
// returns only after the callback has ended.
TEST(PlatformTimers, PeriodicStopWaitsForARunningCallback) {
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  struct S {
    std::atomic<int> entered{0}, done{0};
  } s;
  auto cb = [](void* p) {
    auto* st = static_cast<S*>(p);
    if (st->entered.exchange(1) == 1) return;
    plt_sleep(300);
    st->done = 1;
  };
  const uint16_t id = plt_periodic_start(&ctx, 100, cb, &s);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return s.entered.load() == 1; }));
  EXPECT_EQ(plt_periodic_stop(&ctx, id), 1);
  EXPECT_EQ(s.done.load(), 1);
  EXPECT_EQ(plt_periodic_stop(&ctx, id), 0);
  plt_exit(&ctx);
}

// The test time scale for a scope.
struct TimeScale {
  explicit TimeScale(uint32_t f) { plt_test_time_scale_set(f); }
  ~TimeScale() { plt_test_time_scale_set(1); }
};

// A timer's firings: the count, the tick and thread of the last, and a wait for the count.
struct Fired {
  _plt_ctx* ctx = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  uint32_t tick = 0;
  long tid = 0;
  static void Cb(void* p) {
    auto* f = static_cast<Fired*>(p);
    std::lock_guard l(f->mu);
    f->tick = plt_tmr_tick_get(f->ctx);
    f->tid = syscall(SYS_gettid);
    f->n++;
    f->cv.notify_all();
  }
  bool WaitN(int want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return n >= want; });
  }
  uint32_t Tick() {
    std::lock_guard l(mu);
    return tick;
  }
};

// Waits until the timer thread sleeps for the expiry of timer `id` (0: sleeps with no expiry).
bool SleepsFor(_plt_ctx* ctx, uint16_t id) {
  return WaitFor([&] {
    plt_mtx_lck(ctx->tmr_mtx);
    bool exp_found = false;
    uint32_t exp = 0;
    for (_util_lst* e = ctx->tmr_lst_hd; e; e = e->next) {
      _plt_tmr_ent ent;
      memcpy(&ent, e->wr_buf, sizeof ent);
      if (ent.id == id) {
        exp_found = true;
        exp = ent.expiry;
      }
    }
    const bool r =
        ctx->tmr_waiting &&
        (id == 0 ? !ctx->tmr_wait_any : exp_found && ctx->tmr_wait_any && ctx->tmr_wait_exp == exp);
    plt_mtx_ulck(ctx->tmr_mtx);
    return r;
  });
}

// A field of the status of one of this process's threads ("" when unreadable).
std::string TaskStatus(long tid, const std::string& key) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The voluntary context switches of a thread once it sleeps (its wait's own switch counted).
long SwitchesAsleep(long tid) {
  if (!WaitFor([&] { return TaskStatus(tid, "State").find('S') != std::string::npos; })) return -1;
  const std::string n = TaskStatus(tid, "voluntary_ctxt_switches");
  return n.empty() ? -1 : std::stol(n);
}

// While the timer thread sleeps for a far expiry, an earlier timer (a new one-shot, a new
// periodic one, the far one moved) fires at its own time, not at the far one's.
TEST(PlatformTimers, AnEarlierTimerWakesTheSleepingTimerThread) {
  TimeScale scale(10);  // a tick of 10 ms: the far timer is 6 minutes away
  enum Case { kOneShot, kPeriodic, kModified };
  for (Case c : {kOneShot, kPeriodic, kModified}) {
    SCOPED_TRACE(c);
    _plt_ctx ctx{};
    ASSERT_EQ(plt_init(&ctx, nullptr), 0);
    Fired far, near;
    far.ctx = near.ctx = &ctx;
    const uint16_t far_id = plt_tmr_start(&ctx, 3600 * 1000, Fired::Cb, &far);
    ASSERT_TRUE(SleepsFor(&ctx, far_id));
    const uint32_t t0 = plt_tmr_tick_get(&ctx);
    uint16_t near_id = 0;
    if (c == kOneShot) near_id = plt_tmr_start(&ctx, 500, Fired::Cb, &near);
    if (c == kPeriodic) near_id = plt_periodic_start(&ctx, 500, Fired::Cb, &near);
    if (c == kModified) {
      ASSERT_EQ(plt_tmr_modify(&ctx, far_id, 500), 1);
    }
    Fired& early = c == kModified ? far : near;
    ASSERT_TRUE(early.WaitN(1));
    EXPECT_GE(early.Tick() - t0, 5u);  // not before its 5 ticks
    if (c == kPeriodic) {
      const uint32_t first = early.Tick();
      ASSERT_TRUE(early.WaitN(2));
      EXPECT_GE(early.Tick() - first, 5u);  // re-armed a period after its firing
    }
    if (c != kModified) {
      EXPECT_EQ(far.n, 0);
    }
    (void)plt_periodic_stop(&ctx, near_id);
    (void)plt_tmr_stop(&ctx, far_id);
    plt_exit(&ctx);
  }
}

// The tick starts at the test's tick start and runs on across the 32-bit wrap: timers that
// expire beyond it fire, none before its time, a periodic one at its period.
TEST(PlatformTimers, TicksRunAcrossTheWrap) {
  TimeScale scale(10);
  constexpr uint32_t kStart = 0xFFFFFFF0u;  // 16 ticks (160 ms here) before the wrap
  plt_test_tick_start_set(kStart);
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  plt_test_tick_start_set(0);  // read by plt_init only
  EXPECT_EQ(ctx.tmr_tick0, kStart);
  const uint32_t t0 = plt_tmr_tick_get(&ctx);
  EXPECT_GE(static_cast<int32_t>(t0 - kStart), 0);
  Fired a, b, per;
  a.ctx = b.ctx = per.ctx = &ctx;
  const uint16_t ida = plt_tmr_start(&ctx, 1000, Fired::Cb, &a);
  const uint16_t idb = plt_tmr_start(&ctx, 3000, Fired::Cb, &b);
  const uint16_t idp = plt_periodic_start(&ctx, 500, Fired::Cb, &per);
  uint32_t last = t0;
  for (int i = 1; i <= 8; i++) {
    ASSERT_TRUE(per.WaitN(i));
    const uint32_t t = per.Tick();
    EXPECT_GE(static_cast<int32_t>(t - last), 5) << i;
    last = t;
  }
  ASSERT_TRUE(a.WaitN(1));
  ASSERT_TRUE(b.WaitN(1));
  EXPECT_GE(static_cast<int32_t>(a.Tick() - (t0 + 10)), 0);
  EXPECT_GE(static_cast<int32_t>(b.Tick() - (t0 + 30)), 0);
  EXPECT_LT(plt_tmr_tick_get(&ctx), kStart);  // past the wrap
  EXPECT_EQ(plt_tmr_stop(&ctx, ida) + plt_tmr_stop(&ctx, idb), 0);
  EXPECT_EQ(plt_periodic_stop(&ctx, idp), 1);
  plt_exit(&ctx);
}

// A new time scale takes a timer thread asleep at the old pace with it, and the ticks counted
// so far stay.
TEST(PlatformTimers, ANewTimeScaleReachesASleepingTimerThread) {
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  Fired f;
  f.ctx = &ctx;
  const uint32_t before = plt_tmr_tick_get(&ctx);
  const uint16_t id = plt_tmr_start(&ctx, 60 * 1000, Fired::Cb, &f);
  ASSERT_TRUE(SleepsFor(&ctx, id));
  uint32_t fast_tick;
  {
    TimeScale fast(1000);  // the minute is 60 ms now
    ASSERT_TRUE(f.WaitN(1));
    EXPECT_GE(f.Tick() - before, 600u);
    fast_tick = plt_tmr_tick_get(&ctx);
  }
  EXPECT_GE(static_cast<int32_t>(plt_tmr_tick_get(&ctx) - fast_tick), 0);
  plt_exit(&ctx);
}

// With nothing due the timer thread does not wake: neither with no timer nor while a far one
// waits, across another context's timer firing.
TEST(PlatformTimers, TheTimerThreadSleepsWhileNothingIsDue) {
  TimeScale scale(10);
  _plt_ctx idle{}, other{};
  ASSERT_EQ(plt_init(&idle, nullptr), 0);
  ASSERT_EQ(plt_init(&other, nullptr), 0);
  Fired on;  // a periodic callback runs on the timer thread: its id
  on.ctx = &idle;
  const uint16_t per = plt_periodic_start(&idle, 0, Fired::Cb, &on);
  ASSERT_TRUE(on.WaitN(1));
  EXPECT_EQ(plt_periodic_stop(&idle, per), 1);
  const long tid = on.tid;
  Fired far;
  far.ctx = &idle;
  uint16_t far_id = 0;
  for (bool with_far : {false, true}) {
    SCOPED_TRACE(with_far);
    if (with_far) far_id = plt_tmr_start(&idle, 3600 * 1000, Fired::Cb, &far);
    ASSERT_TRUE(SleepsFor(&idle, far_id));
    const long before = SwitchesAsleep(tid);
    ASSERT_GE(before, 0);
    Fired event;  // 5 s of the other context's, half a second here
    event.ctx = &other;
    ASSERT_NE(plt_tmr_start(&other, 5000, Fired::Cb, &event), 0);
    ASSERT_TRUE(event.WaitN(1));
    EXPECT_EQ(SwitchesAsleep(tid), before);  // the old tick woke it every 10 ms here
  }
  EXPECT_EQ(plt_tmr_stop(&idle, far_id), 1);
  plt_exit(&other);
  plt_exit(&idle);
}

TEST(PlatformInit, ReferenceCounted) {
  _plt_ctx ctx{};
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  ASSERT_EQ(plt_init(&ctx, nullptr), 0);
  EXPECT_EQ(ctx.init_done, 2);
  plt_exit(&ctx);
  EXPECT_EQ(plt_flag_get(&ctx.tmr_chk_thrd_sts), 1);
  uint32_t t = plt_tmr_tick_get(&ctx);
  EXPECT_TRUE(WaitFor([&] { return plt_tmr_tick_get(&ctx) > t; }));
  plt_exit(&ctx);
  EXPECT_EQ(ctx.init_done, 0);
  EXPECT_EQ(ctx.tmr_mtx, nullptr);
}

TEST(PlatformCond, TimedWaitTimesOutAndSignals) {
  plt_mtx_t* m;
  plt_cond_t* c;
  ASSERT_EQ(plt_mtx_init_recursive(&m), 1);
  ASSERT_EQ(plt_cond_init(&c), 1);
  plt_mtx_lck(m);
  EXPECT_EQ(plt_cond_timedwait(c, m, 150), 1);
  plt_mtx_ulck(m);
  std::atomic<bool> flag{false};
  std::thread t([&] {
    plt_mtx_lck(m);
    flag = true;
    plt_cond_signal(c);
    plt_mtx_ulck(m);
  });
  plt_mtx_lck(m);
  int rc = 0;
  while (!flag.load() && rc == 0) rc = plt_cond_timedwait(c, m, 20000);
  plt_mtx_ulck(m);
  t.join();
  EXPECT_TRUE(flag.load());
  // Recursive: locking twice on one thread does not deadlock.
  plt_mtx_lck(m);
  AtSecondHold(m, [] {});
  plt_mtx_ulck(m);
  plt_cond_destroy(c);
  plt_mtx_destroy(m);
}

// plt_mtx_held answers for the calling thread only, at any depth, and follows the mutex
// through a condition wait and a try-lock.
TEST(PlatformMutex, HeldAnswersForTheCallingThread) {
  plt_mtx_t* m;
  plt_cond_t* c;
  ASSERT_EQ(plt_mtx_init_recursive(&m), 1);
  ASSERT_EQ(plt_cond_init(&c), 1);
  EXPECT_EQ(plt_mtx_held(nullptr), 0);
  EXPECT_EQ(plt_mtx_held(m), 0);
  plt_mtx_lck(m);
  AtSecondHold(m, [&] {
    EXPECT_EQ(plt_mtx_held(m), 1);
    int other = -1;
    std::thread([&] { other = plt_mtx_held(m); }).join();
    EXPECT_EQ(other, 0);
  });
  EXPECT_EQ(plt_mtx_held(m), 1);  // depth one left
  std::atomic<int> in_wait{-1};
  std::thread t([&] {
    plt_mtx_lck(m);
    in_wait = plt_mtx_held(m);
    plt_cond_signal(c);
    plt_mtx_ulck(m);
  });
  while (in_wait.load() < 0) plt_cond_timedwait(c, m, 20000);
  EXPECT_EQ(in_wait.load(), 1);  // the waiter gave it up meanwhile
  EXPECT_EQ(plt_mtx_held(m), 1);
  plt_mtx_ulck(m);
  t.join();
  EXPECT_EQ(plt_mtx_held(m), 0);
  if (plt_mtx_trylck(m) != 0) FAIL() << "plt_mtx_trylck did not take the free mutex";
  EXPECT_EQ(plt_mtx_held(m), 1);
  plt_mtx_ulck(m);
  EXPECT_EQ(plt_mtx_held(m), 0);
  plt_cond_destroy(c);
  plt_mtx_destroy(m);
}

// A mutex of plt_mtx_init is not taken again by its holder: with assertions the second take
// stops the program; without them it counts as a recursive take, the holder's unlocks undo it.
TEST(PlatformMutexDeathTest, PlainMutexTakenAgainByItsHolder) {
#if defined(__mips__)
  // The board's tests run under qemu-user, whose clone() kills a program that spawns the
  // threadsafe style's child; no other thread runs here, so a plain fork serves.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  plt_mtx_t* m;
  ASSERT_EQ(plt_mtx_init(&m), 1);
  plt_mtx_lck(m);
#ifndef NDEBUG
  EXPECT_DEATH(AtSecondHold(m, [] {}), "taken again by its holder");
#else
  AtSecondHold(m, [&] { EXPECT_EQ(plt_mtx_held(m), 1); });
#endif
  EXPECT_EQ(plt_mtx_held(m), 1);
  plt_mtx_ulck(m);
  EXPECT_EQ(plt_mtx_held(m), 0);
  if (plt_mtx_trylck(m) != 0) FAIL() << "plt_mtx_trylck did not take the free mutex";
  plt_mtx_ulck(m);
  plt_mtx_destroy(m);
}

TEST(PlatformThreads, CooperativeCancelAndSignalsBlocked) {
  struct S {
    std::atomic<int> blocked{-1};
    std::atomic<int> started{0};
  } s;
  auto fn = [](void* p) {
    auto* st = static_cast<S*>(p);
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    st->blocked = sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM);
    st->started = 1;
    while (!plt_cancel_thrd_requested()) plt_sleep(5);
  };
  plt_thrd_t* h = nullptr;
  ASSERT_EQ(plt_cancel_thrd_create(fn, &s, &h), 0);
  ASSERT_TRUE(WaitFor([&] { return s.started.load() == 1; }));
  EXPECT_EQ(s.blocked.load(), 1);
  EXPECT_EQ(plt_cancel_thrd_exit(h), 0);
  EXPECT_EQ(plt_cancel_thrd_join(h), 1);

  plt_thrd_t* h2 = nullptr;
  ASSERT_EQ(plt_cancel_thrd_create([](void*) {}, nullptr, &h2), 0);
  EXPECT_EQ(plt_cancel_thrd_join(h2), 0);
}

TEST_F(PlatformTest, BinShowLinesOfTen) {
  uint8_t bytes[25];
  for (int i = 0; i < 25; i++) bytes[i] = static_cast<uint8_t>(0x61 + i);
  plt_bin_show(&ctx_, bytes, 25);
  plt_bin_show(&ctx_, bytes, 0);
  std::lock_guard l(lines_.mu);
  ASSERT_EQ(lines_.v.size(), 3u);
  EXPECT_EQ(lines_.v[0], "61 62 63 64 65 66 67 68 69 6A \n");
  EXPECT_EQ(lines_.v[2], "75 76 77 78 79 \n");
}

TEST_F(PlatformTest, TraceLinesAreBounded) {
  std::string big(600, 'x');
  plt_msg_show(&ctx_, "%s", big.c_str());
  plt_msg_ts_show(&ctx_, "%s", big.c_str());
  plt_msg_show(&ctx_, "n=%d", 5);
  std::lock_guard l(lines_.mu);
  ASSERT_EQ(lines_.v.size(), 3u);
  EXPECT_EQ(lines_.v[0].size(), 255u);  // 254 characters and the newline
  EXPECT_EQ(lines_.v[1].size(), 253u);  // prefix and text within 252, then the newline
  EXPECT_EQ(lines_.v[1].substr(8, 4), " -- ");
  EXPECT_EQ(lines_.v[2], "n=5\n");
}

TEST(PlatformText, Utf8Check) {
  struct {
    std::vector<uint8_t> in;
    int want;
  } cases[] = {
      {{0x41, 0xC3, 0xA9, 0xE2, 0x82}, 3},
      {{0x41, 0x42}, 2},
      {{0x80, 0x41}, 0},
      {{0xF0, 0x9F, 0x98, 0x80, 0x41}, 5},
      {{0x41, 0xF8, 0x41}, 1},
      {{0xC3, 0x41}, 0},
      {{}, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(plt_utf8_chk(c.in.data(), static_cast<uint32_t>(c.in.size())), c.want);
}

TEST(PlatformText, Utf16ToUtf8) {
  char out[16];
  const uint16_t pair[] = {0xD83D, 0xDE00, 0};
  ASSERT_EQ(plt_utf16_to_8(pair, out, sizeof out, util_is_host_big_endian()), 0);
  EXPECT_STREQ(out, "\xF0\x9F\x98\x80");
  const uint16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(plt_utf16_to_8(lone_low, out, sizeof out, 0), -3);
  const uint16_t lone_high[] = {0x41, 0xD800, 0x41, 0};
  EXPECT_EQ(plt_utf16_to_8(lone_high, out, sizeof out, 0), -3);
  const uint16_t nonchar[] = {0xFFFE, 0};
  EXPECT_EQ(plt_utf16_to_8(nonchar, out, sizeof out, 0), -3);
  const uint16_t empty[] = {0};
  EXPECT_EQ(plt_utf16_to_8(empty, out, sizeof out, 0), -1);
  const uint16_t abc[] = {'a', 'b', 'c', 0};
  EXPECT_EQ(plt_utf16_to_8(abc, out, 0, 0), -4);
  char small[3];
  ASSERT_EQ(plt_utf16_to_8(abc, small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "ab");
  // Byte order: the same text given big-endian on a little-endian host.
  const uint16_t be_a[] = {0x4100, 0};
  ASSERT_EQ(plt_utf16_to_8(be_a, out, sizeof out, 1), 0);
  EXPECT_STREQ(out, "A");
  // Longer than 255 units: converted whole.
  std::vector<uint16_t> lng(300, 'z');
  lng.push_back(0);
  std::vector<char> big(400);
  ASSERT_EQ(plt_utf16_to_8(lng.data(), big.data(), static_cast<uint32_t>(big.size()), 0), 0);
  EXPECT_EQ(std::string(big.data()).size(), 300u);
}

TEST(PlatformText, Memmem) {
  const uint8_t hay[] = {1, 2, 3, 1, 2, 4, 5};
  const uint8_t n1[] = {1, 2, 4};
  const uint8_t n2[] = {4, 5, 6};
  EXPECT_EQ(plt_memmem(hay, 7, n1, 3), hay + 3);
  EXPECT_EQ(plt_memmem(hay, 7, n2, 3), nullptr);
  EXPECT_EQ(plt_memmem(hay, 2, n1, 3), nullptr);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
