// The daemon's flag groups for the firmware-update socket, the Wi-Fi station driver and
// the Z-Wave driver, and the preparation of the Z-Wave work directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ipnet.h"
#include "flag/flag_set.h"
#include "log/logger.h"

namespace hubwarden::cmd {

struct FirmwareUpgradeConfig {
  std::string sockfile;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct WiFiConfig {
  std::string ifaceName;
  std::chrono::nanoseconds queryPeriod{0};
  int connectRetryLimit = 0;
  std::chrono::nanoseconds connectRetryDelay{0};
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct ZWaveConfig {
  std::string workdir;
  std::string psk;  // a secret: printed as its length only
  bool ipv4 = true;
  bool mdns = true;
  std::optional<IPNet> subnet;
  std::chrono::nanoseconds probePeriod{0};
  int probeLimit = 1;
  bool autostart = true;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

// Refuses a key over 32 bytes; creates the work directory and its missing parents with
// mode 0700 ("" does nothing).
Error InitZWaveDriver(const ZWaveConfig& config);

}  // namespace hubwarden::cmd
