/*
 * Binds the fields of three config structs to command-line flags and logs their values, one record
 * per module. RegisterFlags hands the flag set pointers or references to the fields, so a config
 * has to stay in place until parsing is done. InitZWaveDriver then works on the parsed Z-Wave
 * settings: it checks the key length first, then prepares the work directory.
 */
#include "cmd/agent/platform_flags.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "flag/values.h"

namespace hubwarden::cmd {

void FirmwareUpgradeConfig::RegisterFlags(flag::FlagSet& fs) {
  fs.StringVar(&sockfile, "fwup-sockfile", "/var/run/fwup.sock",
               "firmware upgrade daemon socket filename");
}
void FirmwareUpgradeConfig::PrintFlags(log::Logger& logger) const {
  logger.Log({{"module", "fwup"}, {"sockfile", sockfile}});
}

void WiFiConfig::RegisterFlags(flag::FlagSet& fs) {
  fs.StringVar(&ifaceName, "wifi-iface", "wlan0", "WiFi interface name");
  fs.DurationVar(&queryPeriod, "wifi-query-period", std::chrono::seconds(60),
                 "WiFi query interval");
  fs.IntVar(&connectRetryLimit, "wifi-connect-retry-limit", 10, "WiFi connect retry limit");
  fs.DurationVar(&connectRetryDelay, "wifi-connect-retry-delay", std::chrono::seconds(3),
                 "WiFi connect retry delay");
}
void WiFiConfig::PrintFlags(log::Logger& logger) const {
  logger.Log({{"module", "wifi"},
              {"iface", ifaceName},
              {"query-period", FormatDuration(queryPeriod)},
              {"connect-retry-limit", connectRetryLimit},
              {"connect-retry-delay", FormatDuration(connectRetryDelay)}});
}

void ZWaveConfig::RegisterFlags(flag::FlagSet& fs) {
  fs.StringVar(&workdir, "zwave-workdir", "", "workdir");
  fs.Var(std::make_shared<flag::HexStringValue>(psk), "zwave-psk", "zwave psk");
  fs.BoolVar(&ipv4, "zwave-ipv4", true, "zwave ipv4");
  fs.BoolVar(&mdns, "zwave-mdns", true, "zwave mdns");
  fs.Var(std::make_shared<flag::CIDRNetValue>(subnet, ""), "zwave-subnet", "zwave subnet");
  fs.IntVar(&probeLimit, "zwave-allowed-failures", 1, "zwave allowed failures count");
  // Var is given no default argument, unlike BoolVar, so the field is set first and its content
  // serves as the default.
  autostart = true;
  fs.Var(std::make_shared<flag::BoolValue>(autostart), "zwave-autostart", "zwave autostart");
}
// Without a subnet the entry is an empty string. The probe-limit entry shows the value of the
// zwave-allowed-failures flag.
void ZWaveConfig::PrintFlags(log::Logger& logger) const {
  logger.Log({{"module", "zwave"},
              {"workdir", workdir},
              {"psk", static_cast<int64_t>(psk.size())},  // never the key itself
              {"ipv4", ipv4},
              {"mdns", mdns},
              {"subnet", subnet ? subnet->String() : std::string()},
              {"probe-period", FormatDuration(probePeriod)},
              {"probe-limit", probeLimit},
              {"autostart", autostart}});
}

Error InitZWaveDriver(const ZWaveConfig& config) {
  // The Z/IP library takes at most 32 key bytes; a longer key would be cut at start.
  if (config.psk.size() > 32) {
    return Errorf("zwave-psk: a key of {} bytes, at most 32", config.psk.size());
  }
  if (config.workdir.empty()) return {};
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes over a leading slash. For /var/lib/zw the prefixes are /var,
    // /var/lib and, once find returns npos, the whole path, which also ends the loop.
    pos = config.workdir.find('/', pos + 1);
    path = config.workdir.substr(0, pos);
    if (path.empty()) continue;
    // EEXIST is accepted so that a restart with the directories in place goes on; those keep the
    // mode they have.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  // mkdir also reports EEXIST for a plain file, so this check is what refuses a workdir that names
  // one.
  struct stat st;
  if (::stat(config.workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir {}: not a directory", config.workdir);
  }
  return {};
}

}  // namespace hubwarden::cmd
