/*
 * Wraps each call to a user store in a span and passes the answer on unchanged. The methods give
 * Traced an operation name, any attributes and a lambda that calls the same method of inner_.
 * Traced starts the span, runs the lambda with the span's context, so that spans the inner store
 * starts from it become children, records an error if there is one and ends the span. The methods
 * keep no state between calls.
 */
#include "services/tracing/user_service.h"

#include <fmt/format.h>

namespace hubwarden::tracing {

namespace {

// These two overloads let Traced treat both return types alike; a Result that holds a value yields
// an empty Error, which tests false.
Error Errorof(const Error& e) { return e; }
template <typename T>
Error Errorof(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Runs `call` with the span's context and ends the span with its error.
template <typename F>
auto Traced(const Tracer& tracer, const Ctx& ctx, std::string_view op, const Attributes& attrs,
            F call) {
  // The operation "Create" gives the span name "UserService/Create". When nothing is recording,
  // span_ctx is the caller's context and the span a no-op, so the steps below need no special
  // case.
  auto [span_ctx, span] = tracer.Start(ctx, fmt::format("UserService/{}", op), attrs);
  // Ends the span on every way out, also when `call` throws, though an exception is not recorded
  // as an error. The destructor runs after RecordError, which matters because an ended span
  // ignores further changes.
  struct End {
    std::shared_ptr<Span> s;
    ~End() { s->End(); }
  } end{span};
  // Runs before Traced returns, so the lambdas below may capture their parameters by reference.
  auto result = call(span_ctx);
  if (Error err = Errorof(result)) span->RecordError(err);
  return result;
}

}  // namespace

// The user is passed on by reference, so what the inner store writes into it reaches the caller.
Error UserService::AddSite(const Ctx& ctx, core::User& user, const core::Ref<core::Site>& site,
                           core::Permission permission) {
  return Traced(tracer_, ctx, "AddSite", {},
                [&](const Ctx& c) { return inner_->AddSite(c, user, site, permission); });
}
Error UserService::Create(const Ctx& ctx, core::User& user) {
  return Traced(tracer_, ctx, "Create", {}, [&](const Ctx& c) { return inner_->Create(c, user); });
}
Error UserService::Delete(const Ctx& ctx, const core::User& user) {
  return Traced(tracer_, ctx, "Delete", {}, [&](const Ctx& c) { return inner_->Delete(c, user); });
}
Error UserService::DeleteSite(const Ctx& ctx, core::User& user, const core::Site& site) {
  return Traced(tracer_, ctx, "DeleteSite", {},
                [&](const Ctx& c) { return inner_->DeleteSite(c, user, site); });
}
Result<core::List<core::User>> UserService::FindAll(const Ctx& ctx) {
  return Traced(tracer_, ctx, "FindAll", {}, [&](const Ctx& c) { return inner_->FindAll(c); });
}
Result<core::List<core::User>> UserService::FindAllBySite(const Ctx& ctx, const core::Site& site) {
  // Attribute values are text: a site with ID 42 is recorded as "42".
  return Traced(tracer_, ctx, "FindAllBySite", {{"siteID", fmt::format("{}", site.ID)}},
                [&](const Ctx& c) { return inner_->FindAllBySite(c, site); });
}
// A lookup that finds nothing marks the span only if the inner store reports that as an error; a
// successful Result around an empty Ref leaves it unmarked.
Result<core::Ref<core::User>> UserService::FindByID(const Ctx& ctx, int64_t id) {
  return Traced(tracer_, ctx, "FindByID", {{"id", fmt::format("{}", id)}},
                [&](const Ctx& c) { return inner_->FindByID(c, id); });
}
Result<core::Ref<core::User>> UserService::FindByLogin(const Ctx& ctx, std::string_view login) {
  // The login is copied because the span's record can outlive the view, waiting in the provider's
  // queue after this call has returned.
  return Traced(tracer_, ctx, "FindByLogin", {{"login", std::string(login)}},
                [&](const Ctx& c) { return inner_->FindByLogin(c, login); });
}
Result<std::string> UserService::FindPicture(const Ctx& ctx, const core::User& user) {
  return Traced(tracer_, ctx, "FindPicture", {},
                [&](const Ctx& c) { return inner_->FindPicture(c, user); });
}
Result<core::Ref<core::UserSettings>> UserService::FindSettings(const Ctx& ctx,
                                                                const core::User& user) {
  return Traced(tracer_, ctx, "FindSettings", {},
                [&](const Ctx& c) { return inner_->FindSettings(c, user); });
}
// Attributes leave the process with the span, so the password must not become one; the same holds
// for UpdatePassword and ValidatePassword.
Result<std::string> UserService::HashPassword(const Ctx& ctx, std::string_view password) {
  return Traced(tracer_, ctx, "HashPassword", {},
                [&](const Ctx& c) { return inner_->HashPassword(c, password); });
}
Error UserService::UpdateLogin(const Ctx& ctx, const core::User& user) {
  return Traced(tracer_, ctx, "UpdateLogin", {},
                [&](const Ctx& c) { return inner_->UpdateLogin(c, user); });
}
Error UserService::UpdateName(const Ctx& ctx, const core::User& user) {
  return Traced(tracer_, ctx, "UpdateName", {},
                [&](const Ctx& c) { return inner_->UpdateName(c, user); });
}
Error UserService::UpdatePassword(const Ctx& ctx, const core::User& user) {
  return Traced(tracer_, ctx, "UpdatePassword", {},
                [&](const Ctx& c) { return inner_->UpdatePassword(c, user); });
}
// The picture's bytes go only to the inner store; as an attribute they would be held in memory
// with the queued span until its export.
Error UserService::UpdatePicture(const Ctx& ctx, const core::User& user, std::string_view bytes) {
  return Traced(tracer_, ctx, "UpdatePicture", {},
                [&](const Ctx& c) { return inner_->UpdatePicture(c, user, bytes); });
}
Error UserService::UpdateSettings(const Ctx& ctx, const core::User& user,
                                  const core::UserSettings& settings) {
  return Traced(tracer_, ctx, "UpdateSettings", {},
                [&](const Ctx& c) { return inner_->UpdateSettings(c, user, settings); });
}
Error UserService::UpdateSite(const Ctx& ctx, core::User& user, const core::Site& site,
                              core::Permission permission) {
  return Traced(tracer_, ctx, "UpdateSite", {},
                [&](const Ctx& c) { return inner_->UpdateSite(c, user, site, permission); });
}
// An error returned here is recorded with its message, so the inner store's error texts are
// exported too and must not quote the password.
Error UserService::ValidatePassword(const Ctx& ctx, std::string_view login,
                                    std::string_view password) {
  return Traced(tracer_, ctx, "ValidatePassword", {},
                [&](const Ctx& c) { return inner_->ValidatePassword(c, login, password); });
}

// `inner` must not be null, since the methods call through it unchecked. A provider may be
// installed later, because the tracer looks it up at each Start.
std::shared_ptr<core::UserService> NewTracedUserService(std::shared_ptr<core::UserService> inner) {
  return std::make_shared<UserService>(GetTracer("hubwarden/tracing"), std::move(inner));
}

}  // namespace hubwarden::tracing
