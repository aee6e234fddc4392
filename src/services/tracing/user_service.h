// The user store with one span per call: "UserService/<operation>" as a child of the
// caller's context, attributes "siteID" (FindAllBySite), "login" (FindByLogin) and "id"
// (FindByID); the inner store gets the span's context; an error is recorded on the span;
// results are returned unchanged. Versioned as the inner store is (0 when it is not), so
// that what callers keep of its answers follows the inner store's changes.
//
// the daemon hands only this decorator on.
#pragma once

#include <memory>

#include "core/services.h"
#include "core/versioned.h"
#include "services/tracing/tracing.h"

namespace hubwarden::tracing {

class UserService final : public core::UserService, public core::Versioned {
 public:
  UserService(Tracer tracer, std::shared_ptr<core::UserService> inner)
      : tracer_(std::move(tracer)),
        inner_(std::move(inner)),
        versioned_(dynamic_cast<const core::Versioned*>(inner_.get())) {}
  uint64_t Generation() const override { return versioned_ ? versioned_->Generation() : 0; }
  uint64_t CurrentGeneration() const override {
    return versioned_ ? versioned_->CurrentGeneration() : 0;
  }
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

 private:
  Tracer tracer_;
  std::shared_ptr<core::UserService> inner_;
  const core::Versioned* versioned_;
};

// The decorator with the tracer of this package's name.
std::shared_ptr<core::UserService> NewTracedUserService(std::shared_ptr<core::UserService> inner);

}  // namespace hubwarden::tracing
