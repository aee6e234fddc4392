#include "core/json.h"

namespace hubwarden::core {

namespace {

template <typename T>
Json JsonRef(const std::shared_ptr<T>& p) {
  return p ? Json(*p) : Json(nullptr);
}

template <typename T>
void ReadRef(const Json& j, const char* key, std::shared_ptr<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out = nullptr;
    return;
  }
  auto v = std::make_shared<T>();
  it->get_to(*v);
  out = std::move(v);
}

template <typename T>
void Read(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(Json& j, const Coordinates& c) {
  j = Json::object();
  j["latitude"] = c.Latitude;
  j["longitude"] = c.Longitude;
}
void from_json(const Json& j, Coordinates& c) {
  Read(j, "latitude", c.Latitude);
  Read(j, "longitude", c.Longitude);
}

void to_json(Json& j, const Site& s) {
  j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["address"] = s.Address;
  j["latlng"] = JsonRef(s.Coordinates);
  j["icon"] = s.Icon;
}
void from_json(const Json& j, Site& s) {
  Read(j, "id", s.ID);
  Read(j, "name", s.Name);
  Read(j, "address", s.Address);
  ReadRef(j, "latlng", s.Coordinates);
  Read(j, "icon", s.Icon);
}

void to_json(Json& j, const AddonThermostat& t) {
  j = Json::object();
  j["input_file"] = t.InputFile;
  j["output_file"] = t.OutputFile;
}
void from_json(const Json& j, AddonThermostat& t) {
  Read(j, "input_file", t.InputFile);
  Read(j, "output_file", t.OutputFile);
}

void to_json(Json& j, const Addon& a) {
  j = Json::object();
  j["uuid"] = a.UUID;
  j["thermostat"] = JsonRef(a.Thermostat);
}
void from_json(const Json& j, Addon& a) {
  Read(j, "uuid", a.UUID);
  ReadRef(j, "thermostat", a.Thermostat);
}

void to_json(Json& j, const UserSite& us) {
  j = Json::object();
  j["site"] = JsonRef(us.Site);
  j["permission"] = us.Permission;
}
void from_json(const Json& j, UserSite& us) {
  ReadRef(j, "site", us.Site);
  Read(j, "permission", us.Permission);
}

void to_json(Json& j, const User& u) {
  j = Json::object();
  j["id"] = u.ID;
  j["login"] = u.Login;
  j["name"] = u.Name;
  j["site_id"] = JsonRef(u.Site);
  Json sites = Json::array();
  for (const auto& s : u.Sites) sites.push_back(JsonRef(s));
  j["sites"] = std::move(sites);
}
void from_json(const Json& j, User& u) {
  Read(j, "id", u.ID);
  Read(j, "login", u.Login);
  Read(j, "name", u.Name);
  ReadRef(j, "site_id", u.Site);
  u.Sites.clear();
  if (auto it = j.find("sites"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_null()) {
        u.Sites.push_back(nullptr);
      } else {
        u.Sites.push_back(std::make_shared<UserSite>(e.get<UserSite>()));
      }
    }
  }
}

void to_json(Json& j, const UserDeviceConfig& c) {
  j = Json::object();
  j["site"] = JsonRef(c.Site);
  j["tracking"] = c.Tracking;
  j["notifications"] = c.Notifications;
}
void from_json(const Json& j, UserDeviceConfig& c) {
  ReadRef(j, "site", c.Site);
  Read(j, "tracking", c.Tracking);
  Read(j, "notifications", c.Notifications);
}

}  // namespace hubwarden::core
