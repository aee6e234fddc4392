/*
 * Builds the JSON records of locations and places, the slice functions calling the single-record
 * ones for each entry. Identifiers go through FormatID.
 */
#include "agent/http/location_json.h"

#include "agent/http/device_json.h"
#include "agent/http/values.h"

namespace hubwarden::agent::http {

JSON JSONLocation(const agent::Location& location, const agent::List<agent::Device>* devices,
                  agent::ReportService* reports) {
  JSON j = JSON::object();
  j["id"] = FormatID(location.ID);
  j["name"] = location.Name;
  // The only use of reports: without devices to list it is ignored.
  if (devices && !devices->empty()) j["devices"] = JSONDeviceArray(*devices, reports);
  return j;
}

JSON JSONLocationSlice(const agent::List<agent::Location>& locations) {
  JSON out = JSON::array();
  for (const auto& l : locations) {
    // Null entries are skipped, so the array can be shorter than the list.
    if (l) out.push_back(JSONLocation(*l));
  }
  return out;
}

JSON JSONPlace(const agent::Place& place) {
  JSON j = JSON::object();
  j["id"] = FormatID(place.ID);
  j["name"] = place.Name;
  // The key stays present with null when the place has no coordinates, unlike a location's
  // "devices".
  j["coordinates"] = place.Coordinates ? CoordinatesJSON(*place.Coordinates) : JSON(nullptr);
  j["radius"] = place.Radius;
  return j;
}

JSON JSONPlaceSlice(const agent::List<agent::Place>& places) {
  JSON out = JSON::array();
  for (const auto& p : places) {
    if (p) out.push_back(JSONPlace(*p));
  }
  return out;
}

}  // namespace hubwarden::agent::http
