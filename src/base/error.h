// The project's error value.
//
// An Error is either "no error" (default-constructed, false in a boolean context, like a
// nil error) or a message with an optional cause. Wrapping adds a short lower-case
// context: Wrap(err, "open") prints as "open: <cause>". Sentinel errors are named
// constants; Is() finds them anywhere in the wrap chain by identity, never by text.
//
// An error may also carry a code from another domain (CodeDomain: SQLite, transport status,
// Z/IP library, errno, HTTP) so that a caller far up the chain can classify it without the
// lower layer's headers: FindCode() walks the chain.
//
// Result<T> is a T or an Error (std::expected); Fail(err) makes its error side:
//   Result<int> Parse(std::string_view s) { if (s.empty()) return Fail(Error("empty")); ... }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hubwarden {

enum class CodeDomain : uint8_t {
  kSQLite,     // code: primary result code, extended: extended result code
  kTransport,  // code: a gRPC-style status code (3 = invalid argument, 5 = not found, ...)
  kZip,        // code: a Z/IP client library result code
  kErrno,      // code: errno
  kHTTP,       // code: an HTTP status
};

struct ErrorCode {
  CodeDomain domain;
  int code = 0;
  int extended = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with this message and no cause.
  explicit Error(std::string message);

  // A sentinel: an error with its own identity, to be declared once as a constant.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  // An error whose text is given in full but which keeps `cause` for Is()/FindCode()
  // (Go's fmt.Errorf with %w anywhere in the text).
  static Error WithCause(std::string message, Error cause);
  // An error carrying a code of another domain.
  static Error WithCode(std::string message, ErrorCode code, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included ("open: begin: disk I/O error"); "" for no error.
  const std::string& Message() const;
  // The direct cause, or no error.
  Error Cause() const;
  // The code attached to this link only.
  std::optional<ErrorCode> Code() const;

  // True when both are the same error value (sentinel identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::optional<ErrorCode> code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Wraps `cause` behind `context`: "context: cause". Wrapping no error gives no error.
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An error with the formatted text whose cause is `cause` (Go's "...: %w" where the cause's
// text already appears in the arguments): Errorw(err, "cannot dial fwup: {}", err).
template <typename... Args>
Error Errorw(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<Args>(args)...), cause);
}

// True when `target` is `err` or any error in its cause chain.
bool Is(const Error& err, const Error& target);

// The first code of `domain` in the chain of `err`.
std::optional<ErrorCode> FindCode(const Error& err, CodeDomain domain);

// Transport status codes (the gRPC numbering), for WithCode({CodeDomain::kTransport, ...})
// by layers that must not link the RPC library.
namespace transport {
inline constexpr int kOK = 0;
inline constexpr int kCanceled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kAlreadyExists = 6;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kUnauthenticated = 16;
}  // namespace transport

// The transport status carried in the chain of `err`: kOK for no error, the first
// kTransport code found, else kUnknown.
inline int TransportStatus(const Error& err) {
  if (!err) return transport::kOK;
  auto c = FindCode(err, CodeDomain::kTransport);
  return c ? c->code : transport::kUnknown;
}

// The text printed by the program's top level for "ERROR: %+v": the full chain.
std::string FullChain(const Error& err);

// A std::expected that may not be dropped: a caller that means to ignore one says so with
// (void) and why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From the plain std::expected that and_then(), transform() and the like give.
  Result(Base e) : Base(std::move(e)) {}  // NOLINT
  // Copies and moves written out: clang (the lock checks) cannot declare the implicit ones of
  // a Result<std::any>, where std::expected's constraints then depend on themselves.
  Result(const Result& o) : Base(static_cast<const Base&>(o)) {}
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(static_cast<Base&&>(o)) {}
  Result& operator=(const Result& o) {
    Base::operator=(static_cast<const Base&>(o));
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_assignable_v<Base>) {
    Base::operator=(static_cast<Base&&>(o));
    return *this;
  }
};

// Unexpected(err) builds the error side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace hubwarden

template <>
struct fmt::formatter<hubwarden::Error> : fmt::formatter<std::string_view> {
  auto format(const hubwarden::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
