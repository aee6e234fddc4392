// Checks of the values that device requests carry, shared by every front end (gRPC
// servers, cloud commands, HTTP, command line) before a value reaches a driver. A value
// outside the width that the device takes is refused, never cut to its low bits. Every
// refusal carries the transport code 3 (invalid argument).
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>

#include "base/error.h"
#include "ostrelpb/color.pb.h"
#include "ostrelpb/thermostat.pb.h"

namespace hubwarden::metadatapb {

// A set-point request without a usable set-point: "setpoint required".
extern const Error kErrSetpointRequired;
// Cause of every out-of-range refusal below.
extern const Error kErrValueOutOfRange;

// A dimmer level: 0 to 255. "invalid level 300: must be 0 to 255".
Error CheckLevel(int64_t level);

// A colour channel's intensity: 0 to 255.
// "invalid color value 256 for COLOR_RED: must be 0 to 255".
Error CheckColorValue(const ostrelpb::ColorValue& value);
Error CheckColorValues(const google::protobuf::RepeatedPtrField<ostrelpb::ColorValue>& values);

// A set-point as the device takes it: present, a finite number, a precision of 0 to 7
// (three bits on the wire), and value times 10^precision within a signed 32-bit integer
// (the largest size the device takes). Absent or not finite: "setpoint required" (the
// latter with the reason after a colon).
Error CheckSetpoint(const ostrelpb::ThermostatSetpoint* setpoint);
// The request form: its set-point must pass CheckSetpoint.
Error CheckSetpoint(const ostrelpb::ThermostatSetpointSetRequest& request);

}  // namespace hubwarden::metadatapb
