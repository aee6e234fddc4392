// "<what>: <strerror(err)>" carrying the errno code (FindCode with CodeDomain::kErrno).
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

inline Error ErrnoError(std::string_view what, int err) {
  return Error::WithCode(fmt::format("{}: {}", what, std::strerror(err)),
                         ErrorCode{CodeDomain::kErrno, err});
}

}  // namespace hubwarden
