/*
 * Pins the mapping between optional system clock times and protobuf timestamps: a missing time
 * travels as midnight of 0001-01-01, and that value reads back as no time. The 1970 epoch, which a
 * default Timestamp holds, stays a real time.
 */
#include "schemautil/zero_time.h"

#include <gtest/gtest.h>

namespace hubwarden::schemautil {
namespace {

using namespace std::chrono;

TEST(ZeroTime, IsMidnightOfYearOne) {
  // 719162 days from 0001-01-01 to 1970-01-01.
  EXPECT_EQ(kZeroTimeSeconds, -719162LL * 86400);
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
  EXPECT_EQ(ZeroTime().nanos(), 0);
  EXPECT_FALSE(IsZeroTime(google::protobuf::Timestamp()));
}

TEST(ZeroTime, NoTimeGoesOutAsZeroTime) {
  EXPECT_TRUE(IsZeroTime(ToTimestamp(std::nullopt)));
  EXPECT_FALSE(FromTimestamp(ToTimestamp(std::nullopt)).has_value());
}

TEST(ZeroTime, TimesRoundTrip) {
  const TimePoint cases[] = {
      TimePoint{},                                               // the epoch itself
      TimePoint{seconds(1765800000) + nanoseconds(123456789)},   // now-ish
      TimePoint{-nanoseconds(1)},                                // just before the epoch
  };
  for (auto t : cases) {
    auto ts = ToTimestamp(t);
    EXPECT_GE(ts.nanos(), 0);
    EXPECT_LT(ts.nanos(), 1'000'000'000);
    EXPECT_FALSE(IsZeroTime(ts));
    auto back = FromTimestamp(ts);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  // Nanos never go negative, so seconds round down: one nanosecond before the epoch is second -1
  // plus 999999999 nanos.
  EXPECT_EQ(ToTimestamp(TimePoint{-nanoseconds(1)}).seconds(), -1);
}

TEST(ZeroTime, TimesSystemClockCannotHoldReadAsNoTime) {
  google::protobuf::Timestamp ts;
  // About 62 billion seconds before 1970, while 64 bits of nanoseconds reach only some 292 years.
  ts.set_seconds(kZeroTimeSeconds + 1);
  EXPECT_FALSE(FromTimestamp(ts).has_value());
}

}  // namespace
}  // namespace hubwarden::schemautil
