// Combined vocabulary values and the meter table.
//
// A sensor unit is type × 256 + the library's unit number within the type; an alarm event
// is type × 256 + the event number, except the type-less events 0 (inactive/clear) and 254
// (unknown), which stay bare. The meter table lists, per meter type, the library's scales
// in order with their bit in the supported-scales mask and the unit they stand for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "drivers/zwave/names.h"

namespace hubwarden::zwave {

constexpr SensorUnit SensorUnitOf(SensorType type, uint8_t unit) {
  return static_cast<SensorUnit>(static_cast<int32_t>(type) * 256 + unit);
}
constexpr uint8_t UnitOf(SensorUnit unit) { return static_cast<uint8_t>(unit & 0xFF); }

constexpr AlarmEvent AlarmEventOf(AlarmType type, uint8_t event) {
  if (event == 0 || event == 254) return static_cast<AlarmEvent>(event);
  return static_cast<AlarmEvent>(static_cast<int32_t>(type) * 256 + event);
}

struct MeterScale {
  uint8_t unit;  // the library's meter scale
  uint16_t sup;  // its bit in the supported-scales mask
  MeterUnit event;
};

// The scales of a meter type in table order; empty for a type not in the table.
std::span<const MeterScale> MeterScales(MeterType type);
// The unit of the first entry of `type` with this scale, or 0.
MeterUnit MeterUnitOf(MeterType type, uint8_t scale);
// The scales of `type` whose mask bit is set in `mask`, in table order.
std::vector<uint8_t> SupportedMeterScales(MeterType type, uint16_t mask);
// The library's scale of a meter unit (the scale of its table entry), 0 for none.
uint8_t MeterScaleOf(MeterUnit unit);
// The meter unit of an API unit (Unit: WATT 5 .. US_GALLONS 14) on a meter of `type`;
// 0 for a unit the meter type has none of.
MeterUnit ZWaveMeterUnit(MeterType type, int api_unit);

}  // namespace hubwarden::zwave
