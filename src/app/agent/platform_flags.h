// The daemon's flag groups for the firmware-update socket, the Wi-Fi station driver and
// the Z-Wave driver, and the preparation of the Z-Wave work directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ipnet.h"
#include "util/flag/flag_set.h"
#include "util/log/logger.h"

namespace hubwarden::cmd {

struct FirmwareUpgradeConfig {
  std::string Sockfile;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct WiFiConfig {
  std::string IfaceName;
  std::chrono::nanoseconds QueryPeriod{0};
  int ConnectRetryLimit = 0;
  std::chrono::nanoseconds ConnectRetryDelay{0};
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct ZWaveConfig {
  std::string Workdir;
  std::string PSK;  // a secret: printed as its length only
  bool IPv4 = true;
  bool MDNS = true;
  std::optional<IPNet> Subnet;
  std::chrono::nanoseconds ProbePeriod{0};
  int ProbeLimit = 1;
  bool Autostart = true;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

// Refuses a key over 32 bytes; creates the work directory and its missing parents with
// mode 0700 ("" does nothing).
Error InitZWaveDriver(const ZWaveConfig& config);

}  // namespace hubwarden::cmd
