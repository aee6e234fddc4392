// Calendar versions: up to three dot-separated unsigned decimal numbers ("10.3.2",
// "2023.05"); missing parts are 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hubwarden::calver {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Splits at "." into at most three parts (the third keeps further dots) and reads each as
// a 32-bit unsigned decimal; the number reader's error is returned unchanged.
Result<Version> Parse(std::string_view text);

}  // namespace hubwarden::calver
