/*
 * Converts between system_clock times and protobuf Timestamps, mapping an empty optional to the
 * zero time and back.
 */
#include "schemautil/zero_time.h"

namespace hubwarden::schemautil {

google::protobuf::Timestamp ZeroTime() {
  google::protobuf::Timestamp ts;
  ts.set_seconds(kZeroTimeSeconds);
  return ts;
}

bool IsZeroTime(const google::protobuf::Timestamp& ts) {
  return ts.seconds() == kZeroTimeSeconds && ts.nanos() == 0;
}

google::protobuf::Timestamp ToTimestamp(std::optional<TimePoint> t) {
  if (!t) return ZeroTime();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so -1.5 s gives secs -1 and rem -500'000'000, which becomes -2
  // and 500'000'000.
  if (rem < 0) {  // Timestamp nanos are never negative
    rem += 1'000'000'000;
    --secs;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(rem));
  return ts;
}

std::optional<TimePoint> FromTimestamp(const google::protobuf::Timestamp& ts) {
  if (IsZeroTime(ts)) return std::nullopt;
  // Outside what 64-bit nanoseconds hold (about 292 years around the epoch).
  constexpr int64_t kLimit = 9'223'372'035;
  // 64-bit nanoseconds end near 9'223'372'036.85 s. The limit lies over a second below, so adding
  // up to 999'999'999 ns cannot overflow.
  if (ts.seconds() < -kLimit || ts.seconds() > kLimit) return std::nullopt;
  auto d = std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos());
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

}  // namespace hubwarden::schemautil
