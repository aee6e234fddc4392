// Library result codes as errors.
//
// A nonzero code becomes an error whose text is the code's name (String) and which carries
// the code in CodeDomain::kZip, so that a caller up the wrap chain still finds the number:
//   Wrap(CodeError(rc), "switch_set")  ->  "switch_set: ErrorCodeNoResp", CodeOf(err) == -11.
#pragma once

#include <optional>

#include "base/error.h"
#include "drivers/zwave/names.h"

namespace hubwarden::zwave {

// No error for 0; otherwise the code as an error.
Error CodeError(int code);
// The first library code in the chain of `err`.
std::optional<ErrorCode> CodeOf(const Error& err);
// Whether a request's code counts as success: 0, queued (1), answered from the cache (2),
// send pending (3).
constexpr bool RequestAccepted(int code) { return code >= 0 && code <= 3; }

}  // namespace hubwarden::zwave
