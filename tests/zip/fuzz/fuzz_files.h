// Shared by the file reader fuzz targets: each input becomes a file that the reader opens.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzz_files {

// A per-process file path (removed at exit by the caller's next write or the system).
inline const std::string& Path(const char* suffix) {
  static const std::string p = "/tmp/hw_fuzz_" + std::to_string(getpid()) + suffix;
  return p;
}

inline bool Write(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

}  // namespace fuzz_files
