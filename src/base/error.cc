/*
 * Errors here are chains of const nodes held by shared pointers. Copying an error shares its node,
 * which is why identity can stand for equality. Searches step from the outermost error inward
 * through Cause(), and the null node at the end stops them.
 */
#include "base/error.h"

namespace hubwarden {

namespace {
// Message() returns a reference, so the empty text must be an object that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, std::nullopt})) {}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, std::nullopt}));
}

Error Error::WithCode(std::string message, ErrorCode code, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, code}));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

std::optional<ErrorCode> Error::Code() const { return node_ ? node_->code : std::nullopt; }

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(msg), cause);
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  // A null err skips the loop, so no error matches only no error.
  return !err && !target;
}

std::optional<ErrorCode> FindCode(const Error& err, CodeDomain domain) {
  for (Error e = err; e; e = e.Cause()) {
    // The outermost code of the domain wins; codes of other domains are passed over.
    if (auto c = e.Code(); c && c->domain == domain) return c;
  }
  return std::nullopt;
}

std::string FullChain(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

}  // namespace hubwarden
