/*
 * Turns option text into typed values and back. Each Set parses into a local result and assigns
 * through a reference to the caller's variable only on success, so a parse error is returned with
 * the old value intact. The network and URL constructors run their default through the same Set,
 * and abort if it fails. Retry strategies go through a free parser and formatter, which the value
 * class merely wraps.
 */
#include "util/flag/values.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/hex.h"
#include "base/text.h"

namespace hubwarden::flag {

namespace {

// The views need not end in a null byte, so each is printed with an explicit length, which printf
// takes as an int.
[[noreturn]] void BadDefault(std::string_view what, std::string_view text, const Error& err) {
  std::fprintf(stderr, "bad default %.*s %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data(), err.Message().c_str());
  std::abort();
}

}  // namespace

Error BoolValue::Set(std::string_view t) {
  if (t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES") {
    v_ = true;
    return {};
  }
  if (t == "n" || t == "N" || t == "no" || t == "No" || t == "NO") {
    v_ = false;
    return {};
  }
  // Only words outside the y/n lists get here, so ParseBool's error is the one reported for bad
  // text.
  auto b = ParseBool(t);
  if (!b) return b.error();
  v_ = *b;
  return {};
}

Error HexStringValue::Set(std::string_view text) {
  auto bytes = DecodeHex(text);
  if (!bytes) return bytes.error();
  v_ = std::move(*bytes);
  return {};
}

std::string HexStringValue::String() const { return EncodeHex(v_); }

CIDRNetValue::CIDRNetValue(std::optional<IPNet>& place, std::string_view d) : v_(place) {
  // An empty default skips parsing and leaves the caller's variable as it was, set or not.
  if (!d.empty()) {
    if (Error err = Set(d)) BadDefault("network", d, err);
  }
}

Error CIDRNetValue::Set(std::string_view text) {
  auto n = ParseCIDR(text);
  if (!n) return n.error();
  v_ = *n;
  return {};
}

// Inside this namespace the plain name URL means this option class, so the parsed type has to be
// written hubwarden::URL.
URL::URL(std::optional<hubwarden::URL>& place, std::string_view d) : v_(place) {
  if (!d.empty()) {
    if (Error err = Set(d)) BadDefault("url", d, err);
  }
}

Error URL::Set(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return u.error();
  v_ = *u;
  return {};
}

Result<RetryStrategy> ParseRetryStrategy(std::string_view text) {
  auto fail = [](const Error& cause) { return Fail(Wrap(cause, "parse strategy")); };
  RetryStrategy s;
  bool seen[6] = {};
  // The position in this table is the field number that indexes seen and selects the switch case
  // below, so all three must change together.
  static constexpr std::string_view kNames[6] = {"delay",  "maxdelay", "regular",
                                                 "factor", "maxcount", "maxduration"};
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Only a space ends a word. In "delay=1s  factor=2" the first word spans 0 to 8, the two
    // spaces are skipped, and the next starts at 10.
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    // The split is at the first '=', so any later one stays in the value.
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) return fail(Error("no = found after field"));
    std::string_view name = word.substr(0, eq), value = word.substr(eq + 1);
    int field = -1;
    for (int k = 0; k < 6; ++k) {
      if (name == kNames[k]) field = k;
    }
    if (field < 0) return fail(Errorf("unknown field '{}'", name));
    if (seen[field]) return fail(Errorf("repeated field '{}'", name));
    seen[field] = true;
    if (value.empty()) return fail(Errorf("no value found for field '{}'", name));
    auto parse_error = [&](const Error& e) {
      return fail(
          Error::WithCause(fmt::format("cannot parse field  '{}': {}", name, e.Message()), e));
    };
    switch (field) {
      case 0:
      case 1:
      case 5: {
        auto d = ParseDuration(value);
        if (!d) return parse_error(d.error());
        (field == 0 ? s.Delay : field == 1 ? s.MaxDelay : s.MaxDuration) = *d;
        break;
      }
      case 2:
        if (value == "true") {
          s.Regular = true;
        } else if (value == "false") {
          s.Regular = false;
        } else {
          return fail(Errorf("invalid boolean value '{}'", value));
        }
        break;
      case 3: {
        auto f = ParseFloat(value);
        if (!f) return parse_error(f.error());
        s.Factor = *f;
        break;
      }
      case 4: {
        // The 32-bit limit makes the narrowing cast to int32_t below lossless.
        auto n = ParseInt(value, 10, 32);
        if (!n) {
          // The decimal reader of plain integers names itself Atoi.
          std::string msg = n.error().Message();
          // 16 is the length of "strconv.ParseInt", so only the prefix is swapped and the rest of
          // the message stays.
          if (msg.rfind("strconv.ParseInt", 0) == 0) msg.replace(0, 16, "strconv.Atoi");
          return parse_error(Error::WithCause(msg, n.error().Cause()));
        }
        s.MaxCount = static_cast<int32_t>(*n);
        break;
      }
    }
  }
  // Tests that the field was given, not its value, so an explicit zero delay passes.
  if (!seen[0]) return fail(Error("no delay field found"));
  return s;
}

std::string FormatRetryStrategy(const RetryStrategy& s) {
  std::string out = "delay=" + FormatDuration(s.Delay);
  // With delay 1s and maxdelay 1s, neither maxdelay nor factor is written, whatever the factor
  // holds.
  if (s.MaxDelay > s.Delay) {
    out += " maxdelay=" + FormatDuration(s.MaxDelay);
    double factor = s.Factor;
    if (factor > 0 && factor <= 1) factor = 2;
    if (factor > 0) out += " factor=" + FormatFloat(factor);
  }
  if (s.Regular) out += " regular=true";
  if (s.MaxCount > 0) out += " maxcount=" + std::to_string(s.MaxCount);
  if (s.MaxDuration.count() > 0) out += " maxduration=" + FormatDuration(s.MaxDuration);
  return out;
}

Error RetryStrategyValue::Set(std::string_view text) {
  auto s = ParseRetryStrategy(text);
  if (!s) return s.error();
  v_ = *s;
  return {};
}

std::string RetryStrategyValue::String() const { return FormatRetryStrategy(v_); }

}  // namespace hubwarden::flag
