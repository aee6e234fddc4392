// A supervisor clock that only moves when the test advances it. Sleepers register with
// their duration, so a test can wait until a given sleep has begun before it acts.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "util/supervisor/clock.h"

namespace hubwarden::testing {

class ManualClock : public supervisor::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50) + now_;
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    auto deadline = now_ + d;
    sleepers_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), d));
    cv_.notify_all();
    return now_ >= deadline && !stop.stop_requested();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (up to `bound` of real time) until someone sleeps for `d`.
  bool WaitSleeper(std::chrono::nanoseconds d,
                   std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::find(sleepers_.begin(), sleepers_.end(), d) != sleepers_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::chrono::nanoseconds> sleepers_;
};

}  // namespace hubwarden::testing
