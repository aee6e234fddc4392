// The household's accounts (table user), their rights on sites (user_site), their
// settings (user_settings) and pictures, and password hashing with bcrypt (password.h).
//
// The read helpers take the database handle and run outside transactions; the write
// helpers take the open transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/services.h"
#include "core/versioned.h"
#include "services/store/store.h"

namespace hubwarden::store {

Result<core::List<core::User>> FindUsers(db::Q& db);
Result<core::List<core::User>> FindUsersBySite(db::Q& db, const core::Site& site);
// One user with its password hash, filled; the last row read wins; absent when none.
Result<core::Ref<core::User>> FindUserByLogin(db::Q& db, std::string_view login);
Result<core::Ref<core::User>> FindUser(db::Q& db, int64_t id);
Result<std::vector<core::Ref<core::UserSite>>> FindUserSites(db::Q& db, const core::User& user);
// Resolves the home site ("find site: ...") and the rights ("find user sites: ...").
Error FillUser(db::Q& db, core::User& user);

// The record must carry its home site. A login another account holds is
// core::ErrLoginTaken (here and in UpdateLogin).
Error CreateUser(db::Tx& tx, core::User& user);
Error UpdateUser(db::Tx& tx, const core::User& user);
// Both end the grants (OAuth tokens) of the login the account held: they were given for
// that login and password.
Error UpdateLogin(db::Tx& tx, const core::User& user);
Error UpdatePassword(db::Tx& tx, const core::User& user);
// Appends {site, permission} to user.Sites once the row is written.
Error CreateUserSite(db::Tx& tx, core::User& user, const core::Ref<core::Site>& site,
                     core::Permission permission);
Error UpdateUserSite(db::Tx& tx, const core::User& user, const core::Site& site,
                     core::Permission permission);
Error DeleteUserSite(db::Tx& tx, const core::User& user, const core::Site& site);
Result<core::Ref<core::UserSettings>> FindUserSettings(db::Tx& tx, const core::User& user);
Error CreateUserSettings(db::Tx& tx, const core::User& user, const core::UserSettings& settings);
Error UpdateUserSettings(db::Tx& tx, const core::User& user, const core::UserSettings& settings);
// The user row and everything that hangs on the user's id or login: rights, settings,
// phones with their per-site configuration and location samples, the macros'
// notifications to the user, the personal access tokens the user made, and the grants
// (OAuth tokens) of the login (ids and logins are given out again, so a new account must
// not inherit them).
Error DeleteUser(db::Tx& tx, const core::User& user);

// Versioned by the main database's writes (CurrentGeneration: by those of other processes too).
class UserService final : public core::UserService, public core::Versioned {
 public:
  explicit UserService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error AddSite(const Ctx& ctx, core::User& user, const core::Ref<core::Site>& site,
                core::Permission permission) override;
  Error Create(const Ctx& ctx, core::User& user) override;
  Error Delete(const Ctx& ctx, const core::User& user) override;
  Error DeleteSite(const Ctx& ctx, core::User& user, const core::Site& site) override;
  Result<core::List<core::User>> FindAll(const Ctx& ctx) override;
  Result<core::List<core::User>> FindAllBySite(const Ctx& ctx, const core::Site& site) override;
  Result<core::Ref<core::User>> FindByID(const Ctx& ctx, int64_t id) override;
  Result<core::Ref<core::User>> FindByLogin(const Ctx& ctx, std::string_view login) override;
  Result<std::string> FindPicture(const Ctx& ctx, const core::User& user) override;
  Result<core::Ref<core::UserSettings>> FindSettings(const Ctx& ctx,
                                                     const core::User& user) override;
  Result<std::string> HashPassword(const Ctx& ctx, std::string_view password) override;
  Error UpdateLogin(const Ctx& ctx, const core::User& user) override;
  Error UpdateName(const Ctx& ctx, const core::User& user) override;
  Error UpdatePassword(const Ctx& ctx, const core::User& user) override;
  Error UpdatePicture(const Ctx& ctx, const core::User& user, std::string_view bytes) override;
  Error UpdateSettings(const Ctx& ctx, const core::User& user,
                       const core::UserSettings& settings) override;
  Error UpdateSite(const Ctx& ctx, core::User& user, const core::Site& site,
                   core::Permission permission) override;
  Error ValidatePassword(const Ctx& ctx, std::string_view login,
                         std::string_view password) override;
  uint64_t Generation() const override { return db_->Generation(); }
  uint64_t CurrentGeneration() const override { return db_->CurrentGeneration(); }

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<UserService> NewUserService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
