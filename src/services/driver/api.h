// The API messages and enumerations that drivers take and answer, declared only: the
// driver contracts pass them through, so this component needs none of their code.
// Generated enumerations are `enum X : int`, which lets them be declared here.
#pragma once

namespace ostrelpb {
enum Unit : int;
enum LockMode : int;
enum ThermostatMode : int;
enum ThermostatFanMode : int;
enum ThermostatSetpointType : int;
class ThermostatSetpoint;
class MeterReport;
class ConfigurationValue;
class ConfigurationOption;
class SirenTone;
class WiFiInterface;
class WiFiBSS;
class Device;
class ZigbeeMetadata;
class ZigbeeNode;
class ZWaveNode;
class ZWaveProvisioningInfo;
class ZWaveProvisioningEntry;
class ZWaveIncludeStatus;
class ZWaveExcludeStatus;
class ZWaveHealthCheckStatus;
class ZWaveUpdateStatus;
}  // namespace ostrelpb

namespace hubwarden::color {
class Color;
}
