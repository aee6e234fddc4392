// Small value types every handler shares: record identifiers in their hexadecimal text
// form, the "range" query parameter, coordinates of forms and JSON, and the certificate
// settings of the HTTPS server.
//
// Temperatures converted between units in answers (device logs and series, averages,
// thermostat ranges) go through ConvertTemperature/RoundConverted: rounded to 4 decimals,
// so the nanokelvin steps of the domain conversion never show (25 °C is 77 °F); the domain
// conversion itself stays exact.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/site.h"
#include "front/http/json_writer.h"

namespace hubwarden::http {

// A record identifier: lower-case hexadecimal without prefix, 0 as "", -31 as "-1f".
struct ID_ {
  int64_t Value = 0;
  JSON MarshalJSON() const;
  // Only a JSON string is accepted; then as UnmarshalParam.
  Error UnmarshalJSON(const JSON& j);
  // "" is 0; else a signed base-16 integer (either case, no "0x"); the parser's error
  // otherwise (strconv.ParseInt: parsing "x": invalid syntax / value out of range).
  Error UnmarshalParam(std::string_view text);
};
std::string FormatID(int64_t id);
// The parameter rules without the "" shortcut (the site check needs a value).
Result<int64_t> ParseID(std::string_view text);

// The "range" query parameter: "<n>days", "<n>hours", "day", "week", "month", "year".
class TimeRangeParam {
 public:
  static constexpr int kHours = 1, kDays = 2, kWeek = 3, kMonth = 4, kYear = 5;
  Error UnmarshalParam(std::string_view text);
  int Duration() const { return kind_ == 0 ? kDays : kind_; }
  int64_t Count() const { return count_ == 0 ? 1 : count_; }

 private:
  int kind_ = 0;
  int64_t count_ = 0;
};
Result<TimeRangeParam> ParseTimeRangeParam(std::string_view text);

// The chart queries' settings once bound, with their defaults: range "24hours", interval 60
// minutes (a negative one, or one longer than a leap year, is refused with 400), unit
// "celsius".
inline constexpr int64_t kMaxIntervalMinutes = 366 * 24 * 60;
struct DataQuery {
  TimeRangeParam Range;
  int64_t Interval = 60;  // minutes
  std::string Unit;
};
Result<DataQuery> ParseDataQuery(std::string_view range, int64_t interval, std::string unit);
// A temperature unit a request names: "celsius" or "fahrenheit", else 400 "unsupported
// temperature unit: <unit>".
Error CheckTemperatureUnit(std::string_view unit);

// The "page" and "size" query values of a paged list once bound: a size of 0 is
// `default_size`, one above kMaxPageSize is kMaxPageSize, and a negative page or size is
// 400 (the stores would read it as "no limit").
inline constexpr int32_t kMaxPageSize = 1000;
Error CheckPage(int32_t& page, int32_t& size, int32_t default_size = 10);

// A degree value whose JSON form is a string with its shortest fixed-point text; read
// from such a string or from a JSON number.
struct Coordinate {
  double Value = 0;
  JSON MarshalJSON() const { return FormatFloatFixed(Value); }
  Error UnmarshalJSON(const JSON& j);
  Error UnmarshalParam(std::string_view text);
};
JSON CoordinatesJSON(const core::Coordinates& c);  // {"latitude", "longitude"}

// {"value", "unit"}: a measured value, a set-point or a temperature with its unit name.
JSON JSONMeasurement(double value, const std::string& unit);

// A value converted between temperature units, rounded to kConvertedDecimals decimals:
// the conversion goes through whole nanokelvin with rounded factors, whose steps are no
// part of a reading (25 °C is answered 77 °F, not 77.0000000774; 20.05 °C stays 20.05).
// Four decimals keep every step of a reading in tenths to thousandths of a degree.
inline constexpr int kConvertedDecimals = 4;
double RoundConverted(double value);
// A reading of `value` in unit `from` expressed in `to` ("celsius" or "fahrenheit"), rounded
// as above; the domain conversion's error for another unit or a value out of range.
Result<double> ConvertTemperature(double value, const std::string& from, const std::string& to);

// Either text empty: no coordinates and no error; errors "parse latitude: ..." and
// "parse longitude: ...".
Result<std::shared_ptr<core::Coordinates>> ParseCoordinates(std::string_view latitude,
                                                            std::string_view longitude);

// The HTTPS server's certificate: PEM texts, checked when loaded.
struct TLSConfig {
  std::string RootPEM;  // the root certificate pool (PEM certificates found in the file)
  std::string CertPEM;  // the server's certificate chain
  std::string KeyPEM;   // its private key
  // Reads the whole file (its read error, also for "", is returned) and keeps every PEM
  // certificate in it; a file without one gives an empty pool.
  Error LoadRootCA(const std::string& file);
  // The chain and its key as one server certificate; an error when either does not parse
  // or the key does not belong to the certificate.
  Error LoadCertificate(const std::string& cert_file, const std::string& key_file);
};

}  // namespace hubwarden::http
