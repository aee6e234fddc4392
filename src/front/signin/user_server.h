// The signed-in user's identity ("/auth/me"), the users of a site, the user's own
// settings, picture, login and password, the user's phones with their per-site settings,
// and the test push.
#pragma once

#include <memory>
#include <string>

#include "core/services.h"
#include "front/http/router.h"
#include "front/signin/enforcer.h"
#include "front/signin/signin_limiter.h"
#include "services/driver/manager.h"
#include "services/events/bus.h"
#include "util/log/logger.h"

namespace hubwarden::signin {

// The user answer {"id", "login", "name" (""), "active" (true), "pending" (false),
// "permissions" (action names of the membership of `site_id`, null without one),
// "siteId"}.
http::JSON UserJSON(const core::User& user, int64_t site_id);

class AuthServer {
 public:
  explicit AuthServer(std::shared_ptr<core::SiteService> sites) : sites_(std::move(sites)) {}
  void Configure(http::Group& g);
  Error Me(http::Context& c);

 private:
  std::shared_ptr<core::SiteService> sites_;
};

class SessionStore;

// The length of the starting password that createUser gives each new account (letters
// and digits from the kernel's random source).
inline constexpr size_t kStartingPasswordLength = 16;
// A new starting password; an error when the kernel gives no random bytes.
Result<std::string> StartingPassword();

// A user made by createUser starts with a password of its own, random, stored as a hash
// and answered once, to the admin who made the user, as "initial_password" beside the user
// answer's fields. Deleting an account, or changing its login or password, ends what was
// given for it: the user store deletes its grants (and, with the account, its personal
// access tokens), this server drops the login sessions that name its login and announces
// the deleted keys (AccessTokenDeleted), so that the tunnels let them go. A phone's
// "siteId" must name a site the user is a member of: any other is answered as a missing one.
class UserServer {
 public:
  // What ends with an account beyond the user store: the login sessions (none: none kept)
  // and the personal access tokens, announced through the emitter once deleted.
  struct Ends {
    SessionStore* Sessions = nullptr;
    std::shared_ptr<core::AccessTokenService> Keys;
    std::shared_ptr<events::Emitter> Emitter;
  };
  UserServer(log::LoggerPtr logger, std::shared_ptr<core::SiteService> sites,
             std::shared_ptr<core::UserService> users,
             std::shared_ptr<core::UserDeviceService> phones,
             std::shared_ptr<driver::Manager> drivers, Enforcer& enforcer, Ends ends)
      : logger_(std::move(logger)),
        sites_(std::move(sites)),
        users_(std::move(users)),
        phones_(std::move(phones)),
        drivers_(std::move(drivers)),
        enforcer_(enforcer),
        ends_(std::move(ends)) {}
  void Configure(http::Group& g);
  // The back-off of failed sign-ins, which the old-password checks of the login and the
  // password routes count toward and obey (one of its own unless given).
  void SetSigninLimiter(std::shared_ptr<SigninLimiter> l) { signins_ = std::move(l); }

  Error GetUsers(http::Context& c);
  Error GetUser(http::Context& c);
  Error CreateUser(http::Context& c);
  Error UpdateUser(http::Context& c);
  Error DeleteUser(http::Context& c);
  Error GetSettings(http::Context& c);
  Error UpdateSettings(http::Context& c);
  Error GetPicture(http::Context& c);
  Error UpdatePicture(http::Context& c);
  Error UpdateLogin(http::Context& c);
  Error UpdatePassword(http::Context& c);
  Error GetDevices(http::Context& c);
  Error CreateDevice(http::Context& c);
  Error UpdateDevice(http::Context& c);
  Error DeleteDevice(http::Context& c);
  Error GetSiteConfig(http::Context& c);
  Error CreateSiteConfig(http::Context& c);
  Error SendNotification(http::Context& c);
  Error UpdatePushToken(http::Context& c);

 private:
  // 400 with the parser's text for a bad userId, 400 empty for another user's; true
  // (with nothing answered) when the path names the current user.
  Result<bool> OwnIdentifier(http::Context& c, const core::User& me);
  // The current user's phone of the path's deviceId; nullptr when it is not one.
  Result<core::Ref<core::UserDevice>> OwnPhone(http::Context& c, const core::User& me);
  // That phone and the site `site_id` when the current user is its member; both nullptr
  // when either is not (a phone configuration's 404).
  struct PhoneAtSite {
    core::Ref<core::UserDevice> phone;
    core::Ref<core::Site> site;
  };
  Result<PhoneAtSite> OwnPhoneAtSite(http::Context& c, const core::User& me, int64_t site_id);
  // The site of the path (after the permission check) and its member named by userId;
  // without member the answer is given already (400 text for a bad id, `lookup_status`
  // text for a store error, 404 empty for no member).
  struct SiteMember {
    core::Ref<core::Site> site;
    core::Ref<core::User> user;
  };
  Result<SiteMember> FindSiteMember(http::Context& c, core::Permission permission,
                                    int lookup_status);
  // The login sessions that name `login` forget it.
  void ForgetSessions(const std::string& login);

  log::LoggerPtr logger_;
  std::shared_ptr<core::SiteService> sites_;
  std::shared_ptr<core::UserService> users_;
  std::shared_ptr<core::UserDeviceService> phones_;
  std::shared_ptr<driver::Manager> drivers_;
  Enforcer& enforcer_;
  Ends ends_;
  std::shared_ptr<SigninLimiter> signins_ = std::make_shared<SigninLimiter>();
};

}  // namespace hubwarden::signin
