// The workers' turns at the cores: no more holders than turns, and a holder that sleeps or
// whose request runs long lends its turn.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "front/http/server_gate.h"

namespace hubwarden::http::detail {
namespace {

bool Never() { return false; }

// One turn: the second worker gets it when the first gives it, or has it lent (the first
// found asleep for a moment: a page fault, the sanitizer's own locks); never both at once.
TEST(CoreGate, OneTurnIsHeldByOneWorkerAtATime) {
  CoreGate gate(1);
  CoreGate::Turn first(Never);
  ASSERT_TRUE(gate.Take(first));
  std::atomic<bool> given{false}, second_in{false};
  std::jthread other([&] {
    CoreGate::Turn second(Never);
    EXPECT_TRUE(gate.Take(second));
    EXPECT_TRUE(given.load() || !gate.Holds(first));
    second_in = true;
    gate.Give(second);
  });
  // The holder runs, beginning request after request (none runs long), then gives the turn.
  std::atomic<long> spun{0};
  while (spun.fetch_add(1, std::memory_order_relaxed) < 20'000'000 && !second_in.load())
    first.Begin();
  given = true;
  gate.Give(first);
  other.join();
  EXPECT_TRUE(second_in.load());
}

TEST(CoreGate, AHolderThatSleepsLendsItsTurn) {
  CoreGate gate(1);
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false, release = false, lent = false;
  std::jthread sleeper([&] {
    CoreGate::Turn t(Never);
    ASSERT_TRUE(gate.Take(t));
    std::unique_lock lk(mu);
    taken = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });  // asleep holding the turn
    EXPECT_FALSE(gate.Holds(t));           // lent meanwhile
    gate.Give(t);                          // nothing left to give
  });
  std::jthread waiter([&] {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return taken; });  // the sleeper holds the turn first
    }
    CoreGate::Turn t(Never);
    EXPECT_TRUE(gate.Take(t));
    {
      std::lock_guard lk(mu);
      lent = true;
      release = true;
    }
    cv.notify_all();
    gate.Give(t);
  });
  waiter.join();
  sleeper.join();
  EXPECT_TRUE(lent);
}

TEST(CoreGate, ARequestThatRunsLongSharesItsTurn) {
  CoreGate gate(1);
  CoreGate::Turn holder(Never);
  ASSERT_TRUE(gate.Take(holder));
  std::atomic<bool> in{false};
  std::jthread waiter([&] {
    CoreGate::Turn t(Never);
    EXPECT_TRUE(gate.Take(t));
    in = true;
    gate.Give(t);
  });
  // Busy in one request (never asleep) until the waiter got a turn beside it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!in.load() && std::chrono::steady_clock::now() < give_up) {
  }
  EXPECT_TRUE(in.load());
  EXPECT_FALSE(gate.Holds(holder));  // lent
  waiter.join();
}

// The stop comes while the waiter waits: its wait asks first whether its server stops, and
// that first question is held until the stop (a waiter that waited on would find the idle
// holder's turn to lend, which a busy machine makes likely before any stop).
TEST(CoreGate, AStopEndsTheWait) {
  CoreGate gate(1);
  CoreGate::Turn holder(Never);
  ASSERT_TRUE(gate.Take(holder));
  std::atomic<bool> stop{false}, waiting{false};
  std::jthread waiter([&] {
    CoreGate::Turn t([&] {
      if (!waiting.exchange(true)) {
        while (!stop.load()) std::this_thread::yield();
      }
      return stop.load();
    });
    EXPECT_FALSE(gate.Take(t));
    EXPECT_FALSE(gate.Holds(t));
  });
  while (!waiting.load()) std::this_thread::yield();
  stop = true;
  gate.WakeAll();
  waiter.join();
  gate.Give(holder);
}

TEST(CoreGate, TurnsAreTheCoresOfTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(CoreGate::Cores(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace hubwarden::http::detail
