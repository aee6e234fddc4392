#include "base/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "support/assert_ok.h"
#include "support/threads.h"

namespace hubwarden {
namespace {

using hubwarden::testing::SteadyThreadCount;
using hubwarden::testing::ThreadCount;
using hubwarden::testing::ThreadCountAfterJoin;
using namespace std::chrono_literals;

// A thread that waits for its stop: Join asks for it and waits; none is left after.
TEST(BackgroundThreads, JoinStopsAndWaitsForEveryThread) {
  const int before = SteadyThreadCount();
  std::atomic<int> ended{0};
  {
    BackgroundThreads threads(4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK(threads.Start([&ended](std::stop_token stop) {
        Signal stopped;
        std::stop_callback cb(stop, [&] { stopped.Close(); });
        stopped.Wait();
        ended.fetch_add(1);
      }));
    }
    EXPECT_EQ(threads.Running(), 3u);
    EXPECT_EQ(ThreadCount(), before + 3);
    threads.Join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(threads.Running(), 0u);
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
    // Start again after a Join; the destructor joins this one.
    ASSERT_OK(threads.Start([&ended](std::stop_token stop) {
      Signal stopped;
      std::stop_callback cb(stop, [&] { stopped.Close(); });
      stopped.Wait();
      ended.fetch_add(1);
    }));
  }
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(ThreadCountAfterJoin(before), before);
}

// At most `max` run at once; the place of one that ended is free again at the next Start.
TEST(BackgroundThreads, RefusesBeyondItsBoundAndReusesEndedPlaces) {
  BackgroundThreads threads(2);
  Signal release;
  auto wait = [release](std::stop_token) { release.Wait(); };
  ASSERT_OK(threads.Start(wait));
  ASSERT_OK(threads.Start(wait));
  EXPECT_TRUE(threads.Start(wait).SameAs(kErrTooManyThreads));
  release.Close();
  // A thread counts as ended once its function has returned.
  for (int i = 0; i < 3000 && threads.Running() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(threads.Running(), 0u);
  for (int i = 0; i < 2; ++i) ASSERT_OK(threads.Start(wait));
}

// A thread whose function drops its owner's last reference: the owner goes on that thread,
// which cannot join itself, and nothing is touched after.
TEST(BackgroundThreads, AnOwnerEndedByItsOwnThread) {
  const int before = SteadyThreadCount();
  auto owner = std::make_shared<BackgroundThreads>(1);
  std::promise<void> gone;
  Signal go;
  ASSERT_OK(owner->Start([keep = owner, go, &gone](std::stop_token) mutable {
    go.Wait();
    keep.reset();  // the owner's last reference
    gone.set_value();
  }));
  owner.reset();
  go.Close();
  gone.get_future().wait();
  EXPECT_EQ(ThreadCountAfterJoin(before, 30s), before);
}

}  // namespace
}  // namespace hubwarden
