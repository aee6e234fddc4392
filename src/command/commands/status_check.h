// The status check: the installed firmware version, whether a newer one is offered, and
// the Wi-Fi signal, announced as one Status event. One checker per check.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "services/driver/manager.h"
#include "services/events/bus.h"

namespace hubwarden::commands {

// The cloud's answer to the latest-version query is awaited this long at most.
inline constexpr std::chrono::seconds kLatestVersionTimeout{30};

class StatusChecker {
 public:
  StatusChecker(std::shared_ptr<driver::Manager> manager, std::shared_ptr<events::Emitter> events)
      : manager_(std::move(manager)), events_(std::move(events)) {}
  // Emits the Status event and succeeds, or returns the first error and emits nothing:
  // "info driver not found", "firmware driver not found", "wifi driver not found", the
  // version query's, the comparison's or the Wi-Fi query's error.
  Error Check();

 private:
  std::shared_ptr<driver::Manager> manager_;
  std::shared_ptr<events::Emitter> events_;
};

}  // namespace hubwarden::commands
