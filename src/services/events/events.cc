/*
 * Renders events as text and routes them to visitors. The String methods combine TypeName with
 * fields, and the file-local F overloads pick a field's text by its static type, so absent records
 * and errors read as <nil>. A second, shorter style prints bare identifiers through IDOf, where an
 * absent record reads as 0. The free Visit guards the virtual call against a null event, and the
 * SetDevice methods fill two fields from one device while an event is still being built.
 */
#include "services/events/events.h"

#include <absl/time/time.h>

#include "util/errtrack/errtrack.h"

namespace hubwarden::events {

namespace {

// Reads an identifier for the short text forms without dereferencing null. An absent record and a
// record whose ID is 0 therefore give the same text, such as site=0.
template <typename T>
int64_t IDOf(const std::shared_ptr<T>& p) {
  return p ? p->ID : 0;
}

// The field texts of the default text form.
std::string F(const Time& t) {
  // %E*S prints as many fractional digits as the time needs, so nine and a half seconds show as
  // 09.5 and nine whole seconds as 09. The offset and the zone abbreviation come from the time's
  // own zone.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t.ToAbsl(), t.Zone());
}
template <typename T>
std::string F(const std::shared_ptr<T>& p) {
  // Doubled braces are literal in fmt, so identifier 7 gives {ID:7}. The template needs no more
  // from the record than an ID that fmt can print, which lets one overload serve different record
  // types.
  return p ? fmt::format("{{ID:{}}}", p->ID) : std::string("<nil>");
}
std::string F(const std::vector<std::shared_ptr<core::Device>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The space goes in front of every element but the first: two devices with identifiers 4 and 5
    // give [{ID:4} {ID:5}], and an empty list gives [].
    if (i) out += ' ';
    out += F(list[i]);
  }
  return out + "]";
}
// An Error converts to true when it holds a failure, so success shows as <nil> rather than as an
// empty text.
std::string F(const Error& e) { return e ? e.Message() : std::string("<nil>"); }
// Strings go in unquoted and unescaped, so an empty version leaves nothing between the colon and
// the next space or brace.
std::string F(const std::string& s) { return s; }
std::string F(int32_t v) { return std::to_string(v); }
std::string F(int64_t v) { return std::to_string(v); }
// Without this overload a bool would be promoted to int and show as 1 or 0.
std::string F(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string NetcheckState::String() const {
  // Values other than 0 and 1 are possible because the field is a plain integer; 2 gives
  // events.NetcheckState(2).
  if (value == 0) return "online";
  if (value == 1) return "offline";
  return fmt::format("events.NetcheckState({})", value);
}

std::string ToString(const Event& event) { return event.String(); }

void Visit(const EventPtr& event, Visitor& visitor,
           const std::function<void(const Error&)>& report) {
  // The null test has to come before the virtual call at the end, which would otherwise
  // dereference null.
  if (!event) {
    Error err("cannot visit event: <nil>");
    // An empty std::function tests false, and calling one would throw std::bad_function_call. The
    // default argument is such an empty function, so that case goes to errtrack.
    if (report) {
      report(err);
    } else {
      errtrack::CaptureError(err);
    }
    return;
  }
  event->Visit(visitor);
}

std::string AccessTokenCreated::String() const {
  // In the format text {{ and }} are literal braces around the field, so a token with identifier 9
  // gives *events.AccessTokenCreated(&{AccessToken:{ID:9}}).
  return fmt::format("{}(&{{AccessToken:{}}})", TypeName(), F(AccessToken));
}

std::string AccessTokenDeleted::String() const {
  return fmt::format("{}(&{{AccessToken:{}}})", TypeName(), F(AccessToken));
}

std::string DeviceExcludeComplete::String() const {
  // fmt matches placeholders to arguments by position, with TypeName first, so a field added to
  // the text must be added at the same place in the argument list.
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{} Err:{}}})", TypeName(), F(Timestamp),
                     F(Site), F(Gateway), F(Err));
}

std::string DeviceExcludeNotFound::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceExcludeProgress::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceExcludeStarted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceIncludeComplete::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{} Err:{}}})", TypeName(), F(Timestamp),
                     F(Site), F(Gateway), F(Err));
}

std::string DeviceIncludeFound::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceIncludeProgress::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceIncludeStarted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Gateway:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Gateway));
}

std::string DeviceIncludeSuccess::String() const {
  // Devices goes through the list overload of F, so the brackets and separators are part of that
  // field's text.
  return fmt::format("{}(&{{Timestamp:{} Site:{} Devices:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Devices));
}

std::string DeviceRemoved::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Device:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Device));
}

std::string DeviceUpdated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Device:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Device));
}

std::string FirmwareUpToDate::String() const {
  return fmt::format("{}(&{{Gateway:{} Version:{}}})", TypeName(), F(Gateway), F(Version));
}

std::string FirmwareUpdateComplete::String() const {
  return fmt::format("{}(&{{Gateway:{} Version:{}}})", TypeName(), F(Gateway), F(Version));
}

std::string FirmwareUpdateFailure::String() const {
  return fmt::format("{}(&{{Gateway:{} Version:{} Err:{}}})", TypeName(), F(Gateway), F(Version),
                     F(Err));
}

std::string FirmwareUpdateProgress::String() const {
  return fmt::format("{}(&{{Gateway:{} Version:{} Progress:{}}})", TypeName(), F(Gateway),
                     F(Version), F(Progress));
}

std::string FirstUserEnterSite::String() const {
  // Timestamp is a field of this event but is left out here; site 3 and user 8 give
  // *events.FirstUserEnterSite(site=3,user=8).
  return fmt::format("{}(site={},user={})", TypeName(), IDOf(Site), IDOf(User));
}

std::string LastUserLeftSite::String() const {
  return fmt::format("{}(site={},user={})", TypeName(), IDOf(Site), IDOf(User));
}

std::string LocationCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Location:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Location));
}

std::string LocationDeleted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Location:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Location));
}

std::string LocationUpdated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Location:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Location));
}

std::string MacroActionCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Action:{}}})", TypeName(), F(Timestamp), F(Macro),
                     F(Action));
}

std::string MacroActionDeleted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Action:{}}})", TypeName(), F(Timestamp), F(Macro),
                     F(Action));
}

std::string MacroActivated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{}}})", TypeName(), F(Timestamp), F(Macro));
}

std::string MacroAlert::String() const { return fmt::format("{}(id={})", TypeName(), MacroID); }

std::string MacroCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{}}})", TypeName(), F(Timestamp), F(Macro));
}

std::string MacroDeactivated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{}}})", TypeName(), F(Timestamp), F(Macro));
}

std::string MacroDeleted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{}}})", TypeName(), F(Timestamp), F(Macro));
}

std::string MacroExecuted::String() const { return fmt::format("{}(id={})", TypeName(), MacroID); }

std::string MacroExecuting::String() const {
  // Unlike MacroExecuted, this prints the time too, and its number appears as ID:7 rather than
  // id=7.
  return fmt::format("{}(&{{Timestamp:{} ID:{}}})", TypeName(), F(Timestamp), F(ID));
}

std::string MacroExecutionFailure::String() const {
  return fmt::format("{}(&{{Timestamp:{} ID:{} Err:{}}})", TypeName(), F(Timestamp), F(ID), F(Err));
}

std::string MacroExecutionSkipped::String() const {
  return fmt::format("{}(&{{Timestamp:{} ID:{}}})", TypeName(), F(Timestamp), F(ID));
}

std::string MacroScheduleCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Schedule:{}}})", TypeName(), F(Timestamp),
                     F(Macro), F(Schedule));
}

std::string MacroScheduleDeleted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Schedule:{}}})", TypeName(), F(Timestamp),
                     F(Macro), F(Schedule));
}

std::string MacroTriggerCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Trigger:{}}})", TypeName(), F(Timestamp),
                     F(Macro), F(Trigger));
}

std::string MacroTriggerDeleted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{} Trigger:{}}})", TypeName(), F(Timestamp),
                     F(Macro), F(Trigger));
}

std::string MacroUpdated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Macro:{}}})", TypeName(), F(Timestamp), F(Macro));
}

std::string MotionAlert::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Device:{} Value:{}}})", TypeName(), F(Timestamp),
                     F(Site), F(Device), F(Value));
}

std::string NetcheckStatus::String() const {
  // F has no overload for NetcheckState, so the states are turned into text by their own String.
  return fmt::format("{}(lan={},wan={})", TypeName(), LAN.String(), WAN.String());
}

std::string OpenCloseAlert::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Device:{} Value:{}}})", TypeName(), F(Timestamp),
                     F(Site), F(Device), F(Value));
}

std::string SecurityAlarmBreached::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{}}})", TypeName(), F(Timestamp), F(Site));
}

std::string SecurityAlarmOff::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Location:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Location));
}

std::string SecurityAlarmOn::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} Location:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(Location));
}

std::string SiteAccessChanged::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} User:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(User));
}

std::string SiteAccessGranted::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} User:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(User));
}

std::string SiteAccessRevoked::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} User:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(User));
}

std::string Status::String() const {
  return fmt::format("{}(&{{FirmwareVersion:{} FirmwareUpdate:{} WiFiSignal:{}}})", TypeName(),
                     F(FirmwareVersion), F(FirmwareUpdate), F(WiFiSignal));
}

std::string ThermostatSetting::String() const {
  return fmt::format("{}(&{{Site:{} Location:{} Device:{} Setting:{}}})", TypeName(), F(Site),
                     F(Location), F(Device), F(Setting));
}

std::string UserCreated::String() const {
  return fmt::format("{}(&{{Timestamp:{} Site:{} User:{}}})", TypeName(), F(Timestamp), F(Site),
                     F(User));
}

std::string UserEnterLocation::String() const {
  // Site is a field here as well, but like Timestamp it does not reach the text.
  return fmt::format("{}(location={},user={})", TypeName(), IDOf(Location), IDOf(User));
}

std::string UserEnterPlace::String() const {
  return fmt::format("{}(place={},user={})", TypeName(), IDOf(Place), IDOf(User));
}

std::string UserEnterSite::String() const {
  return fmt::format("{}(site={},user={})", TypeName(), IDOf(Site), IDOf(User));
}

std::string UserInSite::String() const {
  // fmt prints a bool as true or false by itself, so InSite can be passed without F.
  return fmt::format("{}(site={},user={},in_site={})", TypeName(), IDOf(Site), IDOf(User), InSite);
}

std::string UserLeftLocation::String() const {
  return fmt::format("{}(location={},user={})", TypeName(), IDOf(Location), IDOf(User));
}

std::string UserLeftPlace::String() const {
  return fmt::format("{}(place={},user={})", TypeName(), IDOf(Place), IDOf(User));
}

std::string UserLeftSite::String() const {
  return fmt::format("{}(site={},user={})", TypeName(), IDOf(Site), IDOf(User));
}

// Sets two fields from one device so that they agree. Null clears both, and Timestamp is left as
// it was. The method is not const, so it has to run before the event is shared as an EventPtr,
// which gives const access.
void DeviceIncludeStarted::SetDevice(const std::shared_ptr<core::Device>& device) {
  Site = device ? device->Site : nullptr;
  Gateway = device;
}

void DeviceIncludeProgress::SetDevice(const std::shared_ptr<core::Device>& device) {
  // This copies the device's pointer as it is now, so a later change of the device's Site does not
  // reach the event.
  Site = device ? device->Site : nullptr;
  Gateway = device;
}

void DeviceIncludeFound::SetDevice(const std::shared_ptr<core::Device>& device) {
  Site = device ? device->Site : nullptr;
  Gateway = device;
}

}  // namespace hubwarden::events
