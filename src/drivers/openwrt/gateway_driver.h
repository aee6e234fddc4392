// The daemon's gateway driver: reboot, restart of an init-script service, the support
// upload service, each through the router's tools (src/util/exec).
#pragma once

#include <string_view>

#include "services/driver/driver.h"

namespace hubwarden::openwrt {

class GatewayDriver : public driver::Gateway {
 public:
  Error Reboot() override;
  // `service` must be a plain file name (no "/", not "." or "..").
  Error Restart(std::string_view service) override;
  Error StartSupport() override;
  Error StopSupport() override;
};

}  // namespace hubwarden::openwrt
