#include "base/long_count.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace hubwarden {
namespace {

using namespace std::chrono_literals;

TEST(LongCount, SaturatesAtTheRangeOfLong) {
  // Thirty days in milliseconds is past a 32-bit long (the board's): LONG_MAX there, the
  // count itself where long has 64 bits.
  const int64_t month_ms = int64_t{30} * 24 * 3600 * 1000;
  const long month = month_ms > LONG_MAX ? LONG_MAX : static_cast<long>(month_ms);
  struct {
    std::chrono::milliseconds d;
    long want;
  } const cases[] = {
      {0ms, 0},
      {5000ms, 5000},
      {std::chrono::milliseconds(INT32_MAX), INT32_MAX},
      {std::chrono::milliseconds(month_ms), month},
      {std::chrono::milliseconds::max(), LONG_MAX},
      {-1ms, -1},
      {std::chrono::milliseconds::min(), LONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(LongCount(c.d), c.want) << c.d.count();
  EXPECT_EQ(LongCount(std::chrono::seconds(60)), 60L);
  // The clamp for a 32-bit target, whatever `long` is here.
  struct {
    int64_t v;
    int32_t want;
  } const narrow[] = {{0, 0},
                      {INT32_MAX, INT32_MAX},
                      {int64_t{INT32_MAX} + 1, INT32_MAX},
                      {month_ms, INT32_MAX},
                      {INT64_MAX, INT32_MAX},
                      {int64_t{INT32_MIN} - 1, INT32_MIN},
                      {INT64_MIN, INT32_MIN}};
  for (const auto& c : narrow) EXPECT_EQ(SaturatingCast<int32_t>(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace hubwarden
