// A Z-Wave coded value: a signed integer of 1, 2 or 4 bytes (big-endian two's complement)
// and the number of decimal digits it carries. Sensor, meter and set-point values travel
// this way; the scale travels beside it in the library's records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace hubwarden::zwave {

// 10^n as a double: exact up to n = 22, +Inf above 308, 0 below -323.
double Pow10(int n);

class SetpointData {
 public:
  SetpointData() = default;
  SetpointData(std::array<uint8_t, 4> data, uint8_t size, uint8_t precision)
      : data_(data), size_(size), precision_(precision) {}

  // The integer over 10^precision; "cannot decode value, size=%d" for a size other than
  // 1, 2 or 4.
  Result<double> Decode() const;
  // value × 10^precision truncated toward zero, in the fewest bytes that hold it (1, 2 or
  // 4). A result outside the signed 32-bit range, or a value that is not a finite number,
  // fails with "cannot encode value: %v" and leaves the record as it was. Bytes after the
  // value's keep what they held; the precision keeps its low 8 bits.
  Error Encode(double value, int precision);

  // Two lower-case hexadecimal digits per value byte ("00d7").
  std::string String() const;
  // The value bytes (at most the 4 data bytes).
  std::vector<uint8_t> Bytes() const;
  const std::array<uint8_t, 4>& Data() const { return data_; }
  int Size() const { return size_; }
  int Precision() const { return precision_; }

  bool operator==(const SetpointData&) const = default;

 private:
  std::array<uint8_t, 4> data_{};
  uint8_t size_ = 0;
  uint8_t precision_ = 0;
};

}  // namespace hubwarden::zwave
