// Hexadecimal byte strings: two digits per byte, either case on input, lower case on
// output. Decode errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'". HexDump gives the canonical dump for logs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

Result<std::string> DecodeHex(std::string_view text);
std::string EncodeHex(std::string_view bytes);
// The value of one hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);

// The canonical dump of `bytes` (as `hexdump -C`, without the final offset line): per line
// of 16 bytes the offset, the bytes in hex and their printable ASCII characters, '.' else.
std::string HexDump(std::string_view bytes);

}  // namespace hubwarden
