// Domain records of a device's address and kind: the agent core's side of what the API
// calls DeviceMetadata, Capability and Device.Group. Plain data; references are shared
// pointers because many records may refer to one (every device of a site, one Site).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace hubwarden::agent {

struct Site;

// A controller box registered in a site.
struct Gateway {
  int64_t ID = 0;
  std::string Brand;
  std::string Kind;
  std::string UID;
  std::string Mac;
  std::shared_ptr<agent::Site> Site;
};

// The Z-Wave part of an address: node and endpoint.
struct ZWaveMetadata {
  int64_t ID = 0;
  int32_t DeviceID = 0;   // Z-Wave node id
  int32_t ChannelID = 0;  // endpoint within the node, 0 for the node itself
  std::string Description;
  std::string I18N;
  std::string ManufacturerID;
};

// The internal address of a device: the gateway itself or a Z-Wave endpoint.
struct Metadata {
  int64_t ID = 0;
  std::string Brand;
  std::shared_ptr<agent::Gateway> Gateway;
  std::shared_ptr<ZWaveMetadata> ZWave;
};

// The name of one thing a device can do or report ("switch", "switchLevel", ...).
using Capability = std::string;
using Capabilities = std::set<Capability>;

// The user-facing group of a device ("lights", "other", ...).
using Group = std::string;
using Groups = std::set<Group>;

}  // namespace hubwarden::agent
