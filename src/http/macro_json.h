// The JSON forms of scenes and macros and their binders.
//
//   scene        {"id", "name", "components", "icon"}
//   component    {"id", "deviceId", "fn", "value" (left out when 0), "unit" (left out when "")}
//   macro        {"id", "name", "active", "disableTriggerSequence" (always false), "triggers",
//                 "actions", "schedule" (left out when none), "notifications" (left out when none)}
//   trigger      {"id", "event", then, each left out when empty: "predicate", "value", "unit",
//                 "sequence", "duration" (seconds), "schedule", "deviceId", "locationId",
//                 "siteId", "placeId", "place", "userId"}
//   action       {"id", "sceneId" (a stored scene) or "scene" (an embedded one)}
//   schedule     {"kind", "start", "end", "selectedDays", "timeZoneOffset"}
//   notification {"userId", "assistantId" (""), "message", "email", "sms", "push", "alert", "voice"}
//   log entry    {"datetime" (RFC 3339 in the gateway's zone), "msg"}
//
// Binders read a request body by the framework's rules (JSON by content type; an empty or
// form body binds nothing; another type is 415, malformed JSON or a value of the wrong type
// 400) and resolve the identifiers it names within the path's site: a device, location,
// scene, place or site that is not the site's, or a user who is not its member, is 404
// "Not Found", and nothing is stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/http/context.h"
#include "agent/http/json_writer.h"
#include "agent/services.h"
#include "log/logger.h"

namespace hubwarden::agent::http {

// The request body as a JSON object by the binder's rules; an empty object for an empty
// or form body.
Result<JSON> BindJSONObject(Context& c);

JSON JSONSceneComponent(const agent::SceneComponent& c);
JSON JSONScene(const agent::Scene& s);
JSON JSONSceneArray(const agent::List<agent::Scene>& scenes);

class SceneBinder {
 public:
  explicit SceneBinder(std::shared_ptr<agent::DeviceService> devices) : devices_(std::move(devices)) {}
  // The body's scene for the site (nothing stored).
  Result<agent::Ref<agent::Scene>> Bind(Context& c, const agent::Ref<agent::Site>& site);
  // A new scene {Name, Icon, Site} with a component per JSON component; each device must
  // be one of the site's (else 404). Identifiers and colours of the JSON are not taken.
  Result<agent::Ref<agent::Scene>> Map(const JSON& scene, const agent::Ref<agent::Site>& site);

 private:
  std::shared_ptr<agent::DeviceService> devices_;
};

// The day bits of the names (any case); unknown names are ignored.
agent::Days DaysFromString(const std::vector<std::string>& names);
// The schedule of its JSON form; a value of the wrong type is a 400 error.
Result<agent::Schedule> MacroScheduleFromJSON(const JSON& s);
JSON JSONMacroSchedule(const agent::Schedule& s);
JSON JSONMacroTrigger(const agent::MacroTrigger& t);
JSON JSONMacroAction(const agent::MacroAction& a);
JSON JSONMacroNotification(const agent::MacroNotification& n);
JSON JSONMacro(const agent::Macro& m);
JSON JSONMacroLogArray(const std::vector<agent::MacroLog>& entries);

class MacroBinder {
 public:
  // The logger gains "component"="macro-binder".
  MacroBinder(const log::LoggerPtr& logger, std::shared_ptr<agent::DeviceService> devices,
              std::shared_ptr<agent::LocationService> locations, std::shared_ptr<agent::SiteService> sites,
              std::shared_ptr<agent::PlaceService> places, std::shared_ptr<agent::UserService> users,
              std::shared_ptr<agent::SceneService> scenes, std::shared_ptr<SceneBinder> scene_binder);

  // The body's macro for the site. Every reference is resolved and checked first; only
  // then are the embedded scenes of its actions stored (marked embedded).
  Result<agent::Ref<agent::Macro>> Bind(Context& c, const agent::Ref<agent::Site>& site);
  // The macro of `macro`, the request's body already read; logs the first 4 KiB of the
  // body as sent.
  Result<agent::Ref<agent::Macro>> Convert(const Context& c, const JSON& macro, const agent::Ref<agent::Site>& site);

  // Site-checked lookups shared with the macro endpoints: nullptr with the 404 error when
  // the record is not the site's.
  Result<agent::Ref<agent::Device>> Device(const agent::Site& site, int64_t id);
  Result<agent::Ref<agent::Location>> Location(const agent::Site& site, int64_t id);
  Result<agent::Ref<agent::Site>> SiteRef(const agent::Site& site, int64_t id);
  Result<agent::Ref<agent::Place>> Place(const agent::Site& site, int64_t id);
  Result<agent::Ref<agent::User>> Member(const Ctx& ctx, const agent::Site& site, int64_t id);
  Result<agent::Ref<agent::Scene>> Scene(const agent::Site& site, int64_t id);

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<agent::DeviceService> devices_;
  std::shared_ptr<agent::LocationService> locations_;
  std::shared_ptr<agent::SiteService> sites_;
  std::shared_ptr<agent::PlaceService> places_;
  std::shared_ptr<agent::UserService> users_;
  std::shared_ptr<agent::SceneService> scenes_;
  std::shared_ptr<SceneBinder> scene_binder_;
};

}  // namespace hubwarden::agent::http
