// Standard base64 (RFC 4648 alphabet, '=' padding required), as Go's
// base64.StdEncoding.Strict(): line breaks (\r, \n) in the input are skipped; any other
// character outside the alphabet, missing or misplaced padding, data after the padding,
// or non-zero bits left over before the padding fail with
// "illegal base64 data at input byte N" (N as Go reports it: the first bad byte).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace hubwarden
