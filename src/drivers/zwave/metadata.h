// The capability data that the command-class handlers read at node set-up and store in
// `Interface::Metadata`, one record type per class (InterfaceMetadata holds one of them);
// the mapping and the class operations read them back through the interface's accessors
// (node.h).
#pragma once

#include <map>
#include <variant>
#include <vector>

#include "drivers/zwave/names.h"

namespace hubwarden::zwave {

// A set-point value as the API carries it: the value, the class's scale, the decimals.
struct SetpointValue {
  double Value = 0;
  ThermostatSetpointUnit Unit = ThermostatSetpointUnitC;
  int Precision = 0;
  bool operator==(const SetpointValue&) const = default;
};
struct SetpointRange {
  SetpointValue Min, Max;
  bool operator==(const SetpointRange&) const = default;
};

// Multilevel switch (0x26): the primary and secondary switch types.
struct LevelMetadata {
  LevelType PrimaryType = LevelTypeNotSup;
  LevelType SecondaryType = LevelTypeNotSup;
};
// Colour switch (0x33): the supported components, as the device listed them.
struct ColorMetadata {
  std::vector<ColorComponent> Components;
};
// Notification (0x71): per supported type its supported events.
struct AlarmMetadata {
  std::map<AlarmType, std::vector<AlarmEvent>> Types;
};
// Binary sensor (0x30): the supported sensor types.
struct BinarySensorMetadata {
  std::vector<BinarySensorType> Types;
};
// Multilevel sensor (0x31): per supported type its units; a type whose units could not be
// read has no entry.
struct SensorMetadata {
  std::map<SensorType, std::vector<SensorUnit>> Types;
};
// Meter (0x32): the meter's type, its units in table order and whether it can be reset.
struct MeterMetadata {
  MeterType Type = static_cast<MeterType>(0);
  std::vector<MeterUnit> Units;
  bool Reset = false;
};
// Thermostat mode (0x40): the supported modes.
struct ThermostatModeMetadata {
  std::vector<ThermostatMode> Modes;
};
// Thermostat set-point (0x43): per supported type whose range was read, its range.
struct ThermostatSetpointMetadata {
  std::map<ThermostatSetpointType, SetpointRange> TypeRange;
};

// The capability data of one interface: the record of its class.
using InterfaceMetadata =
    std::variant<LevelMetadata, ColorMetadata, AlarmMetadata, BinarySensorMetadata, SensorMetadata,
                 MeterMetadata, ThermostatModeMetadata, ThermostatSetpointMetadata>;

}  // namespace hubwarden::zwave
