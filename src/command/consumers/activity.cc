/*
 * Turns device reports and domain events into user-activity records, each a message key with its
 * parameters, and stores them. A report rule first checks that the report carries its part and
 * picks the key, then has Records look up the reporting devices and fill one record for each
 * match. Event rules instead test the event's dynamic type and copy IDs and names out of it. The
 * consumer asks its rules in order and either stores at once or, on the thread between RunStarted
 * and RunEnded, gathers records in kept_ under run_mu_ and writes them together at the end.
 */
#include "command/consumers/activity.h"

#include <fmt/format.h>

#include "command/consumers/lookup.h"

namespace hubwarden::consumers {

namespace {

constexpr const char* kDefaultUserName = "default.user.name";

// A missing user and a user with an empty name both give the fallback key, so the parameter list
// keeps its length and the name its first place.
std::string UserName(const core::Ref<core::User>& user) {
  if (!user || user->Name.empty()) return kDefaultUserName;
  return user->Name;
}

// Null gives 0, so a record whose event lacks the site, location or user is still made, with 0 in
// that ID field.
template <typename T>
int64_t IDOf(const std::shared_ptr<T>& r) {
  return r ? r->ID : 0;
}

template <typename T>
std::string NameOf(const std::shared_ptr<T>& r) {
  return r ? r->Name : std::string();
}

std::string Percent(int32_t value) { return fmt::format("{} %", value); }

// Each parameter list is built whole: equal texts both stay.
core::UserActivityParameters Params(std::vector<std::string> texts) {
  core::UserActivityParameters p;
  for (auto& t : texts) p.push_back(std::move(t));
  return p;
}

}  // namespace

Result<std::vector<core::UserActivity>> ReportActivityRule::CreateReportActivity(
    const ostrelpb::DeviceReport& report) {
  // The look-up lives for this call only, so rules called through this overload share nothing. The
  // two-argument call then lands in the derived rule.
  ReportLookup lookup(*device_service_, report);
  return CreateReportActivity(report, lookup);
}

// The template is defined here, so only code in this file can instantiate it. make runs before
// Records returns, which lets the rules' lambdas capture their locals by reference.
template <typename Make>
Result<std::vector<core::UserActivity>> ReportActivityRule::Records(
    ReportLookup& lookup, const core::FilterCondition& filter, Make make) {
  auto found = FindReportDevices(*context_, lookup, filter);
  // A failed look-up becomes the rule's error and ends the report for the consumer. Finding no
  // matching device is not an error: the list is empty and later rules still run.
  if (!found) return Fail(found.error());
  std::vector<core::UserActivity> out;
  const Time ts = ReportTime(lookup.Report());
  for (const auto& d : found->devices) {
    core::UserActivity a;
    a.Timestamp = ts;
    a.SiteID = found->site->ID;
    a.DeviceID = d->ID;
    // Time and IDs are already set here, so make only adds what differs between rules. On false
    // this device is dropped and the loop goes on with the next.
    if (!make(*d, a)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<core::UserActivity>> LockUserActivity::CreateReportActivity(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_lock()) return std::vector<core::UserActivity>();
  const char* name = nullptr;
  switch (report.lock().mode()) {
    case ostrelpb::LOCK_UNSEC:
      name = "user.activity.lock.open";
      break;
    case ostrelpb::LOCK_SEC:
      name = "user.activity.lock.close";
      break;
    // Any other mode is no activity and returns before the devices are looked up.
    default:
      return std::vector<core::UserActivity>();
  }
  return Records(lookup, HasCapability(core::capability::kLock),
                 [&](const core::Device&, core::UserActivity& a) {
                   a.Name = name;
                   return true;
                 });
}

Result<std::vector<core::UserActivity>> RollerShutterUserActivity::CreateReportActivity(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_roller_shutter_level()) return std::vector<core::UserActivity>();
  const int32_t value = report.roller_shutter_level().value();
  std::string name = "user.activity.roller.shutter.level";
  core::UserActivityParameters params;
  // The two end values have keys of their own and no parameters; anything else keeps the level key
  // with the value as text. So 0 gives close, 100 gives open, and 35 gives level with "35 %".
  if (value == 0) {
    name = "user.activity.roller.shutter.close";
  } else if (value == 100) {
    name = "user.activity.roller.shutter.open";
  } else {
    params = Params({Percent(value)});
  }
  return Records(lookup, HasCapability(core::capability::kRollerShutter),
                 [&](const core::Device&, core::UserActivity& a) {
                   a.Name = name;
                   a.Parameters = params;
                   return true;
                 });
}

Result<std::vector<core::UserActivity>> SwitchUserActivity::CreateReportActivity(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_switch_()) return std::vector<core::UserActivity>();
  const bool on = report.switch_().value() == ostrelpb::SWITCH_ON;
  // A device in the gates group is left out even when it also belongs to lights or power.
  auto filter =
      core::And({HasCapability(core::capability::kSwitch), core::RejectGroup(core::group::kGates)});
  return Records(lookup, filter, [&](const core::Device& d, core::UserActivity& a) {
    // Lights are tested first, so a device in both groups gives one light record, not two. A
    // device in neither group is dropped.
    if (d.Groups.contains(core::group::kLights)) {
      a.Name = on ? "user.activity.light.on" : "user.activity.light.off";
    } else if (d.Groups.contains(core::group::kPower)) {
      a.Name = on ? "user.activity.power.on" : "user.activity.power.off";
    } else {
      return false;
    }
    a.Parameters = Params({d.Name});
    return true;
  });
}

Result<std::vector<core::UserActivity>> LevelUserActivity::CreateReportActivity(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_level()) return std::vector<core::UserActivity>();
  const int32_t value = report.level().value();
  return Records(lookup, HasCapability(core::capability::kSwitchLevel),
                 [&](const core::Device& d, core::UserActivity& a) {
                   // The group order is the same as for switches. Level 0 has no key of its own: a
                   // light named Lamp gives the light level key with "Lamp" and "0 %".
                   if (d.Groups.contains(core::group::kLights)) {
                     a.Name = "user.activity.light.level";
                   } else if (d.Groups.contains(core::group::kPower)) {
                     a.Name = "user.activity.power.level";
                   } else {
                     return false;
                   }
                   a.Parameters = Params({d.Name, Percent(value)});
                   return true;
                 });
}

Result<std::vector<core::UserActivity>> GateUserActivity::CreateReportActivity(
    const ostrelpb::DeviceReport& report, ReportLookup& lookup) {
  if (!report.has_gate()) return std::vector<core::UserActivity>();
  // Unlike the lock rule, a state not listed below is not dropped: it keeps this key and is
  // recorded as cycled.
  const char* name = "user.activity.gate.cycled";
  switch (report.gate().state()) {
    case ostrelpb::GATE_OPENED:
      name = "user.activity.gate.opened";
      break;
    case ostrelpb::GATE_CLOSED:
      name = "user.activity.gate.closed";
      break;
    default:
      break;
  }
  return Records(lookup, HasCapability(core::capability::kGate),
                 [&](const core::Device& d, core::UserActivity& a) {
                   a.Name = name;
                   a.Parameters = Params({d.Name});
                   return true;
                 });
}

std::optional<core::UserActivity> SecurityAlarmUserActivity::CreateEventActivity(
    const events::Event& event) {
  core::UserActivity a;
  // An event of another type falls through both casts to nullopt, which the consumer skips. The
  // record gets neither a user nor parameters.
  if (const auto* on = dynamic_cast<const events::SecurityAlarmOn*>(&event)) {
    a.Name = "user.activity.security.alarm.on";
    a.Timestamp = on->Timestamp;
    a.SiteID = IDOf(on->Site);
    a.LocationID = IDOf(on->Location);
    return a;
  }
  if (const auto* off = dynamic_cast<const events::SecurityAlarmOff*>(&event)) {
    a.Name = "user.activity.security.alarm.off";
    a.Timestamp = off->Timestamp;
    a.SiteID = IDOf(off->Site);
    a.LocationID = IDOf(off->Location);
    return a;
  }
  return std::nullopt;
}

std::optional<core::UserActivity> LocationUserActivity::CreateEventActivity(
    const events::Event& event) {
  // The lambda is generic because check-in and check-out are separate event types read through the
  // same field names. The user's name comes first in the parameters, then the site's.
  auto site_record = [](const char* name, const auto& e) {
    core::UserActivity a;
    a.Name = name;
    a.Timestamp = e.Timestamp;
    a.SiteID = IDOf(e.Site);
    a.UserID = IDOf(e.User);
    a.Parameters = Params({UserName(e.User), NameOf(e.Site)});
    return a;
  };
  // Here the second parameter is the location's name; the site is kept by ID only.
  auto location_record = [](const char* name, const auto& e) {
    core::UserActivity a;
    a.Name = name;
    a.Timestamp = e.Timestamp;
    a.SiteID = IDOf(e.Site);
    a.LocationID = IDOf(e.Location);
    a.UserID = IDOf(e.User);
    a.Parameters = Params({UserName(e.User), NameOf(e.Location)});
    return a;
  };
  if (const auto* e = dynamic_cast<const events::UserEnterSite*>(&event)) {
    return site_record("user.activity.user.check.in", *e);
  }
  if (const auto* e = dynamic_cast<const events::UserLeftSite*>(&event)) {
    return site_record("user.activity.user.check.out", *e);
  }
  if (const auto* e = dynamic_cast<const events::UserEnterLocation*>(&event)) {
    return location_record("user.activity.user.enter.location", *e);
  }
  if (const auto* e = dynamic_cast<const events::UserLeftLocation*>(&event)) {
    return location_record("user.activity.user.left.location", *e);
  }
  return std::nullopt;
}

std::optional<core::UserActivity> ThermostatUserActivity::CreateEventActivity(
    const events::Event& event) {
  const auto* e = dynamic_cast<const events::ThermostatSetting*>(&event);
  // The setpoint is dereferenced for the parameter below, so a setting without one makes no record
  // whatever its mode, even off.
  if (e == nullptr || !e->Setting || !e->Setting->Setpoint) return std::nullopt;
  const auto& setting = *e->Setting;
  core::UserActivity a;
  if (setting.Mode == "on") {
    a.Name = "user.activity.thermostat.on";
  } else if (setting.Mode == "off") {
    a.Name = "user.activity.thermostat.off";
  } else if (setting.Mode == "cool") {
    a.Name = "user.activity.thermostat.cooling";
  } else if (setting.Mode == "heat") {
    a.Name = "user.activity.thermostat.heating";
  } else {
    return std::nullopt;
  }
  // The time comes from the setting, while the other event rules read it from the event itself.
  a.Timestamp = setting.Timestamp;
  a.SiteID = IDOf(e->Site);
  // The value is shown with two decimals: 21.5 with unit "C" reads "21.50 C".
  a.Parameters =
      Params({fmt::format("{:.2f} {}", setting.Setpoint->Value, setting.Setpoint->Unit)});
  return a;
}

void UserActivityConsumer::Store(core::UserActivity& activity) {
  // An Error tests true when it holds a failure. It ends here, so callers go on with their next
  // record.
  if (Error err = service_->Create(activity)) {
    logger_->Log({{"msg", "cannot create user activity"}, {"err", err}});
  }
}

void UserActivityConsumer::Consume(const bus::ReportPtr& report) {
  if (!report) return;
  for (const auto& rule : Rules) {
    auto records = rule->CreateReportActivity(*report);
    if (!records) {
      logger_->Log({{"msg", "cannot create report activity"}, {"err", records.error()}});
      // Records of the rules before this one are already stored and stay; the rules after it are
      // not asked about this report.
      return;
    }
    for (auto& a : *records) Store(a);
  }
}

void UserActivityConsumer::ConsumeLooked(const ostrelpb::DeviceReport& report,
                                         ReportLookup& lookup) {
  for (const auto& rule : Rules) {
    auto records = rule->CreateReportActivity(report, lookup);
    if (!records) {
      logger_->Log({{"msg", "cannot create report activity"}, {"err", records.error()}});
      // Records already kept for the run are not withdrawn, so what earlier rules made is still
      // stored when the run ends.
      return;
    }
    for (auto& a : *records) StoreLooked(a);
  }
}

void UserActivityConsumer::StoreLooked(core::UserActivity& activity) {
  {
    MutexLock lock(run_mu_);
    // A default thread ID equals that of no running thread, so outside a run this test fails and
    // the record is stored at once. The same happens to a report handled on another thread during
    // a run.
    if (run_thread_ == std::this_thread::get_id()) {
      kept_.push_back(std::move(activity));
      return;
    }
  }
  // The inner scope has released run_mu_ by now, so other threads do not wait for the store.
  Store(activity);
}

// Must be called on the thread that then calls ConsumeLooked, since the caller's ID is what
// StoreLooked compares. Only one ID is held, so a second run on another thread would replace the
// first.
void UserActivityConsumer::RunStarted() {
  MutexLock lock(run_mu_);
  run_thread_ = std::this_thread::get_id();
}

void UserActivityConsumer::RunEnded() {
  std::vector<core::UserActivity> kept;
  {
    MutexLock lock(run_mu_);
    // Clearing the ID ends the run before anything is stored. The swap leaves kept_ empty for the
    // next run and lets the storing happen outside the lock.
    run_thread_ = std::thread::id();
    kept.swap(kept_);
  }
  if (kept.empty()) return;
  // A single record goes straight to Store. With three, CreateAll returning no error ends the work
  // here, while an error falls through and all three are tried again, which relies on the failed
  // transaction having kept none of them.
  if (kept.size() > 1 && !service_->CreateAll(kept)) return;
  for (auto& a : kept) Store(a);  // one by one: each failure logged
}

void UserActivityConsumer::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  for (const auto& rule : Rules) {
    // The loop does not stop at the first match, so one event may give a record from more than one
    // rule.
    if (auto a = rule->CreateEventActivity(*event)) Store(*a);
  }
}

void UserActivityConsumer::Stop() { done_.store(true); }

std::vector<std::shared_ptr<UserActivityRule>> DefaultUserActivityRules(
    std::shared_ptr<gateway::GatewayContext> context,
    std::shared_ptr<core::DeviceService> devices) {
  // The order decides what survives an error: if the level rule fails on a report, records of the
  // lock, roller shutter and switch rules are already made, and the gate rule is not asked.
  return {
      std::make_shared<LockUserActivity>(context, devices),
      std::make_shared<SecurityAlarmUserActivity>(),
      std::make_shared<LocationUserActivity>(),
      std::make_shared<RollerShutterUserActivity>(context, devices),
      std::make_shared<SwitchUserActivity>(context, devices),
      std::make_shared<LevelUserActivity>(context, devices),
      std::make_shared<ThermostatUserActivity>(),
      std::make_shared<GateUserActivity>(context, devices),
  };
}

std::shared_ptr<UserActivityConsumer> NewUserActivityConsumer(
    log::LoggerPtr logger, std::shared_ptr<core::UserActivityService> service,
    std::shared_ptr<gateway::GatewayContext> context,
    std::shared_ptr<core::DeviceService> devices) {
  return std::make_shared<UserActivityConsumer>(
      std::move(logger), std::move(service),
      DefaultUserActivityRules(std::move(context), std::move(devices)));
}

}  // namespace hubwarden::consumers
