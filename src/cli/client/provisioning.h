// The information of a provisioning-list entry and its TOML file form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ostrelpb/zwave.pb.h"

namespace hubwarden::cmd {

struct ProvisioningProductType {
  int32_t GenericClass = 0, SpecificClass = 0, IconType = 0;
};
struct ProvisioningProductID {
  int32_t ManufacturerID = 0, ProductType = 0, ProductID = 0, ApplicationVersion = 0,
          ApplicationSubVersion = 0;
};
struct ProvisioningNetworkStatus {
  int32_t NodeID = 0, Status = 0;
};

// Every field optional: absent when the file or the entry does not give it.
struct ProvisioningInfo {
  std::optional<ProvisioningProductType> ProductType;
  std::optional<ProvisioningProductID> ProductID;
  std::optional<int32_t> InclusionInterval;
  std::optional<std::string> Name;
  std::optional<std::string> Location;
  std::optional<int32_t> InclusionStatus;
  std::optional<int32_t> GrantedKeys;
  std::optional<int32_t> BootstrappingMode;
  std::optional<ProvisioningNetworkStatus> NetworkStatus;
};

// Reads a provisioning file (keys not listed are ignored, a table's missing keys are 0,
// integers must fit in 32 bits with sign). The file is closed on every path.
Result<ProvisioningInfo> ReadProvisioningFile(const std::string& path);
Result<ProvisioningInfo> ParseProvisioning(std::string_view text, std::string_view source = {});
// The TOML text: plain keys alphabetically, then the tables network_status, product_id,
// product_type, each after an empty line, their keys indented by two spaces.
Result<std::string> EncodeProvisioning(const ProvisioningInfo& info);

// The entry's items as the record (a later item of a kind replaces an earlier one; UUIDs
// are not kept) and the record as items in the fixed order.
ProvisioningInfo InfoFromItems(
    const google::protobuf::RepeatedPtrField<ostrelpb::ZWaveProvisioningInfo>& items);
std::vector<ostrelpb::ZWaveProvisioningInfo> ItemsFromInfo(const ProvisioningInfo& info);

}  // namespace hubwarden::cmd
