#include "base/strconv.h"

#include <fmt/format.h>

#include <limits>

namespace hubwarden {

const Error kErrSyntax = Error::Sentinel("invalid syntax");
const Error kErrRange = Error::Sentinel("value out of range");

namespace {

Error NumError(std::string_view text, const Error& cause) {
  return Error::WithCause(
      fmt::format("strconv.ParseInt: parsing {}: {}", Quote(text), cause.Message()), cause);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for an invalid (overlong, surrogate, out-of-range or truncated) sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n;
  int32_t min;
  int32_t cp;
  if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Go's unicode.IsPrint for the code points that matter in practice: controls, spaces
// other than ASCII's, the soft hyphen, the format and separator characters around
// U+2000, the byte-order mark, private use and the non-characters print escaped.
// (Unassigned code points, which Go also escapes, are taken as printable.)
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                   // private use planes
  return true;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return Fail(NumError(text, kErrSyntax));
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
    if (text.size() == 1) return Fail(NumError(text, kErrSyntax));
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min| of the signed range
  uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return Fail(NumError(text, kErrSyntax));
    if (!overflow) {
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > cutoff) overflow = true;
      }
    }
  }
  if (overflow || (!neg && v == cutoff)) return Fail(NumError(text, kErrRange));
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string NameOrNumber(std::string_view name, int64_t number) {
  return name.empty() ? std::to_string(number) : std::string(name);
}

}  // namespace hubwarden
