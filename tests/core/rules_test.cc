/*
 * Pins the small value rules of the core records: comparisons, schedules, temperature conversion,
 * colour parsing, tariffs and filters. Most tests build a record in place and check one result,
 * without a store or shared state. Tables list the inputs beside the expected answer, and error
 * texts are compared literally, so rewording a message breaks a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records.h"

namespace hubwarden::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row is one operator name, each column one pair of operands. Names are case-sensitive, and
// an unknown one such as "GT" or "gte" answers false for all of them.
TEST(Predicate, ComparisonsOfEveryKind) {
  struct Case {
    const char* p;
    bool int_3_5, int_5_5, float_nan, str_ab_abc, bool_f_t;
  } cases[] = {
      // name  3?5    5?5    NaN?1  "ab"?"abc" false?true
      {"eq", false, true, false, false, false},  {"ne", true, false, true, true, true},
      {"gt", false, false, false, false, false}, {"ge", false, true, false, false, false},
      {"lt", true, false, false, true, true},    {"le", true, true, false, true, true},
      {"GT", false, false, false, false, false}, {"gte", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Predicate p = c.p;
    EXPECT_EQ(p.Int(3, 5), c.int_3_5) << c.p;
    EXPECT_EQ(p.Int(5, 5), c.int_5_5) << c.p;
    // NaN is unordered, so only "ne" holds. The same column serves both calls, as it makes no
    // difference which side the NaN is on.
    EXPECT_EQ(p.Float64(kNaN, 1), c.float_nan) << c.p;
    EXPECT_EQ(p.Float64(1, kNaN), c.float_nan) << c.p;
    EXPECT_EQ(p.String("ab", "abc"), c.str_ab_abc) << c.p;
    EXPECT_EQ(p.Bool(false, true), c.bool_f_t) << c.p;
  }
  EXPECT_TRUE(Predicate("gt").Int(-1, -2));
  // Byte 0xff counts as 255 and sorts after 'a', which is 97. Compared as signed char it would be
  // -1 and sort before it.
  EXPECT_TRUE(Predicate("gt").String("\xff", "a"));  // unsigned bytes
  EXPECT_TRUE(Predicate("gt").Bool(true, false));
  EXPECT_TRUE(Predicate("ge").Bool(true, true));
  EXPECT_FALSE(Predicate("ge").Bool(false, true));
}

// Seconds and smaller units are zero, so a time built here falls exactly on the minute.
Time At(int y, int mo, int d, int h, int mi) {
  return Time::Date(y, mo, d, h, mi, 0, 0, absl::UTCTimeZone());
}

// Daily windows test the hour and the minute each against its own bounds. With 08:00-17:30, 09:10
// matches, but 09:45 does not because 45 is above 30. With 08:30-17:15, 10:20 fails on 20 < 30 and
// 10:40 fails on 40 > 15. Absolute windows include the start instant, exclude the end and ignore
// the days.
TEST(Schedule, DailyAndAbsoluteWindows) {
  Days all;
  for (int d = 0; d < 7; ++d) all.Set(d);
  // Day 0 is Sunday, which the offset cases depend on.
  Days sunday;
  sunday.Set(0);
  // 2024-06-01 is a Saturday, 2024-06-02 a Sunday.
  struct Case {
    const char* name;
    Schedule s;
    Time t;
    bool want;
  } cases[] = {
      {"08:00-17:30 at 09:10",
       {.Days = all, .StartHour = 8, .StartMinute = 0, .EndHour = 17, .EndMinute = 30},
       At(2024, 6, 3, 9, 10),
       true},
      {"08:00-17:30 at 09:45",
       {.Days = all, .StartHour = 8, .StartMinute = 0, .EndHour = 17, .EndMinute = 30},
       At(2024, 6, 3, 9, 45),
       false},
      {"08:30-17:15 at 10:20",
       {.Days = all, .StartHour = 8, .StartMinute = 30, .EndHour = 17, .EndMinute = 15},
       At(2024, 6, 3, 10, 20),
       false},
      {"08:30-17:15 at 10:40",
       {.Days = all, .StartHour = 8, .StartMinute = 30, .EndHour = 17, .EndMinute = 15},
       At(2024, 6, 3, 10, 40),
       false},
      {"07:00 moment at 07:00",
       {.Days = all, .StartHour = 7, .EndHour = 7},
       At(2024, 6, 3, 7, 0),
       true},
      {"07:00 moment at 07:01",
       {.Days = all, .StartHour = 7, .EndHour = 7},
       At(2024, 6, 3, 7, 1),
       false},
      {"sunday only, on saturday",
       {.Days = sunday, .StartHour = 0, .EndHour = 23, .EndMinute = 59},
       At(2024, 6, 1, 0, 30),
       false},
      {"offset 2 moves sat 22:30 to sun 00:30",
       {.Days = sunday,
        .StartHour = 0,
        .StartMinute = 30,
        .EndHour = 0,
        .EndMinute = 30,
        .TimezoneOffset = 2},
       At(2024, 6, 1, 22, 30),
       true},
      {"offset -1 moves sun 00:30 to sat",
       {.Days = sunday, .StartHour = 0, .EndHour = 23, .EndMinute = 59, .TimezoneOffset = -1},
       At(2024, 6, 2, 0, 30),
       false},
      {"absolute start instant",
       {.StartTime = At(2024, 6, 1, 10, 0), .EndTime = At(2024, 6, 1, 11, 0)},
       At(2024, 6, 1, 10, 0),
       true},
      {"absolute inside",
       {.StartTime = At(2024, 6, 1, 10, 0), .EndTime = At(2024, 6, 1, 11, 0)},
       At(2024, 6, 1, 10, 59),
       true},
      {"absolute end instant",
       {.StartTime = At(2024, 6, 1, 10, 0), .EndTime = At(2024, 6, 1, 11, 0)},
       At(2024, 6, 1, 11, 0),
       false},
      {"absolute with offset",
       {.StartTime = At(2024, 6, 1, 10, 0), .EndTime = At(2024, 6, 1, 11, 0), .TimezoneOffset = 1},
       At(2024, 6, 1, 9, 30),
       true},
      {"absolute start only: only that instant",
       {.StartTime = At(2024, 6, 1, 10, 0)},
       At(2024, 6, 1, 10, 30),
       false},
      {"absolute ignores days",
       {.Days = Days{}, .StartTime = At(2024, 6, 1, 10, 0), .EndTime = At(2024, 6, 1, 11, 0)},
       At(2024, 6, 1, 10, 30),
       true},
  };
  // The offset is in hours and is added to the tested time before comparing. With offset 1, 09:30
  // counts as 10:30 and so lies within 10:00-11:00; with offset 2, Saturday 22:30 becomes Sunday
  // 00:30.
  for (const auto& c : cases) EXPECT_EQ(c.s.Within(c.t), c.want) << c.name;

  // Calendar fields are read in the zone of the tested time.
  absl::TimeZone berlin;
  // Needs the time zone database of the machine; without it the test stops here.
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  Schedule s{.Days = sunday, .StartHour = 0, .StartMinute = 30, .EndHour = 0, .EndMinute = 30};
  // Berlin is two hours ahead of UTC in June, so this instant is Sunday 00:30 there. The same
  // instant read in UTC is still Saturday and fails.
  EXPECT_TRUE(s.Within(At(2024, 6, 1, 22, 30).In(berlin)));
  EXPECT_FALSE(s.Within(At(2024, 6, 1, 22, 30)));
}

TEST(Days, SetAndContains) {
  Days d;
  d.Set(0);
  EXPECT_TRUE(d.Contains(0));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(d.Contains(i)) << i;
  // Day n is bit n: day 0 gives 0x01 and day 6 gives 0x40, together 0x41. Days outside the week,
  // here 8 and -1, leave the bits unchanged.
  EXPECT_EQ(d.Set(6).bits, 0x41);
  EXPECT_EQ(d.Set(8).bits, 0x41);
  EXPECT_EQ(d.Set(-1).bits, 0x41);
}

TEST(Temperature, ConversionsUseExactConstants) {
  EXPECT_EQ(TemperatureOf(0, "celsius")->nanokelvin, 273150000000);
  EXPECT_EQ(TemperatureOf(20, "celsius")->nanokelvin, 293150000000);
  // Exact arithmetic would give 293150000000. The conversion constants are rounded, which costs 38
  // nanokelvin, and the 19.999999962 below is the same gap seen in Celsius.
  EXPECT_EQ(TemperatureOf(68, "fahrenheit")->nanokelvin, 293149999962);
  EXPECT_EQ(TemperatureOf(-1.9, "celsius")->nanokelvin, 273150000000 - 1900000000);
  EXPECT_DOUBLE_EQ(TemperatureOf(20, "celsius")->Fahrenheit(), 68.00000006840001);
  EXPECT_DOUBLE_EQ(*TemperatureOf(68, "fahrenheit")->As("celsius"), 19.999999962);
  EXPECT_DOUBLE_EQ(Temperature{293150000000}.Celsius(), 20);
  // Unit names must match exactly, capitals included, both when creating a temperature and when
  // converting one.
  for (const char* bad : {"kelvin", "", "Celsius"}) {
    auto t = TemperatureOf(1, bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(), std::string("unsupported temperature unit: ") + bad);
    EXPECT_EQ(Temperature{0}.As(bad).error().Message(),
              std::string("unsupported temperature unit: ") + bad);
  }
}

TEST(Temperature, ValuesBeyondTheRangeAreErrorsNotGarbage) {
  for (double v : {kNaN, 1e300, -1e300, std::numeric_limits<double>::infinity()}) {
    auto t = TemperatureOf(v, "celsius");
    ASSERT_FALSE(t) << v;
    // Checks only that the message starts this way, because the printed number differs from value
    // to value.
    EXPECT_EQ(t.error().Message().rfind("temperature out of range: ", 0), 0u);
  }
  EXPECT_EQ(TemperatureOf(1e300, "fahrenheit").error().Message(),
            "temperature out of range: 1e+300");
  // Absolute zero is the lowest meaningful value and is still accepted.
  EXPECT_TRUE(TemperatureOf(-273.15, "celsius"));
  // One bad member fails the whole conversion, even though both limits are fine.
  EXPECT_FALSE((ThermostatRange{5, 30, kNaN, "celsius"}.To("fahrenheit")));
}

// The resolution is a step, not a temperature, so only the scale factor applies: 0.5 * 9 / 5 =
// 0.9. Converting it like the limits would add the 32 degree shift and give 32.9.
TEST(ThermostatRange, ResolutionConvertsAsADifference) {
  ThermostatRange c{5, 30, 0.5, "celsius"};
  auto f = c.To("fahrenheit");
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->Min, 41, 1e-6);
  EXPECT_NEAR(f->Max, 86, 1e-6);
  EXPECT_NEAR(f->Resolution, 0.9, 1e-6);
  EXPECT_EQ(f->Unit, "fahrenheit");
  auto back = f->To("celsius");
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->Resolution, 0.5, 1e-6);
  EXPECT_NEAR(back->Min, 5, 1e-6);
  auto same = c.To("celsius");
  EXPECT_DOUBLE_EQ(same->Resolution, 0.5);
  EXPECT_EQ(c.To("kelvin").error().Message(), "unsupported temperature unit: kelvin");
  // The unit being converted from is checked as well as the target.
  EXPECT_EQ((ThermostatRange{1, 2, 1, "x"}.To("celsius").error().Message()),
            "unsupported temperature unit: x");
}

// Numbers follow Go's integer literals: 0x10 is 16, a leading zero means octal so 010 is 8, 0b11
// is 3, and 1_0 is 10. Spaces are not trimmed, and 2147483648 is one more than 32 signed bits can
// hold. Negative values pass through unclamped in both directions.
TEST(Color, FormatAndParse) {
  EXPECT_EQ((Color{255, 0, 128, 0, 100}.Format()), "255,0,128,0,100");
  EXPECT_EQ((Color{-1, 0, 0, 0, 0}.Format()), "-1,0,0,0,0");
  struct Case {
    const char* text;
    bool ok;
    Color want;
    const char* err;
  } cases[] = {
      {"255,0,0,0,100", true, {255, 0, 0, 0, 100}, ""},
      {"0x10,0,0,0,0", true, {16, 0, 0, 0, 0}, ""},
      {"010,0b11,0o7,1_0,-5", true, {8, 3, 7, 10, -5}, ""},
      {"1,2,3,4", false, {}, "invalid color, required: r,g,b,w,i"},
      {"1,2,3,4,5,6", false, {}, "invalid color, required: r,g,b,w,i"},
      {"", false, {}, "invalid color, required: r,g,b,w,i"},
      {"1, 2,3,4,5", false, {}, "strconv.ParseInt: parsing \" 2\": invalid syntax"},
      {"1,2,3,4,", false, {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1,2,3,4,2147483648",
       false,
       {},
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseColor(c.text);
    // Stops at a mismatch, because the lines below read either the value or the error and only one
    // of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
}

TEST(Tariff, RateOfFirstMatchingBand) {
  EnergyTariffPlan plan;
  plan.Rates.push_back(std::make_shared<EnergyTariffRate>(
      EnergyTariffRate{.Hours = {0, 1, 2, 3, 4, 5, 6}, .Rate = 0.1}));
  // An hour that no band covers costs the largest double, so it compares as dearer than any normal
  // rate.
  EXPECT_EQ(plan.Rate(7), 1.7976931348623157e308);
  EXPECT_EQ(plan.Rate(3), 0.1);
  plan.Rates.push_back(
      std::make_shared<EnergyTariffRate>(EnergyTariffRate{.Hours = {7}, .Rate = 0.2}));
  plan.Rates.push_back(
      std::make_shared<EnergyTariffRate>(EnergyTariffRate{.Hours = {7}, .Rate = 0.3}));
  // Two bands claim hour 7; the one added first wins.
  EXPECT_EQ(plan.Rate(7), 0.2);
}

TEST(Filters, AndRejectGroupRejectAll) {
  Device light;
  light.Groups = {"lights"};
  Device other;
  other.Groups = {"other"};
  // A filter returns true to let a device pass. An empty list of conditions lets nothing pass,
  // unlike the usual reading of an empty "and".
  EXPECT_FALSE(And({})(light));
  EXPECT_FALSE(RejectAll(light));
  EXPECT_FALSE(RejectGroup("lights")(light));
  EXPECT_TRUE(RejectGroup("lights")(other));
  int calls = 0;
  FilterCondition counting = [&](const Device&) {
    ++calls;
    return true;
  };
  EXPECT_FALSE(And({RejectGroup("lights"), counting})(light));
  EXPECT_EQ(calls, 0);  // stops at the first failing condition
  EXPECT_TRUE(And({RejectGroup("lights"), counting})(other));
  EXPECT_EQ(calls, 1);
}

TEST(Records, SmallRules) {
  // Pages count from 0, so page 3 of size 20 skips 3 * 20 = 60 rows.
  EXPECT_EQ((Pagination{.Page = 3, .Size = 20}.Offset()), 60);
  EXPECT_EQ((Pagination{.Page = 3, .Size = 20}.Limit()), 20);

  // The most specific part present decides the text: the gateway goes before Z-Wave, and the plain
  // ID is used when neither is set.
  Metadata m{.ID = 9};
  EXPECT_EQ(m.String(), "metadata(9)");
  m.ZWave = std::make_shared<ZWaveMetadata>(ZWaveMetadata{.DeviceID = 5, .ChannelID = 1});
  EXPECT_EQ(m.String(), "zwave(5,1)");
  m.Gateway = std::make_shared<Gateway>(Gateway{.Mac = "aa:bb:cc:dd:ee:ff"});
  EXPECT_EQ(m.String(), "gateway(aa:bb:cc:dd:ee:ff)");

  auto s1 = std::make_shared<Site>(Site{.ID = 1});
  auto s2 = std::make_shared<Site>(Site{.ID = 2});
  User u;
  u.Sites = {std::make_shared<UserSite>(UserSite{s1, 1}),
             std::make_shared<UserSite>(UserSite{s2, 2}),
             std::make_shared<UserSite>(UserSite{s2, 4})};
  ASSERT_TRUE(u.UserSite(Site{.ID = 2}));
  // Sites are matched by ID, not by pointer, and the first entry wins: permission 2 rather than
  // the later 4.
  EXPECT_EQ(u.UserSite(Site{.ID = 2})->Permission, 2);
  EXPECT_FALSE(u.UserSite(Site{.ID = 3}));

  UserActivityParameters p;
  p.Add("b");
  p.Add("a");
  p.Add("b");
  // Adding a name twice keeps the first position and does not sort.
  EXPECT_EQ(p, (UserActivityParameters{"b", "a"}));

  SecurityAlarm alarm;
  for (int64_t id : {1, 2, 3})
    alarm.Locations.push_back(std::make_shared<Location>(Location{.ID = id}));
  // Removal goes by ID and keeps the order of the rest; an ID that is not in the list changes
  // nothing.
  alarm.RemoveLocation(Location{.ID = 2});
  alarm.RemoveLocation(Location{.ID = 7});
  ASSERT_EQ(alarm.Locations.size(), 2u);
  EXPECT_EQ(alarm.Locations[0]->ID, 1);
  EXPECT_EQ(alarm.Locations[1]->ID, 3);
}

}  // namespace
}  // namespace hubwarden::core
