// Header macros tested before and after their headers (its test: tests/layers/CMakeLists.txt).
#include "base/early.h"

#ifdef __GLIBC__  // line 4: no C library header yet
#endif
#if EWOULDBLOCK != EAGAIN  // line 6: no <cerrno> yet
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__linux__)  // the compiler's own
#endif
#include <stdlib.h>
#ifdef __GLIBC__  // defined now
#endif
#include "base/errno_first.h"
#if EWOULDBLOCK != EAGAIN  // defined now, through our header
#endif
#if __has_include(<malloc.h>)
#endif
