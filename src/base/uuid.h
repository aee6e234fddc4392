// UUID text forms, as Go's github.com/google/uuid Parse accepts them:
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx            (36 characters)
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}          (38; the outer two are not checked)
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (45; prefix in any letter case)
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                (32)
// with hexadecimal digits of either case. Errors: "invalid UUID length: %d",
// "invalid urn prefix: %q", "invalid UUID format".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

using Uuid = std::array<uint8_t, 16>;

Result<Uuid> ParseUuid(std::string_view text);

// The canonical form: 36 characters, lower-case digits in groups of 8-4-4-4-12.
std::string FormatUuid(const Uuid& uuid);

}  // namespace hubwarden
