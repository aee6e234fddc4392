#include "util/supervisor/clock.h"

#include <condition_variable>
#include <mutex>

#include "base/cond_var.h"

namespace hubwarden::supervisor {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    CondVar cv;
    std::unique_lock lock(mu);
    auto until = std::chrono::steady_clock::now() + d;
    return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace hubwarden::supervisor
