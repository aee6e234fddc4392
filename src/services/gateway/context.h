// The gateway context: which device record stands for this box (the device whose metadata
// names the box's Gateway record) and which site the box serves. It finds the gateway
// device once, by the box's MAC address, through the gateway and device stores, and keeps
// it for the life of the process; a failed or empty lookup is not kept and is repeated
// (with its log line) at the next call. A change of the gateway device in the store is
// seen only after a restart.
//
// The daemon fills the fields once before sharing it; every call takes one mutex, held
// across the store lookups (the stores must not call back into the context), so
// concurrent callers wait for one lookup and then see its result. Named GatewayContext so
// that it does not clash with the cancellation context (Ctx).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "core/services.h"
#include "util/log/logger.h"

namespace hubwarden::gateway {

class GatewayContext {
 public:
  log::LoggerPtr Logger = log::Silent();
  std::shared_ptr<core::GatewayService> GatewayService;
  std::shared_ptr<core::DeviceService> DeviceService;
  std::string Mac;  // the MAC of the configured interface, as the daemon read it

  GatewayContext() = default;
  GatewayContext(const GatewayContext&) = delete;
  GatewayContext& operator=(const GatewayContext&) = delete;

  // The gateway device, or nullptr when it cannot be found (yet).
  std::shared_ptr<core::Device> Gateway();
  // The site of the Gateway record that the gateway device's metadata names (not the
  // device's own Site field); nullptr when there is none.
  std::shared_ptr<core::Site> Site();

 private:
  Mutex mu_;
  std::shared_ptr<core::Device> device_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::gateway
