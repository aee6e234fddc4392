// JSON forms of the records that have one, keys in the listed order (ordered_json).
// References that are absent are written as null. A User never carries "password".
#pragma once

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace hubwarden::core {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const Coordinates& c);
void from_json(const Json& j, Coordinates& c);
void to_json(Json& j, const Site& s);
void from_json(const Json& j, Site& s);
void to_json(Json& j, const AddonThermostat& t);
void from_json(const Json& j, AddonThermostat& t);
void to_json(Json& j, const Addon& a);
void from_json(const Json& j, Addon& a);
void to_json(Json& j, const UserSite& us);
void from_json(const Json& j, UserSite& us);
void to_json(Json& j, const User& u);
void from_json(const Json& j, User& u);  // any "password" key is ignored
void to_json(Json& j, const UserDeviceConfig& c);
void from_json(const Json& j, UserDeviceConfig& c);

}  // namespace hubwarden::core
