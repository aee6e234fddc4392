// Presence: the phones' arrivals at and departures from the home (a site), the user's own
// places and the home's beacons. The processor decides whether a report changes anything,
// writes one presence record per accepted report and announces the arrivals and
// departures, including the first member of a household coming home and the last one
// leaving. The presence of a phone is its last record at those coordinates or with that
// beacon; nothing is kept in memory.
//
// One lock serialises all six operations (tests, write and event deliveries run under
// it): a consumer of these events must not start a presence operation.
//
// A site or place without coordinates has no presence to compare: such a report is refused
// with ErrNoCoordinates (nothing written, nothing announced).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/services.h"
#include "services/events/bus.h"

namespace hubwarden::commands {

// "no coordinates": the site or place of a report has no position.
extern const Error ErrNoCoordinates;

// The name of the presence processor's tracer.
inline constexpr const char* kCommandsTracer = "hubwarden/commands";

class UserDeviceLocationProcessor {
 public:
  std::shared_ptr<core::UserService> UserService;
  std::shared_ptr<core::UserDeviceService> UserDeviceService;
  std::shared_ptr<core::UserDeviceLocationService> UserDeviceLocationService;
  std::shared_ptr<events::Emitter> Events;
  std::function<Time()> TimeNow = [] { return Time::Now(); };

  template <typename T>
  using Ref = std::shared_ptr<T>;

  Error SiteCheckIn(const Ctx& ctx, const Ref<core::User>& user, const Ref<core::UserDevice>& phone,
                    const Ref<core::Site>& site);
  Error SiteCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                     const Ref<core::UserDevice>& phone, const Ref<core::Site>& site);
  Error PlaceCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                     const Ref<core::UserDevice>& phone, const Ref<core::Place>& place);
  Error PlaceCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                      const Ref<core::UserDevice>& phone, const Ref<core::Place>& place);
  Error BeaconCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                      const Ref<core::UserDevice>& phone, const Ref<core::Site>& site,
                      const Ref<core::Location>& location, const Ref<core::Beacon>& beacon);
  Error BeaconCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                       const Ref<core::UserDevice>& phone, const Ref<core::Site>& site,
                       const Ref<core::Location>& location, const Ref<core::Beacon>& beacon);

 private:
  Error siteCheckIn(const Ctx& ctx, const Ref<core::User>& user, const Ref<core::UserDevice>& phone,
                    const Ref<core::Site>& site);
  Error siteCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                     const Ref<core::UserDevice>& phone, const Ref<core::Site>& site);
  Error placeCheck(const Ctx& ctx, const Ref<core::User>& user, const Ref<core::UserDevice>& phone,
                   const Ref<core::Place>& place, bool in);
  Error beaconCheck(const Ctx& ctx, const Ref<core::User>& user, const Ref<core::UserDevice>& phone,
                    const Ref<core::Site>& site, const Ref<core::Location>& location,
                    const Ref<core::Beacon>& beacon, bool in);

  Result<bool> isCoordEvent(const Ctx& ctx, const core::UserDevice& phone,
                            const core::Coordinates& c, const char* event);
  Result<bool> isBeaconEvent(const Ctx& ctx, const core::UserDevice& phone,
                             const core::Beacon& beacon, const char* event);
  Result<bool> isTrackingEnabled(const Ctx& ctx, const core::UserDevice& phone,
                                 const core::Site& site);
  Result<bool> isUserCheckedOut(const Ctx& ctx, const core::User& user, const core::Site& site);
  Result<bool> isAllCheckedOut(const Ctx& ctx, const core::Site& site);
  void emit(const Ctx& ctx, events::EventPtr event);

  Mutex mu_;
};

}  // namespace hubwarden::commands
