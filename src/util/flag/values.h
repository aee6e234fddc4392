// The value types of the daemon's options beside the parser's built-in ones (each a
// flag::Value): an on/off value that also takes y/yes/n/no, a hexadecimal byte string, an
// IP network in CIDR notation, a URL and a retry strategy.
//
// A failed Set leaves the value as it was. Defaults are program constants: one that does
// not parse is a fault of the program (NewCIDRNetValue and the URL value then abort at
// start, before any option is read).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipnet.h"
#include "base/url.h"
#include "util/flag/value.h"

namespace hubwarden::flag {

// "y", "Y", "yes", "Yes", "YES" / "n", "N", "no", "No", "NO", then the usual boolean
// spellings (1, t, T, true, True, TRUE and their false forms); anything else fails with
// the boolean syntax error, which quotes the text. The bare option means true.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool& place) : v_(place) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool& v_;
};

// Two hexadecimal digits per byte, either case, no prefix; String() is lower case. A value
// holding a secret (the Z-Wave pre-shared key) must never be logged: print Redacted().
class HexStringValue : public Value {
 public:
  explicit HexStringValue(std::string& place) : v_(place) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::string& v_;
};

// "<address>/<prefix>", the host bits cleared; String() is "" when none is set.
class CIDRNetValue : public Value {
 public:
  CIDRNetValue(std::optional<IPNet>& place, std::string_view default_text);
  Error Set(std::string_view text) override;
  std::string String() const override { return v_ ? v_->String() : std::string(); }

 private:
  std::optional<IPNet>& v_;
};
inline CIDRNetValue NewCIDRNetValue(std::optional<IPNet>& place, std::string_view d) {
  return CIDRNetValue(place, d);
}

class URL : public Value {
 public:
  URL(std::optional<hubwarden::URL>& place, std::string_view default_text);
  Error Set(std::string_view text) override;
  std::string String() const override { return v_ ? v_->String() : std::string(); }

 private:
  std::optional<hubwarden::URL>& v_;
};

// How a failing operation is retried: first delay, the largest delay, the growth factor,
// whether the delay stays regular (no jitter), and the limits on attempts and total time.
struct RetryStrategy {
  std::chrono::nanoseconds Delay{0};
  std::chrono::nanoseconds MaxDelay{0};
  double Factor = 0;
  bool Regular = false;
  int32_t MaxCount = 0;
  std::chrono::nanoseconds MaxDuration{0};
  bool operator==(const RetryStrategy&) const = default;
};

// "delay=1s maxdelay=30s factor=2 regular=true maxcount=5 maxduration=1m": fields
// separated by spaces, "delay" required, each at most once; errors are wrapped as
// "parse strategy: ...". On success the whole strategy is replaced (fields not given are
// zero). String() writes delay, then maxdelay and factor only when MaxDelay > Delay (a
// factor in (0, 1] shows as 2, zero is left out), then regular, maxcount and maxduration
// when set.
class RetryStrategyValue : public Value {
 public:
  explicit RetryStrategyValue(RetryStrategy& place) : v_(place) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  RetryStrategy& v_;
};

Result<RetryStrategy> ParseRetryStrategy(std::string_view text);
std::string FormatRetryStrategy(const RetryStrategy& s);

}  // namespace hubwarden::flag
