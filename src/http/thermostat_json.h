// The JSON records of thermostat settings and the measured-temperature record.
//
//   ThermostatSetting {"id", "siteId", "locationId", "deviceId" (identifiers; "" for an
//                      absent one), "setpoint" {"value", "unit"}, "mode", "fanMode",
//                      "timestamp" (Unix seconds)}
//   Temperature_      {"value", "unit"}
#pragma once

#include <string>

#include "agent/http/json_writer.h"
#include "agent/services.h"

namespace hubwarden::agent::http {

JSON JSONThermostatSetting(const agent::ThermostatSetting& setting);

}  // namespace hubwarden::agent::http
