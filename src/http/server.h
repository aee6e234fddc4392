// The HTTP API of the gateway: one supervised service serving the login and OAuth 2.0
// pages, the registration endpoint and the REST groups "/api/v1" and "/api/v2" on one
// address, plain or (with TLSConfig) HTTPS.
//
// The daemon fills the fields and hands the record to the supervisor. Run listens, adds
// the routes and serves until Stop. A connection that waits for a request holds no
// thread: one serving loop accepts (never waiting for a free thread) and keeps the
// deadlines; the idle worker threads themselves wait for the waiting connections' bytes
// (one epoll set), and the worker that sees a request's bytes serves it (bounded in
// number, and per client address, with an explicit stack size; beyond a limit the
// connection waits, ready, for the next worker that ends a connection; an idle worker
// ends after kIdleTimeout without an event); a plain keep-alive connection goes back to
// waiting after each answer. A connection that has served a request is closed only at its
// own idle time-out (one whose next request is already on its way then is served, with
// "Connection: close"), at a stop, or when all waiting places are taken and its address
// holds the most of them; a new connection beyond its address's limit takes the place of
// that address's oldest connection that never sent a byte, or is answered 503 with
// "Retry-After" and closed. With `TunnelAddr` a second listener (loopback only) takes the
// cloud tunnels' connections, counted apart from every client address with limits of their
// own. The request
// line and headers must arrive within kHeaderTimeout in all (not per read); bodies and
// answers get kIOTimeout; a request's Ctx ends when the client hangs up or when Stop gives
// up waiting. Stop lets running requests finish for at most 5 s. ":8080" listens on IPv6
// and IPv4, or IPv4 alone where IPv6 is missing.
//
// The HTTP API: `Server` (Boost.Beast 1.74 over Asio, TLS by Asio's OpenSSL stream; only
// `server_frame.cc` and `websocket.cc` include Beast), one serving loop (accepting never waits for
// a thread; the connections that wait for a request, new ones and plain keep-alive ones between
// requests, hold no thread: at most 256, 64 per client address, waiting or served (beyond that a
// new connection replaces the address's oldest one that never sent a byte, or gets 503 with
// Retry-After; beyond 256 the address with the most gives up its longest idle one), 60 s idle; the
// tunnel listener's connections (`TunnelAddr`) count apart, 64, 8 served, 32 websockets); it
// enforces the deadlines, woken only for one earlier than its next wake-up, and ends a request's
// `Ctx` when its client hangs up), worker threads that wait for the waiting
// connections' bytes themselves (epoll, one-shot) and serve them (at most 32 served, 8 per client
// address, 512 KiB stacks, kept for the next connection and joined by the serving loop;
// the TLS handshake, request line and headers within 15 s in all, bodies
// and answers 360 s; a header beyond 64 KiB is 431, or 414 when the request line is not complete, a
// malformed request 400, each answered before the connection closes), `Stop` waits 5 s for running
// requests; our router (segment tree: static, then `:param`, then `*`, with backtracking; the path
// matched as sent, each segment unescaped after the cut at its slashes, so `%2F` stays inside a
// parameter; 404 versus 405; groups capture middleware at registration and guard unknown paths
// under their prefix), binder (`Binding`: path, query for GET/DELETE/HEAD, JSON (at most 64 levels
// deep) or urlencoded/multipart body; 415, 400; bodies 1 MiB, uploads 8 MiB, else 413; a query or
// urlencoded body with a bad escape is 400 for every route, checked by the router after the route's
// middleware, so `FormValue` never reads a bad text as empty), JSON answers (`EncodeJSON`: ordered
// keys, shortest numbers, invalid UTF-8 replaced, HTML escaping); the OAuth 2.0 server, in-memory
// login sessions and the login/consent pages (`oauth.h`), bearer authentication and the site check
// `Enforcer` (`enforcer.h`), resource servers one file each (`user_server.cc`,
// `catalogue_server.cc`, `scene_server.cc`, `macro_server.cc`, ...); the JSON records other
// components reuse in their own files: `device_json.h` (`JSONDevice`, `JSONDeviceArray`,
// `JSONAttributes` over the history's newest report per capability, from memory in the daemon;
// `DeviceText`/`DeviceArrayText`, the same text written straight from the records, which the device
// routes answer, `ListingCache`: a site's listing and each device's answer kept while the device
// store's and the newest reports' generations (`core::Versioned`) and the second are unchanged,
// `UnitName`, `ParseDeviceRecord`), `location_json.h` (`JSONLocation`, `JSONPlace`),
// `thermostat_json.h` (`JSONThermostatSetting`), `JSONMeasurement` {"value", "unit"} in `values.h`;
// settings without a built-in value in the TOML file of `-http-secrets` (0600); the push hub
// `Pusher` and the upgraded websockets (`websocket.h`: a handler sets `Context::upgrade`, the frame
// answers the handshake on the connection's thread and hands the socket over); the event websocket
// `EventService` (`event_service.h`: GET "/app/:key", added by the servers' `ConfigureHook`; the
// message of each domain event, one visit per type, and the 25 report mappers; on both buses).
//
// Handlers are `Error(Context&)`; a returned error goes to `Server::HTTPErrorHandler` ({"message",
// "status"}; framework errors made by `HTTPError(code, message)` keep their status, "token not
// found"/"invalid access token" are 401, the rest 500: `Server::ErrorStatus`). Handlers that answer
// their own failures in plain text or empty do so through `c.String`/`c.NoContent`. The request log
// and the request span name the status that goes out (`Server::SentStatus`: the error handler's for
// an error not answered yet), not the one set when the handler returned.
//
// The gateway routes' operations on the box (Z-Wave include/exclude/abort, reboot, support,
// firmware update and info) act on this box whatever the path says, so they run only when
// ":gatewayId" names this box's gateway (its device; for the firmware its gateway row) in the
// path's site: the path's site is then the box's (the gateway context's), and the permission
// checked on it is the permission on the box; any other identifier is 404. Where the interface has
// no MAC address, `createGateway` refuses (409): its rows, without MAC, would match the box's own
// lookup.
//
// OAuth tokens are random (32 bytes, base64url); the token store keeps hashes only; password checks
// (bcrypt) run at most two at a time (`CheckPassword`). The bearer lookup of each request, its
// user and the site a handler checks are kept in memory while the main database's generation
// stays (`http/kept.h`), so a revoked grant or a changed user is seen by the next request.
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

#include "authz/casbin_enforcer.h"
#include "base/mutex.h"
#include "core/services.h"
#include "driver/manager.h"
#include "events/bus.h"
#include "flag/values.h"
#include "http/context.h"
#include "http/router.h"
#include "http/values.h"
#include "log/logger.h"

namespace hubwarden::commands {
struct Handler;
}
namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::http {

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
  // What Stop gives running requests.
  static constexpr std::chrono::seconds kStopTimeout{5};

  log::LoggerPtr Logger;
  std::string Addr;
  // The cloud tunnels' own listener ("127.0.0.1:0"; loopback only, empty for none), plain
  // HTTP, opened by Listen beside Addr.
  std::string TunnelAddr;
  std::shared_ptr<http::TLSConfig> TLSConfig;
  std::shared_ptr<commands::Handler> Handler;  // the command layer, for the resource servers
  std::shared_ptr<events::Emitter> Emitter;
  std::shared_ptr<automation::Thread> AutomationThread;  // runs scenes on demand
  Middleware Authenticate;
  std::function<void(Router&)> ConfigureHook;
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
  // The tunnel listener's port (0 before Listen or without TunnelAddr).
  int TunnelPort() const;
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
  mutable Mutex mu_;
  std::shared_ptr<Impl> impl_ ABSL_GUARDED_BY(mu_);  // the run of the last Listen
};

// The request URI with the values of secret query keys replaced by "xxxxx".
std::string MaskURI(std::string_view uri);

}  // namespace hubwarden::http
