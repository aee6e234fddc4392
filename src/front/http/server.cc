// Route configuration, the error answer and the frame's middleware.
#include "front/http/server.h"

#include <chrono>
#include <exception>

#include "base/host_names.h"
#include "base/text.h"
#include "front/http/alert_server.h"
#include "front/http/catalogue_server.h"
#include "front/http/device_json.h"
#include "front/http/enforcer.h"
#include "front/http/macro_server.h"
#include "front/http/oauth.h"
#include "front/http/presence_server.h"
#include "front/http/resources.h"
#include "front/http/scene_server.h"
#include "front/http/user_server.h"
#include "services/tracing/tracing.h"

namespace hubwarden::http {

namespace {

// Query keys whose values never reach the log.
constexpr std::string_view kSecretKeys[] = {
    "password", "client_secret", "access_token", "refresh_token", "code", SessionStore::kCookie};

}  // namespace

std::string MaskURI(std::string_view uri) {
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1);
  size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view part =
        query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    if (!first) out += '&';
    first = false;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    auto unescaped = QueryUnescape(key);
    bool secret = false;
    for (auto k : kSecretKeys) {
      if (unescaped && *unescaped == k) secret = true;
    }
    if (secret && eq != std::string_view::npos) {
      out += std::string(key) + "=xxxxx";
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

Middleware Server::RequestLogger(log::LoggerPtr logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next](Context& c) -> Error {
      std::string uri = MaskURI(c.Target);
      logger->Log({{"method", c.Method},
                   {"uri", uri},
                   {"remote-ip", c.RemoteIP},
                   {"user-agent", std::string(c.RequestHeader("User-Agent"))}});
      auto start = std::chrono::steady_clock::now();
      Error err = next(c);
      auto took = std::chrono::steady_clock::now() - start;
      // The status that goes out: an error not answered yet is answered by the error
      // handler once the chain has returned.
      logger->Log(
          {{"method", c.Method},
           {"uri", uri},
           {"status", SentStatus(err, c)},
           {"duration", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took))},
           {"err", err ? err.Message() : std::string()}});
      return err;
    };
  };
}

Middleware Server::Recover(log::LoggerPtr logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next](Context& c) -> Error {
      try {
        return next(c);
      } catch (const std::exception& e) {
        logger->Log({{"msg", "[PANIC RECOVER]"}, {"err", std::string(e.what()).substr(0, 4096)}});
        return Error(e.what());
      } catch (...) {
        logger->Log({{"msg", "[PANIC RECOVER]"}, {"err", "unknown failure"}});
        return Error("unknown failure");
      }
    };
  };
}

Middleware Server::Trace() {
  return [](http::Handler next) -> http::Handler {
    return [next](Context& c) -> Error {
      static const tracing::Tracer tracer = tracing::GetTracer("gateway-http");
      std::string name = c.Route.empty() ? c.Method + " " + c.Path : c.Route;
      auto [ctx, span] = tracer.Start(
          c.Ctx, name, {{"http.method", c.Method}, {"http.target", MaskURI(c.Target)}});
      Ctx outer = c.Ctx;
      c.Ctx = ctx;
      Error err;
      try {
        err = next(c);
      } catch (const std::exception& e) {  // the span ends; recovery answers the failure
        c.Ctx = outer;
        span->RecordError(Error(e.what()));
        span->End();
        throw;
      }
      c.Ctx = outer;
      span->SetAttribute("http.status_code", std::to_string(SentStatus(err, c)));
      if (err) span->RecordError(err);
      span->End();
      return err;
    };
  };
}

Middleware Server::CheckHost(std::vector<std::string> names) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(names));
  return [allowed](http::Handler next) -> http::Handler {
    return [allowed, next](Context& c) -> Error {
      if (c.Tunnel || HostAllowed(c.RequestHeader("Host"), *allowed)) return next(c);
      return c.String(421, "Misdirected Request\n");
    };
  };
}

void Server::Error_(Context& c, int code, const std::string& message) {
  JSON j = JSON::object();
  j["message"] = message;
  j["status"] = code;
  if (auto err = c.JSON(code, j)) Logger->Log({{"msg", "json response"}, {"err", err}});
}

int Server::ErrorStatus(const Error& err) {
  if (auto h = AsHTTPError(err)) return h->Code;
  if (Is(err, ErrTokenNotFound) || Is(err, ErrInvalidAccessToken)) return 401;
  return 500;
}

int Server::SentStatus(const Error& err, const Context& c) {
  return err && !c.Committed ? ErrorStatus(err) : c.Status;
}

void Server::HTTPErrorHandler(const Error& err, Context& c) {
  if (auto h = AsHTTPError(err)) return Error_(c, h->Code, h->Message);
  Error_(c, ErrorStatus(err), err.Message());
}

namespace {

// The state one configuration run makes; it lives as long as the routes that use it.
struct Configured {
  std::unique_ptr<OAuthServer> oauth;
  std::unique_ptr<RegistrationServer> registration;
  std::unique_ptr<Enforcer> v1_enforcer, v2_enforcer;
  std::unique_ptr<UserServer> users;
  std::unique_ptr<AuthServer> auth;
  Resources v1, v2;
  std::shared_ptr<SceneBinder> scene_binder;
  std::shared_ptr<MacroBinder> macro_binder;
  std::unique_ptr<SceneServer> scenes;
  std::unique_ptr<MacroServer> macros;
  std::unique_ptr<AlertServer> alerts;
  std::unique_ptr<ActivityServer> activity;
  std::unique_ptr<BeaconServer> beacons;
  std::unique_ptr<CheckInServer> check_ins;
};

}  // namespace

Resources Server::MakeResources(http::Enforcer& enforcer) const {
  const http::Services& s = Services;
  Resources r;
  r.Logger = Logger;
  r.Enforcer = &enforcer;
  r.Emitter = s.Emitter;
  r.Handler = s.Handler;
  r.Drivers = s.Drivers;
  r.Sites = s.SiteService;
  r.Users = s.UserService;
  r.Devices = s.DeviceService;
  r.Locations = s.LocationService;
  r.Places = s.PlaceService;
  r.Reports = s.ReportService;
  r.Thermostats = s.ThermostatService;
  r.Gateways = s.GatewayService;
  r.Energy = s.EnergyService;
  r.AccessTokens = s.AccessTokenService;
  r.Data = std::make_shared<DeviceDataService>(s.ReportService);
  r.Listings = std::make_shared<ListingCache>();
  r.RangeStrategy = ReportRangeStrategy;
  if (TimeNow) r.Now = TimeNow;
  return r;
}

void Server::Configure(Router& e) {
  const http::Services& s = Services;
  auto st = std::make_shared<Configured>();
  // Root: registration, then the OAuth server with its pages.
  st->oauth = std::make_unique<OAuthServer>(Logger, s.TokenService, s.UserService, Secrets);
  st->oauth->SetSigninLimiter(Signins);
  st->registration =
      std::make_unique<RegistrationServer>(s.RegistrationService, s.Enforcer, s.Emitter);
  st->registration->Configure(e);
  st->oauth->Configure(e);
  // Made anew for each run (it refers to this run's OAuth server) unless one was given.
  Middleware authn =
      Authenticate ? Authenticate : http::Authenticate(Logger, *st->oauth, s.UserService);

  // Identity.
  auto auth = e.MakeGroup("/api/v1");
  auth.Use(authn);
  st->auth = std::make_unique<AuthServer>(s.SiteService);
  st->auth->Configure(auth);

  // Version 1: the catalogues before the bearer middleware, then every resource server.
  st->v1_enforcer = std::make_unique<http::Enforcer>(s.SiteService, s.Enforcer);
  auto v1 = e.MakeGroup("/api/v1");
  ConfigureI18n(v1, Catalogues);
  v1.Use(authn);
  st->users = std::make_unique<UserServer>(
      Logger, s.SiteService, s.UserService, s.UserDeviceService, s.Drivers, *st->v1_enforcer,
      UserServer::Ends{&st->oauth->Sessions(), s.AccessTokenService, s.Emitter});
  st->v1 = MakeResources(*st->v1_enforcer);
  ConfigureAccessTokens(v1, st->v1);
  st->users->Configure(v1);
  ConfigureSites(v1, st->v1);
  ConfigureLocations(v1, st->v1);
  ConfigurePlaces(v1, st->v1);
  st->scene_binder = std::make_shared<SceneBinder>(s.DeviceService);
  st->macro_binder = std::make_shared<MacroBinder>(Logger, s.DeviceService, s.LocationService,
                                                   s.SiteService, s.PlaceService, s.UserService,
                                                   s.SceneService, st->scene_binder);
  st->scenes = std::make_unique<SceneServer>(s.SceneService, s.DeviceService, *st->v1_enforcer,
                                             st->scene_binder, s.AutomationThread);
  st->scenes->Configure(v1);
  st->macros = std::make_unique<MacroServer>(
      MacroServer::Stores{s.MacroService, s.MacroLogService, s.SceneService, s.UserService},
      st->macro_binder, st->scene_binder, *st->v1_enforcer, s.Emitter);
  st->macros->Configure(v1);
  ConfigureGateways(v1, st->v1);
  ConfigureDevices(v1, st->v1);
  ConfigurePower(v1, st->v1);
  ConfigureLights(v1, st->v1);
  ConfigureSensors(v1, st->v1);
  ConfigureLocks(v1, st->v1);
  ConfigureRollerShutters(v1, st->v1);
  ConfigureGates(v1, st->v1);
  ConfigureValves(v1, st->v1);
  ConfigureThermostats(v1, st->v1);
  ConfigureEnergy(v1, st->v1);
  st->alerts = std::make_unique<AlertServer>(s.AlertService, *st->v1_enforcer);
  st->alerts->Configure(v1);
  st->activity = std::make_unique<ActivityServer>(
      s.UserActivityService, s.LocationService, s.DeviceService, s.ReportService, *st->v1_enforcer,
      TimeNow ? TimeNow : [] { return Time::Now(); });
  st->activity->Configure(v1);
  st->beacons = std::make_unique<BeaconServer>(s.LocationService, s.BeaconService, s.Emitter,
                                               *st->v1_enforcer);
  st->beacons->Configure(v1);
  st->check_ins = std::make_unique<CheckInServer>(
      CheckInServer::Stores{s.SiteService, s.UserService, s.UserDeviceService, s.PlaceService,
                            s.BeaconService},
      s.Handler);
  st->check_ins->Configure(v1);
  if (ExtraV1) ExtraV1(v1, *st->v1_enforcer);

  // Version 2: the places again, with an enforcer of their own.
  st->v2_enforcer = std::make_unique<http::Enforcer>(s.SiteService, s.Enforcer);
  auto v2 = e.MakeGroup("/api/v2");
  v2.Use(authn);
  st->v2 = MakeResources(*st->v2_enforcer);
  ConfigurePlaces(v2, st->v2);

  e.Keep(st);  // the routes refer to it
}

}  // namespace hubwarden::http
