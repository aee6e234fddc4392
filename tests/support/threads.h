// The threads of this process, as the kernel counts them (/proc/self/task): a joined thread
// is gone from it, one that still runs or waits is there.
#pragma once

#include <dirent.h>

namespace hubwarden::testing {

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace hubwarden::testing
