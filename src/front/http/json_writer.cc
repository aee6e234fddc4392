/*
 * Turns a JSON value into text appended to a string, and formats doubles as the shortest decimal
 * that reads back the same. The public functions are thin shells over Write, which walks the value
 * with its own stack and hands scalars to WriteScalar. Object keys and string values go through
 * the same WriteString, so both get the same escaping and UTF-8 repair. Floats go through
 * FormatNumber, which picks exponent or fixed form and leaves the fixed one to FormatFloatFixed.
 */
#include "front/http/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace hubwarden::http {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // Checks the bound itself, and each b(i + 1) below runs after cont(i + 1) has passed, so a
  // sequence cut off at the end of s is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by less than 90 is overlong; F4 followed by 90 or more would pass U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// A byte written as it is: printable ASCII but the quote, the backslash and, with HTML
// escaping, "<", ">" and "&".
bool Plain(unsigned char c, bool html) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !html || (c != '<' && c != '>' && c != '&');
}

void WriteString(std::string& out, std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes in one append.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]), html)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    // Only the one bad byte is skipped and decoding starts again at the next: E2 80 followed by
    // "a" gives two U+FFFD, then the a.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; the mask above drops the one bit that
      // differs. They are escaped whatever html says.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void WriteInt(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is kept out of the exponent form by name.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string t = fmt::format("{}", v);
    // One-digit exponents as the apps know them: 1e-7, 1e+21.
    auto e = t.find('e');
    // fmt pads exponents to two digits: in "1e-07" the part from e is four characters long and
    // loses its zero, while "1e+21" keeps its 2.
    if (e != std::string::npos && t.size() - e == 4 && t[e + 2] == '0') t.erase(e + 2, 1);
    return t;
  }
  return FormatFloatFixed(v);
}

void WriteScalar(std::string& out, const JSON& v, bool html) {
  switch (v.type()) {
    case JSON::value_t::null:
      out += "null";
      break;
    case JSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case JSON::value_t::number_integer:
      WriteInt(out, v.get<int64_t>());
      break;
    case JSON::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<uint64_t>());
      break;
    case JSON::value_t::number_float:
      out += FormatNumber(v.get<double>());
      break;
    case JSON::value_t::string:
      WriteString(out, v.get_ref<const std::string&>(), html);
      break;
    // Binary and discarded values end here. Arrays and objects do not, since Write opens those
    // itself.
    default:
      out += "null";
      break;
  }
}

// Without recursion: the open arrays and objects are kept on the heap, so a value nested
// however deeply costs no stack.
void Write(std::string& out, const JSON& root, bool html) {
  // A container whose closing bracket is still owed, with the place to go on from.
  struct Open {
    JSON::const_iterator next, end;
    bool object;
    bool first = true;
  };
  std::vector<Open> stack;
  const JSON* v = &root;
  for (;;) {
    if (v->is_array() || v->is_object()) {
      const bool object = v->is_object();
      out += object ? '{' : '[';
      stack.push_back({v->cbegin(), v->cend(), object});
    } else {
      WriteScalar(out, *v, html);
    }
    v = nullptr;
    // Closes finished containers until one has an element left; an empty one closes at once. When
    // the stack runs out, v stays null and the text is complete.
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.next == top.end) {
        out += top.object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      if (top.object) {
        WriteString(out, top.next.key(), html);
        out += ':';
      }
      v = &*top.next;
      // Step on before going down: the next push_back may move the stack and leave `top` dangling.
      // v stays good, as it points into the JSON tree.
      ++top.next;
      break;
    }
    if (!v) return;
  }
}

}  // namespace

// Gathers the mantissa's digits without the point, then moves the point by the exponent. 1.5e-05
// gives digits 15 and point 1 - 5 = -4, so 0.000015; 1e+20 gives digit 1 and point 21, so a 1 with
// twenty zeros. NaN and infinity come out as fmt's words, which are not JSON; FormatNumber turns
// them into null before calling.
std::string FormatFloatFixed(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  std::string t = fmt::format("{}", v);  // shortest round trip, maybe in exponent form
  auto e = t.find('e');
  if (e == std::string::npos) {
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
  }
  int exp = std::atoi(t.c_str() + e + 1);
  std::string mant = t.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  for (char c : mant) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
      continue;
    }
    digits += c;
  }
  if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  point += exp;
  std::string r;
  if (point <= 0) {
    r = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    r = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    r = digits.substr(0, static_cast<size_t>(point)) + "." +
        digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + r : r;
}

void AppendJSON(std::string& out, const JSON& value, bool escape_html) {
  Write(out, value, escape_html);
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  WriteString(out, s, escape_html);
}

std::string EncodeJSON(const JSON& value, bool escape_html) {
  std::string out;
  Write(out, value, escape_html);
  out += '\n';
  return out;
}

}  // namespace hubwarden::http
