#include "zwave/handler.h"

namespace hubwarden::zwave {

// No class has a handler yet.
CommandClassHandler* HandlerFor(CommandClass) { return nullptr; }

}  // namespace hubwarden::zwave
