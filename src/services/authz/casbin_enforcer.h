// Site permissions: one policy line per user, site and permission bit.
//
// A request (login, site identifier in decimal, action) is allowed when a line equals it in
// all three fields; a permission of several bits needs a line for each bit, and a
// permission without bits is denied. The policy is read from every user's memberships
// ("p,<login>,<site>,<action>" lines, one per bit, in bit order) at creation and on every
// Reload; a reload builds the new policy apart and swaps it in whole, so a check sees the
// old or the new policy, never half of one.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "core/services.h"
#include "util/log/logger.h"

namespace hubwarden::authz {

// Action names of the bits of a permission, in bit order (read, write, admin, security).
std::vector<std::string> ActionNames(core::Permission permission);
// "read" 1, "write" 3, "admin" 7, "security" 8, anything else 0.
core::Permission RoleToPermission(std::string_view role);

// The domain permission checker that the HTTP API's site checks ask.
class PolicyChecker {
 public:
  virtual ~PolicyChecker() = default;
  virtual bool Enforce(const core::User& user, const core::Site& site,
                       core::Permission permission) = 0;
  virtual void Reload() = 0;
};

class CasbinEnforcer final : public PolicyChecker {
 public:
  using Rule = std::tuple<std::string, std::string, std::string>;  // sub, obj, act
  using Policy = std::set<Rule, std::less<>>;

  CasbinEnforcer(log::LoggerPtr logger, std::shared_ptr<core::UserService> users);
  bool Enforce(const core::User& user, const core::Site& site,
               core::Permission permission) override;
  // A failure is logged ("casbin load policy: ...") and the previous policy stays.
  void Reload() override;
  Error LoadPolicy();
  // The lines of one membership into `policy`.
  static void LoadSitePolicy(Policy& policy, const core::User& user, const core::UserSite& m);
  // One "p,<sub>,<obj>,<act>" line; an error for another shape.
  static Error LoadPolicyLine(Policy& policy, std::string_view line);
  // The policy lines in force, sorted (for tests and diagnostics).
  std::vector<std::string> Lines() const;

 private:
  std::shared_ptr<const Policy> Current() const;
  log::LoggerPtr logger_;
  std::shared_ptr<core::UserService> users_;
  mutable Mutex mu_;  // guards policy_ (the pointer, not the set it points to)
  std::shared_ptr<const Policy> policy_ ABSL_GUARDED_BY(mu_);
};

// Builds the checker and loads the policy; the loading error is returned.
Result<std::shared_ptr<CasbinEnforcer>> NewCasbinEnforcer(log::LoggerPtr logger,
                                                          std::shared_ptr<core::UserService> users);

}  // namespace hubwarden::authz
