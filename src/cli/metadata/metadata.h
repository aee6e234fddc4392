// Device-address options of the command line (-zwave, -zigbee, -addon, -alias, -mqtt) and
// the report filter options of the "reports" command, as flag::Value implementations.
// A successful Set replaces what the option held; a failed Set leaves it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/metadata.h"
#include "ostrelpb/metadata.pb.h"
#include "util/flag/value.h"

namespace hubwarden::cmd::metadata {

// "command requires metadata, but you provided none".
extern const Error ErrMetadataRequired;

// One option to register: name, usage text and its value.
struct FlagSpec {
  std::string_view Name;
  std::string_view Usage;
  flag::Value* Value;
};

// How one address option reads its text into a device address, and shows the address.
struct AddressForm {
  Result<ostrelpb::DeviceMetadata> (*Parse)(std::string_view text);
  std::string (*Show)(const ostrelpb::DeviceMetadata& md);
};

// "node,endpoint", both decimal signed 32-bit. String: "[5,1]".
extern const AddressForm kZWaveAddress;
// "eui64,endpoint": the EUI-64 text is taken unchecked. String: "[eui,3]".
extern const AddressForm kZigbeeAddress;
// A UUID in any of its usual forms, stored canonical. String: the stored UUID.
extern const AddressForm kAddonAddress;
// Any text, the empty one included.
extern const AddressForm kAliasAddress;
// The device id in standard base64. String: "[<base64>]".
extern const AddressForm kMQTTAddress;

// One address option in its form: the address built by the last successful Set; String
// is empty before any.
class AddressValue final : public flag::Value {
 public:
  explicit AddressValue(const AddressForm& form) : form_(&form) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  const std::optional<ostrelpb::DeviceMetadata>& Address() const { return md_; }

 private:
  const AddressForm* form_;
  std::optional<ostrelpb::DeviceMetadata> md_;
};

struct MetadataConfig {
  AddressValue ZWave{kZWaveAddress};
  AddressValue Zigbee{kZigbeeAddress};
  AddressValue Addon{kAddonAddress};
  AddressValue Alias{kAliasAddress};
  AddressValue MQTT{kMQTTAddress};

  // The five options in registration order.
  std::vector<FlagSpec> Flags();
  // Registers them on any option set with Go's Var(value, name, usage) shape.
  template <typename FlagSet>
  void RegisterFlags(FlagSet& set) {
    for (const auto& f : Flags()) set.Var(*f.Value, f.Name, f.Usage);
  }

  // The address of the first option given, in the order zwave, zigbee, addon, alias,
  // mqtt; none when no option was given.
  std::optional<ostrelpb::DeviceMetadata> Metadata() const;
  // Same, but no option at all fails with ErrMetadataRequired.
  Result<ostrelpb::DeviceMetadata> RequireMetadata() const;
};

// One -zwave filter condition: a node and an endpoint, each optional.
struct ZWaveFilterCond {
  std::optional<int32_t> DeviceID;
  std::optional<int32_t> ChannelID;

  // "[5,]", "[,1]", "[,]".
  std::string String() const;
  // False when a given node or endpoint differs from the record's Z-Wave part. A record
  // without a Z-Wave part matches only a condition that gives neither.
  bool Match(const core::Metadata& md) const;
};

// Every use of -zwave adds one condition; a device passes when it meets all of them.
class ZWaveFilter : public flag::Value {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override;
  bool Match(const core::Metadata& md) const;
  const std::vector<ZWaveFilterCond>& Conds() const { return conds_; }

 private:
  std::vector<ZWaveFilterCond> conds_;
};

// A filter option that exists but is not implemented: every Set fails.
class UnimplementedFilter : public flag::Value {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override { return {}; }
};

using ZigbeeFilter = UnimplementedFilter;
using AddonFilter = UnimplementedFilter;
using AliasFilter = UnimplementedFilter;

struct Filter {
  ZWaveFilter ZWave;
  ZigbeeFilter Zigbee;
  AddonFilter Addon;
  AliasFilter Alias;

  std::vector<FlagSpec> Flags();
  template <typename FlagSet>
  void RegisterFlags(FlagSet& set) {
    for (const auto& f : Flags()) set.Var(*f.Value, f.Name, f.Usage);
  }

  // A record without a Z-Wave part passes; one with it passes when the zwave filter holds.
  bool Match(const core::Metadata& md) const;
  // For a report's address: converted as the servers convert it; an address that does not
  // convert does not pass.
  bool MatchAddress(const ostrelpb::DeviceMetadata* md) const;
};

}  // namespace hubwarden::cmd::metadata
