// Beacons of a site's locations, and the phones' presence check-ins and check-outs of a
// site, a place or a beacon (recorded by the command layer's presence processor).
#pragma once

#include <memory>

#include "command/commands/handler.h"
#include "core/services.h"
#include "front/http/enforcer.h"
#include "front/http/router.h"
#include "services/events/bus.h"

namespace hubwarden::http {

// {"id", "name", "uuid", "major", "minor", "active"}.
JSON JSONBeacon(const core::Beacon& b);

class BeaconServer {
 public:
  BeaconServer(std::shared_ptr<core::LocationService> locations,
               std::shared_ptr<core::BeaconService> beacons,
               std::shared_ptr<events::Emitter> emitter, Enforcer& enforcer)
      : locations_(std::move(locations)),
        beacons_(std::move(beacons)),
        emitter_(std::move(emitter)),
        enforcer_(enforcer) {}
  void Configure(Group& g);
  Error GetBeacons(Context& c);
  Error GetBeacon(Context& c);
  Error CreateOrUpdateBeacon(Context& c);
  Error DeleteBeacons(Context& c);
  Error DeleteBeacon(Context& c);

 private:
  // The path's location among the site's (404 otherwise).
  Result<core::Ref<core::Location>> SiteLocation(Context& c, const core::Site& site);
  // The beacon when it lies in a location of the site (and in `location` when given).
  Result<core::Ref<core::Beacon>> SiteBeacon(int64_t id, const core::Site& site,
                                             const core::Location* location);

  std::shared_ptr<core::LocationService> locations_;
  std::shared_ptr<core::BeaconService> beacons_;
  std::shared_ptr<events::Emitter> emitter_;
  Enforcer& enforcer_;
};

class CheckInServer {
 public:
  struct Stores {
    std::shared_ptr<core::SiteService> Sites;
    std::shared_ptr<core::UserService> Users;
    std::shared_ptr<core::UserDeviceService> Phones;
    std::shared_ptr<core::PlaceService> Places;
    std::shared_ptr<core::BeaconService> Beacons;
  };
  CheckInServer(Stores stores, std::shared_ptr<const commands::PresenceCommands> handler)
      : st_(std::move(stores)), handler_(std::move(handler)) {}
  void Configure(Group& g);

 private:
  enum class Kind { kSite, kPlace, kBeacon };
  Error Execute(Context& c, Kind kind, bool in);

  Stores st_;
  std::shared_ptr<const commands::PresenceCommands> handler_;
};

}  // namespace hubwarden::http
