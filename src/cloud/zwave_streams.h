// "ZWave/ZWaveInclude" and "ZWave/ZWaveExclude": while the command layer runs the network
// operation, the events it emits become the stream's DATA replies (the completion event
// its EOF), sent from the emitter's thread; an error of the call follows as ERROR.
#pragma once

#include "agent/nats/methods.h"

namespace hubwarden::agent::nats {

Error ZWaveInclude(Call& c, bool secure);
Error ZWaveExclude(Call& c);

}  // namespace hubwarden::agent::nats
