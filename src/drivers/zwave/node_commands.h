// What a capability driver asks of the Z-Wave network: the command operations on one
// address (switch, level, lock, keys, colour, battery, sensors, meter, thermostat,
// configuration) and the report of a state it commanded. The network implements it; the
// capability drivers (class_drivers.h, value_drivers.h) hold only this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "core/metadata.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/metadata.h"
#include "drivers/zwave/names.h"

namespace ostrelpb {
class DeviceReport;
}  // namespace ostrelpb

namespace hubwarden::zwave {

class ReportDraft;
class Visitor;

class NodeCommands {
 public:
  virtual ~NodeCommands() = default;

  // A fill function calls one report visit of the visitor it is given.
  using Fill = std::function<void(ReportDraft&, Visitor&)>;
  using TimePoint = std::chrono::system_clock::time_point;
  // Reports the address's state as `fill` describes it.
  virtual void ReportMetadata(const core::Metadata& address, TimePoint time, const Fill& fill) = 0;

  virtual Error SetSwitch(const Ctx& ctx, const core::Metadata& address, int value) = 0;
  virtual Error SetLevel(const Ctx& ctx, const core::Metadata& address, int value) = 0;
  virtual Error SetLockMode(const Ctx& ctx, const core::Metadata& address, LockMode mode) = 0;
  virtual Error KeyUp(const Ctx& ctx, const core::Metadata& address, int key) = 0;
  virtual Error KeyDown(const Ctx& ctx, const core::Metadata& address, int key) = 0;
  // Colour: API components (warm white 1 .. blue 5) with their values 0-255.
  struct ColorEntry {
    int Component = 0;
    int Value = 0;
  };
  virtual Error SetColor(const Ctx& ctx, const core::Metadata& address,
                         const std::vector<ColorEntry>& values) = 0;
  // Asks for a battery report (the level arrives on the report bus).
  virtual Error GetBattery(const Ctx& ctx, const core::Metadata& address) = 0;
  // Sensor reads: the library's cached value (GetSensor) or the device's (RefreshSensor),
  // as the report path publishes it.
  virtual Result<SensorValue> GetSensor(const Ctx& ctx, const core::Metadata& address,
                                        SensorType type, SensorUnit unit) = 0;
  virtual Result<SensorValue> RefreshSensor(const Ctx& ctx, const core::Metadata& address,
                                            SensorType type, SensorUnit unit) = 0;
  // The meter report of the asked API unit as published (the API's report, from the
  // backend's record; null for a record that holds none).
  virtual Result<std::shared_ptr<const ostrelpb::DeviceReport>> GetMeter(
      const Ctx& ctx, const core::Metadata& address, int api_unit) = 0;
  virtual Error ResetMeter(const Ctx& ctx, const core::Metadata& address) = 0;
  // Thermostat mode, set-point and fan mode.
  virtual Result<std::vector<ThermostatMode>> ThermostatGetModes(const Ctx& ctx,
                                                                 const core::Metadata& address) = 0;
  virtual Error ThermostatSetMode(const Ctx& ctx, const core::Metadata& address,
                                  ThermostatMode mode) = 0;
  virtual Error ThermostatSetSetpoint(const Ctx& ctx, const core::Metadata& address,
                                      ThermostatSetpointType type,
                                      const SetpointValue& setpoint) = 0;
  virtual Error ThermostatSetFanOff(const Ctx& ctx, const core::Metadata& address) = 0;
  virtual Error ThermostatSetFanMode(const Ctx& ctx, const core::Metadata& address,
                                     ThermostatFanMode mode) = 0;
  // Configuration parameters: the value bytes of parameter `number` (0-255).
  virtual Result<std::vector<uint8_t>> GetConfig(const Ctx& ctx, const core::Metadata& address,
                                                 int number) = 0;
  virtual Error SetConfig(const Ctx& ctx, const core::Metadata& address, int number,
                          const std::vector<uint8_t>& value, bool use_default) = 0;
};
using NodeCommandsPtr = std::shared_ptr<NodeCommands>;

}  // namespace hubwarden::zwave
