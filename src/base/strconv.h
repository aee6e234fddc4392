// Go-compatible text conversions: decimal integers with an optional sign, the quoted form
// of Go's %q / strconv.Quote, and the name-or-decimal text of an open enumeration value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

// Sentinels of ParseInt, found with Is() in its errors.
extern const Error kErrSyntax;  // "invalid syntax"
extern const Error kErrRange;   // "value out of range"

// Parses a decimal integer: an optional '+' or '-', then one or more ASCII digits, nothing
// else (no spaces, no underscores, no base prefix), within the signed range of `bits`
// (8, 16, 32 or 64). Errors read `strconv.ParseInt: parsing "<text>": invalid syntax` or
// `...: value out of range`, with the text quoted as by Quote.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);

// The text in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for other
// control bytes and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printing code points; printable UTF-8 stays as it is.
std::string Quote(std::string_view text);

// The name of an enumeration value, or the number in decimal when the value has no name
// (an empty `name`): open enumerations print unknown numbers as "7".
std::string NameOrNumber(std::string_view name, int64_t number);

}  // namespace hubwarden
