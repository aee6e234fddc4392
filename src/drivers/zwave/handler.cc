/*
 * Holds the table that pairs each served command class with its handler object, and the search
 * that finds a handler by class. HandlerRows builds the table on its first call and HandlerFor
 * walks the same rows, so a class is served only once it has a row here. The base ReadMetadata
 * supplies the no-data answer for handlers that don't override it.
 */
#include "drivers/zwave/handler.h"

#include <array>

namespace hubwarden::zwave {

std::optional<InterfaceMetadata> CommandClassHandler::ReadMetadata(const Ctx&, log::Logger&,
                                                                   LibraryCalls&, const Node&,
                                                                   const Endpoint&,
                                                                   const Interface&) {
  return std::nullopt;
}

std::span<const HandlerRow> HandlerRows() {
  // Built once, before any network runs; read without locks.
  static const std::array<HandlerRow, 15> kRows{{
      {CommandClassZipGateway, &GatewayHandlerInstance()},
      {CommandClassConfiguration, &ConfigurationHandlerInstance()},
      {CommandClassSwitchBinary, &BinarySwitchHandlerInstance()},
      {CommandClassSwitchMultilevel, &MultilevelSwitchHandlerInstance()},
      {CommandClassSwitchColor, &ColorSwitchHandlerInstance()},
      {CommandClassSensorBinary, &BinarySensorHandlerInstance()},
      {CommandClassSensorMultilevel, &MultilevelSensorHandlerInstance()},
      {CommandClassMeter, &MeterHandlerInstance()},
      {CommandClassThermostatMode, &ThermostatModeHandlerInstance()},
      {CommandClassThermostatSetpoint, &ThermostatSetpointHandlerInstance()},
      {CommandClassThermostatFanMode, &ThermostatFanModeHandlerInstance()},
      {CommandClassDoorLock, &LockHandlerInstance()},
      {CommandClassAlarmNotification, &AlarmNotificationHandlerInstance()},
      {CommandClassCentralScene, &CentralSceneHandlerInstance()},
      {CommandClassBattery, &BatteryHandlerInstance()},
  }};
  return kRows;
}

CommandClassHandler* HandlerFor(CommandClass cc) {
  // A linear search in which the first match wins, so a second row for the same class would never
  // be reached.
  for (const HandlerRow& r : HandlerRows()) {
    if (r.Class == cc) return r.Handler;
  }
  return nullptr;
}

}  // namespace hubwarden::zwave
