// Sunrise and sunset against an independent implementation (python3-astral), for places
// north and south, east and west, and the polar day and night, where neither has an event.
#include "command/automation/sun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <tuple>

#include "support/require.h"
#include "support/subprocess.h"

namespace hubwarden::automation {
namespace {

// astral 1.6 takes the sun's declination at 0 h UTC of the date, while we take it at the
// event (the NOAA refinement); west of Greenwich the event comes up to a day later, which
// at high latitudes moves it by minutes. So astral's answers for the date and the next are
// interpolated to the event's own time.
constexpr const char* kAstral = R"(
import sys, datetime, calendar, astral
a = astral.Astral()
def at(f, day, lat, lon):
    try:
        return calendar.timegm(f(day, lat, lon).utctimetuple())
    except astral.AstralError:
        return None
args = sys.argv[1:]
for i in range(0, len(args), 5):
    y, m, d, lat, lon = args[i:i + 5]
    day = datetime.date(int(y), int(m), int(d))
    midnight = calendar.timegm(day.timetuple())
    out = []
    for f in (a.sunrise_utc, a.sunset_utc):
        e0 = at(f, day, float(lat), float(lon))
        e1 = at(f, day + datetime.timedelta(days=1), float(lat), float(lon))
        if e0 is None:
            out.append("none")
        elif e1 is None:
            out.append(str(e0))
        else:
            x = (e0 - midnight) / 86400.0
            out.append(str(round(e0 + x * (e1 - 86400 - e0))))
    print(" ".join(out))
)";

struct Place {
  const char* name;
  double lat, lon;
};

TEST(SunTest, WithinTwoMinutesOfAstral) {
  HW_REQUIRE(testing::RunProc({"/usr/bin/python3", "-c", "import astral"}).status == 0,
             "python3-astral is not installed for /usr/bin/python3 (scripts/setup)");
  const Place places[] = {
      {"Warsaw", 52.23, 21.01},       {"Quito", -0.18, -78.47},     {"Sydney", -33.87, 151.21},
      {"Reykjavik", 64.15, -21.94},   {"Anchorage", 61.22, -149.9}, {"Tokyo", 35.68, 139.69},
      {"Longyearbyen", 78.22, 15.65}, {"McMurdo", -77.85, 166.67},  {"Cape Town", -33.92, 18.42}};
  const int dates[][3] = {{2024, 1, 15}, {2024, 3, 20},  {2024, 6, 21},
                          {2024, 9, 23}, {2024, 12, 21}, {2026, 2, 28}};
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kAstral};
  std::vector<std::pair<std::string, SunTimes>> ours;
  for (const auto& p : places) {
    for (const auto& d : dates) {
      for (std::string a : {std::to_string(d[0]), std::to_string(d[1]), std::to_string(d[2]),
                            fmt::format("{}", p.lat), fmt::format("{}", p.lon)})
        argv.push_back(a);
      ours.emplace_back(fmt::format("{} {}-{}-{}", p.name, d[0], d[1], d[2]),
                        SunEvents(d[0], d[1], d[2], p.lat, p.lon));
    }
  }
  auto run = testing::RunProc(argv);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream out(run.out);
  int polar = 0;
  for (const auto& [what, sun] : ours) {
    std::string rise, set;
    ASSERT_TRUE(out >> rise >> set) << what;
    for (auto [want, got, event] :
         {std::tuple{rise, sun.Sunrise, "sunrise"}, std::tuple{set, sun.Sunset, "sunset"}}) {
      SCOPED_TRACE(what + " " + event);
      if (want == "none") {
        EXPECT_FALSE(got) << got->Format();
        ++polar;
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_LE(std::llabs(got->UnixSeconds() - std::stoll(want)), 120) << got->Format();
    }
  }
  EXPECT_GE(polar, 8);  // the polar places in December and June
}

TEST(SunTest, TheDateIsTakenInTheTimesOwnZone) {
  // 23:30 on 20 June in New York is already 21 June in UTC: the events are of 20 June.
  auto ny = absl::FixedTimeZone(-4 * 3600);
  Time t = Time::Date(2024, 6, 20, 23, 30, 0, 0, ny);
  SunTimes s = SunriseSunset(core::Coordinates{40.71, -74.01}, t);
  ASSERT_TRUE(s.Sunrise && s.Sunset);
  EXPECT_EQ(s.Sunrise->Day(), 20);
  EXPECT_EQ(s.Sunrise->Hour(), 5);
  EXPECT_EQ(s.Sunset->Hour(), 20);
  EXPECT_EQ(s.Sunrise->Zone(), ny);
}

}  // namespace
}  // namespace hubwarden::automation
