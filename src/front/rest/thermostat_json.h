// The JSON records of thermostat settings and the measured-temperature record.
//
//   ThermostatSetting {"id", "siteId", "locationId", "deviceId" (identifiers; "" for an
//                      absent one), "setpoint" {"value", "unit"}, "mode", "fanMode",
//                      "timestamp" (Unix seconds)}
//   Temperature_      {"value", "unit"}
#pragma once

#include <string>

#include "core/services.h"
#include "front/http/json_writer.h"

namespace hubwarden::rest {

http::JSON JSONThermostatSetting(const core::ThermostatSetting& setting);

}  // namespace hubwarden::rest
