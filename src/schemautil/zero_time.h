// The zero time on the wire.
//
// Some answers carry "no time yet" as the zero time of the cloud's clock library:
// midnight UTC of 1 January of the year 1, which is Timestamp seconds -62135596800 (not
// the Unix epoch). An absent Timestamp is something else: it reads as seconds 0, the
// epoch. std::chrono::system_clock (64-bit nanoseconds) cannot hold the year 1, so the
// zero time is kept as "no time" on our side.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace hubwarden::schemautil {

inline constexpr int64_t kZeroTimeSeconds = -62135596800;

using TimePoint = std::chrono::system_clock::time_point;

// The zero time as a Timestamp.
google::protobuf::Timestamp ZeroTime();
bool IsZeroTime(const google::protobuf::Timestamp& ts);

// A time for the wire: `t` itself, or the zero time when there is none (nothing read
// yet). Precision is kept to the nanosecond.
google::protobuf::Timestamp ToTimestamp(std::optional<TimePoint> t);

// The time a Timestamp carries; no time for the zero time (and for any time too far
// from the epoch for system_clock to hold). An absent Timestamp
// (default instance) gives the epoch, as proto3 reads it.
std::optional<TimePoint> FromTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace hubwarden::schemautil
