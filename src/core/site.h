// Sites and the places within them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"

namespace hubwarden::core {

// Degrees. JSON {"latitude", "longitude"}.
struct Coordinates {
  double Latitude = 0;
  double Longitude = 0;
  bool operator==(const Coordinates&) const = default;
};

// One household; every other record belongs to a site.
// JSON {"id", "name", "address", "latlng" (null without coordinates), "icon"}.
struct Site {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  std::shared_ptr<core::Coordinates> Coordinates;  // absent: no position (no sun triggers)
  std::string Icon;
};

// A room or area of a site.
struct Location {
  int64_t ID = 0;
  std::string Name;
  std::shared_ptr<core::Site> Site;
};

// A geofenced place of a user's phone, outside the home's rooms.
struct Place {
  int64_t ID = 0;
  std::string Name;
  std::shared_ptr<core::Coordinates> Coordinates;
  int32_t Radius = 0;
  bool Embedded = false;
  Time CreatedAt;
};

// A Bluetooth beacon placed in a location, used for presence.
struct Beacon {
  int64_t ID = 0;
  std::string Name;
  std::string UUID;
  int32_t Major = 0;
  int32_t Minor = 0;
  bool Active = false;
};

}  // namespace hubwarden::core
