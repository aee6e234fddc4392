// Sunrise and sunset by the NOAA solar calculation (the sun's upper limb 0.833° below the
// horizon, for refraction): for a calendar date and a place, the instants of the two
// events of that date (counted from 0 h UTC of the date, so east of Greenwich a sunrise
// may fall on the UTC day before). Polar day or night: no event.
#pragma once

#include <optional>
#include <utility>

#include "base/time.h"
#include "core/site.h"

namespace hubwarden::automation {

struct SunTimes {
  std::optional<Time> Sunrise;
  std::optional<Time> Sunset;
};

// The events of the date (year, month, day) at latitude/longitude (degrees, east and north
// positive), as UTC instants.
SunTimes SunEvents(int year, int month, int day, double latitude, double longitude);

// The events of t's calendar date in t's own zone, returned in that zone.
SunTimes SunriseSunset(const core::Coordinates& coordinates, const Time& t);

}  // namespace hubwarden::automation
