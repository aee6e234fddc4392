// cJSON opened at run time (lean build). Linking `lazycjson` in place of libcjson gives the
// entry points the Z/IP library calls (its device database and node-information files);
// the first call opens libcjson.so.1, so a start-up that never reads such a file (every
// command-line call) does not map it. When it cannot be opened every entry point fails the
// way cJSON reports a failure (null items, false, 0) and Library().LoadError() says why.
//
// Library() also exists in every other build (target `lazycjson_check`), where
// the program links cJSON at start-up: there it is always loaded.
#pragma once

#include "lazy/lib/lazylib.h"

namespace lazycjson {

// The loader of libcjson.so.1, opened on first use.
lazylib::Loader& Library();

}  // namespace lazycjson
