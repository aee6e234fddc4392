// A service for the supervisor's tests: Run blocks until Stop (per-run) or until the test
// calls Finish(err), which makes the current or the next Run return `err`.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "util/supervisor/service.h"

namespace hubwarden::supervisor {

class FakeService : public NotifyingService {
 public:
  // ignore_stop: Run returns only through Finish.
  explicit FakeService(bool ignore_stop = false) : ignore_stop_(ignore_stop) {}

  Error RunNotify(const Notify& notify) override {
    std::unique_lock lock(mu_);
    ++runs_;
    stop_requested_ = false;
    cv_.notify_all();
    if (notify_text_) {
      auto text = *notify_text_;
      lock.unlock();
      notify(text);
      lock.lock();
    }
    cv_.wait(lock, [this] { return finish_.has_value() || (stop_requested_ && !ignore_stop_); });
    Error result = finish_.value_or(Error());
    finish_.reset();
    ++returns_;
    cv_.notify_all();
    return result;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    // Per-run stop state: a Stop while no Run is in progress changes nothing.
    if (runs_ > returns_) stop_requested_ = true;
    cv_.notify_all();
  }
  void Finish(Error err = {}) {
    std::lock_guard lock(mu_);
    finish_ = std::move(err);
    cv_.notify_all();
  }
  void SetNotify(std::string text) {
    std::lock_guard lock(mu_);
    notify_text_ = std::move(text);
  }
  int Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Waits until the counters reach the given values.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ >= n; });
  }
  bool WaitStops(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stops_ >= n; });
  }

 private:
  bool ignore_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  int returns_ = 0;
  int stops_ = 0;
  bool stop_requested_ = false;
  std::optional<Error> finish_;
  std::optional<std::string> notify_text_;
};

}  // namespace hubwarden::supervisor
