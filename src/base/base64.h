// Standard base64 (RFC 4648 alphabet, '=' padding required), as Go's
// base64.StdEncoding: line breaks (\r, \n) in the input are skipped; any other
// character outside the alphabet, missing or misplaced padding, or data after the
// padding fails with "illegal base64 data at input byte N" (N = offset of the first bad
// byte).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace hubwarden
