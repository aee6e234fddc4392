/*
 * Builds the live parts of a macro from its stored rows. The constructor fills two tables, one
 * from event names to trigger factories and one from function names to action factories.
 * CreateTrigger and CreateAction look a row up in its table, let the factory found there parse the
 * row's value, and pass on its error. CreateTrigger then wraps the result in device, location and
 * delay triggers. Schedules and notifications are built directly, without a table.
 */
#include "command/automation/factory.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "command/automation/sun.h"
#include "util/i18n/locale.h"
#include "util/pbtext/pbtext.h"

namespace hubwarden::automation {

namespace {

using core::MacroTrigger;
using core::SceneComponent;

// The size of 32 bits given to ParseInt keeps the value in range, so the cast below loses nothing.
Result<int32_t> Int(std::string_view text) {
  auto v = ParseInt(text, 10, 32);
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

// "smoke", "co", "co2": a boolean names DETECTED or CLEAR, any other text is taken as it is.
std::string StateValue(const std::string& text) {
  // A parse failure is no error here: it means the text is already a state name. So "true" gives
  // "DETECTED", while "CLEAR" passes through unchanged.
  auto b = ParseBool(text);
  if (!b) return text;
  return *b ? "DETECTED" : "CLEAR";
}

// The trigger kinds' factories by the value they read.

// The value read by `parse` (its number-format error returned), then the trigger.
template <typename Parse, typename Make>
Factory::TriggerFactory ParsedKind(Parse parse, Make make) {
  // The value is parsed when the trigger is created, so a malformed number makes CreateTrigger
  // fail instead of leaving a trigger that cannot match.
  return [parse, make](const Ctx&, const MacroTrigger& t) -> Result<TriggerPtr> {
    auto v = parse(t.Value);
    if (!v) return Fail(v.error());
    // The signature of make decides at compile time whether the row's unit is handed over. A
    // factory function that gains or loses its Unit parameter switches branch without a change in
    // the registration table.
    if constexpr (std::is_invocable_v<decltype(make), core::Predicate, decltype(*v), core::Unit>) {
      return make(t.Predicate, *v, t.Unit);
    } else {
      return make(t.Predicate, *v);
    }
  };
}

// The fixed pointer type admits functions of predicate and number alone, so integer kinds take the
// branch without a unit.
Factory::TriggerFactory IntKind(TriggerPtr (*make)(core::Predicate, int32_t)) {
  return ParsedKind(Int, make);
}

// The type of make is left open, unlike in IntKind and BoolKind, so that ParsedKind can see
// whether it accepts a unit.
template <typename Make>
Factory::TriggerFactory RealKind(Make make) {
  return ParsedKind([](std::string_view v) { return ParseFloat(v); }, make);
}

Factory::TriggerFactory BoolKind(TriggerPtr (*make)(core::Predicate, bool)) {
  return ParsedKind([](std::string_view v) { return ParseBool(v); }, make);
}

Factory::TriggerFactory TextKind(TriggerPtr (*make)(core::Predicate, std::string)) {
  return [make](const Ctx&, const MacroTrigger& t) -> Result<TriggerPtr> {
    return make(t.Predicate, t.Value);
  };
}

Factory::TriggerFactory StateKind(TriggerPtr (*make)(core::Predicate, std::string)) {
  return [make](const Ctx&, const MacroTrigger& t) -> Result<TriggerPtr> {
    return make(t.Predicate, StateValue(t.Value));
  };
}

// Uses the row's site alone; value and predicate are not read.
Factory::TriggerFactory SiteKind(Presence kind) {
  return [kind](const Ctx&, const MacroTrigger& t) -> Result<TriggerPtr> {
    return NewPresenceTrigger(kind, PresenceRefs{.Site = t.Site});
  };
}

// The comparison is exact: "CLOSED" selects the closed state and other text, "closed" in lower
// case included, selects open. The predicate is not used.
Result<TriggerPtr> OpenCloseKind(const Ctx&, const MacroTrigger& t) {
  return NewOpenCloseTrigger(t.Value == "CLOSED" ? ostrelpb::OPEN_CLOSE_STATE_CLOSED
                                                 : ostrelpb::OPEN_CLOSE_STATE_OPEN);
}

Result<TriggerPtr> ColorKind(const Ctx&, const MacroTrigger& t) {
  auto c = core::ParseColor(t.Value);
  if (!c) return Fail(c.error());
  return NewColorTrigger(t.Predicate, *c);
}

Result<TriggerPtr> TimeKind(const Ctx&, const MacroTrigger& t) {
  // A time trigger without schedules is refused here, so the combination below has at least one
  // member.
  if (t.Schedules.empty()) return Fail(Error("missing schedules"));
  std::vector<TriggerPtr> members;
  // A null schedule becomes a default one instead of being dropped, which keeps one member per
  // stored schedule.
  for (const auto& s : t.Schedules)
    members.push_back(std::make_shared<TimeTrigger>(s ? *s : core::Schedule{}));
  return TriggerPtr(std::make_shared<TriggerSlice>(std::move(members)));
}

// Here the value is a boolean saying whether the user should be in the site, and the user comes
// from the row's User field. The other user kinds read the user's identifier from the value.
Result<TriggerPtr> UserInSiteKind(const Ctx&, const MacroTrigger& t) {
  auto in = ParseBool(t.Value);
  if (!in) return Fail(in.error());
  return NewPresenceTrigger(Presence::kUserInSite,
                            PresenceRefs{.Site = t.Site, .User = t.User, .InSite = *in});
}

}  // namespace

Result<int32_t> Int32Of(double value, const char* what) {
  double t = std::trunc(value);
  if (std::isnan(value) || t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return Fail(Errorf("{} {} is not a 32-bit integer", what, FormatFloat(value)));
  }
  return static_cast<int32_t>(t);
}

// A null logger is replaced by the silent one, so logger_ is used without a check. The manager,
// context and services may be null, and the code that uses them deals with that. The members have
// to be set before the Register calls, since RegisterActions copies driverManager_ into its
// closures.
Factory::Factory(log::LoggerPtr logger, std::shared_ptr<const driver::Manager> driver_manager,
                 std::shared_ptr<gateway::GatewayContext> agent_context,
                 std::shared_ptr<core::UserService> user_service,
                 std::shared_ptr<core::UserDeviceService> user_device_service,
                 std::shared_ptr<core::DeviceService> device_service)
    : logger_(logger ? std::move(logger) : log::Silent()),
      driverManager_(std::move(driver_manager)),
      agentContext_(std::move(agent_context)),
      userService_(std::move(user_service)),
      userDeviceService_(std::move(user_device_service)),
      deviceService_(std::move(device_service)) {
  // Solar copies these functions into the trigger it builds, so replacing one affects triggers
  // created afterwards.
  Sunrise = [](const core::Coordinates& c, const Time& t) { return SunriseSunset(c, t).Sunrise; };
  Sunset = [](const core::Coordinates& c, const Time& t) { return SunriseSunset(c, t).Sunset; };
  RegisterTriggers();
  RegisterActions();
}

std::shared_ptr<Factory> NewFactory(log::LoggerPtr logger,
                                    std::shared_ptr<const driver::Manager> driver_manager,
                                    std::shared_ptr<gateway::GatewayContext> agent_context,
                                    std::shared_ptr<core::UserService> user_service,
                                    std::shared_ptr<core::UserDeviceService> user_device_service,
                                    std::shared_ptr<core::DeviceService> device_service) {
  return std::make_shared<Factory>(std::move(logger), std::move(driver_manager),
                                   std::move(agent_context), std::move(user_service),
                                   std::move(user_device_service), std::move(device_service));
}

// Registering a name again replaces its factory but keeps its place in the name list. The contains
// test has to come before the assignment, because operator[] inserts the key and the name would
// then not be recorded.
void Factory::RegisterTrigger(const std::string& event, TriggerFactory factory) {
  if (!triggers_.contains(event)) trigger_names_.push_back(event);
  triggers_[event] = std::move(factory);
}

void Factory::RegisterAction(const std::string& function, ActionFactory factory) {
  if (!actions_.contains(function)) action_names_.push_back(function);
  actions_[function] = std::move(factory);
}

// The value is read in base 16 while the errors print the number in decimal: "1f" that matches no
// user is reported as user 31. A missing user service counts as user not found.
Result<std::shared_ptr<core::User>> Factory::UserOf(const Ctx& ctx, const std::string& value) {
  auto id = ParseInt(value, 16, 64);
  if (!id) return Fail(id.error());
  if (!userService_) return Fail(Errorf("user {} not found", *id));
  auto user = userService_->FindByID(ctx, *id);
  if (!user) return Fail(user.error());
  if (!*user) return Fail(Errorf("user {} not found", *id));
  return *user;
}

// Site coordinates are read once and copied into the trigger. If the site gets or changes its
// location later, the trigger has to be created again to follow it.
Result<TriggerPtr> Factory::Solar(bool sunrise) {
  std::shared_ptr<core::Site> site = agentContext_ ? agentContext_->Site() : nullptr;
  if (!site || !site->Coordinates)
    return Fail(Errorf("{} trigger requires site location", sunrise ? "sunrise" : "sunset"));
  core::Coordinates c = *site->Coordinates;
  // The function is copied along with the coordinates, so the trigger does not refer back to the
  // factory. An empty function yields no time at all.
  SunFunc fn = sunrise ? Sunrise : Sunset;
  return TriggerPtr(std::make_shared<SolarTrigger>(
      fmt::format("SolarTrigger({},{},{})", sunrise ? "sunrise" : "sunset", FormatFloat(c.Latitude),
                  FormatFloat(c.Longitude)),
      [fn, c](const Time& t) { return fn ? fn(c, t) : std::nullopt; }));
}

void Factory::RegisterTriggers() {
  // The user named by the value (hexadecimal identifier), looked up now.
  auto user_kind = [this](Presence kind) {
    // The closure calls UserOf through this, so it belongs to the factory object whose table holds
    // it; a copied table would still call the first object. A user that cannot be found fails the
    // creation of the trigger.
    return [this, kind](const Ctx& ctx, const MacroTrigger& t) -> Result<TriggerPtr> {
      auto user = UserOf(ctx, t.Value);
      if (!user) return Fail(user.error());
      return NewPresenceTrigger(
          kind,
          PresenceRefs{.Site = t.Site, .Place = t.Place, .Location = t.Location, .User = *user});
    };
  };

  // The keys are compared with the stored event name exactly as written. Renaming one would leave
  // stored macros that use it with an empty trigger and no error.
  const std::pair<const char*, TriggerFactory> kinds[] = {
      {"remote", IntKind(NewRemoteTrigger)},
      {"nudgle", IntKind(NewNudgleTrigger)},
      {"openClose", OpenCloseKind},
      {"motion", BoolKind(NewMotionTrigger)},
      {"smoke", StateKind(NewSmokeTrigger)},
      {"flood", BoolKind(NewFloodTrigger)},
      {"co", StateKind(NewCarbonMonoxideTrigger)},
      {"co2", StateKind(NewCarbonDioxideTrigger)},
      {"temperature", RealKind(NewTemperatureTrigger)},
      {"humidity", RealKind(NewHumidityTrigger)},
      {"illumination", RealKind(NewIlluminationTrigger)},
      {"powerMeter", RealKind(NewPowerMeterTrigger)},
      {"thermostatMode",
       [](const Ctx&, const MacroTrigger& t) -> Result<TriggerPtr> {
         return NewThermostatModeTrigger(t.Value);
       }},
      {"thermostatSetpoint", RealKind(NewThermostatSetpointTrigger)},
      {"deviceTamperAlert", TextKind(NewTamperTrigger)},
      {"switchLevel", IntKind(NewLevelTrigger)},
      {"switch", TextKind(NewSwitchTrigger)},
      {"lock", TextKind(NewLockTrigger)},
      {"door", TextKind(NewDoorTrigger)},
      {"doorbell", BoolKind(NewDoorbellTrigger)},
      {"color", ColorKind},
      {"battery", IntKind(NewBatteryTrigger)},
      {"sunrise", [this](const Ctx&, const MacroTrigger&) { return Solar(true); }},
      {"sunset", [this](const Ctx&, const MacroTrigger&) { return Solar(false); }},
      {"time", TimeKind},
      {"firstUserEnterSite", SiteKind(Presence::kFirstUserEnterSite)},
      {"lastUserLeftSite", SiteKind(Presence::kLastUserLeftSite)},
      {"userEnterSite", user_kind(Presence::kUserEnterSite)},
      {"userLeftSite", user_kind(Presence::kUserLeftSite)},
      {"userInSite", UserInSiteKind},
      {"userEnterPlace", user_kind(Presence::kUserEnterPlace)},
      {"userLeftPlace", user_kind(Presence::kUserLeftPlace)},
      {"userEnterLocation", user_kind(Presence::kUserEnterLocation)},
      {"userLeftLocation", user_kind(Presence::kUserLeftLocation)},
  };
  // The table order becomes the order of the recorded names.
  for (const auto& [name, factory] : kinds) RegisterTrigger(name, factory);
}

void Factory::RegisterActions() {
  using R = Result<ActionPtr>;
  // A component without a device yields null metadata. The action is still created, and the
  // outcome is left to the driver lookup when it runs.
  auto md = [](const SceneComponent& c) {
    return c.Device ? c.Device->Metadata : std::shared_ptr<core::Metadata>();
  };
  // Closures and actions share ownership of the manager and do not use this, so an action can
  // outlive the factory.
  auto m = driverManager_;
  // The unit is translated when the action is created, so an unsupported one is reported while the
  // scene is loaded and not in the middle of a run.
  auto thermostat = [m, md](const char* mode) {
    return [m, md, mode](const SceneComponent& c) -> R {
      ostrelpb::Unit unit;
      if (c.Unit == core::unit::kCelsius) {
        unit = ostrelpb::CELSIUS;
      } else if (c.Unit == core::unit::kFahrenheit) {
        unit = ostrelpb::FAHRENHEIT;
      } else {
        return Fail(Errorf("unsupported unit: {}", c.Unit));
      }
      return NewThermostatAction(m, md(c), mode, c.Value, unit);
    };
  };
  auto siren = [m, md](SirenOp op, const char* what) {
    return [m, md, op, what](const SceneComponent& c) -> R {
      int32_t v = 0;
      // The what argument also works as a switch: null marks an operation without a number. The
      // component's value is then ignored, even one that Int32Of would refuse, and 0 is passed on.
      if (what) {
        auto i = Int32Of(c.Value, what);
        if (!i) return Fail(i.error());
        v = *i;
      }
      return NewSirenAction(m, md(c), op, v);
    };
  };

  const std::pair<const char*, ActionFactory> functions[] = {
      {"switchOn", [m, md](const SceneComponent& c) -> R { return NewSwitchOnAction(m, md(c)); }},
      {"switchOff", [m, md](const SceneComponent& c) -> R { return NewSwitchOffAction(m, md(c)); }},
      {"switchLevel",
       [m, md](const SceneComponent& c) -> R {
         auto level = Int32Of(c.Value, "level");
         if (!level) return Fail(level.error());
         return NewLevelAction(m, md(c), *level);
       }},
      {"thermostatOff",
       [m, md](const SceneComponent& c) -> R {
         // Skips the unit check of the heat and cool variants, since "off" sends no set-point and
         // the 0 and UNKNOWN are not read.
         return NewThermostatAction(m, md(c), "off", 0, ostrelpb::UNKNOWN);
       }},
      {"thermostatHeat", thermostat("heat")},
      {"thermostatCool", thermostat("cool")},
      {"rollerShutterOpen",
       [m, md](const SceneComponent& c) -> R {
         return NewRollerShutterAction(m, md(c), ShutterOp::kOpen);
       }},
      {"rollerShutterClose",
       [m, md](const SceneComponent& c) -> R {
         return NewRollerShutterAction(m, md(c), ShutterOp::kClose);
       }},
      {"rollerShutterLevel",
       [m, md](const SceneComponent& c) -> R {
         auto level = Int32Of(c.Value, "level");
         if (!level) return Fail(level.error());
         return NewRollerShutterAction(m, md(c), ShutterOp::kSet, *level);
       }},
      {"color",
       [m, md](const SceneComponent& c) -> R {
         // The colour may be missing, so it is tested before the dereference below.
         if (!c.Color) return Fail(Error("color not specified"));
         return NewColorSetAction(m, md(c), *c.Color);
       }},
      {"lockLock",
       [m, md](const SceneComponent& c) -> R {
         return NewLockAction(m, md(c), ostrelpb::LOCK_SEC);
       }},
      {"lockUnlock",
       [m, md](const SceneComponent& c) -> R {
         return NewLockAction(m, md(c), ostrelpb::LOCK_UNSEC);
       }},
      {"sirenPlayTone", siren(SirenOp::kPlayTone, "tone")},
      {"sirenPlayDefaultTone", siren(SirenOp::kPlayDefaultTone, nullptr)},
      {"sirenSetDefaltTone", siren(SirenOp::kSetDefaultTone, "tone")},
      {"sirenSetVolume", siren(SirenOp::kSetVolume, "volume")},
  };
  for (const auto& [name, factory] : functions) RegisterAction(name, factory);
}

Result<TriggerPtr> Factory::CreateTrigger(const Ctx& ctx, const MacroTrigger& t) {
  auto it = triggers_.find(t.Event);
  // An unknown event is no error: the result is an empty trigger, which an AutomationTrigger may
  // hold and which does not fire. CreateAction, in contrast, fails on an unknown function.
  if (it == triggers_.end()) return TriggerPtr();
  auto c = it->second(ctx, t);
  if (!c) return Fail(c.error());
  TriggerPtr result = *c;
  std::vector<TriggerPtr> filters;
  if (t.Device) {
    // The resolver holds the manager itself instead of this, so the trigger can outlive the
    // factory. Without a manager the metadata is compared unresolved.
    auto m = driverManager_;
    Resolver resolve = [m](const std::shared_ptr<core::Metadata>& md) {
      return m ? m->Resolve(md) : md;
    };
    filters.push_back(std::make_shared<MetadataTrigger>(resolve, t.Device->Metadata));
  }
  if (t.Location) {
    core::Site site;
    // The filter gets objects that carry just the identifiers; a location without a site is passed
    // with site 0.
    site.ID = t.Location->Site ? t.Location->Site->ID : 0;
    core::Location location;
    location.ID = t.Location->ID;
    filters.push_back(std::make_shared<LocationTrigger>(logger_, deviceService_, site, location));
  }
  if (!filters.empty()) {
    // The event's own trigger has to be the last member, because a combination handles the input
    // kinds of its last member. With a filter at the end, the trigger's inputs would be ignored.
    filters.push_back(result);
    result = std::make_shared<TriggerSlice>(std::move(filters));
  }
  // The delay goes around the finished combination, filters included. A temperature row with a
  // device and a duration of 30 s becomes a TriggerDelay of 30 s over a TriggerSlice of
  // MetadataTrigger and temperature trigger. Zero or negative durations add no delay.
  if (t.Duration > std::chrono::nanoseconds(0))
    result = std::make_shared<TriggerDelay>(result, t.Duration);
  return result;
}

// All or nothing: the first component that fails discards the actions built before it. On success
// there is one action per component, in the same order, which is the order Automation::Execute
// runs them in.
Result<std::vector<ActionPtr>> Factory::CreateActions(
    const core::List<SceneComponent>& components) {
  std::vector<ActionPtr> out;
  out.reserve(components.size());
  for (const auto& c : components) {
    // A null component is tried as a default SceneComponent and not skipped, so the lookup in
    // CreateAction decides what becomes of it.
    auto a = CreateAction(c ? *c : SceneComponent{});
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<ActionPtr> Factory::CreateAction(const SceneComponent& component) {
  auto it = actions_.find(component.Function);
  if (it == actions_.end())
    return Fail(Errorf("function '{}' is not supported", component.Function));
  return it->second(component);
}

Result<ScheduleFunc> Factory::CreateSchedule(const core::Schedule& schedule) {
  // The capture copies the schedule, so the caller's object need not outlive the result.
  return ScheduleFunc([schedule](const Time& t) { return schedule.Within(t); });
}

Result<std::vector<NotificationPtr>> Factory::CreateNotifications(
    const Ctx& ctx, const core::Macro& macro, const core::MacroNotification& row) {
  std::vector<NotificationPtr> out;
  if (!row.User) {
    // The row outlived its user: nothing to address.
    logger_->Errorf("skip notification of macro {}: its user is gone", macro.ID);
    return out;
  }
  const core::User& user = *row.User;
  std::string text = row.Message;
  // The row's own message wins and is sent as it stands. The settings and the language catalogue
  // are read just when there is none.
  if (text.empty()) {
    // Without a user service the settings are null rather than an error, so the text falls back to
    // "pl", as it does for a user with no language set.
    auto settings = userService_ ? userService_->FindSettings(ctx, user)
                                 : Result<std::shared_ptr<core::UserSettings>>(nullptr);
    if (!settings) return Fail(settings.error());
    std::string language =
        *settings && !(*settings)->Language.empty() ? (*settings)->Language : "pl";
    auto locale = i18n::LoadFS(*Catalogues, language);
    if (!locale) return Fail(locale.error());
    text = locale->Format("notification.macro.executed",
                          {macro.Name, macro.Site ? macro.Site->Name : std::string()});
  }
  // Channel is a bit mask, so one row can produce several notifications. An unsupported bit fails
  // the whole row: with email and SMS both set, the email is not created either.
  if (row.Channel & core::kChannelSMS) return Fail(Error("sms notifications are not supported"));
  if (row.Channel & core::kChannelEmail)
    out.push_back(NewEmailNotification(driverManager_, user.Login, "Ostrel Smart Home", text));
  if (row.Channel & core::kChannelPush) {
    if (!userDeviceService_) return Fail(Error("no phone store"));
    auto phones = userDeviceService_->FindAll(ctx, user);
    if (!phones) return Fail(phones.error());
    // A macro without a site looks up the phone settings with a default Site.
    core::Site site = macro.Site ? *macro.Site : core::Site{};
    for (const auto& phone : *phones) {
      if (!phone) continue;
      auto config = userDeviceService_->FindConfigBySite(ctx, *phone, site);
      if (!config) return Fail(config.error());
      // A phone gets the message if it has a configuration for this site with notifications
      // switched on; no configuration counts as off. A failed lookup for one phone fails the row
      // for all of them.
      if (*config && (*config)->Notifications)
        out.push_back(NewPushNotification(driverManager_, phone->Token, text, 1, macro.Site));
    }
  }
  // The alert is given the macro's identifier and not the text prepared above.
  if (row.Channel & core::kChannelAlert)
    out.push_back(NewAlertNotification(driverManager_, macro.ID));
  if (row.Channel & core::kChannelVoice)
    return Fail(Error("voice notifications are not supported"));
  return out;
}

std::string Factory::ReportText(const ostrelpb::DeviceReport& report) const {
  return pbtext::Short(report);
}

// Null without an agent context, so callers have to test the result as Solar does.
std::shared_ptr<core::Site> Factory::GatewaySite() {
  return agentContext_ ? agentContext_->Site() : nullptr;
}

}  // namespace hubwarden::automation
