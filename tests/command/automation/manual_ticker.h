// A worker ticker that ticks only when the test calls the tick function it was handed
// (stored in `*tick` when given).
#pragma once

#include <memory>

#include "command/automation/thread.h"

namespace hubwarden::automation {

inline TickerFactory ManualTicker(TickFunc* tick = nullptr) {
  return [tick](TickFunc f) {
    if (tick) *tick = std::move(f);
    struct Manual final : Ticker {
      void Stop() override {}
    };
    return std::make_unique<Manual>();
  };
}

}  // namespace hubwarden::automation
