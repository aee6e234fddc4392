/*
 * Turns API numbers into display text and, for units, text back into numbers. One unit table
 * serves both directions: formatting takes a row's first name, while parsing compares all names of
 * a row after folding case on both sides. Formatters fall back from the display text to the
 * enumeration's own name and then to the bare number, so an unknown value still prints. The tables
 * are constant once built, and a failed unit parse is also reported to error tracking.
 */
#include "cli/strconv/strconv.h"

#include <absl/time/time.h>
#include <google/protobuf/timestamp.pb.h>

#include <array>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "drivers/zwave/names.h"
#include "util/errtrack/errtrack.h"

namespace hubwarden::strconv {
namespace {

// Each row needs at least one name, since FormatUnit takes the front without a check.
struct UnitNames {
  ostrelpb::Unit unit;
  std::vector<std::string_view> names;  // display name first
};

const std::vector<UnitNames>& UnitTable() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static const std::vector<UnitNames> table = {
      {ostrelpb::CELSIUS, {"\u2103", "C", "Celsius"}},
      {ostrelpb::FAHRENHEIT, {"\u2109", "F"}},
      {ostrelpb::LUX, {"Lux"}},
      {ostrelpb::PERCENTAGE, {"%", "Percent"}},
      {ostrelpb::WATT, {"W"}},
      {ostrelpb::PULSE_COUNT, {"PC"}},
      {ostrelpb::KWH, {"kWh"}},
      {ostrelpb::KVAH, {"kVah"}},
      {ostrelpb::VOLT, {"V"}},
      {ostrelpb::AMPERE, {"A"}},
      {ostrelpb::POWER_FACTOR, {"PF"}},
      {ostrelpb::CUBIC_METERS, {"m\u00b3", "m3"}},
      {ostrelpb::CUBIC_FEET, {"ft\u00b3", "ft3"}},
      {ostrelpb::US_GALLONS, {"gal"}},
      {ostrelpb::METER_PER_SECOND_SQUARED, {"m/s\u00b2", "m/s2", "Meter per Second Squared"}},
      {ostrelpb::MERCALLI, {"Mercalli"}},
      {ostrelpb::PARTS_PER_MILLION, {"PPM", "Pars per Million", "Parts per Million"}},
  };
  return table;
}

// The text with every character replaced by its simple case fold, for the characters
// whose fold matters here (see the header); the rest is kept byte for byte.
std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(AsciiLower(text[i]));
    } else if (text.substr(i, 3) == "\u212a") {  // KELVIN SIGN
      out.push_back('k');
      // The sign takes three bytes in UTF-8: the loop's own step passes one and this passes the
      // other two. Without it the trailing bytes would be copied after the k.
      i += 2;
    } else if (text.substr(i, 2) == "\u017f") {  // LATIN SMALL LETTER LONG S
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string FormatUnit(ostrelpb::Unit unit) {
  for (const auto& row : UnitTable()) {
    if (row.unit == unit) return std::string(row.names.front());
  }
  if (ostrelpb::Unit_IsValid(unit)) return ostrelpb::Unit_Name(unit);
  return std::to_string(static_cast<int>(unit));
}

ostrelpb::Unit ParseUnit(std::string_view text) {
  const std::string folded = Fold(text);
  for (const auto& row : UnitTable()) {
    for (std::string_view name : row.names) {
      // Whole names must match and the first row wins, so a new name must not fold to one already
      // listed: "KWH" and "kWh" both become "kwh".
      if (Fold(name) == folded) return row.unit;
    }
  }
  errtrack::CaptureError(Errorf("cannot parse unit: {}", text));
  return ostrelpb::UNKNOWN;
}

std::string String(CommandClass c) {
  // Must come before the driver's lookup, so that 0x79 gets this name whatever the driver would
  // say.
  if (c == 0x79) return "CommandClassSoundSwitch";
  return zwave::String(static_cast<zwave::CommandClass>(c));
}

std::string FormatCommandClass(int64_t cc) {
  std::string name = String(static_cast<CommandClass>(cc & 0xff));
  constexpr std::string_view kPrefix = "CommandClass";
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  return name;
}

std::string FormatTimestamp(const google::protobuf::Timestamp* ts) {
  const int64_t sec = ts == nullptr ? 0 : ts->seconds();
  // The pattern prints whole seconds only, so 30 s and 900,000,000 ns still shows as 30.
  const int64_t nsec = ts == nullptr ? 0 : ts->nanos();
  // Four digits for every year (RFC 3339): the zero time is 0001-01-01, not 1-01-01.
  return absl::FormatTime("%4Y-%m-%dT%H:%M:%SZ", Time::Unix(sec, nsec).ToAbsl(),
                          absl::UTCTimeZone());
}

std::string FormatTimestamp(const google::protobuf::Timestamp& ts) { return FormatTimestamp(&ts); }

std::string FormatPowerSourceEvent(ostrelpb::PowerSourceEvent event) {
  // The position is the event's number, so 4 gives "surge". Keep the size equal to the number of
  // texts: with too few, the rest would be empty strings.
  static constexpr std::array<std::string_view, 16> kTexts = {
      "clear",
      "power applied",
      "AC power lost",
      "AC power restored",
      "surge",
      "brownout",
      "over current",
      "over voltage",
      "over load",
      "load error",
      "battery replace soon",
      "battery replace now",
      "battery charging",
      "battery charged",
      "battery low",
      "battery critical",
  };
  const int v = static_cast<int>(event);
  if (v >= 0 && v < static_cast<int>(kTexts.size())) return std::string(kTexts[v]);
  if (ostrelpb::PowerSourceEvent_IsValid(v)) return ostrelpb::PowerSourceEvent_Name(event);
  return std::to_string(v);
}

}  // namespace hubwarden::strconv
