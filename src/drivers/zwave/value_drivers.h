// The capability drivers of the colour, battery, meter, temperature, thermostat and
// configuration classes: records of {network, address} made per request, translating the
// API's values to the network's command operations. A record made without a network
// answers "network not initialized".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/ctx.h"
#include "core/metadata.h"
#include "drivers/zwave/names.h"
#include "drivers/zwave/node_commands.h"
#include "services/driver/driver.h"

namespace ostrelpb {
enum Unit : int;
}

namespace hubwarden::zwave {

driver::Ptr<driver::Color> NewColorDriver(NodeCommandsPtr network, core::Metadata address);
// Get asks the device and answers 0: the level arrives on the report bus.
driver::Ptr<driver::Battery> NewBatteryDriver(NodeCommandsPtr network, core::Metadata address);
driver::Ptr<driver::Meter> NewMeterDriver(NodeCommandsPtr network, core::Metadata address);
// The air temperature (sensor type 1) in the unit the device gives.
driver::Ptr<driver::Temperature> NewTemperatureDriver(NodeCommandsPtr network,
                                                      core::Metadata address);
driver::Ptr<driver::Thermostat> NewThermostatDriver(NodeCommandsPtr network,
                                                    core::Metadata address);
// The maker's thermostat head: its mode is not set (ModeSet succeeds and sends nothing).
driver::Ptr<driver::Thermostat> NewThermostatHeadDriver(NodeCommandsPtr network,
                                                        core::Metadata address);

// What the configuration driver sees of the network.
class ConfigParams {
 public:
  virtual ~ConfigParams() = default;
  virtual Result<std::vector<uint8_t>> GetConfig(const Ctx& ctx, const core::Metadata& address,
                                                 int number) = 0;
  virtual Error SetConfig(const Ctx& ctx, const core::Metadata& address, int number,
                          const std::vector<uint8_t>& value, bool use_default) = 0;
};
// Values of 1, 2 or 4 bytes, read as uint8, int16 and int32 scalars.
driver::Ptr<driver::Configuration> NewConfigurationDriver(std::shared_ptr<ConfigParams> params,
                                                          core::Metadata address);
driver::Ptr<driver::Configuration> NewConfigurationDriver(NodeCommandsPtr network,
                                                          core::Metadata address);

// The API unit of a sensor unit (type × 256 + scale); UNKNOWN for others.
ostrelpb::Unit SensorUnitToAPI(SensorUnit unit);

}  // namespace hubwarden::zwave
