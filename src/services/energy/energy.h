// Energy per hour of the day, integrated from a device's power samples, and its price
// under a tariff plan.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/time.h"
#include "core/climate.h"
#include "ostrelpb/meter.pb.h"
#include "util/timerange/timerange.h"

namespace hubwarden::energy {

// Watt-nanoseconds.
struct Energy {
  int64_t value = 0;
  double KiloWattHour() const { return static_cast<double>(value) / 3.6e15; }
};
// Nanowatts.
using Power = int64_t;

// One time window with the energy of each hour of the day (slot 0 for 00:00-00:59).
class Bucket {
 public:
  Time From;
  Time To;
  std::chrono::nanoseconds Duration{0};
  // Samples and spans that could not be booked: a report value that is not a finite
  // number of watts within the range of Power (the sample is ignored, as if it had not
  // arrived), or a span whose energy exceeds the range of a slot (not booked).
  int64_t Skipped = 0;

  // Takes the previous sample's power as the level from its time until t, clipped to the
  // bucket, and books it in the hour in which that span starts. The first sample only
  // sets the level. A missing report is 0 W; the unit is not examined.
  void Update(const Time& t, const ostrelpb::MeterReport* report);

  Energy Slot(int hour) const { return energy_[static_cast<size_t>(hour)]; }

 private:
  void add(const Time& start, Power power, std::chrono::nanoseconds d);
  std::array<Energy, 24> energy_{};
  Time prev_time_;
  Power prev_value_ = 0;
};

// The buckets of [from, to) cut by the step; the last may end after `to`.
std::vector<Bucket> CreateBuckets(const Time& from, const Time& to, timerange::Step step);

// The earlier instant; a zero instant counts as absent.
Time Earliest(const Time& a, const Time& b);

struct Summary {
  std::vector<Bucket> Buckets;
  Time From() const { return Buckets.empty() ? Time() : Buckets.front().From; }
  Time To() const { return Buckets.empty() ? Time() : Buckets.back().To; }
  std::chrono::nanoseconds Duration() const;
};

// The cost of summaries under one plan, in its currency.
struct Bill {
  core::EnergyTariffPlan Plan;
  double Cost = 0;
  // Adds each hour's energy over all buckets times that hour's rate; an hour that no rate
  // of the plan covers costs nothing.
  void Add(const Summary& summary);
};

}  // namespace hubwarden::energy
