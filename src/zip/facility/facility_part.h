// The facilities' part of the network context (after the interview's part,
// interview/interview_part.h): the contexts of the upkeep facilities (owned by the network,
// null when not started), the periodic 500 ms timer they tick by, the health check's machine.
#pragma once

#include <cstdint>

#include "zip/interview/interview_part.h"
#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _poll_ctx;
struct _spoll_ctx;
struct _spv_ctx;
struct _dpoll_ctx;
struct _sdev_ctx;
struct _evtg_ctx;
struct nhchk_ctx;

struct zwnet_fac : zwnet_iv {
  // Set by the start, freed by the teardown after the network's and the layer stack's threads
  // stopped; read from any thread without the mutex. The polling context is made before the
  // layer stack's threads (its own state is started with the others); the others join once
  // started, under the mutex (a network change, which a node list arriving as the layer
  // stack starts defers behind the start-up, clears them under it), and none changes after
  // the start.
  _poll_ctx* poll_ctx;
  _spoll_ctx* spoll_ctx;
  _spv_ctx* spv_ctx;
  _dpoll_ctx* dpoll_ctx;
  _sdev_ctx* sdev_ctx;
  _evtg_ctx* evtg_ctx;
  // The application's polling runs (set with poll_ctx's start, before zwnet_init returns):
  // read by the application's poll calls and by the teardown.
  int poll_enable;

  // The health check's machine (facility/health_check.h; allocated at its first run).
  nhchk_ctx* nh_chk_sm_ctx ABSL_GUARDED_BY(mtx);
};

// The facilities' part of a handle (network/context.h, or a test's fake).
inline zwnet_fac* zwfac(_zwnet* net) ABSL_LOCK_RETURNED(net) {
  return reinterpret_cast<zwnet_fac*>(net);
}
inline const zwnet_fac* zwfac(const _zwnet* net) ABSL_LOCK_RETURNED(net) {
  return reinterpret_cast<const zwnet_fac*>(net);
}

}  // namespace hubwarden::zwave::lib
