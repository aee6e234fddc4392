// libnats opened at run time. Linking `lazynats` in place of libnats gives the entry points
// the cloud link calls (natsOptions_*, natsConnection_*, natsSubscription_*, natsMsg_*); the
// first call opens the shared library, so a program that never talks to the cloud (every
// command-line call) starts without mapping libnats and its TLS and protobuf-c libraries.
// When it cannot be opened the calls fail with NATS_FAILED_TO_INITIALIZE (null handles,
// empty texts) and Library().LoadError() says why.
#pragma once

#include "lazy/lib/lazylib.h"

namespace lazynats {

// The loader of libnats.so.3.4, opened on first use.
lazylib::Loader& Library();

}  // namespace lazynats
