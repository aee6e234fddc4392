#include "base/time.h"

#include <absl/time/civil_time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace hubwarden {

namespace {

// absl::LocalTimeZone(): the zone that TZ (or, for "localtime", LOCALTIME) names, which
// absl looks up by name under a process-wide mutex on every call. Each thread keeps the
// last zone with the two variables it came from, so a change of either applies at the
// next call all the same.
absl::TimeZone LocalZone() {
  struct Kept {
    bool set = false;
    std::optional<std::string> tz, localtime;
    absl::TimeZone zone;
  };
  thread_local Kept kept;
  auto same = [](const std::optional<std::string>& had, const char* now) {
    return now ? had && *had == now : !had;
  };
  const char* tz = std::getenv("TZ");
  const char* localtime = std::getenv("LOCALTIME");
  if (!kept.set || !same(kept.tz, tz) || !same(kept.localtime, localtime)) {
    kept.zone = absl::LocalTimeZone();
    kept.tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    kept.localtime = localtime ? std::optional<std::string>(localtime) : std::nullopt;
    kept.set = true;
  }
  return kept.zone;
}

}  // namespace

Time Time::Now() { return Time(absl::Now(), LocalZone()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  return Time(absl::FromUnixSeconds(sec) + absl::Nanoseconds(nsec), absl::UTCTimeZone());
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return Time(absl::FromChrono(tp), LocalZone());
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                absl::TimeZone zone) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, min, sec), zone);
  return Time(t + absl::Nanoseconds(nsec), zone);
}

int64_t Time::Nanosecond() const {
  absl::Duration rem = t_ - absl::FromUnixSeconds(absl::ToUnixSeconds(t_));
  if (rem < absl::ZeroDuration()) rem += absl::Seconds(1);
  return absl::ToInt64Nanoseconds(rem);
}

int Time::Year() const { return static_cast<int>(Civil().year()); }
int Time::Month() const { return Civil().month(); }
int Time::Day() const { return Civil().day(); }
int Time::Hour() const { return Civil().hour(); }
int Time::Minute() const { return Civil().minute(); }
int Time::Second() const { return Civil().second(); }

int Time::Weekday() const {
  switch (absl::GetWeekday(absl::CivilDay(Civil()))) {
    case absl::Weekday::sunday:
      return 0;
    case absl::Weekday::monday:
      return 1;
    case absl::Weekday::tuesday:
      return 2;
    case absl::Weekday::wednesday:
      return 3;
    case absl::Weekday::thursday:
      return 4;
    case absl::Weekday::friday:
      return 5;
    case absl::Weekday::saturday:
      return 6;
  }
  return 0;
}

std::string Time::Format() const {
  // absl's %E*S prints the shortest fraction; %Ez prints +hh:mm, "Z" is written for UTC.
  std::string s = absl::FormatTime("%E4Y-%m-%d%ET%H:%M:%E*S%Ez", t_, zone_);
  if (s.size() >= 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) {
    s.replace(s.size() - 6, 6, "Z");
  }
  return s;
}

}  // namespace hubwarden
