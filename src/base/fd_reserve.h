// Descriptors under pressure. A listener that meets EMFILE or ENFILE leaves the connection
// in its queue, so the next poll wakes it again at once and the client waits for nothing;
// `FdReserve` holds one spare descriptor for that moment: it is given back, the waiting
// connection is accepted on it and closed at once (its client sees the close), and the
// spare is taken again. Each accept loop keeps a reserve of its own (one thread each).
//
// `RaiseFileLimit` lifts the process's open-file soft limit to its hard limit (the daemon
// calls it once at start, before any thread); it returns the soft limit in force after.
#pragma once

#include <sys/resource.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace hubwarden {

class FdReserve {
 public:
  FdReserve();
  // After accept failed with EMFILE or ENFILE on `listen_fd`: one waiting connection is
  // accepted on the spare descriptor and closed. True when one was refused so (the caller
  // may try again); false when none waited or the spare could not be had.
  bool RefuseOne(int listen_fd);

 private:
  UniqueFd spare_;
};

// True for the accept errors that mean "out of descriptors".
bool OutOfDescriptors(int err);

Result<rlim_t> RaiseFileLimit();

}  // namespace hubwarden
