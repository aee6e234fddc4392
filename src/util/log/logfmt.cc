#include "util/log/logfmt.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hubwarden::log {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The ASCII bytes a bare text may hold: '!' to DEL but '=' and '"'.
constexpr std::array<bool, 128> kBare = [] {
  std::array<bool, 128> t{};
  for (int b = '!'; b < 0x80; ++b) t[b] = b != '=' && b != '"';
  return t;
}();

// Where the first byte that makes `s` need quotes is (its size when none does).
size_t FirstToQuote(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (!kBare[b]) return i;
      ++i;
      continue;
    }
    size_t len = Utf8Len(s, i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

bool NeedsQuotes(std::string_view s) { return FirstToQuote(s) < s.size(); }

// The bytes a quoted text holds as they are: printable ASCII but '\\' and '"'.
constexpr std::array<bool, 128> kPlainQuoted = [] {
  std::array<bool, 128> t{};
  for (int b = ' '; b < 0x7f; ++b) t[b] = b != '\\' && b != '"';
  t[0x7f] = true;
  return t;
}();

// `s` in quotes; its first `bare` bytes may stand bare (they were looked at already), so
// all but a backslash among them go in as they are.
void AppendQuoted(std::string& out, std::string_view s, size_t bare) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const size_t plain = std::min(bare, s.find('\\'));
  out.append(s.substr(0, plain));
  for (size_t i = plain; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80 && kPlainQuoted[b]) {
      // A run of bytes kept as they are goes in one append.
      size_t end = i + 1;
      while (end < s.size() && static_cast<uint8_t>(s[end]) < 0x80 &&
             kPlainQuoted[static_cast<uint8_t>(s[end])])
        ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace

bool ValidKey(std::string_view key) { return !key.empty() && !NeedsQuotes(key); }

void AppendKey(std::string& out, std::string_view key) {
  if (ValidKey(key)) {
    out.append(key);
    return;
  }
  if (key.empty()) {
    out.push_back('_');
    return;
  }
  for (size_t i = 0; i < key.size();) {
    auto b = static_cast<uint8_t>(key[i]);
    if (b < 0x80) {
      out.push_back(b <= ' ' || b == '=' || b == '"' ? '_' : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t n = Utf8Len(key, i);
    if (n == 0) {
      out.push_back('_');
      ++i;
    } else {
      out.append(key.substr(i, n));
      i += n;
    }
  }
}

void AppendValue(std::string& out, std::string_view value, bool null) {
  if (null) {
    out.append("null");
  } else if (value == "null") {
    out.append("\"null\"");
  } else if (size_t plain = FirstToQuote(value); plain < value.size()) {
    AppendQuoted(out, value, plain);
  } else {
    out.append(value);
  }
}

}  // namespace hubwarden::log
