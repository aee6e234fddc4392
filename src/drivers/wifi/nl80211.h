// The kernel's nl80211 interface over a small generic-netlink client of our own: the
// wireless interfaces, each one's current network (BSS) and its associated stations.
//
// The parsers are pure functions of (bytes, length): a netlink stream is cut into its
// messages and each message's attributes are read with every length checked against the
// bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hubwarden::wifi {

struct StationInfo {
  std::string mac;        // 6 bytes
  int32_t signal = 0;     // dBm
  int64_t connected = 0;  // nanoseconds
  int64_t inactive = 0;   // nanoseconds
};

struct BSSInfo {
  std::string ssid;
  int32_t frequency = 0;  // MHz
  int64_t last_seen = 0;  // nanoseconds since the network was last seen
  bool associated = false;
};

struct InterfaceInfo {
  uint32_t index = 0;
  std::string name;
  std::string mac;  // 6 bytes
  BSSInfo bss;
  std::vector<StationInfo> stations;
};

// One generic-netlink message of a stream: its type, command and attribute bytes.
struct GenlMessage {
  uint16_t type = 0;
  uint8_t cmd = 0;
  const uint8_t* attrs = nullptr;
  size_t attrs_len = 0;
};

// Splits a received stream into its messages. A message of type NLMSG_ERROR with a
// non-zero code is that error; NLMSG_DONE sets `done`. Truncated headers or lengths are
// errors.
Result<std::vector<GenlMessage>> ParseStream(const uint8_t* data, size_t len, bool* done);

// The payloads of one message (attribute bytes after the generic-netlink header).
Result<InterfaceInfo> ParseInterface(const uint8_t* attrs, size_t len);
// The BSS of one scan result.
Result<BSSInfo> ParseBSS(const uint8_t* attrs, size_t len);
Result<StationInfo> ParseStation(const uint8_t* attrs, size_t len);

// Where the refresh reads the interfaces from: the kernel, or a fake in tests.
class Backend {
 public:
  virtual ~Backend() = default;
  // Every wireless interface with a name, in the kernel's order, with its associated BSS
  // and stations; any failure fails the whole reading.
  virtual Result<std::vector<InterfaceInfo>> Read() = 0;
};

// The kernel's nl80211 family; a kernel without it fails every Read.
std::shared_ptr<Backend> NewNetlinkBackend();

}  // namespace hubwarden::wifi
