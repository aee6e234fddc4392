#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace hubwarden {
namespace {

TEST(Time, ZeroTimeIsYearOneNotTheEpoch) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Unix(Time::kZeroUnix).IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time::Unix(0).Format(), "1970-01-01T00:00:00Z");
}

TEST(Time, CalendarFieldsAreReadInTheTimesZone) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  // Saturday 2024-06-01 22:30 UTC is Sunday 00:30 in Berlin (UTC+2 in summer).
  Time t = Time::Date(2024, 6, 1, 22, 30, 0, 0, absl::UTCTimeZone());
  EXPECT_EQ(t.Weekday(), 6);
  EXPECT_EQ(t.Hour(), 22);
  Time b = t.In(berlin);
  EXPECT_EQ(b, t);  // same instant
  EXPECT_EQ(b.Weekday(), 0);
  EXPECT_EQ(b.Hour(), 0);
  EXPECT_EQ(b.Minute(), 30);
  EXPECT_EQ(b.Format(), "2024-06-02T00:30:00+02:00");
}

TEST(Time, ArithmeticAndNanoseconds) {
  using namespace std::chrono_literals;
  Time t = Time::Unix(100, 250);
  EXPECT_EQ(t.Nanosecond(), 250);
  EXPECT_EQ(Time::Unix(-1, 5).Nanosecond(), 5);
  Time u = t.Add(2h);
  EXPECT_EQ(u.Sub(t), std::chrono::nanoseconds(2h));
  EXPECT_TRUE(t.Before(u));
  EXPECT_TRUE(u.After(t));
  EXPECT_EQ(u.UnixSeconds(), 7300);
}

// The board's long is 32 bits: an instant past the signed 32-bit second count
// (2038-01-19T03:14:07Z) and its nanosecond count (beyond 32 bits since 1970) stay whole,
// and so does the wall clock's time_t.
TEST(Time, PastTheSigned32BitSecondCount) {
  const int64_t past = (int64_t{1} << 31) + 1;
  Time t = Time::Unix(past, 500000000);
  EXPECT_EQ(t.UnixSeconds(), past);
  EXPECT_EQ(t.UnixNanos(), past * 1000000000 + 500000000);
  EXPECT_EQ(t.Format(), "2038-01-19T03:14:09.5Z");
  EXPECT_EQ(Time::Date(2106, 2, 7, 6, 28, 16, 0, absl::UTCTimeZone()).UnixSeconds(),
            int64_t{1} << 32);
  EXPECT_EQ(t.Add(std::chrono::hours(24 * 365)).Format(), "2039-01-19T03:14:09.5Z");
  static_assert(sizeof(time_t) == 8, "the board's C library counts seconds in 64 bits");
}

// Now and FromSys are in the zone TZ names, also right after TZ changes (each thread keeps
// the zone it looked up last).
TEST(Time, LocalTimesFollowAChangeOfTZ) {
  const char* had = std::getenv("TZ");
  const std::optional<std::string> old = had ? std::optional<std::string>(had) : std::nullopt;
  for (const char* tz : {"UTC", "Asia/Tokyo", "UTC", "Asia/Tokyo"}) {
    ASSERT_EQ(setenv("TZ", tz, 1), 0);
    EXPECT_EQ(Time::Now().Zone().name(), tz);
    EXPECT_EQ(Time::FromSys(std::chrono::system_clock::now()).Zone().name(), tz);
  }
  EXPECT_EQ(Time::Unix(0, 0).In(Time::Now().Zone()).Hour(), 9);  // Tokyo: UTC+9
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
}  // namespace hubwarden
