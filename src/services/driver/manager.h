// The driver manager: the one object through which the command layer, the automation
// engine and the HTTP API reach drivers. The daemon fills its fields once at start and
// never changes them afterwards, so it is read by many threads without locks.
//
// A class resolver answers ErrDriverNotFound for an absent metadata, one without a Z-Wave
// part (a gateway address never resolves to a device driver) or when no Z-Wave backend is
// set; otherwise whatever the Z-Wave backend's resolver answers, unchanged.
#pragma once

#include <memory>

#include "services/driver/driver.h"

namespace hubwarden::driver {

struct Manager {
  // Platform drivers, each possibly unset.
  std::shared_ptr<driver::Info> Info;
  std::shared_ptr<driver::Firmware> Firmware;
  std::shared_ptr<driver::Gateway> Gateway;
  std::shared_ptr<driver::Logger> Logger;
  std::shared_ptr<driver::WiFi> WiFi;
  std::shared_ptr<driver::BLE> BLE;
  std::shared_ptr<driver::Messaging> Messaging;
  // Device backends: ZWave unset when the daemon runs without Z-Wave; Zigbee and Addon are
  // never set nor consulted.
  std::shared_ptr<driver::ZWave> ZWave;
  std::shared_ptr<driver::Zigbee> Zigbee;
  std::shared_ptr<driver::Addon> Addon;

  Result<Ptr<driver::Battery>> Battery(const MetadataPtr& md) const;
  Result<Ptr<driver::CarbonMonoxide>> CarbonMonoxide(const MetadataPtr& md) const;
  Result<Ptr<driver::Color>> Color(const MetadataPtr& md) const;
  Result<Ptr<driver::Configuration>> Configuration(const MetadataPtr& md) const;
  Result<Ptr<driver::Gate>> Gate(const MetadataPtr& md) const;
  Result<Ptr<driver::Level>> Level(const MetadataPtr& md) const;
  Result<Ptr<driver::Lock>> Lock(const MetadataPtr& md) const;
  Result<Ptr<driver::Meter>> Meter(const MetadataPtr& md) const;
  Result<Ptr<driver::Remote>> Remote(const MetadataPtr& md) const;
  Result<Ptr<driver::RollerShutter>> RollerShutter(const MetadataPtr& md) const;
  Result<Ptr<driver::Siren>> Siren(const MetadataPtr& md) const;
  Result<Ptr<driver::Switch>> Switch(const MetadataPtr& md) const;
  Result<Ptr<driver::Nudgle>> Nudgle(const MetadataPtr& md) const;
  Result<Ptr<driver::Temperature>> Temperature(const MetadataPtr& md) const;
  Result<Ptr<driver::Thermostat>> Thermostat(const MetadataPtr& md) const;
  Result<Ptr<driver::Ultraviolet>> Ultraviolet(const MetadataPtr& md) const;

  // Its argument unchanged (room for address translation that this system does not use).
  MetadataPtr Resolve(const MetadataPtr& md) const { return md; }
  // Stops the firmware driver when one is set; nothing else.
  void Stop() const;
};

}  // namespace hubwarden::driver
