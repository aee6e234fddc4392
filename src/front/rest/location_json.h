// The JSON records of locations and places.
//
//   Location {"id", "name", "devices" (device records; only when asked for and not empty)}
//   Place    {"id", "name", "coordinates" ({"latitude", "longitude"} as decimal strings, or
//             null), "radius"}
#pragma once

#include "core/services.h"
#include "front/http/json_writer.h"

namespace hubwarden::rest {

// Without devices when `devices` is null or empty; the device records read their
// attributes through `reports` (none: no report is read).
http::JSON JSONLocation(const core::Location& location,
                        const core::List<core::Device>* devices = nullptr,
                        core::ReportService* reports = nullptr);
// Every location without devices, in order ([] when none).
http::JSON JSONLocationSlice(const core::List<core::Location>& locations);

http::JSON JSONPlace(const core::Place& place);
http::JSON JSONPlaceSlice(const core::List<core::Place>& places);

}  // namespace hubwarden::rest
