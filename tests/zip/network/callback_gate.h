// A gate that notification callbacks wait at before they look at the network mutex: a test
// that raises notifications while it holds the mutex closes the gate first and opens it once
// it has let the mutex go, so a callback thread that delivers early never sees the test's
// own lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace hubwarden::zwave::lib {

class CallbackGate {
 public:
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

}  // namespace hubwarden::zwave::lib
