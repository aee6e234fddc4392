// The REST resources of the home under "/api/v1" (places also under "/api/v2"): what
// every resource server shares and the Configure function of each.
//
// Every handler checks the permission first (`enforcer.Enforce`), then parses the path's
// identifiers, then looks records up; a record of another site is answered like a missing
// one (404). Changes are stored first and announced on the event bus afterwards, with the
// request's context.
//
// One Configure<Family> per server file (device_server.cc, control_server.cc: lights, power,
// locks, shutters and valves as one table-driven handler, location_server.cc, ...), added
// by Server::Configure in the order below. The signed-in user is CurrentUser(c); paged lists
// go through CheckPage (values.h); series through device_data.h.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services.h"
#include "front/http/router.h"
#include "front/rest/device_data.h"
#include "front/signin/enforcer.h"
#include "services/events/bus.h"
#include "util/flag/values.h"
#include "util/log/logger.h"

namespace hubwarden::commands {
struct Handler;
}
namespace hubwarden::driver {
class Manager;
}
namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::rest {

class ListingCache;
class SceneBinder;
class MacroBinder;

struct Resources {
  log::LoggerPtr Logger;
  signin::Enforcer* Enforcer = nullptr;
  std::shared_ptr<events::Emitter> Emitter;
  std::shared_ptr<commands::Handler> Handler;
  std::shared_ptr<driver::Manager> Drivers;
  std::shared_ptr<core::SiteService> Sites;
  std::shared_ptr<core::UserService> Users;
  std::shared_ptr<core::DeviceService> Devices;
  std::shared_ptr<core::LocationService> Locations;
  std::shared_ptr<core::PlaceService> Places;
  std::shared_ptr<core::ReportService> Reports;
  std::shared_ptr<core::ThermostatService> Thermostats;
  std::shared_ptr<core::GatewayService> Gateways;
  std::shared_ptr<core::EnergyService> Energy;
  std::shared_ptr<core::AccessTokenService> AccessTokens;
  std::shared_ptr<core::SceneService> Scenes;
  std::shared_ptr<core::MacroService> Macros;
  std::shared_ptr<core::MacroLogService> MacroLogs;
  std::shared_ptr<core::AlertService> Alerts;
  std::shared_ptr<core::UserActivityService> Activities;
  std::shared_ptr<core::BeaconService> Beacons;
  std::shared_ptr<core::UserDeviceService> Phones;
  std::shared_ptr<automation::Thread> Automation;  // runs scenes on demand
  // The binders of scene and macro bodies (macro_json.h); made for "/api/v1" only.
  std::shared_ptr<SceneBinder> SceneBodies;
  std::shared_ptr<MacroBinder> MacroBodies;
  std::shared_ptr<DeviceDataService> Data;
  std::shared_ptr<ListingCache> Listings;  // the device listings kept (none: nothing kept)
  flag::RetryStrategy RangeStrategy;
  // The clock of timestamps and of "today".
  std::function<Time()> Now = [] { return Time::Now(); };

  void Emit(const http::Context& c, events::EventPtr event) const {
    if (Emitter) Emitter->Emit(c.Ctx, std::move(event));
  }
};

// A route handler of a resource function.
inline http::Handler Bound(const Resources& r, Error (*f)(const Resources&, http::Context&)) {
  return [&r, f](http::Context& c) { return f(r, c); };
}

// The path parameter `name` as an identifier ("" is 0); the parser's error otherwise.
Result<int64_t> PathID(const http::Context& c, std::string_view name);
// The site's device of the path parameter deviceId; 404 when the site has none.
Result<core::Ref<core::Device>> PathDevice(const Resources& r, http::Context& c,
                                           const core::Site& site);
// The site's location of the path parameter locationId; 404 when the site has none.
Result<core::Ref<core::Location>> PathLocation(const Resources& r, http::Context& c,
                                               const core::Site& site);

// This box's gateway row (found by the box's MAC address through the command layer's
// gateway context) and the site that owns it; none while the box is not registered, the
// lookup fails or there is no command layer.
struct Box {
  int64_t Gateway = 0;
  int64_t Site = 0;
};
std::optional<Box> ThisBox(const Resources& r);

// The devices a control request addresses: the location of a non-empty ":locationId"
// (404 when the site has none) and its devices, else the device of a non-empty
// ":deviceId" (404 when none), else every device of the site.
struct Finder {
  static Result<core::List<core::Device>> FindAll(core::DeviceService& devices,
                                                  core::LocationService& locations,
                                                  http::Context& c, const core::Site& site);
};

// One operation per device in store order, stopping at the first failure.
Error ForEachDevice(const core::List<core::Device>& devices,
                    const std::function<Error(const core::Device&)>& op);

// The mean of the devices' last temperature reports (devices with the capability
// "temperature"; a failed read, no report or a report in a unit other than celsius or
// fahrenheit is skipped) in `unit`; none without any value. An unsupported `unit` fails.
Result<std::optional<double>> AvgTemperature(core::ReportService& reports,
                                             const core::List<core::Device>& devices,
                                             const std::string& unit);
// Whether t, read in UTC, falls on the date of `now` in the local zone.
bool IsToday(const Time& t, const Time& now);

// The manufacturer identifiers (decimal text) the Z-Wave driver knows of its live nodes, by
// node id. The stored address carries no manufacturer; this is where it is known.
using LiveManufacturers = std::map<int32_t, std::string>;
// The driver's nodes as read through the command layer; empty when it cannot be read (no
// Z-Wave driver, a network not started) or no device has a Z-Wave address.
LiveManufacturers ReadManufacturers(const Resources& r, const Ctx& ctx,
                                    const core::List<core::Device>& devices);
// The set-point range of one thermostat, by its manufacturer: the live node's in `live`,
// else the one its address names: "2" 4-28 °C in steps of 1, any other (or none known)
// 8-28 °C in steps of 0.5.
core::ThermostatRange RangeOf(const core::Device& device, const LiveManufacturers& live = {});
// The range every one of `ranges` accepts, in `unit`: the largest minimum, the smallest
// maximum and the largest resolution, starting from the widest finite range (answered as
// it is when there are no ranges).
core::ThermostatRange CommonThermostatRange(const std::vector<core::ThermostatRange>& ranges,
                                            const std::string& unit);
// The first present setting, replaced only by a strictly newer one; none for none.
core::Ref<core::ThermostatSetting> NewestSetting(
    const core::List<core::ThermostatSetting>& settings);

// The servers in the order of "/api/v1" (the sign-in's user endpoints come after the
// access tokens).
void ConfigureAccessTokens(http::Group& g, const Resources& r);
void ConfigureSites(http::Group& g, const Resources& r);
void ConfigureLocations(http::Group& g, const Resources& r);
void ConfigurePlaces(http::Group& g, const Resources& r);
void ConfigureScenes(http::Group& g, const Resources& r);
void ConfigureMacros(http::Group& g, const Resources& r);
void ConfigureGateways(http::Group& g, const Resources& r);
void ConfigureDevices(http::Group& g, const Resources& r);
void ConfigurePower(http::Group& g, const Resources& r);
void ConfigureLights(http::Group& g, const Resources& r);
void ConfigureSensors(http::Group& g,
                      const Resources& r);  // open/close, temperature, humidity, Nudgle
void ConfigureLocks(http::Group& g, const Resources& r);
void ConfigureRollerShutters(http::Group& g, const Resources& r);
void ConfigureGates(http::Group& g, const Resources& r);
void ConfigureValves(http::Group& g, const Resources& r);
void ConfigureThermostats(http::Group& g, const Resources& r);
void ConfigureEnergy(http::Group& g, const Resources& r);
void ConfigureAlerts(http::Group& g, const Resources& r);    // alert_server.cc
void ConfigureActivity(http::Group& g, const Resources& r);  // alert_server.cc
void ConfigureBeacons(http::Group& g, const Resources& r);   // presence_server.cc
void ConfigureCheckIns(http::Group& g, const Resources& r);  // presence_server.cc

}  // namespace hubwarden::rest
