/*
 * Follows energy from meter reports to a bill. A Bucket takes power samples in time order and
 * books each span between two of them at the power of the earlier one, as whole watt-nanoseconds
 * in a slot per hour of the day. CreateBuckets cuts a time range into adjoining buckets, a Summary
 * gathers buckets, and a Bill prices their energy by the hour it was booked in.
 */
#include "services/energy/energy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hubwarden::energy {
namespace {

Time UTC(int h, int m, int s = 0) {
  return Time::Date(2024, 5, 6, h, m, s, 0, absl::UTCTimeZone());
}

ostrelpb::MeterReport Watts(double w) {
  ostrelpb::MeterReport r;
  r.set_value(w);
  r.set_unit(ostrelpb::WATT);
  return r;
}

Bucket HourBucket(int h) {
  Bucket b;
  b.From = UTC(h, 0);
  b.To = UTC(h + 1, 0);
  return b;
}

TEST(Bucket, HalfHourAtHundredWatts) {
  Bucket b = HourBucket(10);
  auto r100 = Watts(100), r50 = Watts(50);
  b.Update(UTC(10, 0), &r100);
  EXPECT_EQ(b.Slot(10).value, 0);  // the first sample only sets the level
  EXPECT_EQ(b.Duration.count(), 0);
  b.Update(UTC(10, 30), &r50);
  // 100 W for 1800 s is 1.8e14 watt-nanoseconds, and a kilowatt-hour is 3.6e15 of them, which
  // gives 0.05. The 50 W sample ends the span but does not count for it.
  EXPECT_EQ(b.Slot(10).value, int64_t{100} * 1800 * 1'000'000'000);
  EXPECT_DOUBLE_EQ(b.Slot(10).KiloWattHour(), 0.05);
  EXPECT_EQ(b.Duration, std::chrono::minutes(30));
}

TEST(Bucket, EnergyIsBookedInTheHourWhereTheSpanStarts) {
  Bucket b = HourBucket(10);
  auto r200 = Watts(200), r0 = Watts(0);
  b.Update(UTC(10, 45), &r200);
  b.Update(UTC(11, 15), &r0);
  // The span runs from 10:45 to 11:15 but the bucket ends at 11:00, so only 900 s are counted.
  EXPECT_EQ(b.Slot(10).value, int64_t{200} * 900 * 1'000'000'000);
  EXPECT_EQ(b.Slot(11).value, 0);
  EXPECT_EQ(b.Duration, std::chrono::minutes(15));
}

TEST(Bucket, SubWattAndMissingReports) {
  Bucket b = HourBucket(10);
  auto small = Watts(0.6), big = Watts(10);
  b.Update(UTC(10, 0), &small);
  b.Update(UTC(10, 10), &big);
  // 0.6 W counts as 0 W: fractions are cut off, as rounding would have booked 1 W for ten minutes.
  EXPECT_EQ(b.Slot(10).value, 0);
  b.Update(UTC(10, 20), nullptr);  // 10 W for ten minutes, then 0 W
  b.Update(UTC(10, 30), &big);
  EXPECT_EQ(b.Slot(10).value, int64_t{10} * 600 * 1'000'000'000);
}

// A value that is no number of watts the bucket can hold is skipped and counted, as if it
// had not arrived: the level before it goes on until the next good sample.
TEST(Bucket, UnbookableValuesAreSkippedAndCounted) {
  // 9.3e9 W over a single second is 9.3e18 watt-nanoseconds, above the int64 maximum of about
  // 9.22e18; the 9e9 W of the next test still fits.
  const double values[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, 9.3e9, -9.3e9};
  for (double v : values) {
    SCOPED_TRACE(v);
    Bucket b = HourBucket(10);
    auto r100 = Watts(100), bad = Watts(v), r50 = Watts(50);
    b.Update(UTC(10, 0), &r100);
    b.Update(UTC(10, 10), &bad);
    EXPECT_EQ(b.Skipped, 1);
    EXPECT_EQ(b.Slot(10).value, 0);
    b.Update(UTC(10, 30), &r50);
    // The full 1800 s count at 100 W, since the bad sample at 10:10 neither ended the span nor
    // changed the level.
    EXPECT_EQ(b.Slot(10).value, int64_t{100} * 1800 * 1'000'000'000);
    EXPECT_EQ(b.Duration, std::chrono::minutes(30));
    EXPECT_EQ(b.Skipped, 1);
  }
}

// Power within range whose energy over the span exceeds a slot: the span is not booked.
TEST(Bucket, EnergyBeyondTheSlotRangeIsNotBooked) {
  Bucket b = HourBucket(10);
  auto huge = Watts(9e9), r1 = Watts(1);
  b.Update(UTC(10, 0), &huge);
  b.Update(UTC(10, 30), &r1);
  // 9e9 W for 1800 s would be 1.62e22 watt-nanoseconds, so the whole span is dropped and adds
  // nothing to Duration either.
  EXPECT_EQ(b.Skipped, 1);
  EXPECT_EQ(b.Slot(10).value, 0);
  EXPECT_EQ(b.Duration.count(), 0);
  b.Update(UTC(10, 40), &r1);
  // The sample that closed the dropped span still set the level: 1 W from 10:30 to 10:40 is 600 s.
  EXPECT_EQ(b.Slot(10).value, int64_t{600} * 1'000'000'000);
}

TEST(Bucket, SamplesBeforeTheBucketAreClipped) {
  Bucket b = HourBucket(10);
  auto r60 = Watts(60);
  b.Update(UTC(9, 30), &r60);
  b.Update(UTC(10, 30), &r60);
  // The 9:30 sample supplies the level, but counting starts at the bucket's start: 60 W from 10:00
  // to 10:30.
  EXPECT_EQ(b.Slot(10).value, int64_t{60} * 1800 * 1'000'000'000);
  EXPECT_EQ(b.Slot(9).value, 0);
}

TEST(CreateBuckets, StepsAndDaylightSaving) {
  absl::TimeZone berlin;
  // Needs time zone data on the machine that runs the test.
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  // In Berlin the local day has 23 hours on 31 March 2024 and 25 on 27 October, and a day is cut
  // into real hours. The week keeps seven buckets although one of its days is shorter.
  struct Case {
    const char* name;
    Time t;
    int kind;
    size_t want;
  } cases[] = {
      {"plain day", Time::Date(2024, 5, 6, 12, 0, 0, 0, berlin), timerange::kDay, 24},
      {"spring forward", Time::Date(2024, 3, 31, 12, 0, 0, 0, berlin), timerange::kDay, 23},
      {"fall back", Time::Date(2024, 10, 27, 12, 0, 0, 0, berlin), timerange::kDay, 25},
      {"week", Time::Date(2024, 3, 31, 12, 0, 0, 0, berlin), timerange::kWeek, 7},
      {"leap february", Time::Date(2024, 2, 10, 12, 0, 0, 0, berlin), timerange::kMonth, 29},
      {"year", Time::Date(2024, 2, 10, 12, 0, 0, 0, berlin), timerange::kYear, 12},
      {"none", Time::Date(2024, 2, 10, 12, 0, 0, 0, berlin), timerange::kNone, 0},
  };
  for (const auto& c : cases) {
    auto w = timerange::Create(c.t, c.kind, 0);
    auto buckets = CreateBuckets(w.from, w.to, w.step);
    EXPECT_EQ(buckets.size(), c.want) << c.name;
    // Together with the check on the last To, this rules out gaps and overlaps up to the end of
    // the range.
    for (size_t i = 1; i < buckets.size(); ++i) {
      EXPECT_EQ(buckets[i].From, buckets[i - 1].To) << c.name;
    }
    if (!buckets.empty()) {
      EXPECT_EQ(buckets.back().To, w.to) << c.name;
    }
    if (c.kind == timerange::kDay) {
      for (const auto& b : buckets) EXPECT_EQ(b.To.Sub(b.From), std::chrono::hours(1)) << c.name;
    }
  }
  EXPECT_TRUE(CreateBuckets(UTC(10, 0), UTC(12, 0), timerange::kNoStep).empty());
  EXPECT_TRUE(CreateBuckets(UTC(12, 0), UTC(10, 0), timerange::kHour).empty());
}

TEST(Earliest, Table) {
  Time a = Time::Date(2024, 1, 1, 0, 0, 0, 0, absl::UTCTimeZone());
  Time b = a.Add(std::chrono::seconds(1));
  // A zero Time stands for "not set" and gives way to a real one; it comes back only when both are
  // zero.
  EXPECT_EQ(Earliest(Time(), a), a);
  EXPECT_EQ(Earliest(a, Time()), a);
  EXPECT_EQ(Earliest(b, a), a);
  EXPECT_EQ(Earliest(a, b), a);
  EXPECT_TRUE(Earliest(Time(), Time()).IsZero());
}

// Keeps the rates in the order given, which matters because the first one listing an hour sets its
// price.
core::EnergyTariffPlan Plan(std::vector<std::pair<std::vector<int32_t>, double>> rates) {
  core::EnergyTariffPlan p;
  for (auto& [hours, rate] : rates) {
    auto r = std::make_shared<core::EnergyTariffRate>();
    r->Hours = hours;
    r->Rate = rate;
    p.Rates.push_back(r);
  }
  return p;
}

// A summary holding `kwh` in hour `h`: 1 kW from h:00 for kwh hours, in one day bucket.
Summary KWhAt(int h, double kwh) {
  Bucket b;
  b.From = UTC(0, 0);
  b.To = b.From.Add(std::chrono::hours(24));
  // The power scales and the span stays one hour: 4 kWh is 4000 W from h:00 to h+1:00, so all of
  // it lands in slot h.
  auto r = Watts(1000 * kwh), zero = Watts(0);
  b.Update(UTC(h, 0), &r);
  b.Update(UTC(h + 1, 0), &zero);
  return Summary{{b}};
}

TEST(Bill, WorkedExampleAndUncoveredHours) {
  std::vector<int32_t> all;
  for (int h = 0; h < 24; ++h) all.push_back(h);
  Bill bill{Plan({{all, 0.5}})};
  bill.Add(KWhAt(3, 2));
  EXPECT_DOUBLE_EQ(bill.Cost, 1.0);

  Bill partial{Plan({{{0, 1, 2}, 0.25}, {{1}, 9.0}})};
  partial.Add(KWhAt(1, 4));   // first rate holding hour 1 wins
  partial.Add(KWhAt(10, 5));  // no rate: costs nothing
  // 4 kWh at 0.25 is 1.0; the later rate of 9.0, which also lists hour 1, would have made it 36.
  EXPECT_DOUBLE_EQ(partial.Cost, 1.0);
  EXPECT_TRUE(std::isfinite(partial.Cost));

  Summary s = KWhAt(5, 1);
  // From is the start of the bucket, not the first sample at 5:00, while Duration covers only the
  // measured hour.
  EXPECT_EQ(s.From(), UTC(0, 0));
  EXPECT_EQ(s.Duration(), std::chrono::hours(1));
  EXPECT_TRUE(Summary{}.From().IsZero());
}

}  // namespace
}  // namespace hubwarden::energy
