// Number, boolean and duration texts written and read the way the system has always
// written them (the notation of its original toolchain), so that logs, flags, stored
// values and error texts keep their exact form:
//   FormatFloat(1e6) == "1e+06", FormatFloat(0.5) == "0.5", NaN == "NaN", inf == "+Inf";
//   FormatDuration(1h) == "1h0m0s", 1.5s == "1.5s", 2ms == "2ms", 0 == "0s";
//   ParseInt(" 1", 0, 32) fails with: strconv.ParseInt: parsing " 1": invalid syntax
// The parse errors carry the function name, the quoted input and "invalid syntax" or
// "value out of range", and the two reasons are sentinels (kErrSyntax, kErrRange).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hubwarden {

extern const Error kErrSyntax;  // "invalid syntax"
extern const Error kErrRange;   // "value out of range"

// Shortest text that reads back as the same double ("%v" of a real): exponent form when
// the decimal exponent is < -4 or >= 6 (4294967296 is "4.294967296e+09").
std::string FormatFloat(double v);
// The same for a float, with the shortest digits that read back as the same float
// (FormatFloat32(0.1f) == "0.1").
std::string FormatFloat32(float v);
// Lower-case hexadecimal with a leading minus for a negative number ("-ff").
std::string FormatHex(int64_t v);
// "[6 8 768]"; "[]" for none.
std::string FormatIntList(std::span<const int32_t> values);

// A number's decimal digits appended to `out`, for texts made per report or request
// ("%d" without a format string).
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// "%f" of a real appended to `out`: six decimals ("21.500000", "-0.000000", "inf", "nan").
void AppendFixed(std::string& out, double v);

// A span as "72h3m0.5s": hours, minutes, seconds with the shortest fraction; spans under
// one second in "ms", "µs" or "ns"; zero as "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// FormatDuration's text appended to `out` (no allocation of its own).
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
// Reads "300ms", "-1.5h", "2h45m": decimal numbers with optional fraction, each with a
// unit of "ns", "us", "µs", "ms", "s", "m", "h". Error texts: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "d" in duration "1d".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Signed integer of `bits` (8..64) in `base` (2..36, or 0: prefix 0x, 0o, 0b or a leading
// 0 choose it, and '_' may stand between digits). No space is skipped.
Result<int64_t> ParseInt(std::string_view text, int base, int bits);
Result<uint64_t> ParseUint(std::string_view text, int base, int bits);
// A real in decimal or exponent notation (also "inf", "nan", hex floats are refused).
Result<double> ParseFloat(std::string_view text);
// "1", "t", "T", "true", "True", "TRUE" and their false counterparts.
Result<bool> ParseBool(std::string_view text);

// ASCII case: only 'A'-'Z' and 'a'-'z' change; every other byte, UTF-8 included, stays.
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal but for ASCII case ("Content-Length" and "content-length").
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The parts of `text` between the separators, empty ones kept: Split("a,,b", ',') is
// {"a", "", "b"}, Split("", ',') is {""}. The parts point into `text`.
std::vector<std::string_view> Split(std::string_view text, char sep);
// `s` without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view s);
// The trimmed parts that are not empty: SplitTrimmed(" a, ,b ", ',') is {"a", "b"}.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char sep);

// A text in double quotes with Go's escapes (strconv.Quote, %q): \a \b \f \n \r \t \v
// \\ \", \xNN for other control bytes and for bytes that are not valid UTF-8,
// \uNNNN / \UNNNNNNNN for non-printing code points; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

}  // namespace hubwarden
