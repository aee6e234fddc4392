/*
 * Converts between doubles and the coded value record: a power of ten moves the decimal point and
 * the integer is stored high byte first. Decode rebuilds the signed integer from the stored bytes
 * and divides, while Encode scales, checks the range and picks the width. Encode writes its
 * members only after the checks have passed.
 */
#include "drivers/zwave/setpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace hubwarden::zwave {

double Pow10(int n) {
  if (n > 308) return HUGE_VAL;
  if (n < -323) return 0;
  return std::pow(10.0, n);
}

Result<double> SetpointData::Decode() const {
  int64_t v = 0;
  switch (size_) {
    case 1:
      v = static_cast<int8_t>(data_[0]);
      break;
    case 2:
      // Narrowing to 16 bits brings back the sign: bytes ff 38 give -200, which at precision 1
      // decodes to -20.0.
      v = static_cast<int16_t>(static_cast<uint16_t>(data_[0] << 8 | data_[1]));
      break;
    case 4:
      // The top byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24
      // would overflow a signed int.
      v = static_cast<int32_t>(static_cast<uint32_t>(data_[0]) << 24 | uint32_t{data_[1]} << 16 |
                               uint32_t{data_[2]} << 8 | data_[3]);
      break;
    default:
      return Fail(Error(fmt::format("cannot decode value, size={}", size_)));
  }
  return static_cast<double>(v) / Pow10(precision_);
}

namespace {
// A number as Go's %v prints a float64.
std::string GoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}
}  // namespace

Error SetpointData::Encode(double value, int precision) {
  const double scaled = value * Pow10(precision);
  // NaN would slip through the range test below, where both comparisons are false for it, and
  // reach the integer cast.
  if (!std::isfinite(scaled)) return Error(fmt::format("cannot encode value: {}", GoFloat(value)));
  // For example 21.57 at precision 1 scales to 215.7 and truncates to 215, which needs two bytes:
  // 00 d7.
  const double whole = std::trunc(scaled);
  if (whole < -2147483648.0 || whole > 2147483647.0) {
    // Only a number that int64_t can hold is printed as an integer; a larger one is printed as a
    // double, as the cast would be undefined.
    if (whole >= -9.2e18 && whole <= 9.2e18) {
      return Error(fmt::format("cannot encode value: {}", static_cast<int64_t>(whole)));
    }
    return Error(fmt::format("cannot encode value: {}", GoFloat(whole)));
  }
  const auto v = static_cast<int32_t>(whole);
  const auto u = static_cast<uint32_t>(v);
  if (v >= -128 && v <= 127) {
    data_[0] = static_cast<uint8_t>(u);
    size_ = 1;
  } else if (v >= -32768 && v <= 32767) {
    data_[0] = static_cast<uint8_t>(u >> 8);
    data_[1] = static_cast<uint8_t>(u);
    size_ = 2;
  } else {
    data_[0] = static_cast<uint8_t>(u >> 24);
    data_[1] = static_cast<uint8_t>(u >> 16);
    data_[2] = static_cast<uint8_t>(u >> 8);
    data_[3] = static_cast<uint8_t>(u);
    size_ = 4;
  }
  precision_ = static_cast<uint8_t>(precision);
  return {};
}

std::vector<uint8_t> SetpointData::Bytes() const {
  // The constructor takes any size, so the count is clamped to stay inside the array.
  const size_t n = std::min<size_t>(size_, data_.size());
  return std::vector<uint8_t>(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string SetpointData::String() const {
  std::string out;
  for (uint8_t b : Bytes()) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace hubwarden::zwave
