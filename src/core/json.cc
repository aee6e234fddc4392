#include "core/json.h"

#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

namespace hubwarden::core {

namespace {

// Writes a member under its key: a reference as its record or null, a list of references
// as an array of those.
struct Writer {
  Json& j;
  template <typename T>
  void operator()(const char* key, const T& v) {
    j[key] = v;
  }
  template <typename T>
  void operator()(const char* key, const std::shared_ptr<T>& p) {
    j[key] = Ref(p);
  }
  template <typename T>
  void operator()(const char* key, const std::vector<std::shared_ptr<T>>& list) {
    Json a = Json::array();
    for (const auto& p : list) a.push_back(Ref(p));
    j[key] = std::move(a);
  }
  template <typename T>
  static Json Ref(const std::shared_ptr<T>& p) {
    return p ? Json(*p) : Json(nullptr);
  }
};

// Reads a member from its key: a value absent or null leaves the member as it is, but a
// reference becomes null and a list of references empty (unless the key holds an array).
struct Reader {
  const Json& j;
  template <typename T>
  void operator()(const char* key, T& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  }
  template <typename T>
  void operator()(const char* key, std::shared_ptr<T>& out) {
    auto it = j.find(key);
    out = it == j.end() ? nullptr : Ref<T>(*it);
  }
  template <typename T>
  void operator()(const char* key, std::vector<std::shared_ptr<T>>& out) {
    out.clear();
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& e : *it) out.push_back(Ref<T>(e));
    }
  }
  template <typename T>
  static std::shared_ptr<T> Ref(const Json& e) {
    if (e.is_null()) return nullptr;
    auto v = std::make_shared<T>();
    e.get_to(*v);
    return v;
  }
};

// A key and the member written under it.
template <typename R, typename M>
struct Field {
  const char* Key;
  M R::*Member;
};
template <typename R, typename M>
Field(const char*, M R::*) -> Field<R, M>;

// Each record's keys and members, in the written order, once for both directions.
template <typename R>
constexpr auto kFields = nullptr;
template <>
constexpr auto kFields<Coordinates> = std::tuple{Field{"latitude", &Coordinates::Latitude},
                                                 Field{"longitude", &Coordinates::Longitude}};
template <>
constexpr auto kFields<Site> =
    std::tuple{Field{"id", &Site::ID}, Field{"name", &Site::Name}, Field{"address", &Site::Address},
               Field{"latlng", &Site::Coordinates}, Field{"icon", &Site::Icon}};
template <>
constexpr auto kFields<AddonThermostat> =
    std::tuple{Field{"input_file", &AddonThermostat::InputFile},
               Field{"output_file", &AddonThermostat::OutputFile}};
template <>
constexpr auto kFields<Addon> =
    std::tuple{Field{"uuid", &Addon::UUID}, Field{"thermostat", &Addon::Thermostat}};
template <>
constexpr auto kFields<UserSite> =
    std::tuple{Field{"site", &UserSite::Site}, Field{"permission", &UserSite::Permission}};
template <>  // never the password
constexpr auto kFields<User> =
    std::tuple{Field{"id", &User::ID}, Field{"login", &User::Login}, Field{"name", &User::Name},
               Field{"site_id", &User::Site}, Field{"sites", &User::Sites}};
template <>
constexpr auto kFields<UserDeviceConfig> = std::tuple{
    Field{"site", &UserDeviceConfig::Site}, Field{"tracking", &UserDeviceConfig::Tracking},
    Field{"notifications", &UserDeviceConfig::Notifications}};

template <typename R>
void Write(Json& j, const R& r) {
  j = Json::object();
  std::apply([&](const auto&... f) { (Writer{j}(f.Key, r.*f.Member), ...); }, kFields<R>);
}

template <typename R>
void Read(const Json& j, R& r) {
  std::apply([&](const auto&... f) { (Reader{j}(f.Key, r.*f.Member), ...); }, kFields<R>);
}

}  // namespace

void to_json(Json& j, const Coordinates& c) { Write(j, c); }
void from_json(const Json& j, Coordinates& c) { Read(j, c); }
void to_json(Json& j, const Site& s) { Write(j, s); }
void from_json(const Json& j, Site& s) { Read(j, s); }
void to_json(Json& j, const AddonThermostat& t) { Write(j, t); }
void from_json(const Json& j, AddonThermostat& t) { Read(j, t); }
void to_json(Json& j, const Addon& a) { Write(j, a); }
void from_json(const Json& j, Addon& a) { Read(j, a); }
void to_json(Json& j, const UserSite& us) { Write(j, us); }
void from_json(const Json& j, UserSite& us) { Read(j, us); }
void to_json(Json& j, const User& u) { Write(j, u); }
void from_json(const Json& j, User& u) { Read(j, u); }
void to_json(Json& j, const UserDeviceConfig& c) { Write(j, c); }
void from_json(const Json& j, UserDeviceConfig& c) { Read(j, c); }

}  // namespace hubwarden::core
