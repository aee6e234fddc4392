/*
 * Turns a phone's report of arriving or leaving into a stored presence record and the events that
 * follow from it. A public operation refuses null records, opens a tracing span, checks for
 * coordinates where it needs them and passes the span's context to a private rule. The rule takes
 * the lock, compares the report with the last stored record, writes the new one and only then
 * emits events, so nothing is announced when the write fails. The PresenceCommands methods at the
 * end just pass their calls on to the processor.
 */
#include "command/commands/presence.h"

#include <string>
#include <utility>

#include "base/mutex.h"
#include "command/commands/handler.h"
#include "services/events/events.h"
#include "services/tracing/tracing.h"

namespace hubwarden::commands {

// The extern declaration in the header gives this const external linkage. Without that header
// included first, the constant would be private to this translation unit and other users of the
// declaration would not link.
const Error ErrNoCoordinates = Error::Sentinel("no coordinates");

namespace {

// Covers a null site or beacon as well as the records its text names.
const Error kErrMissingRecord = Error::Sentinel("presence: missing user, phone or place");

std::string Id(int64_t id) { return std::to_string(id); }
// Flags are put on spans as the words true and false, not as booleans.
const char* Bool(bool b) { return b ? "true" : "false"; }

// One span per report: named after the operation, with the records' identifiers; the
// rule's error is recorded and the span ends with the operation.
class PresenceSpan {
 public:
  // Starts the span as a child of the caller's context and keeps the context that comes back,
  // which the operation must hand on to its rule.
  PresenceSpan(const Ctx& ctx, std::string_view op, const tracing::Attributes& attributes) {
    auto [c, s] =
        tracing::GetTracer(kCommandsTracer)
            .Start(ctx, std::string("UserDeviceLocationProcessor/") + std::string(op), attributes);
    ctx_ = c;
    // The fallback keeps span_ non-null, so the destructor and Done can use it without a test.
    span_ = s ? s : NoopSpan();
  }
  ~PresenceSpan() { span_->End(); }
  const Ctx& ctx() const { return ctx_; }
  // Hands the error back unchanged so that an operation can finish in one return statement. The
  // return value is computed before the destructor runs, so the error is recorded while the span
  // is still open.
  Error Done(Error err) {
    if (err) span_->RecordError(err);
    return err;
  }

 private:
  Ctx ctx_;
  std::shared_ptr<Span> span_;
};

// Writes to the span found in the given context, so the rules have to be called with
// PresenceSpan's ctx() for their flags to land on the report's own span.
void SetBool(const Ctx& ctx, std::string_view key, bool value) {
  ctx.GetSpan()->SetAttribute(key, Bool(value));
}

}  // namespace

// Without an emitter the event is dropped silently, while the presence records are still written.
void UserDeviceLocationProcessor::emit(const Ctx& ctx, events::EventPtr event) {
  if (Events) Events->Emit(ctx, std::move(event));
}

// --- tests ---

Result<bool> UserDeviceLocationProcessor::isCoordEvent(const Ctx& ctx,
                                                       const core::UserDevice& phone,
                                                       const core::Coordinates& c,
                                                       const char* event) {
  // Two outcomes are kept apart here: a failed Result is a store error and goes to the caller,
  // while a successful one holding a null record means there is no earlier report and gives false.
  auto last = UserDeviceLocationService->FindLastByCoordinates(ctx, phone, c);
  if (!last) return Fail(last.error());
  const auto& r = *last;
  // Latitude and longitude are compared for exact equality, which works because the rules store a
  // copy of the site's or place's own coordinates, not a measured position. If a site moves from
  // latitude 10.0 to 10.1, a record at 10.0 matches neither a check-in nor a check-out there.
  return r && r->Event == event && r->Coordinates && r->Coordinates->Latitude == c.Latitude &&
         r->Coordinates->Longitude == c.Longitude;
}

Result<bool> UserDeviceLocationProcessor::isBeaconEvent(const Ctx& ctx,
                                                        const core::UserDevice& phone,
                                                        const core::Beacon& beacon,
                                                        const char* event) {
  auto last = UserDeviceLocationService->FindLastByBeacon(ctx, phone, beacon);
  if (!last) return Fail(last.error());
  const auto& r = *last;
  // The same test as for coordinates, but keyed by the beacon's ID, so a beacon's position plays
  // no part.
  return r && r->Event == event && r->Beacon && r->Beacon->ID == beacon.ID;
}

Result<bool> UserDeviceLocationProcessor::isTrackingEnabled(const Ctx& ctx,
                                                            const core::UserDevice& phone,
                                                            const core::Site& site) {
  auto config = UserDeviceService->FindConfigBySite(ctx, phone, site);
  if (!config) return Fail(config.error());
  // A phone with no configuration for the site counts as not tracked; this is not an error.
  return *config && (*config)->Tracking;
}

// True when the user has at least one tracked phone and the last record of every tracked phone at
// the site is a check-out. With phones A (tracked, checked out) and B (untracked), B is skipped,
// counted ends at 1 and the result is true; if B were tracked and had no record yet, the result
// would be false.
Result<bool> UserDeviceLocationProcessor::isUserCheckedOut(const Ctx& ctx, const core::User& user,
                                                           const core::Site& site) {
  auto phones = UserDeviceService->FindAll(ctx, user);
  if (!phones) return Fail(phones.error());
  int counted = 0;
  for (const auto& phone : *phones) {
    auto tracking = isTrackingEnabled(ctx, *phone, site);
    if (!tracking) return Fail(tracking.error());
    if (!*tracking) continue;
    // Dereferences the site's coordinates unchecked: the public site operations have refused a
    // site without them before this runs.
    auto out = isCoordEvent(ctx, *phone, *site.Coordinates, core::kCheckOut);
    if (!out) return Fail(out.error());
    if (!*out) return false;
    ++counted;
  }
  // Zero means that no phone could vouch for the user's absence, so a user without phones, or with
  // only untracked ones, is not reported as checked out.
  return counted > 0;
}

// Stops at the first user who is not checked out. A site without users gives true, while one
// member without a tracked phone keeps the answer false for the whole site.
Result<bool> UserDeviceLocationProcessor::isAllCheckedOut(const Ctx& ctx, const core::Site& site) {
  auto users = UserService->FindAllBySite(ctx, site);
  if (!users) return Fail(users.error());
  for (const auto& user : *users) {
    auto out = isUserCheckedOut(ctx, *user, site);
    if (!out) return Fail(out.error());
    if (!*out) return false;
  }
  return true;
}

// --- rules ---

Error UserDeviceLocationProcessor::siteCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                                               const Ref<core::UserDevice>& phone,
                                               const Ref<core::Site>& site) {
  // Held until the rule returns, so the tests and the write form one step: two reports arriving
  // together cannot both see the old state and both announce an arrival.
  MutexLock l(mu_);
  auto in = isCoordEvent(ctx, *phone, *site->Coordinates, core::kCheckIn);
  if (!in) return in.error();
  // Has to be asked before Create. For a household of one tracked phone that last checked out, the
  // answer is true here; after the write the phone's own check-in would turn it false and
  // FirstUserEnterSite would not be sent.
  auto all_out = isAllCheckedOut(ctx, *site);
  if (!all_out) return all_out.error();
  auto tracking = isTrackingEnabled(ctx, *phone, *site);
  if (!tracking) return tracking.error();
  // Set ahead of the early return below, so the span of a report that changes nothing still shows
  // which test stopped it. The values describe the state before this report.
  SetBool(ctx, "checkedIn", *in);
  SetBool(ctx, "allCheckedOut", *all_out);
  SetBool(ctx, "trackingEnabled", *tracking);
  // A repeated check-in or an untracked phone is a success without effect, not an error.
  if (*in || !*tracking) return {};
  // Read once, so the record and its events carry the same instant.
  Time now = TimeNow();
  // The coordinates are copied into an object of the record's own, so later changes to the site
  // object do not reach it. The last field is the beacon, which stays null for a report made by
  // position.
  core::UserDeviceLocation record{phone, core::kCheckIn, now,
                                  std::make_shared<core::Coordinates>(*site->Coordinates), nullptr};
  if (Error err = UserDeviceLocationService->Create(ctx, record)) return err;
  emit(ctx, std::make_shared<events::UserEnterSite>(now, site, user));
  emit(ctx, std::make_shared<events::UserInSite>(now, site, user, true));
  if (*all_out) emit(ctx, std::make_shared<events::FirstUserEnterSite>(now, site, user));
  return {};
}

// Mirrors siteCheckIn with one difference in order: the question whether everybody is out comes
// after the write, not before it.
Error UserDeviceLocationProcessor::siteCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                                                const Ref<core::UserDevice>& phone,
                                                const Ref<core::Site>& site) {
  MutexLock l(mu_);
  auto out = isCoordEvent(ctx, *phone, *site->Coordinates, core::kCheckOut);
  if (!out) return out.error();
  auto tracking = isTrackingEnabled(ctx, *phone, *site);
  if (!tracking) return tracking.error();
  SetBool(ctx, "checkedOut", *out);
  SetBool(ctx, "trackingEnabled", *tracking);
  if (*out || !*tracking) return {};
  Time now = TimeNow();
  core::UserDeviceLocation record{phone, core::kCheckOut, now,
                                  std::make_shared<core::Coordinates>(*site->Coordinates), nullptr};
  if (Error err = UserDeviceLocationService->Create(ctx, record)) return err;
  emit(ctx, std::make_shared<events::UserLeftSite>(now, site, user));
  emit(ctx, std::make_shared<events::UserInSite>(now, site, user, false));
  // Asked once the record is stored, so that this phone's departure counts; before the write the
  // phone would still be checked in and the answer would be false. An error from here is returned
  // with the record written and the two events above already sent.
  auto all_out = isAllCheckedOut(ctx, *site);
  if (!all_out) return all_out.error();
  SetBool(ctx, "allCheckedOut", *all_out);
  if (*all_out) emit(ctx, std::make_shared<events::LastUserLeftSite>(now, site, user));
  return {};
}

// Serves both directions, with the flag choosing the event name, the span key and the
// announcement. Tracking is not consulted, because that setting is looked up per phone and site
// and a place report brings no site.
Error UserDeviceLocationProcessor::placeCheck(const Ctx& ctx, const Ref<core::User>& user,
                                              const Ref<core::UserDevice>& phone,
                                              const Ref<core::Place>& place, bool in) {
  MutexLock l(mu_);
  auto already =
      isCoordEvent(ctx, *phone, *place->Coordinates, in ? core::kCheckIn : core::kCheckOut);
  if (!already) return already.error();
  SetBool(ctx, in ? "checkedIn" : "checkedOut", *already);
  Time now = TimeNow();
  core::UserDeviceLocation record{phone, in ? core::kCheckIn : core::kCheckOut, now,
                                  std::make_shared<core::Coordinates>(*place->Coordinates),
                                  nullptr};
  // Unlike the site and beacon rules, this one writes before it looks at the repeat flag: a second
  // check-in at the same place adds another record but announces nothing.
  if (Error err = UserDeviceLocationService->Create(ctx, record)) return err;
  if (*already) return {};
  if (in) {
    emit(ctx, std::make_shared<events::UserEnterPlace>(now, place, user));
  } else {
    emit(ctx, std::make_shared<events::UserLeftPlace>(now, place, user));
  }
  return {};
}

// Compares by beacon, and uses the site only for the tracking setting and the events. The location
// goes into the events as given and may be null.
Error UserDeviceLocationProcessor::beaconCheck(const Ctx& ctx, const Ref<core::User>& user,
                                               const Ref<core::UserDevice>& phone,
                                               const Ref<core::Site>& site,
                                               const Ref<core::Location>& location,
                                               const Ref<core::Beacon>& beacon, bool in) {
  MutexLock l(mu_);
  auto already = isBeaconEvent(ctx, *phone, *beacon, in ? core::kCheckIn : core::kCheckOut);
  if (!already) return already.error();
  auto tracking = isTrackingEnabled(ctx, *phone, *site);
  if (!tracking) return tracking.error();
  SetBool(ctx, in ? "checkedIn" : "checkedOut", *already);
  SetBool(ctx, "trackingEnabled", *tracking);
  if (*already || !*tracking) return {};
  Time now = TimeNow();
  // The reverse of a site record: the coordinates stay null and the beacon is set, which is what
  // isBeaconEvent looks for on the next report.
  core::UserDeviceLocation record{phone, in ? core::kCheckIn : core::kCheckOut, now, nullptr,
                                  beacon};
  if (Error err = UserDeviceLocationService->Create(ctx, record)) return err;
  if (in) {
    emit(ctx, std::make_shared<events::UserEnterLocation>(now, site, location, user));
  } else {
    emit(ctx, std::make_shared<events::UserLeftLocation>(now, site, location, user));
  }
  return {};
}

// --- operations ---

Error UserDeviceLocationProcessor::SiteCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                                               const Ref<core::UserDevice>& phone,
                                               const Ref<core::Site>& site) {
  // Must come before the span, whose attributes read the IDs of these records. A call refused here
  // therefore leaves no span.
  if (!user || !phone || !site) return kErrMissingRecord;
  PresenceSpan span(
      ctx, "SiteCheckIn",
      {{"userID", Id(user->ID)}, {"deviceID", Id(phone->ID)}, {"siteID", Id(site->ID)}});
  // Checked inside the span, so this refusal is recorded on it, and before the rule, which
  // dereferences the coordinates.
  if (!site->Coordinates) return span.Done(ErrNoCoordinates);
  // The rule has released its lock by the time Done runs, so recording the error does not hold up
  // other reports.
  return span.Done(siteCheckIn(span.ctx(), user, phone, site));
}

Error UserDeviceLocationProcessor::SiteCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                                                const Ref<core::UserDevice>& phone,
                                                const Ref<core::Site>& site) {
  if (!user || !phone || !site) return kErrMissingRecord;
  PresenceSpan span(
      ctx, "SiteCheckOut",
      {{"userID", Id(user->ID)}, {"deviceID", Id(phone->ID)}, {"siteID", Id(site->ID)}});
  if (!site->Coordinates) return span.Done(ErrNoCoordinates);
  return span.Done(siteCheckOut(span.ctx(), user, phone, site));
}

// Follows the same steps as the site operations, with the place's ID on the span and the place's
// own coordinates as the key.
Error UserDeviceLocationProcessor::PlaceCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                                                const Ref<core::UserDevice>& phone,
                                                const Ref<core::Place>& place) {
  if (!user || !phone || !place) return kErrMissingRecord;
  PresenceSpan span(
      ctx, "PlaceCheckIn",
      {{"userID", Id(user->ID)}, {"deviceID", Id(phone->ID)}, {"placeID", Id(place->ID)}});
  if (!place->Coordinates) return span.Done(ErrNoCoordinates);
  return span.Done(placeCheck(span.ctx(), user, phone, place, true));
}

Error UserDeviceLocationProcessor::PlaceCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                                                 const Ref<core::UserDevice>& phone,
                                                 const Ref<core::Place>& place) {
  if (!user || !phone || !place) return kErrMissingRecord;
  PresenceSpan span(
      ctx, "PlaceCheckOut",
      {{"userID", Id(user->ID)}, {"deviceID", Id(phone->ID)}, {"placeID", Id(place->ID)}});
  if (!place->Coordinates) return span.Done(ErrNoCoordinates);
  return span.Done(placeCheck(span.ctx(), user, phone, place, false));
}

Error UserDeviceLocationProcessor::BeaconCheckIn(const Ctx& ctx, const Ref<core::User>& user,
                                                 const Ref<core::UserDevice>& phone,
                                                 const Ref<core::Site>& site,
                                                 const Ref<core::Location>& location,
                                                 const Ref<core::Beacon>& beacon) {
  // The location is left out of this test because it is optional; the span then shows locationID
  // 0. The site's coordinates are not required either, since the rule compares beacons.
  if (!user || !phone || !site || !beacon) return kErrMissingRecord;
  PresenceSpan span(ctx, "BeaconCheckIn",
                    {{"userID", Id(user->ID)},
                     {"deviceID", Id(phone->ID)},
                     {"siteID", Id(site->ID)},
                     {"locationID", Id(location ? location->ID : 0)},
                     {"beaconID", Id(beacon->ID)}});
  return span.Done(beaconCheck(span.ctx(), user, phone, site, location, beacon, true));
}

Error UserDeviceLocationProcessor::BeaconCheckOut(const Ctx& ctx, const Ref<core::User>& user,
                                                  const Ref<core::UserDevice>& phone,
                                                  const Ref<core::Site>& site,
                                                  const Ref<core::Location>& location,
                                                  const Ref<core::Beacon>& beacon) {
  if (!user || !phone || !site || !beacon) return kErrMissingRecord;
  PresenceSpan span(ctx, "BeaconCheckOut",
                    {{"userID", Id(user->ID)},
                     {"deviceID", Id(phone->ID)},
                     {"siteID", Id(site->ID)},
                     {"locationID", Id(location ? location->ID : 0)},
                     {"beaconID", Id(beacon->ID)}});
  // The final false selects the departure side of the rule shared with BeaconCheckIn.
  return span.Done(beaconCheck(span.ctx(), user, phone, site, location, beacon, false));
}

// --- the handler's forwarders ---

#define HW_PRESENCE_FORWARD(Op, ...)                                            \
  if (!UserDeviceLocationProcessor) return Error("presence processor not set"); \
  return UserDeviceLocationProcessor->Op(__VA_ARGS__)

// The macro expands to a null test and a return, so it has to be the last thing in the body.
// Without a processor the caller gets the error "presence processor not set" instead of a crash.
Error PresenceCommands::SiteCheckIn(const Ctx& ctx, const Ptr<core::User>& user,
                                    const Ptr<core::UserDevice>& phone,
                                    const Ptr<core::Site>& site) const {
  HW_PRESENCE_FORWARD(SiteCheckIn, ctx, user, phone, site);
}
Error PresenceCommands::SiteCheckOut(const Ctx& ctx, const Ptr<core::User>& user,
                                     const Ptr<core::UserDevice>& phone,
                                     const Ptr<core::Site>& site) const {
  HW_PRESENCE_FORWARD(SiteCheckOut, ctx, user, phone, site);
}
Error PresenceCommands::PlaceCheckIn(const Ctx& ctx, const Ptr<core::User>& user,
                                     const Ptr<core::UserDevice>& phone,
                                     const Ptr<core::Place>& place) const {
  HW_PRESENCE_FORWARD(PlaceCheckIn, ctx, user, phone, place);
}
Error PresenceCommands::PlaceCheckOut(const Ctx& ctx, const Ptr<core::User>& user,
                                      const Ptr<core::UserDevice>& phone,
                                      const Ptr<core::Place>& place) const {
  HW_PRESENCE_FORWARD(PlaceCheckOut, ctx, user, phone, place);
}
Error PresenceCommands::BeaconCheckIn(const Ctx& ctx, const Ptr<core::User>& user,
                                      const Ptr<core::UserDevice>& phone,
                                      const Ptr<core::Site>& site,
                                      const Ptr<core::Location>& location,
                                      const Ptr<core::Beacon>& beacon) const {
  HW_PRESENCE_FORWARD(BeaconCheckIn, ctx, user, phone, site, location, beacon);
}
Error PresenceCommands::BeaconCheckOut(const Ctx& ctx, const Ptr<core::User>& user,
                                       const Ptr<core::UserDevice>& phone,
                                       const Ptr<core::Site>& site,
                                       const Ptr<core::Location>& location,
                                       const Ptr<core::Beacon>& beacon) const {
  HW_PRESENCE_FORWARD(BeaconCheckOut, ctx, user, phone, site, location, beacon);
}

}  // namespace hubwarden::commands
