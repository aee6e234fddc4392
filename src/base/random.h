// Bytes from the kernel's random source, for secrets (tokens, salts).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace hubwarden {

// Fills `n` bytes from getrandom(2), or from /dev/urandom on a kernel without that call.
// An error when neither answers; `buf` is then not to be used.
Error RandomBytes(void* buf, size_t n);

}  // namespace hubwarden
