// The threads of this process, as the kernel counts them (/proc/self/task): a joined thread
// is gone from it, one that still runs or waits is there. The first call starts and joins a
// thread first, so that a sanitizer's helper thread (ThreadSanitizer starts one with the
// process's second thread) is in every count.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace hubwarden::testing {

inline int ThreadCount() {
  static const bool kWarm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)kWarm;
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A joined thread leaves that list a moment after its join returned: the kernel clears the
// thread's id, which ends the join, before it takes the thread off the list, and under
// emulation (qemu-mipsel) that moment is longer, more so on a loaded machine.
//
// ThreadCountAfterJoin: the count once it is `want`, or the count `limit` later. Only for a
// count after a join: a thread that still runs keeps the count up and the check fails.
inline int ThreadCountAfterJoin(int want,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int n = ThreadCount();
  while (n != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
  return n;
}

// SteadyThreadCount: the count once two reads 50 ms apart agree (at most `limit`), so that a
// thread an earlier test joined is not in a test's starting figure.
inline int SteadyThreadCount(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int n = ThreadCount();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int again = ThreadCount();
    if (again == n || std::chrono::steady_clock::now() >= end) return again;
    n = again;
  }
}

}  // namespace hubwarden::testing
