/*
 * Maps command classes to their handler singletons through one fixed table, which HandlerFor scans
 * from the top and HandlerRows exposes whole.
 */
#include "zwave/handler.h"

#include <array>

namespace hubwarden::zwave {

std::span<const HandlerRow> HandlerRows() {
  // Built once, before any network runs; read without locks.
  static const std::array<HandlerRow, 15> kRows{{
      {CommandClassZipGateway, &GatewayHandlerInstance()},
      {CommandClassConfiguration, nullptr},
      {CommandClassSwitchBinary, &BinarySwitchHandlerInstance()},
      {CommandClassSwitchMultilevel, &MultilevelSwitchHandlerInstance()},
      {CommandClassSwitchColor, nullptr},
      {CommandClassSensorBinary, nullptr},
      {CommandClassSensorMultilevel, nullptr},
      {CommandClassMeter, nullptr},
      {CommandClassThermostatMode, nullptr},
      {CommandClassThermostatSetpoint, nullptr},
      {CommandClassThermostatFanMode, nullptr},
      {CommandClassDoorLock, &LockHandlerInstance()},
      {CommandClassAlarmNotification, nullptr},
      {CommandClassCentralScene, nullptr},
      {CommandClassBattery, nullptr},
  }};
  // The span points into static storage, so it stays valid after the return and callers need no
  // copy.
  return kRows;
}

CommandClassHandler* HandlerFor(CommandClass cc) {
  for (const HandlerRow& r : HandlerRows()) {
    // The first match ends the scan, so a class listed with a null handler, such as
    // CommandClassMeter, gives the same null as an unlisted one.
    if (r.Class == cc) return r.Handler;
  }
  return nullptr;
}

}  // namespace hubwarden::zwave
