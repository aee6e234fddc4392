// Beacons of a site's locations, and the phones' presence check-ins and check-outs of a
// site, a place or a beacon (recorded by the command layer's presence processor).
#pragma once

#include <memory>

#include "agent/http/enforcer.h"
#include "agent/http/router.h"
#include "agent/services.h"
#include "events/bus.h"

namespace hubwarden::commands {
struct Handler;
}

namespace hubwarden::agent::http {

// {"id", "name", "uuid", "major", "minor", "active"}.
JSON JSONBeacon(const agent::Beacon& b);

class BeaconServer {
 public:
  BeaconServer(std::shared_ptr<agent::LocationService> locations, std::shared_ptr<agent::BeaconService> beacons,
               std::shared_ptr<events::Emitter> emitter, Enforcer& enforcer)
      : locations_(std::move(locations)), beacons_(std::move(beacons)), emitter_(std::move(emitter)), enforcer_(enforcer) {}
  void Configure(Group& g);
  Error GetBeacons(Context& c);
  Error GetBeacon(Context& c);
  Error CreateOrUpdateBeacon(Context& c);
  Error DeleteBeacons(Context& c);
  Error DeleteBeacon(Context& c);

 private:
  // The path's location among the site's (404 otherwise).
  Result<agent::Ref<agent::Location>> SiteLocation(Context& c, const agent::Site& site);
  // The beacon when it lies in a location of the site (and in `location` when given).
  Result<agent::Ref<agent::Beacon>> SiteBeacon(int64_t id, const agent::Site& site, const agent::Location* location);

  std::shared_ptr<agent::LocationService> locations_;
  std::shared_ptr<agent::BeaconService> beacons_;
  std::shared_ptr<events::Emitter> emitter_;
  Enforcer& enforcer_;
};

class CheckInServer {
 public:
  struct Stores {
    std::shared_ptr<agent::SiteService> sites;
    std::shared_ptr<agent::UserService> users;
    std::shared_ptr<agent::UserDeviceService> phones;
    std::shared_ptr<agent::PlaceService> places;
    std::shared_ptr<agent::BeaconService> beacons;
  };
  CheckInServer(Stores stores, std::shared_ptr<commands::Handler> handler)
      : st_(std::move(stores)), handler_(std::move(handler)) {}
  void Configure(Group& g);

 private:
  enum class Kind { kSite, kPlace, kBeacon };
  Error Execute(Context& c, Kind kind, bool in);

  Stores st_;
  std::shared_ptr<commands::Handler> handler_;
};

}  // namespace hubwarden::agent::http
