// Width checks for numbers that the API carries in wider fields than the devices and the
// Z/IP library keep them (an 8-bit provisioning field in an int32, a 16-bit key in an
// int32, a percentage in an int32). A value outside its width is refused with an
// invalid-argument error where it is converted, never cut to its low bits.
//
// The errors wrap kErrInvalidArgument and carry the transport code 3 (invalid argument),
// so a front end can answer them as such. The text names the field and the range:
// "granted_keys 391 out of range 0..255".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostrelpb {
class ConfigurationValueScalar;
class ZWaveProvisioningInfo;
}  // namespace ostrelpb

namespace hubwarden::schemautil {

extern const Error kErrInvalidArgument;  // "invalid argument"

// `value` as T when it lies within T's range, else an invalid-argument error naming
// `field`.
Result<uint8_t> CheckUint8(int64_t value, std::string_view field);
Result<uint16_t> CheckUint16(int64_t value, std::string_view field);
Result<int8_t> CheckInt8(int64_t value, std::string_view field);
Result<int16_t> CheckInt16(int64_t value, std::string_view field);

// A Z-Wave node id as the Z/IP library takes it (16 bits; classic ids are 1..232, long
// range ones go higher).
Result<uint16_t> CheckNodeId(int64_t node_id, std::string_view field = "node_id");
// An endpoint number within a node (8 bits).
Result<uint8_t> CheckEndpointId(int64_t ep_id, std::string_view field = "endpoint_id");
// A key code of the Simple AV Control command class (16 bits).
Result<uint16_t> CheckKeyCode(int64_t key, std::string_view field = "key");
// A roller-shutter position in percent, 0..100.
Result<uint8_t> CheckPercent(int64_t level, std::string_view field = "level");
// A configuration parameter number (the Z-Wave frame carries it in one byte).
Result<uint8_t> CheckParameterNumber(int64_t index, std::string_view field = "index");

// The set case of a configuration scalar lies within the width its name gives
// (uint8_value 0..255, uint16_value 0..65535, int8_value -128..127, int16_value
// -32768..32767); the other cases and no case pass.
Error CheckConfigurationScalar(const ostrelpb::ConfigurationValueScalar& scalar);

// Every number of a provisioning information item lies within the width the Z/IP
// library keeps it in: product type (8, 8, 16 bits), product id (16, 16, 16, 8, 8 bits),
// inclusion interval, inclusion status, granted keys and bootstrapping mode (8 bits),
// network status (node id 16 bits, status 8 bits).
Error CheckProvisioningInfo(const ostrelpb::ZWaveProvisioningInfo& info);

}  // namespace hubwarden::schemautil
