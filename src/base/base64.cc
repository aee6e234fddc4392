#include "base/base64.h"

#include <array>
#include <cstdint>

namespace hubwarden {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecode = MakeDecodeMap();

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Quantum by quantum, the way Go's decoder walks the input, so that the offsets in
// errors are the ones Go reports.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Fail(
            Corrupt(si - static_cast<size_t>(j)));  // a quantum cut short: padding is required
      }
      char in = src[si++];
      uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        --j;
        continue;
      }
      if (in != '=') return Fail(Corrupt(si - 1));
      // Padding: only after two or three data characters.
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {  // "==" expected; the first '=' is consumed
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Fail(Corrupt(si));  // data after the padding
      dlen = static_cast<size_t>(j);
      end = true;
      break;
    }
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                   uint32_t{dbuf[3]};
    // Strict: the bits that the padding leaves over must be zero, so that every byte
    // string has exactly one text ("QR==" is refused; "QQ==" is the form of "A").
    if (dlen == 3 && (val & 0xFF) != 0) return Fail(Corrupt(si - 1));
    if (dlen == 2 && (val & 0xFFFF) != 0) return Fail(Corrupt(si - 2));
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8 & 0xFF));
    if (dlen == 4) out.push_back(static_cast<char>(val & 0xFF));
    if (end) return out;
  }
}

}  // namespace hubwarden
