#include "base/heap.h"

// A C library header first: it defines __GLIBC__ (through <features.h>), which the test
// below reads; heap.h includes nothing.
#include <stdlib.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hubwarden {

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace hubwarden
