/*
 * Resolves a request's bearer token to a user, then decides whether that user may act on the site
 * the path names. The middleware stores the user under kUserKey before calling the next handler,
 * and CurrentUser reads it back for Enforce. Without a stored user, Enforce answers 401 even when
 * the site exists.
 */
#include "http/enforcer.h"

#include "http/oauth.h"
#include "http/values.h"

namespace hubwarden::http {

// The handlers keep oauth by reference, so it must outlive them; users is held by shared pointer.
Middleware Authenticate(log::LoggerPtr logger, OAuthServer& oauth,
                        std::shared_ptr<core::UserService> users) {
  return [logger, &oauth, users](Handler next) -> Handler {
    return [logger, &oauth, users, next](Context& c) -> Error {
      logger->Log({{"msg", "validate token"}});
      auto info = oauth.ValidationBearerToken(c);
      if (!info) {
        logger->Log({{"msg", "invalid token"}, {"err", info.error()}});
        if (Is(info.error(), ErrTokenNotFound) || Is(info.error(), ErrInvalidAccessToken)) {
          return info.error();
        }
        if (Is(info.error(), ErrExpiredAccessToken) || Is(info.error(), ErrExpiredRefreshToken)) {
          return HTTPError(401, info.error().Message());
        }
        return info.error();
      }
      // A grant without user (client credentials) names nobody.
      if (info->UserID.empty()) {
        logger->Log({{"msg", "invalid token"}, {"err", ErrInvalidAccessToken}});
        return ErrInvalidAccessToken;
      }
      logger->Log({{"msg", "find user"}, {"login", info->UserID}});
      auto user = users->FindByLogin(c.ctx, info->UserID);
      if (!user) {
        logger->Log({{"msg", "cannot find user"}, {"login", info->UserID}, {"err", user.error()}});
        if (Is(user.error(), core::ErrUserNotFound)) return HTTPError(401, "user not found");
        return user.error();
      }
      // A lookup can succeed with a null user, so this check must come before the dereferences
      // below.
      if (!*user) {
        logger->Log({{"msg", "user not found"}, {"login", info->UserID}});
        return HTTPError(401, "user not found");
      }
      logger->Log({{"msg", "set user"}, {"id", (*user)->ID}});
      c.Set(kUserKey, *user);
      return next(c);
    };
  };
}

core::Ref<core::User> CurrentUser(const Context& c) {
  const std::any* v = c.Get(kUserKey);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrongly
  // typed value reads as no user.
  auto p = std::any_cast<core::Ref<core::User>>(v);
  return p ? *p : nullptr;
}

Result<core::Ref<core::Site>> Enforcer::Enforce(Context& c, core::Permission permission,
                                                  const std::vector<EnforceOptions>& options) {
  std::string name = "siteId";
  // The last non-empty ParamName wins; with none, the path parameter is "siteId".
  for (const auto& o : options) {
    if (!o.ParamName.empty()) name = o.ParamName;
  }
  auto id = ParseID(c.Param(name));
  if (!id) return Fail(id.error());
  auto site = sites_->FindByID(*id);
  if (!site) return Fail(site.error());
  // The site is checked before the user, so an absent site is 404 whatever the caller's
  // permissions.
  if (!*site) return Fail(HTTPError(404));
  auto user = CurrentUser(c);
  if (!user || !checker_ || !checker_->Enforce(*user, **site, permission)) {
    return Fail(HTTPError(401));
  }
  return *site;
}

}  // namespace hubwarden::http
