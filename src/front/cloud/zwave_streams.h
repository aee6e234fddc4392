// "ZWave/ZWaveInclude" and "ZWave/ZWaveExclude": while the command layer runs the network
// operation, the events it emits become the stream's DATA replies (the completion event
// its EOF), sent from the emitter's thread; an error of the call follows as ERROR.
#pragma once

#include "front/cloud/methods.h"

namespace hubwarden::cloud {

Error ZWaveInclude(Call& c, bool secure);
Error ZWaveExclude(Call& c);

}  // namespace hubwarden::cloud
