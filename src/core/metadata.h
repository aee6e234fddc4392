// Domain records of a device's address and kind: the core's side of what the API
// calls DeviceMetadata, Capability and Device.Group.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace hubwarden::core {

struct Site;

// A controller box registered in a site.
struct Gateway {
  int64_t ID = 0;
  std::string Brand;  // "Ostrel" for the gateway itself
  std::string Kind;   // the model, "HB-BASE"
  std::string UID;    // random identifier made at registration
  std::string Mac;    // MAC of the network interface; the gateway finds its record by it
  std::shared_ptr<core::Site> Site;
};

// The Z-Wave part of an address: node and endpoint. Not the API message of that name.
struct ZWaveMetadata {
  int64_t ID = 0;
  int32_t DeviceID = 0;   // Z-Wave node id
  int32_t ChannelID = 0;  // endpoint within the node, 0 for the node itself
  std::string Description;
  std::string I18N;
  std::string ManufacturerID;
};

// The internal address of a device: the gateway itself or a Z-Wave endpoint. With neither
// part set it addresses nothing a driver can serve.
struct Metadata {
  int64_t ID = 0;
  std::string Brand;
  std::shared_ptr<core::Gateway> Gateway;
  std::shared_ptr<ZWaveMetadata> ZWave;

  // "gateway(<mac>)" when Gateway is set (it wins), else "zwave(<node>,<endpoint>)", else
  // "metadata(<id>)".
  std::string String() const;
};

// The name of one thing a device can do or report. Open text: the names in use include
// "switch", "switchLevel", "powerMeter", "openClose", "smokeDetector", "motionDetector",
// "floodDetector", "coDetector", "co2Detector", "thermostat", "temperature", "humidity",
// "illumination", "tamper", "door", "nudgle", "colorControl", "battery", "lock", "remote",
// "powerSource", "rollerShutter", "doorbell", and also "gate", "gateway",
// "valveController" — no closed list is enforced.
using Capability = std::string;
using Capabilities = std::set<Capability>;

namespace capability {
inline constexpr const char* kSwitch = "switch";
inline constexpr const char* kSwitchLevel = "switchLevel";
inline constexpr const char* kPowerMeter = "powerMeter";
inline constexpr const char* kOpenClose = "openClose";
inline constexpr const char* kSmokeDetector = "smokeDetector";
inline constexpr const char* kMotionDetector = "motionDetector";
inline constexpr const char* kFloodDetector = "floodDetector";
inline constexpr const char* kCoDetector = "coDetector";
inline constexpr const char* kCo2Detector = "co2Detector";
inline constexpr const char* kThermostat = "thermostat";
inline constexpr const char* kTemperature = "temperature";
inline constexpr const char* kHumidity = "humidity";
inline constexpr const char* kIllumination = "illumination";
inline constexpr const char* kTamper = "tamper";
inline constexpr const char* kDoor = "door";
inline constexpr const char* kNudgle = "nudgle";
inline constexpr const char* kColorControl = "colorControl";
inline constexpr const char* kBattery = "battery";
inline constexpr const char* kLock = "lock";
inline constexpr const char* kRemote = "remote";
inline constexpr const char* kPowerSource = "powerSource";
inline constexpr const char* kRollerShutter = "rollerShutter";
inline constexpr const char* kDoorbell = "doorbell";
inline constexpr const char* kGate = "gate";
inline constexpr const char* kGateway = "gateway";
inline constexpr const char* kValveController = "valveController";
}  // namespace capability

// The user-facing group of a device: "climate", "security", "power", "rollerShutters",
// "cameras", "doorbells", "gateways", "lights", "gates", "sound", and "other".
using Group = std::string;
using Groups = std::set<Group>;

namespace group {
inline constexpr const char* kClimate = "climate";
inline constexpr const char* kSecurity = "security";
inline constexpr const char* kPower = "power";
inline constexpr const char* kRollerShutters = "rollerShutters";
inline constexpr const char* kCameras = "cameras";
inline constexpr const char* kDoorbells = "doorbells";
inline constexpr const char* kGateways = "gateways";
inline constexpr const char* kLights = "lights";
inline constexpr const char* kGates = "gates";
inline constexpr const char* kSound = "sound";
inline constexpr const char* kOther = "other";
}  // namespace group

}  // namespace hubwarden::core
