// Times on the wire.
//
// The project's Time has its zero at 0001-01-01T00:00:00Z (base/time.h), and answers
// that have no time yet carry that zero time, which is Timestamp seconds -62135596800;
// it is not the Unix epoch. An absent Timestamp is something else: it reads as seconds
// 0, the epoch.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>

#include "base/time.h"

namespace hubwarden::schemautil {

inline constexpr int64_t kZeroTimeSeconds = Time::kZeroUnix;

// The zero time as a Timestamp.
google::protobuf::Timestamp ZeroTime();
bool IsZeroTime(const google::protobuf::Timestamp& ts);

// `t` for the wire, to the nanosecond; the zero Time gives ZeroTime().
google::protobuf::Timestamp ToTimestamp(const Time& t);

// The instant a Timestamp carries, in UTC: ZeroTime() gives the zero Time, and an absent
// Timestamp (default instance) the epoch.
Time FromTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace hubwarden::schemautil
