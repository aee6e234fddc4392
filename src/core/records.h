// Every domain record of the home, in one include. Conventions of every record:
//   - plain data, copied and compared as such; identifiers are int64_t (0 until a store
//     assigns one), plain integers int32_t, spans std::chrono::nanoseconds, points in time
//     hubwarden::Time (zero = not set, see base/time.h);
//   - a field that names another record is a std::shared_ptr to it (nullptr = absent):
//     many records may share one (every device of a site refers to the same Site); lists
//     of records are vectors of such references, in order; "set of" fields are std::set;
//   - stores hand every caller its own copies, so a caller may change what it got.
#pragma once

#include "core/climate.h"
#include "core/device.h"
#include "core/history.h"
#include "core/macro.h"
#include "core/metadata.h"
#include "core/site.h"
#include "core/user.h"
