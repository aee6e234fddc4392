// Hexadecimal byte strings: two digits per byte, either case on input, lower case on
// output. Decode errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

Result<std::string> DecodeHex(std::string_view text);
std::string EncodeHex(std::string_view bytes);

}  // namespace hubwarden
