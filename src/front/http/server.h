// The gateway's HTTP API: one supervised service that serves the registration endpoint,
// the OAuth 2.0 server with its login pages (oauth.h) and the REST groups "/api/v1" and
// "/api/v2" (resources.h) on one address, plain or HTTPS (TLSConfig), and with TunnelAddr a
// second listener for the cloud's tunnels only, whose connections count apart from every
// client address.
//
// The daemon fills the settings and Services and hands the server to the supervisor; Run
// listens, adds the routes (Configure) and serves until Stop. A connection that waits for
// a request holds no thread: one serving loop accepts and keeps the deadlines, and a
// bounded pool of workers serves the connections whose bytes arrive (server_conns.h,
// server_workers.h). The limits and time-outs are the k* constants below. Handlers are
// `Error(Context&)`; a returned error is answered by HTTPErrorHandler. A request whose Host
// is not the board's (AllowedHosts) is answered 421 before any route, except on the tunnel
// listener; failed sign-ins back off (Signins, signin_limiter.h).
//
//   auto s = std::make_shared<http::Server>();
//   s->Logger = logger;
//   s->Addr = "127.0.0.1:8080";
//   s->Services = services;
//   supervisor.Add("http", ..., s);  // Run() until Stop()
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/services.h"
#include "front/http/context.h"
#include "front/http/router.h"
#include "front/http/signin_limiter.h"
#include "front/http/values.h"
#include "services/authz/casbin_enforcer.h"
#include "services/driver/manager.h"
#include "services/events/bus.h"
#include "util/flag/values.h"
#include "util/log/logger.h"

namespace hubwarden::commands {
struct Handler;
}
namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::http {

// One catalogue's entries in file order, for a language tag ("" is not passed: the
// handler asks for "en"); the catalogue's error for an unknown or malformed tag. A tag's
// entries are the same on every call (the routes keep their answers).
using CatalogueLoader =
    std::function<Result<std::vector<std::pair<std::string, std::string>>>(std::string_view)>;

// Settings that the program carries no value for: the two clients' secrets and the postman
// client's redirect domain; and what the phone apps' client "mobile" may do besides its
// built-in rules.
struct Secrets {
  std::string PostmanSecret;
  std::string PostmanDomain;
  std::string MobileSecret;
  std::vector<std::string> UnknownKeys;  // keys of the file that none of the above reads
  // Exact redirect addresses "mobile" may use besides loopback and private-use schemes.
  std::vector<std::string> MobileRedirects;
  // An authorization-code request of "mobile" without a PKCE challenge is served (old apps).
  bool MobilePKCEOptional = false;
};

// Reads the TOML file of "-http-secrets": keys "postman_secret", "postman_domain",
// "mobile_secret" (strings), "mobile_redirects" (a list of absolute addresses without
// fragment), "mobile_pkce_optional" (a boolean), each optional; any other key is listed in
// `unknown_keys` (the caller warns of it). "initial_password", the one starting password that
// older versions gave every user made through the API, is still read (a string, or the file
// is refused) and not used: each such user now gets a password of its own. Refused when
// group or others may read the file.
Result<Secrets> LoadSecrets(const std::string& path);

class Enforcer;
struct Resources;

// The stores and services behind the routes, handed to the server whole.
struct Services {
  std::shared_ptr<commands::Handler> Handler;  // the command layer, for the resource servers
  std::shared_ptr<driver::Manager> Drivers;    // its driver manager (the test push's messaging)
  std::shared_ptr<events::Emitter> Emitter;
  std::shared_ptr<automation::Thread> AutomationThread;  // runs scenes on demand
  std::shared_ptr<core::TokenService> TokenService;
  std::shared_ptr<core::RegistrationService> RegistrationService;
  std::shared_ptr<core::SiteService> SiteService;
  std::shared_ptr<core::LocationService> LocationService;
  std::shared_ptr<core::UserService> UserService;
  std::shared_ptr<core::UserDeviceService> UserDeviceService;
  std::shared_ptr<core::UserDeviceLocationService> UserDeviceLocationService;
  std::shared_ptr<core::PlaceService> PlaceService;
  std::shared_ptr<core::BeaconService> BeaconService;
  std::shared_ptr<core::MacroService> MacroService;
  std::shared_ptr<core::MacroLogService> MacroLogService;
  std::shared_ptr<core::SceneService> SceneService;
  std::shared_ptr<core::ThermostatService> ThermostatService;
  std::shared_ptr<core::GatewayService> GatewayService;
  std::shared_ptr<core::DeviceService> DeviceService;
  std::shared_ptr<core::ReportService> ReportService;
  std::shared_ptr<core::EnergyService> EnergyService;
  std::shared_ptr<core::UserActivityService> UserActivityService;
  std::shared_ptr<core::AlertService> AlertService;
  std::shared_ptr<core::AccessTokenService> AccessTokenService;
  std::shared_ptr<authz::PolicyChecker> Enforcer;  // the site permissions
};

class Server {
 public:
  // Connections served at once (a worker each), and per client address; a connection
  // whose request arrived beyond either waits for a worker.
  static constexpr int kMaxConnections = 32;
  static constexpr int kMaxPeerConnections = 8;
  // Connections waiting for a request (no thread); and per client address, waiting or
  // served. A new connection beyond its address's limit replaces that address's oldest
  // connection that never sent a byte, or is answered 503 (Retry-After) and closed; beyond
  // kMaxIdleConnections the address with the most waiting gives up its longest idle one
  // (the new connection is refused when that is its own address).
  static constexpr int kMaxIdleConnections = 256;
  static constexpr int kMaxPeerIdleConnections = 64;
  // The tunnel listener's connections, all of them counted as one client apart from the
  // others: served at once (on top of kMaxConnections), and waiting or served.
  static constexpr int kMaxTunnelConnections = 8;
  static constexpr int kMaxTunnelIdleConnections = 64;
  // A waiting connection that sends nothing for this long is closed (its request already
  // on the way is served, with "Connection: close"); one that waits this long for a thread
  // is answered 503 (Retry-After).
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // The TLS handshake, request line and headers of a request, in all.
  static constexpr std::chrono::seconds kHeaderTimeout{15};
  // Reading a body, writing an answer.
  static constexpr std::chrono::seconds kIOTimeout{360};
  // Reading a tunnelled request's body (the tunnel writes it whole, at once).
  static constexpr std::chrono::seconds kTunnelBodyTimeout{15};
  // What Stop gives running requests.
  static constexpr std::chrono::seconds kStopTimeout{5};

  log::LoggerPtr Logger;
  std::string Addr;
  // The cloud tunnels' own listener, plain HTTP, opened by Listen beside Addr: in the daemon
  // "unix:<path>", a Unix socket of mode 0600 whose connections from any other process are
  // closed unanswered (so only the tunnels of this process reach it); or a loopback address
  // ("127.0.0.1:0"); empty for none. Its requests carry Context::Tunnel.
  std::string TunnelAddr;
  std::shared_ptr<http::TLSConfig> TLSConfig;  // HTTPS when set
  http::Services Services;
  // The bearer middleware (tests); empty: the OAuth server's tokens.
  Middleware Authenticate;
  // Adds routes after the table's (the event websocket's "/app/:key").
  std::function<void(Router&)> ConfigureHook;
  // The retries of a failed report range read (energy), while the request lasts.
  flag::RetryStrategy ReportRangeStrategy;
  CatalogueLoader Catalogues;  // "/i18n/..."
  http::Secrets Secrets;       // of LoadSecrets
  // The names besides IP addresses and "localhost" that a request's Host may give (the
  // board's own names, the daemon's setting); any other Host is answered 421 alone, except
  // on the tunnel listener, whose requests carry the Host the cloud sends.
  std::vector<std::string> AllowedHosts;
  // The back-off of failed sign-ins, shared by the daemon's servers (kept across runs).
  std::shared_ptr<SigninLimiter> Signins = std::make_shared<SigninLimiter>();
  // The clock of the resources' timestamps and "today" (the system clock when empty).
  std::function<Time()> TimeNow;
  // Extra routes of "/api/v1" (after the table's servers), for the resource servers that
  // are added later and for tests.
  std::function<void(Group&, http::Enforcer&)> ExtraV1;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen(Addr), then Serve or, with TLSConfig, serves HTTPS; returns once stopped.
  Error Run();
  // Shutdown with kStopTimeout for the running requests.
  void Stop();
  // Closes the listeners and the idle connections; running requests may finish until ctx
  // ends (its error then), after which their Ctx ends and their connections close.
  Error Shutdown(const Ctx& ctx);
  // Opens the listener of `addr` (":8080": IPv6 and IPv4, see base/listen.h) and TunnelAddr's.
  Error Listen(const std::string& addr);
  // Adds the routes and serves the listeners of Listen until a stop.
  Error Serve();
  Error ServeTLS();
  // Routes of every server on e (see the table in server.cc).
  void Configure(Router& e);
  // The error answer {"message", "status"} of any error a handler returns.
  void HTTPErrorHandler(const Error& err, Context& c);
  // The status HTTPErrorHandler answers err with: an HTTPError's own, 401 for
  // ErrTokenNotFound and ErrInvalidAccessToken, else 500.
  static int ErrorStatus(const Error& err);
  // The status a request's answer goes out with once the handler chain returned err: the
  // error handler's for an error not answered yet, else the one the handler set.
  static int SentStatus(const Error& err, const Context& c);
  void Error_(Context& c, int code, const std::string& message);
  // The port the listener is bound to (0 before Listen); for tests started on port 0.
  int Port() const;
  // The tunnel listener's port (0 before Listen or without TunnelAddr).
  int TunnelPort() const;
  // The request log; masks secrets in "uri".
  static Middleware RequestLogger(log::LoggerPtr logger);
  // An exception escaping the handler becomes an error with its text (answered 500).
  static Middleware Recover(log::LoggerPtr logger);
  // One span per request of the tracer "gateway-http".
  static Middleware Trace();
  // 421 with nothing else for a request whose Host names no one of `names` (HostAllowed),
  // unless it came in on the tunnel listener.
  static Middleware CheckHost(std::vector<std::string> names);

 private:
  struct Impl;  // one serving run (server_frame.cc)
  Error StartServer(bool tls);
  Resources MakeResources(http::Enforcer& enforcer) const;
  mutable Mutex mu_;
  std::shared_ptr<Impl> impl_ ABSL_GUARDED_BY(mu_);  // the run of the last Listen
};

// The request URI with the values of secret query keys replaced by "xxxxx".
std::string MaskURI(std::string_view uri);

}  // namespace hubwarden::http
