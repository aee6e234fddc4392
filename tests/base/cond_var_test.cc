#include "base/cond_var.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace hubwarden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CondVarTest, DeadlinesAndPredicates) {
  CondVar cv;
  std::mutex mu;
  std::unique_lock lock(mu);
  const auto until = Clock::now() + 30ms;
  EXPECT_EQ(cv.wait_until(lock, until), std::cv_status::timeout);
  EXPECT_GE(Clock::now(), until);
  EXPECT_TRUE(lock.owns_lock());
  auto start = Clock::now();
  EXPECT_FALSE(cv.wait_for(lock, 20ms, [] { return false; }));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::hours(1000000), [] { return true; }));
  EXPECT_FALSE(cv.wait_for(lock, -5s, [] { return false; }));
  // A wall-clock deadline is a span from now.
  start = Clock::now();
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::system_clock::now() + 20ms, [] { return false; }));
  EXPECT_GE(Clock::now() - start, 20ms);
}

// A notify from another thread, with or without the lock held, ends a wait with a far
// deadline or none: none is lost between the waiter's check and its wait.
TEST(CondVarTest, NotifyIsNeverLost) {
  CondVar cv;
  std::mutex mu;
  int turn = 0;
  constexpr int kRounds = 2000;
  auto other = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kRounds; i += 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == i; });
      ++turn;
      if (i % 4 == 1) {
        cv.notify_one();
      } else {
        lock.unlock();
        cv.notify_all();
      }
    }
  });
  std::unique_lock lock(mu);
  for (int i = 0; i < kRounds; i += 2) {
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return turn == i; })) << i;
    ++turn;
    lock.unlock();
    cv.notify_one();
    lock.lock();
  }
  lock.unlock();
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
}

TEST(CondVarTest, AStopRequestEndsTheStopForms) {
  CondVar cv;
  std::mutex mu;
  for (int form = 0; form < 3; ++form) {
    std::promise<bool> result;
    std::jthread waiter([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      auto never = [] { return false; };
      bool r = form == 0   ? cv.wait(lock, stop, never)
               : form == 1 ? cv.wait_until(lock, stop, Clock::now() + 1000h, never)
                           : cv.wait_for(lock, stop, 1000h, never);
      result.set_value(r && lock.owns_lock());
    });
    std::this_thread::sleep_for(5ms);  // most often the waiter is waiting by now; either way works
    waiter.request_stop();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << form;
    EXPECT_FALSE(f.get()) << form;
  }
  // Already stopped: the predicate decides at once.
  std::stop_source stopped;
  stopped.request_stop();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait(lock, stopped.get_token(), [] { return true; }));
  EXPECT_FALSE(cv.wait_for(lock, stopped.get_token(), 1000h, [] { return false; }));
  // Not stopped: the deadline ends it.
  std::stop_source running;
  EXPECT_FALSE(cv.wait_for(lock, running.get_token(), 10ms, [] { return false; }));
}

}  // namespace
}  // namespace hubwarden
