// The brake on password guessing at every password check: the sign-ins (the login form and
// the password grant), the old-password checks of the user routes, the clients' secrets at
// the token endpoint (kept apart: "client:<address>" and "client:<id>").
//
// Failures back off per client address: after kFreeFailures in a row each further failure
// closes the address for a doubling delay (1 s, 2 s, ... up to kMaxDelay), and at most
// kHourlyFailures an hour are allowed per address. A login that exists backs off the same way
// over the failures of every address, but only for the addresses that have failed it: an
// address that has not (the owner's phone) still signs in at once, and one that fails it
// while it backs off is closed for it from then on, so a guesser that changes its address
// gets one try per address. A refusal is answered at once with the time to wait; nothing
// waits for a back-off on a thread. A success clears the address's run of failures.
//
// Password hashing is slow and runs at most kSlots at a time; a check waits for a slot with
// the addresses that signed in before first, then the addresses without a record, then the
// failing ones (the fewer failures the sooner). An address has at most one check running
// or waiting once it has failed (kSlots before), and a failing address finds no room once
// kMaxWaiting checks wait. So guessers neither lock the owner out nor starve the owner's
// check of slots.
//
// Memory is bounded: at most kMaxAddresses addresses and kMaxLogins logins are kept (the
// oldest record goes first, addresses that signed in last) and kMaxLoginAddresses
// addresses per login; a record is forgotten kForget after its last failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"
#include "front/http/context.h"

namespace hubwarden::signin {

class SigninLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{15 * 60};
  static constexpr int kHourlyFailures = 100;
  static constexpr std::chrono::seconds kForget{3600};
  static constexpr int kSlots = 2;
  static constexpr int kMaxWaiting = 8;
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kMaxLogins = 1024;
  static constexpr size_t kMaxLoginAddresses = 64;

  // `now`: the clock of the back-off (tests step it).
  explicit SigninLimiter(std::function<Clock::time_point()> now = Clock::now);
  SigninLimiter(const SigninLimiter&) = delete;
  SigninLimiter& operator=(const SigninLimiter&) = delete;

  class Attempt;
  // Admits one sign-in of `login` from `address` and holds a check slot for it (waiting for
  // one behind the checks running now), or refuses it at once.
  Attempt Begin(std::string_view address, std::string_view login);

  // Whether `address` is refused now for `login` (tests, the log).
  bool Refused(std::string_view address, std::string_view login);
  size_t Addresses();
  size_t Logins();
  size_t Waiting();  // checks waiting for a slot

 private:
  struct Address {
    int run = 0;  // failures in a row
    Clock::time_point closed_until{};
    Clock::time_point hour_start{};
    int hour_failures = 0;
    Clock::time_point last{};  // the last failure, or success
    bool signed_in = false;    // a success since its record began
    int checks = 0;            // running or waiting
  };
  struct Login {
    int run = 0;
    Clock::time_point closed_until{};
    Clock::time_point last{};
    std::vector<std::string> failed_by;  // oldest first
  };
  struct Waiter {
    int priority;
    uint64_t seq;
    auto operator<=>(const Waiter&) const = default;
  };
  // The refusal's wait, or zero when admitted.
  std::chrono::seconds Closed(Clock::time_point now, const std::string& address,
                              const std::string& login) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Finish(const std::string& address, const std::string& login, int outcome);
  Address& AddressEntry(const std::string& address, Clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Login& LoginEntry(const std::string& login, Clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static Clock::time_point Delay(int run, Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  CondVar cv_;
  std::map<std::string, Address, std::less<>> addresses_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Login, std::less<>> logins_ ABSL_GUARDED_BY(mu_);
  std::set<Waiter> waiting_ ABSL_GUARDED_BY(mu_);
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
};

// One admitted (or refused) sign-in. Admitted: it holds a check slot until Done or its end;
// Done records what the password check gave (no error: signed in; a wrong password or an
// unknown login: a failure; any other error: nothing).
class SigninLimiter::Attempt {
 public:
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&&) = delete;
  ~Attempt();
  bool Admitted() const { return limiter_ != nullptr; }
  // The wait of a refused attempt, at least 1 s.
  std::chrono::seconds RetryAfter() const { return retry_after_; }
  void Done(const Error& check);

 private:
  friend class SigninLimiter;
  Attempt(SigninLimiter* limiter, std::string address, std::string login,
          std::chrono::seconds retry_after)
      : limiter_(limiter),
        address_(std::move(address)),
        login_(std::move(login)),
        retry_after_(retry_after) {}
  SigninLimiter* limiter_;
  std::string address_, login_;
  std::chrono::seconds retry_after_;
};

// The answer's text of a refused attempt: "too many failed sign-ins: try again later".
extern const char* const kTooManySignins;

// The address a request's sign-in counts against: the client's, or one for all the cloud
// tunnels' requests (they all come from the tunnel listener).
std::string SigninAddress(const http::Context& c);

}  // namespace hubwarden::signin
