// The JSON records of locations and places.
//
//   Location {"id", "name", "devices" (device records; only when asked for and not empty)}
//   Place    {"id", "name", "coordinates" ({"latitude", "longitude"} as decimal strings, or
//             null), "radius"}
#pragma once

#include "agent/http/json_writer.h"
#include "agent/services.h"

namespace hubwarden::agent::http {

// Without devices when `devices` is null or empty; the device records read their
// attributes through `reports` (none: no report is read).
JSON JSONLocation(const agent::Location& location, const agent::List<agent::Device>* devices = nullptr,
                  agent::ReportService* reports = nullptr);
// Every location without devices, in order ([] when none).
JSON JSONLocationSlice(const agent::List<agent::Location>& locations);

JSON JSONPlace(const agent::Place& place);
JSON JSONPlaceSlice(const agent::List<agent::Place>& places);

}  // namespace hubwarden::agent::http
