// cJSON opened at run time (lean build). Linking `lazycjson` in place of libcjson gives the
// entry points the Z/IP library calls (its device database and node-information files);
// the first call opens libcjson.so.1, so a start-up that never reads such a file (every
// command-line call) does not map it. When it cannot be opened every entry point fails the
// way cJSON reports a failure (null items, false, 0) and LoadError() says why.
//
// Load() and LoadError() also exist in every other build (target `lazycjson_check`), where
// the program links cJSON at start-up: there Load() is always true.
#pragma once

#include <string>

namespace lazycjson {

// The shared library opened on first use.
inline constexpr const char* kLibrary = "libcjson.so.1";

// Opens the library now (idempotent, thread-safe); false when it cannot be opened.
bool Load();

// Why the library could not be opened; empty after a successful load or before any.
std::string LoadError();

// Tests only, before the first use: open `path` instead of kLibrary.
void SetLibraryForTesting(const char* path);

}  // namespace lazycjson
