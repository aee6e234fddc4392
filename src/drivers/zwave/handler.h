// Command-class handlers: what the driver does with each interface of a class it knows
// (enable its reports at set-up, read its capability data). The registry is filled once
// at start, before any network runs, and read without locks.
//
// Setup runs at the start-up walk on the callback thread; ReadMetadata on fresh node reads.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "drivers/zwave/node.h"
#include "drivers/zwave/setpoint.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {

class LibraryCalls;

class CommandClassHandler {
 public:
  virtual ~CommandClassHandler() = default;
  // The interface's capability data, or none (also when reading it failed or ctx ended);
  // a class that carries none keeps this one.
  virtual std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                        LibraryCalls& network, const Node& node,
                                                        const Endpoint& endpoint,
                                                        const Interface& interface);
  // Enables the interface's reports; never waits for a report.
  virtual Error Setup(log::Logger& logger, LibraryCalls& network, const Node& node,
                      const Endpoint& endpoint, const Interface& interface) = 0;
};

// Support record of a multilevel switch, published by its support callback (its handler
// stores it on the interface as a LevelMetadata).
struct LevelSup {
  LevelType PrimaryType = LevelTypeNotSup;
  LevelType SecondaryType = LevelTypeNotSup;
};

// Support records of the other classes, published by their support callbacks (with the
// node and endpoint of the answering interface); each type is a kind of PublishedValue
// (network.h).
struct ColorSup {
  std::vector<ColorComponent> Components;
};
// The types a class supports, as its support report lists them.
template <typename T>
struct TypesSup {
  std::vector<T> Types;
};
using AlarmSup = TypesSup<AlarmType>;
struct AlarmSupEvt {
  AlarmType Type = static_cast<AlarmType>(0);
  std::vector<AlarmEvent> Events;
};
using BinarySensorSup = TypesSup<BinarySensorType>;
using SensorSup = TypesSup<SensorType>;
struct SensorUnitSup {
  SensorType Type = static_cast<SensorType>(0);
  uint8_t UnitMask = 0;
};
struct SensorValue {  // every decoded sensor report
  SensorType Type = static_cast<SensorType>(0);
  SensorUnit Unit = static_cast<SensorUnit>(0);
  double Value = 0;
};
struct MeterSup {
  MeterType Type = static_cast<MeterType>(0);
  std::vector<MeterUnit> Units;
  bool Reset = false;
};
struct ThermostatModeSup {
  std::vector<ThermostatMode> Modes;
};
using ThermostatSetpointSup = TypesSup<ThermostatSetpointType>;
struct ThermostatSupSetpointRange {  // one per entry
  ThermostatSetpointType Type = static_cast<ThermostatSetpointType>(0);
  SetpointData MinData;
  ThermostatSetpointUnit MinUnit = ThermostatSetpointUnitC;
  SetpointData MaxData;
  ThermostatSetpointUnit MaxUnit = ThermostatSetpointUnitC;
};
struct ConfigParamReport {  // every configuration report
  int Num = 0;
  std::vector<uint8_t> Data;
};

// The handler of a command class, or null.
CommandClassHandler* HandlerFor(CommandClass cc);

// One row of the registry: a class the driver serves and its handler (null while the
// class's handler is not built).
struct HandlerRow {
  CommandClass Class;
  CommandClassHandler* Handler;
};
// The registry's rows in their order.
std::span<const HandlerRow> HandlerRows();

CommandClassHandler& GatewayHandlerInstance();
CommandClassHandler& BinarySwitchHandlerInstance();
CommandClassHandler& MultilevelSwitchHandlerInstance();
CommandClassHandler& LockHandlerInstance();
CommandClassHandler& ColorSwitchHandlerInstance();
CommandClassHandler& BatteryHandlerInstance();
CommandClassHandler& CentralSceneHandlerInstance();
CommandClassHandler& AlarmNotificationHandlerInstance();
CommandClassHandler& BinarySensorHandlerInstance();
CommandClassHandler& MultilevelSensorHandlerInstance();
CommandClassHandler& MeterHandlerInstance();
CommandClassHandler& ThermostatModeHandlerInstance();
CommandClassHandler& ThermostatSetpointHandlerInstance();
CommandClassHandler& ThermostatFanModeHandlerInstance();
CommandClassHandler& ConfigurationHandlerInstance();

}  // namespace hubwarden::zwave
