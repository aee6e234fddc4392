#include "base/drop_oldest_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace hubwarden {
namespace {

// A run of drops begins once, ends only when the queue has emptied, and counts its drops;
// refusals and a final DropAll count in all but make no run.
TEST(DropOldestQueue, RunsAndCounts) {
  DropOldestQueue<int> q(2);
  EXPECT_FALSE(q.Push(1));
  EXPECT_FALSE(q.Push(2));
  EXPECT_TRUE(q.Push(3));   // drops 1: the run begins
  EXPECT_FALSE(q.Push(4));  // drops 2: the same run
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.CaughtUp(), 0u);  // not empty yet
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.CaughtUp(), 2u);
  EXPECT_EQ(q.CaughtUp(), 0u);  // said once
  EXPECT_FALSE(q.InRun());

  int v = 5;
  EXPECT_TRUE(q.TryPush(v));
  v = 6;
  EXPECT_TRUE(q.TryPush(v));
  v = 7;
  EXPECT_FALSE(q.TryPush(v));
  EXPECT_EQ(v, 7);  // a refused value stays the caller's
  EXPECT_FALSE(q.InRun());
  EXPECT_EQ(q.DropAll(), 2u);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Dropped(), 5u);

  DropOldestQueue<int> one(0);  // at least one item fits
  EXPECT_EQ(one.Capacity(), 1u);
}

// A drain takes the oldest items in order, at most as many as asked, and leaves the rest
// (and the run) in the queue; items the owner drops after taking them count outside runs.
TEST(DropOldestQueue, DrainsInOrder) {
  DropOldestQueue<int> q(4);
  for (int i = 1; i <= 5; ++i) (void)q.Push(i);  // drops 1
  std::vector<int> out{0};
  EXPECT_EQ(q.Front(), 2);
  EXPECT_EQ(q.PopUpTo(3, out), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(q.CaughtUp(), 0u);  // 5 is left
  EXPECT_EQ(q.PopUpTo(3, out), 1u);
  EXPECT_EQ(out.back(), 5);
  EXPECT_EQ(q.PopUpTo(3, out), 0u);
  EXPECT_EQ(q.CaughtUp(), 1u);
  q.CountDropped(2);
  EXPECT_FALSE(q.InRun());
  EXPECT_EQ(q.Dropped(), 3u);
}

}  // namespace
}  // namespace hubwarden
