// The device listing and its printers: `device ls`, the class `ls` leaves, `switch on -a`
// and the devices an inclusion added.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "cli/client/leaf.h"
#include "ostrelpb/devices.pb.h"

namespace hubwarden::cmd {

using CapabilityPredicate = std::function<bool(const ostrelpb::Capability&)>;

// The devices of DevicesList that have a capability the predicate accepts.
Result<std::vector<ostrelpb::Device>> ListDevices(const Ctx& ctx, const Client& client,
                                                  const CapabilityPredicate& pred);
// The devices, in order, with at least one capability the predicate accepts.
std::vector<ostrelpb::Device> FilterDevices(const std::vector<ostrelpb::Device>& devices,
                                            const CapabilityPredicate& pred);
// ListDevices, then `print` for each device in order.
Error PrintDevices(const Ctx& ctx, const Client& client, const CapabilityPredicate& pred,
                   const std::function<void(const ostrelpb::Device&)>& print);

bool IsSwitch(const ostrelpb::Capability& c);
bool IsLevel(const ostrelpb::Capability& c);
bool IsColor(const ostrelpb::Capability& c);
bool IsMeter(const ostrelpb::Capability& c);  // power meters only
bool IsTemperature(const ostrelpb::Capability& c);
bool IsUltraviolet(const ostrelpb::Capability& c);

// "Lamp (zwave 5,1)"; nothing for an alias, MQTT or missing address.
void printDevice(std::ostream& out, const ostrelpb::Device& device);
// "  - power meter" (to `name_out`), then "      units=kWh,W" lines (to `out`).
// The header and every capability of a device: names on standard output, the rest on
// `out` (in the program both are standard output).
void printCapability(std::ostream& name_out, std::ostream& out, const ostrelpb::Capability& c);
void PrintDeviceWithCapabilities(std::ostream& out, const ostrelpb::Device& device);

// The text of a message's fields, for the cases the printers have no form of.
std::string GenericText(const google::protobuf::Message& m);

flag::CommandPtr NewDeviceList(const ConfigPtr& root, std::ostream& out);
// The `ls` leaf of a device-class group: the listing with that class's predicate.
flag::CommandPtr NewClassList(const ConfigPtr& root, std::ostream& out, CapabilityPredicate pred);

}  // namespace hubwarden::cmd
