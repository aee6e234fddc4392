// libnats opened at run time. Linking `lazynats` in place of libnats gives the entry points
// the cloud link calls (natsOptions_*, natsConnection_*, natsSubscription_*, natsMsg_*); the
// first call opens the shared library, so a program that never talks to the cloud (every
// command-line call) starts without mapping libnats and its TLS and protobuf-c libraries.
// When it cannot be opened the calls fail with NATS_FAILED_TO_INITIALIZE (null handles,
// empty texts) and LoadError() says why.
#pragma once

#include <string>

namespace lazynats {

// The shared library opened on first use.
inline constexpr const char* kLibrary = "libnats.so.3.4";

// Opens the library now (idempotent, thread-safe); false when it cannot be opened.
bool Load();

// Why the library could not be opened; empty after a successful load or before any.
std::string LoadError();

// Tests only, before the first use: open `path` instead of kLibrary.
void SetLibraryForTesting(const char* path);

}  // namespace lazynats
