// Received bytes as a decoder meets them in a test: a heap copy of exactly their size, so
// that ASan reports any read past the end, and no buffer at all (null) for no bytes, so
// that a read at length 0 is reported too.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace hubwarden::zwave::lib {

inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  return buf;
}

}  // namespace hubwarden::zwave::lib
