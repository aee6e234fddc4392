// The HTTP API of the gateway: one supervised service serving the login and OAuth 2.0
// pages, the registration endpoint and the REST groups "/api/v1" and "/api/v2" on one
// address, plain or (with TLSConfig) HTTPS.
//
// The daemon fills the fields and hands the record to the supervisor. Run listens, adds
// the routes and serves until Stop. A connection that waits for a request holds no
// thread: one serving loop accepts (never waiting for a free thread) and polls the
// waiting connections; once a request's bytes arrive the connection goes to a worker
// thread (bounded in number, and per client address, with an explicit stack size; a
// worker serves one connection after the other and ends after kIdleTimeout without one),
// and a plain keep-alive connection goes back to waiting after each answer. The request
// line and headers must arrive within kHeaderTimeout in all (not per read); bodies and
// answers get kIOTimeout; a request's Ctx ends when the client hangs up or when Stop gives
// up waiting. Stop lets running requests finish for at most 5 s. ":8080" listens on IPv6
// and IPv4, or IPv4 alone where IPv6 is missing.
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

#include "agent/http/context.h"
#include "agent/http/router.h"
#include "agent/http/values.h"
#include "agent/services.h"
#include "authz/casbin_enforcer.h"
#include "driver/manager.h"
#include "events/bus.h"
#include "flag/values.h"
#include "log/logger.h"

namespace hubwarden::commands {
struct Handler;
}
namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::agent::http {

// One catalogue's entries in file order, for a language tag ("" is not passed: the
// handler asks for "en"); the catalogue's error for an unknown or malformed tag.
using CatalogueLoader =
    std::function<Result<std::vector<std::pair<std::string, std::string>>>(std::string_view)>;

// Settings that the program carries no value for: the two clients' secrets, the postman
// client's redirect domain and the initial password of users made through the API.
struct Secrets {
  std::string postman_secret;
  std::string postman_domain;
  std::string mobile_secret;
  std::string initial_password;
  std::vector<std::string> unknown_keys;  // keys of the file that none of the above reads
};

// Reads the TOML file of "-http-secrets": keys "postman_secret", "postman_domain",
// "mobile_secret", "initial_password" (each optional); any other key is listed in
// `unknown_keys` (the caller warns of it). Refused when group or others may read the file.
Result<Secrets> LoadSecrets(const std::string& path);

class Enforcer;
struct Resources;

class Server {
 public:
  // Connections served at once (a worker each), and per client address; a connection
  // whose request arrived beyond either waits for a worker.
  static constexpr int kMaxConnections = 32;
  static constexpr int kMaxPeerConnections = 8;
  // Connections waiting for a request (no thread), and per client address; beyond either
  // the oldest idle one (of that client, or of all) is closed.
  static constexpr int kMaxIdleConnections = 256;
  static constexpr int kMaxPeerIdleConnections = 32;
  // A waiting connection that sends nothing for this long is closed; so is one that waits
  // this long for a thread.
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // The TLS handshake, request line and headers of a request, in all.
  static constexpr std::chrono::seconds kHeaderTimeout{15};
  // Reading a body, writing an answer.
  static constexpr std::chrono::seconds kIOTimeout{360};

  log::LoggerPtr Logger;
  std::string Addr;
  std::shared_ptr<http::TLSConfig> TLSConfig;
  std::shared_ptr<commands::Handler> Handler;  // the command layer, for the resource servers
  std::shared_ptr<events::Emitter> Emitter;
  std::shared_ptr<automation::Thread> AutomationThread;  // runs scenes on demand
  Middleware Authenticate;
  std::function<void(Router&)> ConfigureHook;
  std::shared_ptr<agent::TokenService> TokenService;
  std::shared_ptr<agent::RegistrationService> RegistrationService;
  std::shared_ptr<agent::SiteService> SiteService;
  std::shared_ptr<agent::LocationService> LocationService;
  std::shared_ptr<agent::UserService> UserService;
  std::shared_ptr<agent::UserDeviceService> UserDeviceService;
  std::shared_ptr<agent::UserDeviceLocationService> UserDeviceLocationService;
  std::shared_ptr<agent::PlaceService> PlaceService;
  std::shared_ptr<agent::BeaconService> BeaconService;
  std::shared_ptr<agent::MacroService> MacroService;
  std::shared_ptr<agent::MacroLogService> MacroLogService;
  std::shared_ptr<agent::SceneService> SceneService;
  std::shared_ptr<agent::ThermostatService> ThermostatService;
  std::shared_ptr<agent::GatewayService> GatewayService;
  std::shared_ptr<agent::DeviceService> DeviceService;
  std::shared_ptr<agent::ReportService> ReportService;
  std::shared_ptr<agent::EnergyService> EnergyService;
  std::shared_ptr<agent::UserActivityService> UserActivityService;
  std::shared_ptr<agent::AlertService> AlertService;
  std::shared_ptr<agent::AccessTokenService> AccessTokenService;
  std::shared_ptr<authz::PolicyChecker> Enforcer;
  flag::RetryStrategy ReportRangeStrategy;
  // Ours: the command layer's driver manager (the test push's messaging driver), the
  // catalogues of "/i18n/..." and the settings of LoadSecrets.
  std::shared_ptr<driver::Manager> Drivers;
  CatalogueLoader Catalogues;
  http::Secrets Secrets;
  // The clock of the resources' timestamps and "today" (the system clock when empty).
  std::function<Time()> TimeNow;
  // Extra routes of "/api/v1" (after the table's servers), for the resource servers that
  // are added later and for tests.
  std::function<void(Group&, http::Enforcer&)> ExtraV1;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Run();
  void Stop();
  Error Shutdown(const Ctx& ctx);
  Error Listen(const std::string& addr);
  Error Serve();
  Error ServeTLS();
  // Routes of every server on e (see the table in server.cc).
  void Configure(Router& e);
  // The error answer {"message", "status"} of any error a handler returns.
  void HTTPErrorHandler(const Error& err, Context& c);
  // The status HTTPErrorHandler answers err with.
  static int ErrorStatus(const Error& err);
  // The status a request's answer goes out with once the handler chain returned err: the
  // error handler's for an error not answered yet, else the one the handler set.
  static int SentStatus(const Error& err, const Context& c);
  void Error_(Context& c, int code, const std::string& message);
  // The port the listener is bound to (0 before Listen); for tests started on port 0.
  int Port() const;
  // The request log; masks secrets in "uri".
  static Middleware RequestLogger(log::LoggerPtr logger);
  // An exception escaping the handler becomes an error with its text (answered 500).
  static Middleware Recover(log::LoggerPtr logger);
  // One span per request of the tracer "gateway-http".
  static Middleware Trace();

  struct Impl;

 private:
  Error StartServer(bool tls);
  Resources MakeResources(http::Enforcer& enforcer) const;
  mutable std::mutex mu_;
  std::shared_ptr<Impl> impl_;
};

// The request URI with the values of secret query keys replaced by "xxxxx".
std::string MaskURI(std::string_view uri);

}  // namespace hubwarden::agent::http
