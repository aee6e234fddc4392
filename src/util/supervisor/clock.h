// Time as the supervisor sees it: wall-clock readings for status records and sleeps that a
// stop request cuts short. Tests substitute a clock they advance by hand.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace hubwarden::supervisor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps `d`; returns false when `stop` was requested first.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The real clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace hubwarden::supervisor
