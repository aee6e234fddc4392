// The one place where the API's device address, capability and group messages meet the
// core's device records. Only the Z-Wave kind of address crosses, in either
// direction. All functions are stateless and safe on any thread.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/device.h"
#include "core/metadata.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/metadata.pb.h"

namespace hubwarden::metadatapb {

// Cause of every "unsupported device metadata ..." error, for Is().
extern const Error kErrUnsupportedMetadata;

// A new agent-core address for an API address of the Z-Wave kind (every other field of
// the record zero or empty). An absent address, one with no kind set, or any other kind
// fails with "unsupported device metadata <nil>" / "unsupported device metadata &{...}"
// (the set case's message in its one-line text form).
Result<core::Metadata> Metadata(const ostrelpb::DeviceMetadata* md);
inline Result<core::Metadata> Metadata(const ostrelpb::DeviceMetadata& md) { return Metadata(&md); }

// The API address of an agent-core record: none (and no error) for the gateway's own
// address, the Z-Wave kind for a Z-Wave record, else "unsupported device metadata <ID>".
Result<std::optional<ostrelpb::DeviceMetadata>> MetadataProto(const core::Metadata& md);

// The capability name of a capability's set case; empty for the cases without a name
// (gas_meter, water_meter, direction, ...) and for a capability with no case set.
core::Capability Capability(const ostrelpb::Capability& capability);

// The names of a list of capabilities. Cases without a name are left out, so the set
// never holds the empty text.
core::Capabilities Capabilities(
    const google::protobuf::RepeatedPtrField<ostrelpb::Capability>& capabilities);
core::Capabilities Capabilities(std::span<const ostrelpb::Capability> capabilities);

// A capability with the named case set to an empty message; none for a text that is not
// one of the names (compared byte for byte, letter case included).
std::optional<ostrelpb::Capability> CapabilityProto(std::string_view name);

// The group table: agent-core group name to Device.Group ("other" has no entry).
const std::map<std::string, ostrelpb::Device_Group, std::less<>>& DeviceGroupByName();

// By name: a name without an entry gives OTHER.
ostrelpb::Device_Group GroupProto(std::string_view name);
// The API form of a device record: name, address (the converter's error, if any),
// capabilities in the set's order (a name without a case gives an empty capability),
// translation key, and the first group of its set through the group table (OTHER without
// one).
Result<ostrelpb::Device> DeviceProto(const core::Device& d);

// By number: a number without an entry (OTHER, or outside 1 to 10) gives "other".
core::Group Group(int group);

}  // namespace hubwarden::metadatapb
