// The route table of the REST API.
#include "front/rest/server.h"

#include "front/rest/alert_server.h"
#include "front/rest/catalogue_server.h"
#include "front/rest/device_json.h"
#include "front/rest/macro_server.h"
#include "front/rest/presence_server.h"
#include "front/rest/resources.h"
#include "front/rest/scene_server.h"
#include "front/signin/enforcer.h"
#include "front/signin/oauth.h"
#include "front/signin/user_server.h"

namespace hubwarden::rest {

using http::Middleware;
using http::Router;
using signin::AuthServer;
using signin::Enforcer;
using signin::OAuthServer;
using signin::RegistrationServer;
using signin::UserServer;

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

Resources Server::MakeResources(signin::Enforcer& enforcer) const {
  const rest::Services& s = Services;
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
  const rest::Services& s = Services;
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
      Authenticate ? Authenticate : signin::Authenticate(Logger, *st->oauth, s.UserService);

  // Identity.
  auto auth = e.MakeGroup("/api/v1");
  auth.Use(authn);
  st->auth = std::make_unique<AuthServer>(s.SiteService);
  st->auth->Configure(auth);

  // Version 1: the catalogues before the bearer middleware, then every resource server.
  st->v1_enforcer = std::make_unique<signin::Enforcer>(s.SiteService, s.Enforcer);
  auto v1 = e.MakeGroup("/api/v1");
  ConfigureI18n(v1, Catalogues);
  v1.Use(authn);
  st->users = std::make_unique<UserServer>(
      Logger, s.SiteService, s.UserService, s.UserDeviceService, s.Drivers, *st->v1_enforcer,
      UserServer::Ends{&st->oauth->Sessions(), s.AccessTokenService, s.Emitter});
  st->users->SetSigninLimiter(Signins);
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
  st->v2_enforcer = std::make_unique<signin::Enforcer>(s.SiteService, s.Enforcer);
  auto v2 = e.MakeGroup("/api/v2");
  v2.Use(authn);
  st->v2 = MakeResources(*st->v2_enforcer);
  ConfigurePlaces(v2, st->v2);

  e.Keep(st);  // the routes refer to it
}

}  // namespace hubwarden::rest
