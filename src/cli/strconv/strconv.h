// Text forms of the API's measurement units, command classes, report times and
// power-source events, shared by the node text dump and the command line's printers.
// Two constant tables built at start; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrelpb/power_source.pb.h"
#include "ostrelpb/units.pb.h"

namespace google::protobuf {
class Timestamp;
}

namespace hubwarden::strconv {

// The display name of a unit ("℃" for CELSIUS); a unit without names gives the
// enumeration's value name (UNKNOWN, DEGREES), a number it does not define that number.
std::string FormatUnit(ostrelpb::Unit unit);
inline std::string FormatUnit(int unit) { return FormatUnit(static_cast<ostrelpb::Unit>(unit)); }

// The unit one of whose names equals `text` without regard to case. Case is folded as
// Unicode simple case folding does for these names: ASCII letters, and the two non-ASCII
// characters whose fold is an ASCII letter (U+212A KELVIN SIGN -> k, U+017F LONG S -> s);
// every other character compares exactly (none of the names' other characters has a
// fold). Text that names no unit is reported to the error-tracking client as
// "cannot parse unit: <text>" and gives UNKNOWN.
ostrelpb::Unit ParseUnit(std::string_view text);

// The Z-Wave command classes by number: the driver's names plus SoundSwitch (0x79).
enum CommandClass : uint8_t {};
// "CommandClassSwitchBinary" for 0x25; "CommandClass(<n>)" for a value without a name.
std::string String(CommandClass c);
// The command-class name without its "CommandClass" prefix, from the low 8 bits of `cc`:
// 0x25 (and 0x125) SwitchBinary, 0x79 SoundSwitch, 0x01 "(1)".
std::string FormatCommandClass(int64_t cc);

// RFC 3339 in UTC to the second with a Z ("2023-05-04T10:20:30Z"); null is the epoch.
std::string FormatTimestamp(const google::protobuf::Timestamp* ts);
std::string FormatTimestamp(const google::protobuf::Timestamp& ts);

// "clear", "power applied", ... "battery critical"; any other value its own text.
std::string FormatPowerSourceEvent(ostrelpb::PowerSourceEvent event);
inline std::string FormatPowerSourceEvent(int event) {
  return FormatPowerSourceEvent(static_cast<ostrelpb::PowerSourceEvent>(event));
}

}  // namespace hubwarden::strconv
