/*
 * Turns domain events and device reports into named JSON messages and pushes them to the
 * websockets of a site. An event goes from ConsumeEvent through Messages, where MessageVisitor
 * builds the messages, to Send; a report goes from Consume through ConsumeLooked, where kMappers
 * picks name and value by report case and device capability, to the same Send. Send wraps a
 * message with Data and hands it to Pusher under the hexadecimal ID of the site, and Connect adds
 * new sockets to that same Pusher. Addresses that match no device are remembered in unknown_,
 * under a mutex, to keep the log short.
 */
#include "front/rest/event_service.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "core/json.h"
#include "front/http/values.h"
#include "front/http/websocket.h"
#include "front/rest/thermostat_json.h"
#include "ostrelpb/reports.pb.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::rest {

using http::CheckUpgrade;
using http::Context;
using http::FormatID;
using http::JSON;
using http::Router;
using http::WebSocketPtr;

// Lowercase hexadecimal with a sign: 255 gives ff and -255 gives -ff. The magnitude is taken in
// unsigned arithmetic because negating the smallest int64_t would overflow. The channel in Send
// and in Connect is this text too, so both must keep using it.
std::string EventID(int64_t id) {
  if (id < 0) return "-" + fmt::format("{:x}", uint64_t{0} - static_cast<uint64_t>(id));
  return fmt::format("{:x}", id);
}

namespace {

using events::EventPtr;

// The location value: {"ID", "Name", "Site"}.
JSON LocationJSON(const core::Location& l) {
  JSON j = JSON::object();
  j["ID"] = l.ID;
  j["Name"] = l.Name;
  // Site is written as null when absent, so the key is there either way. The location's ID stays a
  // number in this value, unlike the hexadecimal locationId that Data writes around it.
  if (l.Site) {
    core::Json site;
    core::to_json(site, *l.Site);
    j["Site"] = site;
  } else {
    j["Site"] = nullptr;
  }
  return j;
}

// Builds the messages of one event; a missing record that a message needs is an error.
class MessageVisitor final : public events::Visitor {
 public:
  // One visitor serves one event: the Visit methods append to out or set err, and Messages
  // discards out when err is set.
  explicit MessageVisitor(EventService& s) : s_(s) {}
  Error err;
  std::vector<EventService::Event> out;

 private:
  template <typename T>
  bool Need(const std::shared_ptr<T>& ref, const char* what) {
    // Sets err for the first missing record and keeps an earlier error. Callers join the checks
    // with ||, so they stop at that record and go on to dereference only when Need has accepted
    // all of them.
    if (ref) return true;
    if (!err) err = Errorf("event has no {}", what);
    return false;
  }
  void Push(std::string name, core::Ref<core::Site> site, const Time& ts, JSON value,
            core::Ref<core::Location> location = nullptr, core::Ref<core::Device> device = nullptr,
            core::Ref<core::Place> place = nullptr) {
    // User is not among the parameters: messages about a user carry the user's ID as the value, so
    // Data writes no userId for them.
    EventService::Event e;
    e.Name = std::move(name);
    e.Site = std::move(site);
    e.Location = std::move(location);
    e.Device = std::move(device);
    e.Place = std::move(place);
    e.Timestamp = ts;
    e.Value = std::move(value);
    out.push_back(std::move(e));
  }
  // site + user rows.
  template <typename E>
  void SiteUser(const char* name, const E& e) {
    if (!Need(e.Site, "site") || !Need(e.User, "user")) return;
    Push(name, e.Site, e.Timestamp, EventID(e.User->ID));
  }
  template <typename E>
  void LocationUser(const char* name, const E& e) {
    if (!Need(e.Site, "site") || !Need(e.Location, "location") || !Need(e.User, "user")) return;
    Push(name, e.Site, e.Timestamp, EventID(e.User->ID), e.Location);
  }
  template <typename E>
  void PlaceUser(const E& e) {
    // A place has no site of its own, so the message has no channel.
    if (!Need(e.Place, "place") || !Need(e.User, "user")) return;
    err = Errorf("place event has no site, placeId: {}", e.Place->ID);
  }
  template <typename E>
  void LocationRecord(const char* name, const E& e) {
    if (!Need(e.Site, "site") || !Need(e.Location, "location")) return;
    Push(name, e.Site, e.Timestamp, LocationJSON(*e.Location), e.Location);
  }
  template <typename E>
  void Alarm(const char* name, const E& e) {
    if (!Need(e.Site, "site")) return;
    // The location is optional here. Its ID becomes the value, and null means that the event names
    // none.
    JSON v = nullptr;
    if (e.Location) v = FormatIDJSON(e.Location->ID);
    Push(name, e.Site, e.Timestamp, std::move(v), e.Location);
  }
  template <typename E>
  void DeviceName(const char* name, const E& e) {
    if (!Need(e.Site, "site") || !Need(e.Device, "device")) return;
    // The location argument is left null, so the message has a deviceId but no locationId,
    // wherever the device stands.
    Push(name, e.Site, e.Timestamp, e.Device->Name, nullptr, e.Device);
  }
  template <typename E>
  void DeviceBool(const char* name, const E& e) {
    if (!Need(e.Site, "site") || !Need(e.Device, "device")) return;
    Push(name, e.Site, e.Timestamp, e.Value, nullptr, e.Device);
  }
  // The inclusion and exclusion steps: nothing without a gateway device.
  template <typename E>
  void Gateway(const char* name, const E& e) {
    // Tested before the site, so an event without a gateway is dropped quietly even when its site
    // is missing too.
    if (!e.Gateway) return;
    if (!Need(e.Site, "site")) return;
    Push(name, e.Site, e.Timestamp, EventID(e.Gateway->ID));
  }
  void MacroName(const char* name, int64_t id, const Time& ts) {
    // The event supplies just the macro's ID, so name and site come from a lookup. A failed lookup
    // or an unknown macro is logged here and gives no message, without setting err; a macro
    // without a site does set it.
    auto m = s_.MacroService->Find(id);
    if (!m || !*m) {
      s_.Logger->LogAt(log::Level::kError, {{"msg", "cannot find macro"},
                                            {"id", id},
                                            {"err", m ? Error("macro not found") : m.error()}});
      return;
    }
    if (!Need((*m)->Site, "macro site")) return;
    Push(name, (*m)->Site, ts, (*m)->Name);
  }
  template <typename E>
  void Firmware(const char* name, const E& e, JSON value) {
    if (!Need(e.Gateway, "gateway")) return;
    // The event's gateway is resolved to its device, which supplies the site. A failed lookup is
    // logged and dropped as in MacroName. The message is dated with s_.Now(), the time of
    // handling, and not with a time from the event.
    auto d = s_.DeviceService->FindGateway(*e.Gateway);
    if (!d || !*d) {
      s_.Logger->LogAt(log::Level::kError,
                       {{"msg", "cannot find gateway"},
                        {"err", d ? Error("gateway device not found") : d.error()}});
      return;
    }
    if (!Need((*d)->Site, "gateway site")) return;
    Push(name, (*d)->Site, s_.Now(), std::move(value), nullptr, *d);
  }
  static JSON FormatIDJSON(int64_t id) { return FormatID(id); }

 public:
  void VisitUserCreated(const events::UserCreated& e) override { SiteUser("userCreated", e); }
  void VisitUserEnterSite(const events::UserEnterSite& e) override { SiteUser("userEnterSite", e); }
  void VisitUserLeftSite(const events::UserLeftSite& e) override { SiteUser("userLeftSite", e); }
  void VisitUserInSite(const events::UserInSite& e) override { SiteUser("userInSite", e); }
  void VisitFirstUserEnterSite(const events::FirstUserEnterSite& e) override {
    SiteUser("firstUserEnterSite", e);
  }
  void VisitLastUserLeftSite(const events::LastUserLeftSite& e) override {
    SiteUser("lastUserLeftSite", e);
  }
  void VisitUserEnterLocation(const events::UserEnterLocation& e) override {
    LocationUser("userEnterLocation", e);
  }
  void VisitUserLeftLocation(const events::UserLeftLocation& e) override {
    LocationUser("userLeftLocation", e);
  }
  void VisitUserEnterPlace(const events::UserEnterPlace& e) override { PlaceUser(e); }
  void VisitUserLeftPlace(const events::UserLeftPlace& e) override { PlaceUser(e); }
  void VisitThermostatSetting(const events::ThermostatSetting& e) override {
    if (!Need(e.Site, "site") || !Need(e.Location, "location") || !Need(e.Device, "device") ||
        !Need(e.Setting, "setting")) {
      return;
    }
    Push("thermostatSettings", e.Site, e.Setting->Timestamp, JSONThermostatSetting(*e.Setting),
         e.Location, e.Device);
  }
  void VisitSiteAccessGranted(const events::SiteAccessGranted& e) override {
    SiteUser("siteAccessGranted", e);
  }
  void VisitSiteAccessRevoked(const events::SiteAccessRevoked& e) override {
    SiteUser("siteAccessRevoked", e);
  }
  void VisitSiteAccessChanged(const events::SiteAccessChanged& e) override {
    SiteUser("siteAccessChanged", e);
  }
  void VisitSecurityAlarmOn(const events::SecurityAlarmOn& e) override {
    Alarm("securityAlarmOn", e);
  }
  void VisitSecurityAlarmOff(const events::SecurityAlarmOff& e) override {
    Alarm("securityAlarmOff", e);
  }
  void VisitSecurityAlarmBreached(const events::SecurityAlarmBreached& e) override {
    if (!Need(e.Site, "site")) return;
    // The value repeats the time of the event in Unix seconds, where the on and off messages carry
    // a location.
    Push("securityAlarmBreached", e.Site, e.Timestamp, e.Timestamp.UnixSeconds());
  }
  void VisitMotionAlert(const events::MotionAlert& e) override { DeviceBool("motionAlert", e); }
  void VisitOpenCloseAlert(const events::OpenCloseAlert& e) override {
    DeviceBool("openCloseAlert", e);
  }
  void VisitMacroExecuted(const events::MacroExecuted& e) override {
    MacroName("macroExecuted", e.MacroID, e.Timestamp);
  }
  void VisitMacroAlert(const events::MacroAlert& e) override {
    MacroName("macroAlert", e.MacroID, e.Timestamp);
  }
  void VisitLocationCreated(const events::LocationCreated& e) override {
    LocationRecord("locationCreated", e);
  }
  void VisitLocationUpdated(const events::LocationUpdated& e) override {
    LocationRecord("locationUpdated", e);
  }
  void VisitLocationDeleted(const events::LocationDeleted& e) override {
    // Message names are set by these literals and need not follow the event types: LocationDeleted
    // is sent as locationRemoved, DeviceIncludeFound as deviceFound.
    LocationRecord("locationRemoved", e);
  }
  void VisitDeviceUpdated(const events::DeviceUpdated& e) override {
    DeviceName("deviceUpdated", e);
  }
  void VisitDeviceRemoved(const events::DeviceRemoved& e) override {
    DeviceName("deviceRemoved", e);
  }
  void VisitDeviceIncludeStarted(const events::DeviceIncludeStarted& e) override {
    Gateway("deviceIncludeStarted", e);
  }
  void VisitDeviceIncludeProgress(const events::DeviceIncludeProgress& e) override {
    Gateway("deviceIncludeProgress", e);
  }
  void VisitDeviceIncludeFound(const events::DeviceIncludeFound& e) override {
    Gateway("deviceFound", e);
  }
  void VisitDeviceIncludeSuccess(const events::DeviceIncludeSuccess& e) override {
    if (!Need(e.Site, "site")) return;
    // Two devices give three messages: deviceCreated with each name, then devicesCreated with the
    // array of both IDs. A null device sets err, and Messages then drops the ones already pushed.
    // An empty list still sends devicesCreated with an empty array.
    JSON ids = JSON::array();
    for (const auto& d : e.Devices) {
      if (!Need(d, "device")) return;
      Push("deviceCreated", e.Site, e.Timestamp, d->Name, nullptr, d);
      ids.push_back(EventID(d->ID));
    }
    Push("devicesCreated", e.Site, e.Timestamp, std::move(ids));
  }
  void VisitDeviceExcludeStarted(const events::DeviceExcludeStarted& e) override {
    Gateway("deviceExcludeStarted", e);
  }
  void VisitDeviceExcludeProgress(const events::DeviceExcludeProgress& e) override {
    Gateway("deviceExcludeProgress", e);
  }
  void VisitDeviceExcludeNotFound(const events::DeviceExcludeNotFound& e) override {
    Gateway("deviceNotFound", e);
  }
  void VisitFirmwareUpdateProgress(const events::FirmwareUpdateProgress& e) override {
    Firmware("firmwareUpdateStatus", e, e.Progress);
  }
  void VisitFirmwareUpdateComplete(const events::FirmwareUpdateComplete& e) override {
    Firmware("firmwareUpdateSuccess", e, e.Version);
  }
  void VisitFirmwareUpdateFailure(const events::FirmwareUpdateFailure& e) override {
    Firmware("firmwareUpdateError", e, e.Version);
  }
  void VisitFirmwareUpToDate(const events::FirmwareUpToDate& e) override {
    Firmware("firmwareUpToDate", e, e.Version);
  }
  void VisitStatus(const events::Status& e) override {
    // The gateway comes from the agent context, not from the event; with no context or no gateway
    // in it, nothing is sent and no error is set.
    auto gw = s_.AgentContext ? s_.AgentContext->Gateway() : nullptr;
    if (!gw) return;
    if (!Need(gw->Site, "gateway site")) return;
    Time now = s_.Now();
    Push("firmwareVersion", gw->Site, now, e.FirmwareVersion, nullptr, gw);
    Push("firmwareUpdateAvailable", gw->Site, now, e.FirmwareUpdate, nullptr, gw);
    Push("wifiRssi", gw->Site, now, e.WiFiSignal, nullptr, gw);
  }
  // Nothing is pushed for these.
  void VisitMacroCreated(const events::MacroCreated&) override {}
  void VisitMacroUpdated(const events::MacroUpdated&) override {}
  void VisitMacroDeleted(const events::MacroDeleted&) override {}
  void VisitMacroActivated(const events::MacroActivated&) override {}
  void VisitMacroDeactivated(const events::MacroDeactivated&) override {}
  void VisitMacroTriggerCreated(const events::MacroTriggerCreated&) override {}
  void VisitMacroTriggerDeleted(const events::MacroTriggerDeleted&) override {}
  void VisitMacroActionCreated(const events::MacroActionCreated&) override {}
  void VisitMacroActionDeleted(const events::MacroActionDeleted&) override {}
  void VisitMacroScheduleCreated(const events::MacroScheduleCreated&) override {}
  void VisitMacroScheduleDeleted(const events::MacroScheduleDeleted&) override {}
  void VisitMacroExecuting(const events::MacroExecuting&) override {}
  void VisitMacroExecutionSkipped(const events::MacroExecutionSkipped&) override {}
  void VisitMacroExecutionFailure(const events::MacroExecutionFailure&) override {}
  void VisitDeviceIncludeComplete(const events::DeviceIncludeComplete&) override {}
  void VisitDeviceExcludeComplete(const events::DeviceExcludeComplete&) override {}
  void VisitNetcheckStatus(const events::NetcheckStatus&) override {}
  void VisitAccessTokenCreated(const events::AccessTokenCreated&) override {}
  void VisitAccessTokenDeleted(const events::AccessTokenDeleted&) override {}

 private:
  EventService& s_;
};

// The report mappers, in table order.
JSON Measurement(double value, ostrelpb::Unit unit) {
  const char* name = "";
  switch (unit) {
    case ostrelpb::CELSIUS:
      name = "celsius";
      break;
    case ostrelpb::FAHRENHEIT:
      name = "fahrenheit";
      break;
    case ostrelpb::LUX:
      name = "lux";
      break;
    case ostrelpb::PERCENTAGE:
      name = "percentage";
      break;
    case ostrelpb::WATT:
      name = "watt";
      break;
    case ostrelpb::VOLT:
      name = "volt";
      break;
    case ostrelpb::AMPERE:
      name = "ampere";
      break;
    default:
      break;
  }
  JSON j = JSON::object();
  j["value"] = value;
  j["unit"] = name;
  return j;
}

// The name of value n of a list that starts at `first`; "" outside it.
JSON Named(int n, std::initializer_list<const char*> names, int first = 0) {
  // With first 1 and three names, 1 gives the first name and 3 the last, while 0 and 4 give the
  // empty string. The test runs before the pointer arithmetic, which has no bounds of its own.
  int i = n - first;
  if (i < 0 || i >= static_cast<int>(names.size())) return "";
  return *(names.begin() + i);
}

using Report = ostrelpb::DeviceReport;

// One row per kind of report. A device must have the capability to get the message, name is the
// message's name, and value is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct Mapper {
  Report::ReportCase report_case;
  const char* capability;
  const char* name;
  JSON (*value)(const Report&);
};

JSON ColorValue(const Report& r) {
  JSON j = JSON::object();
  // The four keys start at 0, so a component missing from the report reads as 0 and not as
  // unchanged.
  j["r"] = 0;
  j["g"] = 0;
  j["b"] = 0;
  j["w"] = 0;
  for (const auto& v : r.color().values()) {
    switch (v.component()) {
      // Warm and cold white share w; when a report has both, the later one wins.
      case ostrelpb::COLOR_WARM_WHITE:
      case ostrelpb::COLOR_COLD_WHITE:
        j["w"] = v.value();
        break;
      case ostrelpb::COLOR_RED:
        j["r"] = v.value();
        break;
      case ostrelpb::COLOR_GREEN:
        j["g"] = v.value();
        break;
      case ostrelpb::COLOR_BLUE:
        j["b"] = v.value();
        break;
      default:
        break;
    }
  }
  return j;
}

// ReportMessages needs a match on the report case and on the capability. The two texts may differ:
// the smokeDetector capability sends smoke, and the three thermostat rows share one capability but
// send three names. The order of the rows does not matter to the result while each report case
// appears in one row.
const Mapper kMappers[] = {
    {Report::kSwitch, "switch", "switch",
     [](const Report& r) -> JSON {
       // A third state is sent as unknown here, where openClose, lock and doorbell send an empty
       // string.
       return r.switch_().value() == ostrelpb::SWITCH_ON    ? "on"
              : r.switch_().value() == ostrelpb::SWITCH_OFF ? "off"
                                                            : "unknown";
     }},
    {Report::kPowerMeter, "powerMeter", "powerMeter",
     [](const Report& r) { return Measurement(r.power_meter().value(), r.power_meter().unit()); }},
    {Report::kOpenClose, "openClose", "openClose",
     [](const Report& r) -> JSON {
       return r.open_close().state() == ostrelpb::OPEN_CLOSE_STATE_OPEN     ? "opened"
              : r.open_close().state() == ostrelpb::OPEN_CLOSE_STATE_CLOSED ? "closed"
                                                                            : "";
     }},
    {Report::kSmoke, "smokeDetector", "smoke",
     [](const Report& r) -> JSON { return r.smoke().state() == ostrelpb::SMOKE_STATE_DETECTED; }},
    {Report::kMotion, "motionDetector", "motion",
     [](const Report& r) -> JSON {
       return r.motion().state() == ostrelpb::MotionReport::DETECTED;
     }},
    {Report::kFlood, "floodDetector", "flood",
     [](const Report& r) -> JSON { return r.flood().state() == ostrelpb::FloodReport::FLOOD; }},
    {Report::kCarbonMonoxideState, "coDetector", "co",
     [](const Report& r) -> JSON {
       return r.carbon_monoxide_state().state() == ostrelpb::CARBON_MONOXIDE_STATE_DETECTED;
     }},
    {Report::kTemperature, "temperature", "temperature",
     [](const Report& r) { return Measurement(r.temperature().value(), r.temperature().unit()); }},
    {Report::kHumidity, "humidity", "humidity",
     [](const Report& r) { return Measurement(r.humidity().value(), r.humidity().unit()); }},
    {Report::kIllumination, "illumination", "illumination",
     [](const Report& r) {
       return Measurement(r.illumination().value(), r.illumination().unit());
     }},
    {Report::kThermostatMode, "thermostat", "thermostatMode",
     [](const Report& r) {
       // The position in the list is the enum number: 0 is off, 1 is heat. A new name must go
       // where its number falls.
       return Named(r.thermostat_mode().mode(), {"off", "heat", "cool", "auto"});
     }},
    {Report::kThermostatSetpoint, "thermostat", "thermostatSetpoint",
     [](const Report& r) {
       return Measurement(r.thermostat_setpoint().setpoint().value(),
                          r.thermostat_setpoint().setpoint().unit());
     }},
    {Report::kThermostatFanMode, "thermostat", "thermostatFanMode",
     [](const Report& r) {
       return Named(r.thermostat_fan_mode().fan_mode(),
                    {"off", "autoLow", "low", "autoHigh", "high"});
     }},
    {Report::kTamper, "tamper", "deviceTamperAlert",
     [](const Report& r) {
       return Named(r.tamper().state(), {"cover_removed", "invalid_code", "product_moved"});
     }},
    {Report::kDoor, "door", "door",
     [](const Report& r) {
       return Named(r.door().event(), {"intrusion", "hard_knock", "knock"});
     }},
    {Report::kNudgle, "nudgle", "nudgle", [](const Report& r) -> JSON { return r.nudgle().num(); }},
    {Report::kColor, "colorControl", "color", ColorValue},
    {Report::kLevel, "switchLevel", "switchLevel",
     [](const Report& r) -> JSON { return r.level().value(); }},
    {Report::kBattery, "battery", "battery",
     [](const Report& r) -> JSON { return r.battery().level(); }},
    {Report::kRemote, "remote", "remote",
     [](const Report& r) {
       // Counting starts at 1, so 1 is pressed and 3 held_down; 0 gives an empty string.
       return Named(r.remote().event(), {"pressed", "released", "held_down"}, 1);
     }},
    {Report::kLock, "lock", "lock",
     [](const Report& r) -> JSON {
       return r.lock().mode() == ostrelpb::LOCK_UNSEC ? "unlocked"
              : r.lock().mode() == ostrelpb::LOCK_SEC ? "locked"
                                                      : "";
     }},
    {Report::kDoorbell, "doorbell", "doorbell",
     [](const Report& r) -> JSON {
       return r.doorbell().state() == ostrelpb::DoorbellReport::CLEAR    ? "clear"
              : r.doorbell().state() == ostrelpb::DoorbellReport::ACTIVE ? "active"
                                                                         : "";
     }},
    {Report::kRollerShutterLevel, "rollerShutter", "rollerShutterSetlevel",
     [](const Report& r) -> JSON { return r.roller_shutter_level().value(); }},
    {Report::kCarbonDioxide, "co2Detector", "co2",
     [](const Report& r) -> JSON {
       return r.carbon_dioxide().state() == ostrelpb::CARBON_DIOXIDE_STATE_DETECTED;
     }},
    {Report::kGate, "gate", "gate",
     [](const Report& r) {
       return Named(r.gate().state(), {"opened", "closed", "cycled"}, 1);
     }},
};
// A row added or removed stops the build until this count is changed with it.
static_assert(std::size(kMappers) == 25);

}  // namespace

std::string EventService::Event::String() const {
  // Appended piece by piece: this line is written for every message.
  std::string out;
  out.reserve(96 + Name.size());
  auto number = [&](int64_t v) { AppendInt(out, v); };
  auto id = [&](const char* key, const auto& ref) {
    out += key;
    if (ref) {
      number(ref->ID);
    } else {
      out += "<nil>";
    }
  };
  out += "&{Event:";
  out += Name;
  id(" Site:", Site);
  id(" Location:", Location);
  id(" Device:", Device);
  id(" User:", User);
  id(" Place:", Place);
  out += " Timestamp:";
  number(Timestamp.UnixSeconds());
  out += " Value:";
  out += Value.dump();
  out += '}';
  return out;
}

void EventService::Configure(Router& e) {
  const http::MemberRoutes h{this};
  e.Root().GET("/app/:key", h(&EventService::Connect));
}

Error EventService::Connect(Context& c) {
  (void)c.Param("key");  // no meaning of its own
  if (auto err = CheckUpgrade(c)) return err;
  // Copies for the callback, which does not capture this and so does not depend on the service
  // object later; Data can be called there because it needs no object.
  auto pusher = Pusher;
  auto logger = Logger;
  auto agent_context = AgentContext;
  auto now = Now;
  c.Upgrade = [pusher, logger, agent_context, now](WebSocketPtr ws) {
    // Added before the greeting goes out, because the greeting is sent through the pusher by site
    // and not straight to this socket.
    pusher->Add(ws);
    if (auto gw = agent_context ? agent_context->Gateway() : nullptr) {
      Event e;
      e.Name = "gatewayOnline";
      e.Site = gw->Site;
      e.Timestamp = now();
      e.Value = gw->Metadata && gw->Metadata->Gateway ? gw->Metadata->Gateway->UID : std::string();
      auto data = Data(e);
      if (data && e.Site) {
        if (auto err = pusher->Send(EventID(e.Site->ID), e.Name, *data)) {
          logger->LogAt(log::Level::kError, {{"msg", "cannot send event"}, {"err", err}});
        }
      }
    }
    // The callback holds its own pointers to the pusher and the socket. It takes the socket out of
    // the pusher first and closes it after, so the pusher does not hand messages to a closed
    // socket. The error passed in is ignored.
    ws->Start([pusher, ws](Error) {
      pusher->Delete(ws);
      ws->Close();
    });
  };
  return {};
}

// The error of a message whose records lack their site.
static Error Unplaced(const EventService::Event& e) {
  // Data reads the site through the location and the device without a test, so this check has to
  // come first. A null location or device is fine.
  if (e.Location && !e.Location->Site) return Error("location has no site");
  if (e.Device && !e.Device->Site) return Error("device has no site");
  return {};
}

Result<JSON> EventService::Data(const Event& e) {
  if (auto err = Unplaced(e)) return Fail(err);
  JSON d = JSON::object();
  d["name"] = e.Name;
  d["timestamp"] = e.Timestamp.UnixSeconds();
  // The siteId comes from the most specific record: the device's site replaces the location's,
  // which replaces the message's own. With Site 1 and a device of site 16, siteId is 10 in
  // hexadecimal, while Send still picks the channel by Site, here 1.
  std::optional<int64_t> site, location, device;
  if (e.Site) site = e.Site->ID;
  if (e.Location) {
    site = e.Location->Site->ID;
    location = e.Location->ID;
  }
  if (e.Device) {
    site = e.Device->Site->ID;
    device = e.Device->ID;
  }
  if (site) d["siteId"] = EventID(*site);
  if (location) d["locationId"] = EventID(*location);
  if (device) d["deviceId"] = EventID(*device);
  if (e.User) d["userId"] = EventID(e.User->ID);
  if (e.Place) d["placeId"] = EventID(e.Place->ID);
  d["value"] = e.Value;
  return d;
}

Error EventService::Send(const Event& e) {
  if (log::Enabled(log::Level::kDebug))
    Logger->LogAt(log::Level::kDebug, {{"msg", "send event"}, {"event", e.String()}});
  // Mirrors the path below in the same order of checks without building the JSON, so callers see
  // the same errors whether or not a socket is connected. A check added below belongs here as
  // well.
  if (Pusher->Size() == 0) {  // no socket: only the errors that the message would have
    if (auto err = Unplaced(e)) return err;
    if (!e.Site) return Error("event has no site");
    if (auto err = Pusher::Check(e.Value)) {
      Logger->LogAt(log::Level::kError, {{"msg", "cannot send event"}, {"err", err}});
    }
    return {};
  }
  auto data = Data(e);
  if (!data) return data.error();
  if (!e.Site) return Error("event has no site");
  // A failed push is logged and still reported as success; a returned error means that the message
  // itself was incomplete.
  if (auto err = Pusher->Send(EventID(e.Site->ID), e.Name, *data)) {
    Logger->LogAt(log::Level::kError, {{"msg", "cannot send event"}, {"err", err}});
  }
  return {};
}

// The event picks the visitor's method by its type. The result is all or nothing: one missing
// record discards the other messages of the event.
Result<std::vector<EventService::Event>> EventService::Messages(const events::Event& event) {
  MessageVisitor v(*this);
  event.Visit(v);
  if (v.err) return Fail(v.err);
  return std::move(v.out);
}

void EventService::ConsumeEvent(const events::EventPtr& event) {
  auto fail = [&](const Error& err) {
    Logger->LogAt(log::Level::kError, {{"msg", "cannot consume event"},
                                       {"event", event ? event->String() : std::string("<nil>")},
                                       {"err", err}});
  };
  if (!event) return fail(Error("cannot visit event: <nil>"));
  // Exceptions derived from std::exception, thrown while the messages are built or sent, are
  // logged here and do not reach the caller.
  try {
    auto msgs = Messages(*event);
    if (!msgs) return fail(msgs.error());
    for (const auto& m : *msgs) {
      // The first refused message ends the loop, and the later messages of the event are not sent.
      if (auto err = Send(m)) return fail(err);
    }
  } catch (const std::exception& e) {
    fail(Error(e.what()));
  }
}

// Builds one message per device that has the capability of the matching row. A temperature report
// for two devices, of which one has temperature, gives one message; a report case without a row
// gives none.
std::vector<EventService::Event> EventService::ReportMessages(
    const ostrelpb::DeviceReport& report, const core::List<core::Device>& devices) {
  std::vector<Event> out;
  // A report without a timestamp is dated to the Unix epoch, not to now.
  Time ts = report.has_timestamp()
                ? Time::Unix(report.timestamp().seconds(), report.timestamp().nanos())
                : Time::Unix(0);
  for (const auto& m : kMappers) {
    if (report.report_case() != m.report_case) continue;
    for (const auto& d : devices) {
      if (!d || !d->Capabilities.contains(m.capability)) continue;
      Event e;
      e.Name = m.name;
      e.Site = d->Site;
      e.Device = d;
      e.Timestamp = ts;
      e.Value = m.value(report);
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Makes a lookup for a single report. ConsumeLooked takes the lookup from outside, so a caller
// that has one already can pass it in.
void EventService::Consume(const bus::ReportPtr& report) {
  if (!report || !DeviceService) return;
  consumers::ReportLookup lookup(*DeviceService, *report);
  ConsumeLooked(*report, lookup);
}

// At most this many addresses are remembered as said; past it they are said anew.
constexpr size_t kUnknownAddresses = 4096;

// True means that the caller should log. Test and insertion happen under one lock, so of two
// threads with the same address one gets true.
bool EventService::FirstNotFound(int64_t site, const std::string& address) {
  MutexLock lock(unknown_mu_);
  // At 4096 entries the set is emptied whole before the insertion, so the next address is reported
  // as new even if it was known.
  if (unknown_.size() >= kUnknownAddresses) unknown_.clear();
  return unknown_.emplace(site, address).second;
}

// Forgets the address, so a device that is found and later goes missing is logged again.
void EventService::Found(int64_t site, const core::Metadata& address) {
  MutexLock lock(unknown_mu_);
  if (!unknown_.empty()) unknown_.erase({site, address.String()});  // its text only then
}

void EventService::ConsumeLooked(const ostrelpb::DeviceReport& report,
                                 consumers::ReportLookup& lookup) {
  auto gw = AgentContext ? AgentContext->Gateway() : nullptr;
  if (!gw) return;
  const auto& md = lookup.Metadata();
  if (!md) {
    Logger->LogAt(log::Level::kError, {{"msg", "cannot convert metadata"},
                                       {"metadata", report.metadata().ShortDebugString()},
                                       {"err", md.error()}});
    return;
  }
  // The gateway's own site goes first, the agent's site is the fallback.
  auto site = gw->Site ? gw->Site : AgentContext->Site();
  if (!site) return;
  const auto& devices = lookup.Devices(*site);
  if (!devices) {
    Logger->LogAt(log::Level::kError, {{"msg", "cannot find device"}, {"err", devices.error()}});
    return;
  }
  // An empty result is a normal answer: it gets an info line the first time, not an error per
  // report.
  if (devices->empty()) {
    if (FirstNotFound(site->ID, md->String())) {
      Logger->LogAt(log::Level::kInfo, {{"msg", "device not found"}});
    }
    return;
  }
  Found(site->ID, *md);
  for (const auto& e : ReportMessages(report, *devices)) {
    // Unlike in ConsumeEvent, a refused message does not stop the others: another device of the
    // same report may well have its site.
    if (auto err = Send(e)) {
      Logger->LogAt(log::Level::kError, {{"msg", "cannot send event"}, {"err", err}});
    }
  }
}

}  // namespace hubwarden::rest
