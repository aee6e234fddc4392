// Beacons of a site's locations, and the phones' presence check-ins and check-outs of a
// site, a place or a beacon (recorded by the command layer's presence processor).
#pragma once

#include <memory>

#include "command/commands/handler.h"
#include "core/services.h"
#include "front/http/router.h"
#include "front/signin/enforcer.h"
#include "services/events/bus.h"

namespace hubwarden::rest {

// {"id", "name", "uuid", "major", "minor", "active"}.
http::JSON JSONBeacon(const core::Beacon& b);

class BeaconServer {
 public:
  BeaconServer(std::shared_ptr<core::LocationService> locations,
               std::shared_ptr<core::BeaconService> beacons,
               std::shared_ptr<events::Emitter> emitter, signin::Enforcer& enforcer)
      : locations_(std::move(locations)),
        beacons_(std::move(beacons)),
        emitter_(std::move(emitter)),
        enforcer_(enforcer) {}
  void Configure(http::Group& g);
  Error GetBeacons(http::Context& c);
  Error GetBeacon(http::Context& c);
  Error CreateOrUpdateBeacon(http::Context& c);
  Error DeleteBeacons(http::Context& c);
  Error DeleteBeacon(http::Context& c);

 private:
  // The path's location among the site's (404 otherwise).
  Result<core::Ref<core::Location>> SiteLocation(http::Context& c, const core::Site& site);
  // The beacon when it lies in a location of the site (and in `location` when given).
  Result<core::Ref<core::Beacon>> SiteBeacon(int64_t id, const core::Site& site,
                                             const core::Location* location);

  std::shared_ptr<core::LocationService> locations_;
  std::shared_ptr<core::BeaconService> beacons_;
  std::shared_ptr<events::Emitter> emitter_;
  signin::Enforcer& enforcer_;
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
  void Configure(http::Group& g);

 private:
  enum class Kind { kSite, kPlace, kBeacon };
  Error Execute(http::Context& c, Kind kind, bool in);

  Stores st_;
  std::shared_ptr<const commands::PresenceCommands> handler_;
};

}  // namespace hubwarden::rest
