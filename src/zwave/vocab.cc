/*
 * Maps meter scale numbers and masks of supported scales to the driver's meter units through one
 * constant table per meter type. MeterScales picks the table, empty for an unlisted type, and both
 * lookups walk it, so a new scale needs only a row there.
 */
#include "zwave/vocab.h"

namespace hubwarden::zwave {
namespace {

constexpr MeterScale kElecScales[] = {
    {0, 0x01, MeterUnitElectricKwh},        {1, 0x02, MeterUnitElectricKvah},
    {2, 0x04, MeterUnitElectricW},          {3, 0x08, MeterUnitElectricPulseCount},
    {4, 0x10, MeterUnitElectricV},          {5, 0x20, MeterUnitElectricA},
    {6, 0x40, MeterUnitElectricPowerFactor},
};
constexpr MeterScale kGasScales[] = {
    {0, 0x01, MeterUnitGasCubicMeters},
    {1, 0x02, MeterUnitGasCubicFeet},
    {3, 0x08, MeterUnitGasPulseCount},
};
constexpr MeterScale kWaterScales[] = {
    {0, 0x01, MeterUnitWaterCubicMeters},
    {1, 0x02, MeterUnitWaterCubicFeet},
    {2, 0x04, MeterUnitWaterUsGallons},
    {3, 0x08, MeterUnitWaterPulseCount},
};

}  // namespace

std::span<const MeterScale> MeterScales(MeterType type) {
  switch (type) {
    case MeterTypeElec:
      return kElecScales;
    case MeterTypeGas:
      return kGasScales;
    case MeterTypeWater:
      return kWaterScales;
  }
  return {};
}

MeterUnit MeterUnitOf(MeterType type, uint8_t scale) {
  for (const MeterScale& s : MeterScales(type)) {
    if (s.unit == scale) return s.event;
  }
  return static_cast<MeterUnit>(0);
}

// Bits without a row are dropped and the result follows table order: gas with mask 0x0D gives {0,
// 3}, because no gas row has 0x04.
std::vector<uint8_t> SupportedMeterScales(MeterType type, uint16_t mask) {
  std::vector<uint8_t> out;
  for (const MeterScale& s : MeterScales(type)) {
    if (mask & s.sup) out.push_back(s.unit);
  }
  return out;
}

}  // namespace hubwarden::zwave
