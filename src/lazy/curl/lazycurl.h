// libcurl opened at run time (lean build). Linking `lazycurl` in place of libcurl gives the
// same C entry points (curl_easy_init, curl_easy_setopt, ...); the first call opens the shared
// library, so a start-up does not map curl's libraries. When it cannot be opened every entry
// point fails the way libcurl reports a failure (null handles, CURLE_FAILED_INIT,
// CURLUE_OUT_OF_MEMORY) and Library().LoadError() says why.
#pragma once

#include "lazy/lib/lazylib.h"

namespace lazycurl {

// The loader of libcurl.so.4, opened on first use.
lazylib::Loader& Library();

}  // namespace lazycurl
