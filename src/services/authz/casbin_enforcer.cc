/*
 * Decides permissions by looking up rules of login, site ID and action in a set held in memory.
 * LoadPolicy builds a new set from the users' sites and swaps it in under mu_. Enforce and Lines
 * fetch the present set through Current and read it without the lock, which works because a reload
 * replaces the set and does not change it.
 */
#include "services/authz/casbin_enforcer.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace hubwarden::authz {

// Splits a permission mask into one name per known bit, in the table's order. A mask with none of
// these bits gives an empty list.
std::vector<std::string> ActionNames(core::Permission permission) {
  static constexpr std::pair<core::Permission, const char*> kBits[] = {
      {core::kPermissionRead, "read"},
      {core::kPermissionWrite, "write"},
      {core::kPermissionAdmin, "admin"},
      {core::kPermissionSecurity, "security"}};
  std::vector<std::string> out;
  for (auto [bit, name] : kBits) {
    if (permission & bit) out.emplace_back(name);
  }
  return out;
}

// The first three roles build on each other: write is 3 (1 + 2) and admin is 7 (1 + 2 + 4).
// Security is 8 alone, so admin does not include it. An unknown role gives 0, no permission.
core::Permission RoleToPermission(std::string_view role) {
  if (role == "read") return 1;
  if (role == "write") return 3;
  if (role == "admin") return 7;
  if (role == "security") return 8;
  return 0;
}

CasbinEnforcer::CasbinEnforcer(log::LoggerPtr logger, std::shared_ptr<core::UserService> users)
    : logger_(std::move(logger)), users_(std::move(users)), policy_(std::make_shared<Policy>()) {}

// The copied pointer keeps its set alive for the caller even if a reload swaps in another
// meanwhile.
std::shared_ptr<const CasbinEnforcer::Policy> CasbinEnforcer::Current() const {
  MutexLock lock(mu_);
  return policy_;
}

bool CasbinEnforcer::Enforce(const core::User& user, const core::Site& site,
                             core::Permission permission) {
  auto actions = ActionNames(permission);
  // Without this an empty mask would pass, as the loop below would find nothing to refuse.
  if (actions.empty()) return false;
  // Taken once, so that all actions are judged by the same policy even during a reload.
  auto policy = Current();
  std::string obj = fmt::format("{}", site.ID);
  for (const auto& act : actions) {
    if (!policy->contains(Rule{user.Login, obj, act})) return false;
  }
  return true;
}

void CasbinEnforcer::LoadSitePolicy(Policy& policy, const core::User& user,
                                    const core::UserSite& m) {
  if (!m.Site) return;
  for (const auto& act : ActionNames(m.Permission)) {
    // A line that does not read back (a login holding a line break) is left out.
    (void)LoadPolicyLine(policy, fmt::format("p,{},{},{}", user.Login, m.Site->ID, act));
  }
}

Error CasbinEnforcer::LoadPolicyLine(Policy& policy, std::string_view line) {
  // The object and the action never hold a comma; the subject is everything between the
  // section and them, so a login with a comma stays one subject.
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  // Fields are found from both ends. In "p,a,b,7,read" the commas used are at 1, 5 and 7, which
  // gives the subject "a,b", the object "7" and the action "read". With fewer than three commas
  // the line is refused.
  auto first = line.find(',');
  auto last = line.rfind(',');
  if (first == std::string_view::npos || last == first) return Error("casbin: invalid policy line");
  auto middle = line.rfind(',', last - 1);
  if (middle == first || middle == std::string_view::npos)
    return Error("casbin: invalid policy line");
  if (trim(line.substr(0, first)) != "p" || line.find_first_of("\r\n") != std::string_view::npos) {
    return Error("casbin: invalid policy line");
  }
  policy.emplace(std::string(trim(line.substr(first + 1, middle - first - 1))),
                 std::string(trim(line.substr(middle + 1, last - middle - 1))),
                 std::string(trim(line.substr(last + 1))));
  return {};
}

Error CasbinEnforcer::LoadPolicy() {
  // The users are fetched and the set is built outside the lock, so checks go on meanwhile. A
  // failed fetch returns before the swap and leaves the previous policy in force.
  auto users = users_->FindAll(Ctx::Background());
  if (!users) return users.error();
  auto policy = std::make_shared<Policy>();
  for (const auto& u : *users) {
    if (!u) continue;
    for (const auto& m : u->Sites) {
      if (m) LoadSitePolicy(*policy, *u, *m);
    }
  }
  MutexLock lock(mu_);
  policy_ = std::move(policy);
  return {};
}

// A failure is only logged, and the last policy that loaded stays in use.
void CasbinEnforcer::Reload() {
  if (auto err = LoadPolicy()) logger_->Errorf("casbin load policy: {}", err);
}

std::vector<std::string> CasbinEnforcer::Lines() const {
  std::vector<std::string> out;
  for (const auto& [s, o, a] : *Current()) out.push_back(fmt::format("p,{},{},{}", s, o, a));
  return out;
}

Result<std::shared_ptr<CasbinEnforcer>> NewCasbinEnforcer(
    log::LoggerPtr logger, std::shared_ptr<core::UserService> users) {
  auto e = std::make_shared<CasbinEnforcer>(std::move(logger), std::move(users));
  // The constructor starts with an empty policy, which refuses everything, so a failed first load
  // is returned as an error instead of such an enforcer.
  if (auto err = e->LoadPolicy()) return Fail(err);
  return e;
}

}  // namespace hubwarden::authz
