/*
 * Computes sunrise and sunset for a date and place. SunriseSunset takes the date from a time,
 * SunEvents runs Event once for each of the two, and Event turns the date into a Julian day and
 * has EventMinutes solve the hour angle. The astronomy helpers are pure functions of t, in Julian
 * centuries, and give degrees, save for the unitless eccentricity and the equation of time in
 * minutes. No state is kept between calls.
 */
#include "command/automation/sun.h"

#include <cmath>
#include <numbers>

namespace hubwarden::automation {

namespace {

constexpr double kPi = std::numbers::pi;
double Rad(double d) { return d * kPi / 180.0; }
double Deg(double r) { return r * 180.0 / kPi; }

// Julian day at 0 h UTC of a Gregorian date.
double JulianDay(int year, int month, int day) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year. For 2000-01-01 this gives year 1999, month 13, a = 19, b = -13,
  // and the result 2451544.5.
  if (month <= 2) {
    year -= 1;
    month += 12;
  }
  double a = std::floor(year / 100.0);
  double b = 2 - a + std::floor(a / 4);
  return std::floor(365.25 * (year + 4716)) + std::floor(30.6001 * (month + 1)) + day + b - 1524.5;
}

double Centuries(double jd) { return (jd - 2451545.0) / 36525.0; }

double GeomMeanLongSun(double t) {
  // fmod keeps the sign of its dividend, so dates well before 2000 come out negative and are
  // lifted into 0 to 360.
  double l = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
  return l < 0 ? l + 360 : l;
}
double GeomMeanAnomalySun(double t) { return 357.52911 + t * (35999.05029 - 0.0001537 * t); }
double EccentricityEarthOrbit(double t) {
  return 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
}
double SunEqOfCenter(double t) {
  double m = Rad(GeomMeanAnomalySun(t));
  return std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
         std::sin(2 * m) * (0.019993 - 0.000101 * t) + std::sin(3 * m) * 0.000289;
}
double SunApparentLong(double t) {
  double omega = 125.04 - 1934.136 * t;
  return GeomMeanLongSun(t) + SunEqOfCenter(t) - 0.00569 - 0.00478 * std::sin(Rad(omega));
}
double ObliquityCorrection(double t) {
  double seconds = 21.448 - t * (46.8150 + t * (0.00059 - t * 0.001813));
  double e0 = 23.0 + (26.0 + seconds / 60.0) / 60.0;
  double omega = 125.04 - 1934.136 * t;
  return e0 + 0.00256 * std::cos(Rad(omega));
}
double SunDeclination(double t) {
  return Deg(std::asin(std::sin(Rad(ObliquityCorrection(t))) * std::sin(Rad(SunApparentLong(t)))));
}
// Minutes.
double EquationOfTime(double t) {
  double epsilon = ObliquityCorrection(t);
  double l0 = Rad(GeomMeanLongSun(t));
  double e = EccentricityEarthOrbit(t);
  double m = Rad(GeomMeanAnomalySun(t));
  double y = std::pow(std::tan(Rad(epsilon) / 2), 2);
  double eq = y * std::sin(2 * l0) - 2 * e * std::sin(m) +
              4 * e * y * std::sin(m) * std::cos(2 * l0) - 0.5 * y * y * std::sin(4 * l0) -
              1.25 * e * e * std::sin(2 * m);
  // The sun's hour angle moves one degree in four minutes (1440 / 360).
  return Deg(eq) * 4.0;
}

// Minutes after 0 h UTC of `jd` (the day's Julian day at 0 h) of the event, or none.
std::optional<double> EventMinutes(bool rise, double jd, double lat, double lon,
                                   double at_minutes) {
  double t = Centuries(jd + at_minutes / 1440.0);
  double dec = Rad(SunDeclination(t));
  double phi = Rad(lat);
  double cos_ha =
      std::cos(Rad(90.833)) / (std::cos(phi) * std::cos(dec)) - std::tan(phi) * std::tan(dec);
  // Above 1 the sun stays below the horizon all day, below -1 it stays above. The negated test
  // also turns a NaN into no event.
  if (!(cos_ha >= -1.0 && cos_ha <= 1.0)) return std::nullopt;
  double ha = Deg(std::acos(cos_ha));
  if (!rise) ha = -ha;
  // East longitude makes the event earlier in UTC. With ha = 90 and no equation of time, longitude
  // 0 gives 360 (06:00), while longitude 150 gives -240, which is 20:00 on the day before.
  return 720.0 - 4.0 * (lon + ha) - EquationOfTime(t);
}

std::optional<Time> Event(bool rise, int year, int month, int day, double lat, double lon) {
  double jd = JulianDay(year, month, day);
  // First at the day's noon, then once more at the estimate.
  auto first = EventMinutes(rise, jd, lat, lon, 720.0 - 4.0 * lon);
  if (!first) return std::nullopt;
  auto second = EventMinutes(rise, jd, lat, lon, *first);
  if (!second) return std::nullopt;
  Time midnight = Time::Date(year, month, day, 0, 0, 0, 0, absl::UTCTimeZone());
  // Negative minutes move back from midnight, and values past 1440 move on into the next UTC day.
  return midnight.Add(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(*second * 60e9))));
}

}  // namespace

SunTimes SunEvents(int year, int month, int day, double latitude, double longitude) {
  return {Event(true, year, month, day, latitude, longitude),
          Event(false, year, month, day, latitude, longitude)};
}

SunTimes SunriseSunset(const core::Coordinates& c, const Time& t) {
  SunTimes s = SunEvents(t.Year(), t.Month(), t.Day(), c.Latitude, c.Longitude);
  if (s.Sunrise) s.Sunrise = s.Sunrise->In(t.Zone());
  if (s.Sunset) s.Sunset = s.Sunset->In(t.Zone());
  return s;
}

}  // namespace hubwarden::automation
