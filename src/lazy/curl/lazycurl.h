// libcurl opened at run time (lean build). Linking `lazycurl` in place of libcurl gives the
// same C entry points (curl_easy_init, curl_easy_setopt, ...); the first call opens the shared
// library, so a start-up does not map curl's libraries. When it cannot be opened every entry
// point fails the way libcurl reports a failure (null handles, CURLE_FAILED_INIT,
// CURLUE_OUT_OF_MEMORY) and LoadError() says why.
#pragma once

#include <string>

namespace lazycurl {

// The shared library opened on first use.
inline constexpr const char* kLibrary = "libcurl.so.4";

// Opens the library now (idempotent, thread-safe); false when it cannot be opened.
bool Load();

// Why the library could not be opened; empty after a successful load or before any.
std::string LoadError();

// Tests only, before the first use: open `path` instead of kLibrary.
void SetLibraryForTesting(const char* path);

}  // namespace lazycurl
