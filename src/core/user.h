// Users, their rights on sites, their phones and presence samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/site.h"

namespace hubwarden::core {

// Rights of a user on one site, a bit set.
using Permission = int32_t;
inline constexpr Permission kPermissionRead = 1;
inline constexpr Permission kPermissionWrite = 2;
inline constexpr Permission kPermissionAdmin = 4;
inline constexpr Permission kPermissionSecurity = 8;
// The first user made at registration: read, write and admin.
inline constexpr Permission kPermissionOwner = 7;

// JSON {"site", "permission"}.
struct UserSite {
  std::shared_ptr<core::Site> Site;
  core::Permission Permission = 0;
};

// JSON {"id", "login", "name", "site_id" (the own site), "sites"}: the password hash is
// never written.
struct User {
  int64_t ID = 0;
  std::string Login;     // sign-in name; notification e-mails go to it
  std::string Password;  // the bcrypt hash (bytes), never the password itself
  std::string Name;
  std::shared_ptr<core::Site> Site;  // the user's own site
  std::vector<std::shared_ptr<core::UserSite>> Sites;

  // The first membership whose site has the ID of `site`; nullptr when none.
  std::shared_ptr<core::UserSite> UserSite(const core::Site& site) const;
};

struct UserSettings {
  std::string Language;
  std::string TimeZone;
  std::string TempUnit;
  std::string MassUnit;
};

// A user's phone.
struct UserDevice {
  int64_t ID = 0;
  std::string Name;
  std::string UUID;
  std::string OS;
  std::string Token;  // push-notification token
};

// A phone's settings for one site. JSON {"site", "tracking", "notifications"}.
struct UserDeviceConfig {
  std::shared_ptr<core::Site> Site;
  bool Tracking = false;
  bool Notifications = false;
};

// "check_in" or "check_out".
using UserDeviceLocationEvent = std::string;
inline constexpr const char* kCheckIn = "check_in";
inline constexpr const char* kCheckOut = "check_out";

// One presence sample of a phone.
struct UserDeviceLocation {
  std::shared_ptr<core::UserDevice> UserDevice;
  UserDeviceLocationEvent Event;
  Time Timestamp;
  std::shared_ptr<core::Coordinates> Coordinates;  // when the sample came with a position
  std::shared_ptr<core::Beacon> Beacon;            // when it came from a beacon
};

}  // namespace hubwarden::core
