/*
 * Converts between bytes and hexadecimal text. Decoding works in pairs through HexDigit and stops
 * at the first bad byte, with no partial output. Encoding and dumping accept any bytes and cannot
 * refuse input.
 */
#include "base/hex.h"

#include <fmt/format.h>

namespace hubwarden {

namespace {

Error InvalidByte(char c) {
  // Unsigned first, so a byte such as 0xE9 prints as U+00E9 instead of a sign-extended number.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Stops before an unpaired last digit, which is handled after the loop.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(InvalidByte(hi < 0 ? text[i] : text[i + 1]));
    // "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (i < text.size()) {
    // A bad last byte is reported ahead of the odd length: "abg" names 'g', "abc" gets the length
    // error.
    if (HexDigit(text[i]) < 0) return Fail(InvalidByte(text[i]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  for (size_t off = 0; off < bytes.size(); off += 16) {
    out += fmt::format("{:08x} ", off);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (off + i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[off + i]);
        out += fmt::format(" {:02x}", c);
        ascii += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      } else {
        // As wide as " xx", so the ASCII column of a short last line stays aligned.
        out += "   ";
      }
    }
    out += "  |" + ascii + "|\n";
  }
  return out;
}

}  // namespace hubwarden
