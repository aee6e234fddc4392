// The user store with one span per call: "UserService/<operation>" as a child of the
// caller's context, attributes "siteID" (FindAllBySite), "login" (FindByLogin) and "id"
// (FindByID); the inner store gets the span's context; an error is recorded on the span;
// results are returned unchanged.
#pragma once

#include <memory>

#include "agent/services.h"
#include "tracing/tracing.h"

namespace hubwarden::tracing {

class UserService final : public agent::UserService {
 public:
  UserService(Tracer tracer, std::shared_ptr<agent::UserService> inner)
      : tracer_(std::move(tracer)), inner_(std::move(inner)) {}
  Error AddSite(const Ctx& ctx, agent::User& user, const agent::Ref<agent::Site>& site,
                agent::Permission permission) override;
  Error Create(const Ctx& ctx, agent::User& user) override;
  Error Delete(const Ctx& ctx, const agent::User& user) override;
  Error DeleteSite(const Ctx& ctx, agent::User& user, const agent::Site& site) override;
  Result<agent::List<agent::User>> FindAll(const Ctx& ctx) override;
  Result<agent::List<agent::User>> FindAllBySite(const Ctx& ctx, const agent::Site& site) override;
  Result<agent::Ref<agent::User>> FindByID(const Ctx& ctx, int64_t id) override;
  Result<agent::Ref<agent::User>> FindByLogin(const Ctx& ctx, std::string_view login) override;
  Result<std::string> FindPicture(const Ctx& ctx, const agent::User& user) override;
  Result<agent::Ref<agent::UserSettings>> FindSettings(const Ctx& ctx, const agent::User& user) override;
  Result<std::string> HashPassword(const Ctx& ctx, std::string_view password) override;
  Error UpdateLogin(const Ctx& ctx, const agent::User& user) override;
  Error UpdateName(const Ctx& ctx, const agent::User& user) override;
  Error UpdatePassword(const Ctx& ctx, const agent::User& user) override;
  Error UpdatePicture(const Ctx& ctx, const agent::User& user, std::string_view bytes) override;
  Error UpdateSettings(const Ctx& ctx, const agent::User& user,
                       const agent::UserSettings& settings) override;
  Error UpdateSite(const Ctx& ctx, agent::User& user, const agent::Site& site,
                   agent::Permission permission) override;
  Error ValidatePassword(const Ctx& ctx, std::string_view login, std::string_view password) override;

 private:
  Tracer tracer_;
  std::shared_ptr<agent::UserService> inner_;
};

// The decorator with the tracer of this package's name.
std::shared_ptr<agent::UserService> NewTracedUserService(std::shared_ptr<agent::UserService> inner);

}  // namespace hubwarden::tracing
