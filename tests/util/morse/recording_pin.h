// A pin on a virtual clock: sleeps move the clock at once, and every level change is
// recorded with its time, so a test reads the LED's timing without waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "util/morse/morse.h"
#include "util/supervisor/clock.h"

namespace hubwarden::testing {

class VirtualPin : public morse::Transmitter, public supervisor::Clock {
 public:
  // Called after every recorded level change with the number of changes so far; may
  // return an error that the pin write then fails with (nothing is recorded then).
  std::function<Error(size_t changes)> on_change;

  Error SetHigh() override { return Change(true); }
  Error SetLow() override { return Change(false); }

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point{} + now_;
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    Advance(d);
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // An operator whose unit is `unit` of this clock.
  morse::Operator::Sleep UnitSleep(std::chrono::nanoseconds unit) {
    return [this, unit](int units) { Advance(unit * units); };
  }
  // Milliseconds between consecutive changes; the first entry is the first high.
  std::vector<long> Durations() {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (size_t i = 1; i < times_.size(); ++i) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - times_[i - 1]).count());
    }
    return out;
  }
  bool FirstHigh() {
    std::lock_guard lock(mu_);
    return !levels_.empty() && levels_.front();
  }

 private:
  Error Change(bool high) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      if (!levels_.empty() && levels_.back() == high) return Errorf("level repeated");
      n = levels_.size() + 1;
    }
    if (on_change) {
      if (Error err = on_change(n)) return err;
    }
    std::lock_guard lock(mu_);
    levels_.push_back(high);
    times_.push_back(now_);
    return {};
  }

  std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::vector<bool> levels_;
  std::vector<std::chrono::nanoseconds> times_;
};

}  // namespace hubwarden::testing
