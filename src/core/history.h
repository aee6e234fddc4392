// Alerts, user activity, access tokens and registration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "core/climate.h"
#include "core/device.h"
#include "core/macro.h"
#include "core/metadata.h"
#include "core/site.h"
#include "core/user.h"

namespace hubwarden::core {

// The report value that raised an alert: none, a boolean, an integer, a real, a text or a
// temperature (fire alerts). A temperature is stored as its nanokelvin count and so reads
// back as that integer.
using AlertValue = std::variant<std::monostate, bool, int64_t, double, std::string, Temperature>;

struct Alert {
  int64_t ID = 0;
  bool Active = false;  // not yet dismissed
  int64_t SiteID = 0;
  int64_t LocationID = 0;
  int64_t DeviceID = 0;
  core::Event Trigger;  // the rule that raised it
  AlertValue Value;
  Time Timestamp;
  bool SecurityAlert = false;
  std::string Title;                     // translation key
  std::vector<std::string> Description;  // device name, its description, its room's name
};

// A list of texts without repeats, in the order of first addition.
struct UserActivityParameters : std::vector<std::string> {
  using std::vector<std::string>::vector;
  void Add(std::string text);
};

struct UserActivity {
  Time Timestamp;
  std::string Name;  // translation key, "user.activity.light.on"
  UserActivityParameters Parameters;
  int64_t SiteID = 0;
  int64_t LocationID = 0;
  int64_t DeviceID = 0;
  int64_t UserID = 0;
};

// A personal access token for the cloud tunnels and the API.
struct AccessToken {
  int64_t ID = 0;
  std::string Token;
  std::vector<std::string> Scopes;
  Time ValidSince;
  Time ValidUntil;
  int64_t UserID = 0;  // the account that made it; 0: none (made before keys had owners)
};

// A stored OAuth 2.0 grant.
struct Token {
  std::string Code;
  std::string Access;
  std::string Refresh;
  std::string Data;  // serialised grant, stored unchanged
};

struct RegistrationOptions {
  std::string SiteName;
  std::string Login;
  std::string Password;  // in clear only here; stored as a hash
};

struct RegistrationResult {
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  std::shared_ptr<core::Gateway> Gateway;
  std::shared_ptr<core::Device> Device;  // the gateway's own device
};

}  // namespace hubwarden::core
