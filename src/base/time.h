// A point in time with its time zone.
//
// Time is an instant (seconds and nanoseconds on the Unix scale) plus the zone in which its
// calendar fields (year .. second, weekday) are read; comparisons look at the instant only.
// The zero Time (default-constructed) is 0001-01-01T00:00:00Z, Unix second -62135596800 —
// NOT the Unix epoch. Records use it for "not set" (IsZero), and stores write it as that
// number, so a zero time survives a round trip through the database:
//   Time::Unix(kZeroUnix).IsZero() == true;  Time::Unix(0).IsZero() == false.
// Stores read instants back in a named zone: Time::Unix(s).Local() or .In(zone).
// Zones come from abseil (the system's tz database); Local() follows TZ or /etc/localtime.
#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace hubwarden {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() : t_(absl::FromUnixSeconds(kZeroUnix)), zone_(absl::UTCTimeZone()) {}
  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);  // in UTC
  static Time FromAbsl(absl::Time t, absl::TimeZone zone = absl::UTCTimeZone()) {
    return Time(t, zone);
  }
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Calendar date and time in `zone`.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   absl::TimeZone zone);

  bool IsZero() const { return t_ == absl::FromUnixSeconds(kZeroUnix); }
  int64_t UnixSeconds() const { return absl::ToUnixSeconds(t_); }
  // Nanoseconds since the epoch; saturates outside about 1678..2262.
  int64_t UnixNanos() const { return absl::ToUnixNanos(t_); }
  // The nanoseconds within the second, 0..999999999.
  int64_t Nanosecond() const;

  Time In(absl::TimeZone zone) const { return Time(t_, zone); }
  Time Local() const { return Time(t_, absl::LocalTimeZone()); }
  Time UTC() const { return Time(t_, absl::UTCTimeZone()); }
  absl::TimeZone Zone() const { return zone_; }
  absl::Time ToAbsl() const { return t_; }

  Time Add(std::chrono::nanoseconds d) const { return Time(t_ + absl::FromChrono(d), zone_); }
  std::chrono::nanoseconds Sub(const Time& o) const {
    return std::chrono::nanoseconds(absl::ToInt64Nanoseconds(t_ - o.t_));
  }
  bool Before(const Time& o) const { return t_ < o.t_; }
  bool After(const Time& o) const { return t_ > o.t_; }
  bool Equal(const Time& o) const { return t_ == o.t_; }
  friend bool operator==(const Time& a, const Time& b) { return a.t_ == b.t_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.t_ < b.t_
               ? std::strong_ordering::less
               : (b.t_ < a.t_ ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

  // Calendar fields in the time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // Sunday = 0 .. Saturday = 6

  // RFC 3339 with nanoseconds when not zero: 2006-01-02T15:04:05.999999999Z07:00.
  std::string Format() const;

 private:
  Time(absl::Time t, absl::TimeZone zone) : t_(t), zone_(zone) {}
  absl::CivilSecond Civil() const { return absl::ToCivilSecond(t_, zone_); }
  absl::Time t_;
  absl::TimeZone zone_;
};

}  // namespace hubwarden
