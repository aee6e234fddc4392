// The threads of this process, as the kernel counts them (/proc/self/task): a joined thread
// is gone from it, one that still runs or waits is there. The first call starts and joins a
// thread first, so that a sanitizer's helper thread (ThreadSanitizer starts one with the
// process's second thread) is in every count.
#pragma once

#include <dirent.h>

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

}  // namespace hubwarden::testing
