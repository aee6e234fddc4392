// What an application saw, one line per callback, for the command-class tests: lines are
// added from the library's callback thread and waited for with a generous bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace hubwarden::zwave::lib {

struct CbLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // At least n lines equal to s, within `secs` seconds.
  bool Wait(const std::string& s, size_t n = 1, int secs = 30) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(secs), [&] {
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), s)) >= n;
    });
  }
  // Until done(lines) holds (under the log's lock), within `secs` seconds.
  template <class Pred>
  bool WaitUntil(Pred done, int secs = 30) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(secs), [&] { return done(lines); });
  }
  size_t Count(const std::string& s) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  // Lines that start with p.
  size_t CountPrefix(const std::string& p) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& t) { return t.rfind(p, 0) == 0; }));
  }
};

}  // namespace hubwarden::zwave::lib
