// A stream of ours (base/io.h) read to its end, for tests that check what a reader gives.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/io.h"

namespace hubwarden::testing {

// Everything `s` gives until its end or its first error, read `chunk` bytes at a time.
inline std::string ReadAll(ReadCloser& s, std::size_t chunk = 256) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace hubwarden::testing
