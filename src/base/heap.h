// The C library's free heap given back to the system.
//
// glibc keeps memory that was freed in its arenas (one per busy thread, up to eight per
// core) for later allocations; over hours of a daemon's varied work that kept memory grows
// slowly while what is in use stays flat. ReleaseFreeHeap hands every arena's free pages
// back (malloc_trim(0)); the cost is one walk of the free lists. musl's allocator (the
// board's) gives freed groups back by itself, so there it does nothing.
#pragma once

namespace hubwarden {

void ReleaseFreeHeap();

}  // namespace hubwarden
