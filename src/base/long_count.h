// A duration's count as a C `long`, the type of libcurl's numeric options
// (CURLOPT_TIMEOUT_MS, CURLOPT_CONNECTTIMEOUT_MS, CURLOPT_LOW_SPEED_TIME): saturated at
// the range of `long`. On the board `long` is 32 bits, where a plain cast of a long
// setting (more than 24.8 days in milliseconds) would wrap to a negative or a short time.
//   LongCount(5000ms) == 5000L; LongCount(milliseconds(720h)) == LONG_MAX where long has 32 bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace hubwarden {

// `v` as a `To`, the nearest end of `To`'s range when it lies outside.
template <typename To>
constexpr To SaturatingCast(int64_t v) {
  using L = std::numeric_limits<To>;
  if (v > static_cast<int64_t>(L::max())) return L::max();
  if (v < static_cast<int64_t>(L::min())) return L::min();
  return static_cast<To>(v);
}

// The count of `d` in its own unit (milliseconds for a std::chrono::milliseconds).
template <typename Rep, typename Period>
constexpr long LongCount(std::chrono::duration<Rep, Period> d) {
  static_assert(std::numeric_limits<Rep>::is_integer, "a count of whole units");
  return SaturatingCast<long>(static_cast<int64_t>(d.count()));
}

}  // namespace hubwarden
