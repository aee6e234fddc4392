// The daemon's flag groups for the network check, the serial console, BLE and the status
// LED. Each group registers its options on the daemon's flag set and prints its values
// at start as one plain record.
#pragma once

#include <chrono>
#include <string>

#include "util/flag/flag_set.h"
#include "util/log/logger.h"

namespace hubwarden::cmd {

struct NetcheckConfig {
  std::chrono::nanoseconds Period{0};
  std::string Host;
  bool SkipCheck = false;
  bool SkipRepair = false;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct SerialConfig {
  int Pin = 2;
  std::string Port;
  int Baud = 9600;
  std::string WriteLog;
  std::string ReadLog;
  bool Skip = true;
  bool Autostart = true;
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct BLEConfig {
  bool Autostart = true;
  bool AdvertisingAutostart = true;
  std::chrono::nanoseconds AdvertisingTimeout{0};
  std::chrono::nanoseconds Timeout{0};
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

struct StatusConfig {
  bool Skip = false;
  int Pin = 0;
  std::chrono::nanoseconds Duration{0};
  void RegisterFlags(flag::FlagSet& fs);
  void PrintFlags(log::Logger& logger) const;
};

}  // namespace hubwarden::cmd
