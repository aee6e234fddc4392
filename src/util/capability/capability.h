// Tests on API capabilities, one per capability case, and removal by message equality.
// Knows nothing of any radio protocol.
#pragma once

#include <memory>
#include <vector>

namespace ostrelpb {
class Capability;
}

namespace hubwarden::capability {

using CapabilityPtr = std::shared_ptr<ostrelpb::Capability>;
using Predicate = bool (*)(const ostrelpb::Capability&);

bool IsTemperature(const ostrelpb::Capability& c);
bool IsIllumination(const ostrelpb::Capability& c);
bool IsHumidity(const ostrelpb::Capability& c);
bool IsMotion(const ostrelpb::Capability& c);
bool IsSmoke(const ostrelpb::Capability& c);
bool IsCarbonMonoxide(const ostrelpb::Capability& c);
bool IsCarbonDioxide(const ostrelpb::Capability& c);
bool IsFlood(const ostrelpb::Capability& c);
bool IsOpenClose(const ostrelpb::Capability& c);
bool IsSwitch(const ostrelpb::Capability& c);
bool IsLevel(const ostrelpb::Capability& c);
bool IsColor(const ostrelpb::Capability& c);
bool IsPowerMeter(const ostrelpb::Capability& c);
bool IsBattery(const ostrelpb::Capability& c);
bool IsPowerSource(const ostrelpb::Capability& c);
bool IsThermostat(const ostrelpb::Capability& c);
bool IsNudgle(const ostrelpb::Capability& c);
bool IsLock(const ostrelpb::Capability& c);
bool IsDoorbell(const ostrelpb::Capability& c);
bool IsRollerShutter(const ostrelpb::Capability& c);
bool IsTamper(const ostrelpb::Capability& c);
bool IsConfiguration(const ostrelpb::Capability& c);

// Two capabilities are equal when their case and every field value are (protobuf message
// equality as its differencer has it by default, through the messages' reflection; a
// letter case in a text matters).
bool Equal(const ostrelpb::Capability& a, const ostrelpb::Capability& b);

// The list, in order, without the entries equal to `c`.
std::vector<CapabilityPtr> Remove(const std::vector<CapabilityPtr>& list,
                                  const ostrelpb::Capability& c);

}  // namespace hubwarden::capability
