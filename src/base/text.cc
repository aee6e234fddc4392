/*
 * Turns numbers, booleans and durations into text and back in Go's notation, with small ASCII,
 * splitting and quoting helpers beside them. Both integer parsers check underscore placement when
 * the base is 0, then share one digit reader that works on unsigned magnitudes, so sign and width
 * are settled by the caller. Parse failures of numbers and booleans go through one error builder,
 * which quotes the input so that control or broken bytes show up escaped. Durations are handled as
 * an unsigned nanosecond magnitude with the sign kept apart, which lets the smallest int64 pass
 * through both ways. The functions keep no state between calls, and the string views they return
 * point into the caller's text.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace hubwarden {

const Error kErrSyntax = Error::Sentinel("invalid syntax");
const Error kErrRange = Error::Sentinel("value out of range");

namespace {

// The text keeps Go's "strconv.<function>" form, and `reason` goes in twice: its message ends the
// text, and the error itself is attached as the cause.
Error NumError(std::string_view fn, std::string_view text, const Error& reason) {
  return Error::WithCause(
      fmt::format("strconv.{}: parsing {}: {}", fn, Quote(text), reason.Message()), reason);
}

// Maps a character to its digit value, letters in either case counting from 10. The 99 for
// anything else lies above the largest base, 36, so the caller's single `d >= base` test refuses
// foreign characters and too-large digits alike.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits of an unsigned number in `base` (0 = from prefix); ok=false on syntax error,
// range=true when it does not fit in `bits`.
struct UintParse {
  uint64_t value = 0;
  bool ok = false;
  bool range = false;
};

// Reads a magnitude without a sign: a '+' or '-' here is a syntax error. The caller must test `ok`
// before `range`, since a bad digit after an overflow leaves both `range` set and `ok` false.
// Underscores are merely skipped for base 0; UnderscoreOK has to have judged their places
// beforehand.
UintParse ParseDigits(std::string_view s, int base, int bits) {
  UintParse r;
  if (s.empty()) return r;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it, hence the size of 3. "0x" alone falls to the
      // octal branch, where 'x' is no octal digit and gives a syntax error.
      if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        // A lone "0" (or "0_...") keeps a leading digit: re-add it for the underscore check.
        if (s.empty()) {
          r.ok = true;
          return r;
        }
        // Steps back over the '0' just removed, which is still in the caller's buffer, so "017" is
        // read whole as octal 15.
        s = std::string_view(s.data() - 1, s.size() + 1);
      }
    }
  }
  if (base < 2 || base > 36) return r;
  // A shift by 64 would be undefined, so the full width is a case of its own. For 8 bits the limit
  // is 255.
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return r;
    // Once the value is too large the loop goes on only to check the remaining characters, so a
    // bad one still makes it a syntax error rather than a range error.
    if (r.range) continue;
    // Tests value * base + d > max without computing the product, which could wrap. With max 255
    // and base 10, value 25 and digit 5 give 250 / 10 = 25 and pass; digit 6 gives 249 / 10 = 24
    // and is out of range.
    if (r.value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      r.range = true;
      continue;
    }
    r.value = r.value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  r.ok = true;
  (void)underscores;
  return r;
}

// Underscores are allowed only with base prefix 0, each between digits or after the
// prefix (the rule of the numeric literals of the system's original language).
bool UnderscoreOK(std::string_view s) {
  // 'saw' is '^' at the start, '0' after a digit or prefix, '_' after an underscore, '!'
  // after anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case prefix letter to lower case.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      // The prefix counts as a digit, so "0x_1f" is accepted while "_1" is not.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    // Other characters are not refused here, as only underscores are judged; ParseDigits rejects
    // them afterwards.
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for an invalid (overlong, surrogate, out-of-range or truncated) sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // `i` must be below s.size(). The length of 1 for bad input lets the caller escape that one byte
  // and try again at the next.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n;
  int32_t min;
  int32_t cp;
  // The lead byte fixes the length, the smallest code point that needs that length, and the first
  // bits. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9, length 2.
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
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Go's unicode.IsPrint for the code points that matter in practice: controls, spaces
// other than ASCII's, the soft hyphen, the format and separator characters around
// U+2000, the byte-order mark, private use and the non-characters print escaped.
// (Unassigned code points, which Go also escapes, are taken as printable.)
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {  // not UTF-8: the byte in hex
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrint(r)) {
          // Copies the original bytes, so printable UTF-8 is not encoded anew.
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

// Takes no sign: '+' and '-' both end as syntax errors in ParseDigits.
Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(NumError("ParseUint", text, kErrSyntax));
  if (base == 0 && !UnderscoreOK(text)) return Fail(NumError("ParseUint", text, kErrSyntax));
  UintParse r = ParseDigits(text, base, bits);
  if (!r.ok) return Fail(NumError("ParseUint", text, kErrSyntax));
  if (r.range) return Fail(NumError("ParseUint", text, kErrRange));
  return r.value;
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(NumError("ParseInt", text, kErrSyntax));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Gets the whole text, as UnderscoreOK drops the sign itself.
  if (base == 0 && !UnderscoreOK(text)) return Fail(NumError("ParseInt", text, kErrSyntax));
  // Reads at full width whatever `bits` is, because the limit depends on the sign and is applied
  // below.
  UintParse r = ParseDigits(s, base, 64);
  if (!r.ok) return Fail(NumError("ParseInt", text, kErrSyntax));
  // The negative side reaches one further than the positive: for 8 bits the cutoff is 128, so 127
  // and -128 pass while 128 and -129 are out of range. `bits` must be 1 to 64 for the shift to be
  // defined.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (r.range || (!neg && r.value >= cutoff) || (neg && r.value > cutoff)) {
    return Fail(NumError("ParseInt", text, kErrRange));
  }
  // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 becomes the smallest
  // int64.
  if (neg) return static_cast<int64_t>(0 - r.value);
  return static_cast<int64_t>(r.value);
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    // std::from_chars accepts no leading '+', so the sign is taken off and applied to the result.
    s.remove_prefix(1);
  }
  auto lower = [](std::string_view a) {
    std::string l(a);
    for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return l;
  };
  std::string l = lower(s);
  if (l == "inf" || l == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (l == "nan") return std::numeric_limits<double>::quiet_NaN();
  bool digits = false;
  // Limits the input to decimal characters before from_chars sees it; otherwise forms such as
  // "nan(1)" would get through. Hex floats, blanks and underscores fail here too.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return Fail(NumError("ParseFloat", text, kErrSyntax));
    }
    digits = digits || (c >= '0' && c <= '9');
  }
  if (!digits) return Fail(NumError("ParseFloat", text, kErrSyntax));
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "1.2.3" and "1e" are caught by the
  // leftover text. This comes before the range test, so malformed text is a syntax error even when
  // its number is too large.
  if (p != s.data() + s.size()) return Fail(NumError("ParseFloat", text, kErrSyntax));
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives ±Inf with the range error; underflow reads as zero.
    bool big = false;
    // from_chars leaves `v` unchanged on a range error, so the exponent's sign is read from the
    // text: "1e400" is a range error, "1e-400" gives zero with its sign kept.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == 'e' || s[i] == 'E') {
        big = i + 1 < s.size() && s[i + 1] != '-';
        break;
      }
      if (i + 1 == s.size()) big = true;
    }
    if (big) return Fail(NumError("ParseFloat", text, kErrRange));
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return Fail(NumError("ParseFloat", text, kErrSyntax));
  return neg ? -v : v;
}

// Matches these exact spellings: "tRUE", "yes" or a padded " true" is a syntax error.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "True" ||
      text == "TRUE") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "False" ||
      text == "FALSE") {
    return false;
  }
  return Fail(NumError("ParseBool", text, kErrSyntax));
}

namespace {
// Shortest digits of `v` in its own width (double or float), Go's %v layout: the digits
// that read back as the same value (fmt's shortest-digit search, which the program
// carries already for its "{}" of a number), laid out here: "d.ddde+XX" with at least two
// exponent digits when the decimal exponent is < -4 or >= 6, plain decimals otherwise;
// "-" before a negative value and -0, "NaN", "+Inf", "-Inf".
template <typename F>
std::string FormatShortest(F v) {
  // NaN, infinities and zero must leave before the digit search, which takes finite nonzero
  // values.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out += '0';
  // The value is significand * 10^exponent. Working in F matters: 0.1f yields the single digit 1,
  // while the same value widened to double would need 0.10000000149011612.
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, dec.significand);
  const int n = static_cast<int>(end - digits);
  // The power of ten of the leading digit, which picks the layout. 1234.5 is 12345 * 10^-1 with n
  // = 5, so exp is 3 and the point follows the fourth digit.
  const int exp = dec.exponent + n - 1;  // of the first digit
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, end);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (dec.exponent >= 0) {  // an integer: the digits and the zeros after them
    out.append(digits, end);
    out.append(static_cast<size_t>(dec.exponent), '0');
  } else if (exp >= 0) {  // the point inside the digits
    out.append(digits, digits + exp + 1);
    out += '.';
    out.append(digits + exp + 1, end);
  } else {  // below one: "0.", zeros, the digits
    out += "0.";
    // For 0.00012, 12 * 10^-5, exp is -4, so three zeros come between the point and "12".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, end);
  }
  return out;
}
}  // namespace

std::string FormatFloat(double v) { return FormatShortest(v); }

std::string FormatFloat32(float v) { return FormatShortest(v); }

void AppendInt(std::string& out, int64_t v) {
  // An int64 takes at most 20 characters with its sign, so to_chars cannot run out of room and its
  // error code is not looked at.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendFixed(std::string& out, double v) {
  char buf[352];  // the largest double: 309 digits, a sign, a point and six more
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr);
}

std::string FormatHex(int64_t v) {
  // Negates as unsigned, so the smallest int64 gives "-8000000000000000" without overflow.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return fmt::format("{}{:x}", v < 0 ? "-" : "", mag);
}

std::string FormatIntList(std::span<const int32_t> values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

namespace {

// Appends `v` / 10^prec: the whole part, then the fraction with its trailing zeros dropped
// (and its point with them when nothing is left).
void AppendScaled(std::string& out, uint64_t v, int prec) {
  // Holds the fraction digits in reverse, last one first; `prec` must not exceed its size of 10.
  char frac[10];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Stays true from the first nonzero digit on, so only trailing zeros are lost: 1050 with prec
    // 3 stores '5' and '0', and the result is "1.05".
    print = print || digit != 0;
    if (print) frac[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  AppendUint(out, v);
  if (n == 0) return;
  out.push_back('.');
  while (n > 0) out.push_back(frac[--n]);
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    out.append("0s");
    return;
  }
  const bool neg = ns < 0;
  // The magnitude is unsigned so that the smallest int64 can be negated.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (neg) out.push_back('-');
  if (u < 1000ULL) {
    AppendUint(out, u);
    out.append("ns");
  } else if (u < 1000000ULL) {
    AppendScaled(out, u, 3);
    out.append("\xC2\xB5s");
  } else if (u < 1000000000ULL) {
    AppendScaled(out, u, 6);
    out.append("ms");
  } else {
    const uint64_t secs = u / 1000000000ULL, mins = secs / 60, hours = mins / 60;
    if (hours > 0) {
      AppendUint(out, hours);
      out.push_back('h');
    }
    // Tests the total minutes, not the remainder, so a full hour still shows its "0m" as in
    // "1h0m0s".
    if (mins > 0) {
      AppendUint(out, mins % 60);
      out.push_back('m');
    }
    // Joins the seconds under a minute with the nanoseconds, so that one call writes both: 3.5 s
    // is 3500000000 with nine decimals, "3.5".
    AppendScaled(out, (secs % 60) * 1000000000ULL + u % 1000000000ULL, 9);
    out.push_back('s');
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Sums number-and-unit pairs in whatever order they come, repeats included: "1s1s" is two seconds.
// Errors quote the whole input, sign included.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Error("time: invalid duration " + Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // The magnitude of the smallest int64, one more than the largest positive value; the positive
  // case is narrowed at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false, overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      pre = true;
      // Checked before multiplying, so that v * 10 cannot wrap around unnoticed. The flag stays
      // set while the remaining digits are consumed.
      if (v > (kMax - 1) / 10 + 1) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        // Digits beyond this precision are consumed but ignored, and `scale` stops growing with
        // `f`, so the ratio f / scale remains right.
        if (f <= (uint64_t{1} << 62) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // "1.s" and ".5s" are fine, but a point with no digit on either side is not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so in "1h30m" it is "h". A blank becomes part of
    // the unit and makes it unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Error("time: missing unit in duration " + Quote(text)));
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else {
      return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(text)));
    }
    // Dividing the limit instead of multiplying first keeps the product below from wrapping.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour. The
      // cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  // 2^63 ns fits only when negative.
  if (!neg && total > kMax - 1) return invalid();
  int64_t r = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(r);
}

// Explicit ranges keep the result independent of the C locale, and bytes of multi-byte UTF-8
// characters fall outside them.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    // After a trailing separator `start` equals text.size(), which substr accepts, so the last
    // part is the empty one: "a," gives "a" and "".
    start = end + 1;
  }
}

// Line ends are not blanks here: a trailing '\r' or '\n' stays and shields the blanks before it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitTrimmed(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  // The parts view `text` and not the vector from Split, so they stay valid after it is gone.
  for (std::string_view part : Split(text, sep)) {
    part = TrimBlanks(part);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Compares byte by byte without building lowered copies; non-ASCII letters must match exactly, so
// "É" and "é" differ.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace hubwarden
