// Security alarms, thermostat settings, temperatures and energy tariffs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/device.h"
#include "core/macro.h"
#include "core/site.h"

namespace hubwarden::core {

// The armed state of a site's alarm.
struct SecurityAlarm {
  int64_t ID = 0;
  bool Active = false;
  Time CreatedAt;
  Time UpdatedAt;
  Time TriggeredAt;
  std::shared_ptr<core::Site> Site;
  std::vector<std::shared_ptr<core::Location>> Locations;  // guarded rooms, each once
  std::shared_ptr<core::Schedule> Schedule;                // absent: always armed

  // Removes the location with that ID, keeping the order of the others.
  void RemoveLocation(const core::Location& location);
};

// "off", "on", "heat", "cool".
using ThermostatMode = std::string;
// "off", "low", "high", "autoLow", "autoHigh".
using ThermostatFanMode = std::string;

struct ThermostatSetpoint {
  double Value = 0;
  core::Unit Unit;
};

// A temperature in nanokelvin. Conversions use exact integer constants:
//   celsius:    trunc(v * 1e9) + 273150000000
//   fahrenheit: trunc(v * 555555555) + 255372222222
// so 20 °C is 293150000000 and 68 °F is 293149999962. A value whose nanokelvin do not fit
// in 64 bits (NaN, infinite, huge) fails with "temperature out of range: <value>".
struct Temperature {
  int64_t nanokelvin = 0;
  double Celsius() const;
  double Fahrenheit() const;
  // "celsius" or "fahrenheit"; any other unit fails with
  // "unsupported temperature unit: <unit>".
  Result<double> As(const Unit& unit) const;
  bool operator==(const Temperature&) const = default;
};
Result<Temperature> TemperatureOf(double value, const Unit& unit);

struct ThermostatRange {
  double Min = 0;
  double Max = 0;
  double Resolution = 0;
  core::Unit Unit;
  // Min and Max convert as temperatures. Resolution is a step, a temperature difference:
  // it is scaled only (0.5 °C is 0.9 °F), not shifted by the scale's zero point, which
  // would make a 0.5 °C step about 32.9 °F.
  Result<ThermostatRange> To(const core::Unit& unit) const;
};

// A remembered thermostat choice for a site, a location or one device.
struct ThermostatSetting {
  int64_t ID = 0;
  Time Timestamp;
  std::shared_ptr<ThermostatSetpoint> Setpoint;
  ThermostatMode Mode;
  ThermostatFanMode FanMode;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  std::shared_ptr<core::Device> Device;
};

// One price band.
struct EnergyTariffRate {
  int64_t ID = 0;
  std::string Name;
  std::vector<int32_t> Hours;  // hours of the day, 0..23
  double Rate = 0;             // price of one kWh in the plan's currency
  bool Contains(int32_t hour) const;
};

struct EnergyTariffPlan {
  int64_t ID = 0;
  std::vector<std::shared_ptr<EnergyTariffRate>> Rates;
  std::string Currency;
  bool Active = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::shared_ptr<core::Site> Site;
  // The rate of the first band holding the hour; the largest finite double when none.
  double Rate(int32_t hour) const;
};

}  // namespace hubwarden::core
