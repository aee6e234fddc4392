// The trigger model with the factory's own triggers: the kinds against their reports,
// events and ticks, the filters, combinations and delays, and the factory's tables and
// conversion errors. No store is needed here except a stand-in device list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "command/automation/factory.h"
#include "ostrelpb/reports.pb.h"

// Records are written with designated initializers naming only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hubwarden::automation {
namespace {

using ostrelpb::DeviceReport;
using R = TriggerResult;

// Runs the triggers built by the factory through Fires, one input at a time, and compares each
// answer with Ignore, Idle, Delayed or Fire. The helpers build a device report of one class and
// address it to a Z-Wave node and endpoint; At stamps the address on its own copy, so one report
// can be sent from several places. The fixture turns a MacroTrigger into a trigger through a
// factory whose device and user stores are the in-memory classes below. Time and delay triggers
// remember earlier inputs, so the order of the calls made on them is part of what is tested.
bus::ReportPtr At(int node, int endpoint, DeviceReport r) {
  r.mutable_metadata()->mutable_zwave()->set_node_id(node);
  r.mutable_metadata()->mutable_zwave()->set_endpoint_id(endpoint);
  return std::make_shared<const DeviceReport>(std::move(r));
}
// The payload that `fill` sets decides the class of the report. The default address, node 5
// endpoint 1, is the one that `lamp` and `devices->locations[5]` use in the filter test, so a
// helper called without an address passes both filters there.
bus::ReportPtr Report(const std::function<void(DeviceReport&)>& fill, int node = 5, int ep = 1) {
  DeviceReport r;
  fill(r);
  return At(node, ep, std::move(r));
}
Input In(bus::ReportPtr r) { return Input::Report(std::move(r), "r"); }

bus::ReportPtr Battery(int level) {
  return Report([&](DeviceReport& r) { r.mutable_battery()->set_level(level); });
}
bus::ReportPtr Motion(bool detected) {
  return Report([&](DeviceReport& r) {
    r.mutable_motion()->set_state(detected ? ostrelpb::MotionReport::DETECTED
                                           : ostrelpb::MotionReport::IDLE);
  });
}
bus::ReportPtr Lock(ostrelpb::LockMode m) {
  return Report([&](DeviceReport& r) { r.mutable_lock()->set_mode(m); });
}
bus::ReportPtr Switch(ostrelpb::SwitchValue v) {
  // The accessor ends in an underscore because `switch` is a C++ keyword and protobuf renames such
  // fields.
  return Report([&](DeviceReport& r) { r.mutable_switch_()->set_value(v); });
}
bus::ReportPtr Meter(double v, ostrelpb::Unit u) {
  return Report([&](DeviceReport& r) {
    r.mutable_power_meter()->set_value(v);
    r.mutable_power_meter()->set_unit(u);
  });
}
bus::ReportPtr Remote(int key, ostrelpb::RemoteReport::Event e) {
  return Report([&](DeviceReport& r) {
    r.mutable_remote()->set_key(key);
    r.mutable_remote()->set_event(e);
  });
}
// Takes a plain int so that a case can send a bare number, such as 42, without going through a
// named mode.
bus::ReportPtr Mode(int m) {
  return Report([&](DeviceReport& r) {
    r.mutable_thermostat_mode()->set_mode(static_cast<ostrelpb::ThermostatMode>(m));
  });
}
bus::ReportPtr Temperature(double v, ostrelpb::Unit u) {
  return Report([&](DeviceReport& r) {
    r.mutable_temperature()->set_value(v);
    r.mutable_temperature()->set_unit(u);
  });
}
bus::ReportPtr Setpoint(std::optional<std::pair<double, ostrelpb::Unit>> s) {
  return Report([&](DeviceReport& r) {
    // Touching the field outside the `if` makes this a setpoint report even when no value is
    // given. The trigger then sees its own class with nothing to compare and answers Idle, where a
    // report of another class would get Ignore.
    auto* sp = r.mutable_thermostat_setpoint();
    if (s) {
      sp->mutable_setpoint()->set_value(s->first);
      sp->mutable_setpoint()->set_unit(s->second);
    }
  });
}
bus::ReportPtr Colour(std::vector<std::pair<ostrelpb::ColorComponent, int>> values) {
  return Report([&](DeviceReport& r) {
    for (auto [c, v] : values) {
      // Entries are appended in the order given and duplicates are kept, which lets a case send
      // red twice, 1 and then 255.
      auto* cv = r.mutable_color()->add_values();
      cv->set_component(c);
      cv->set_value(v);
    }
  });
}
bus::ReportPtr Smoke(ostrelpb::SmokeDetectorState s) {
  return Report([&](DeviceReport& r) { r.mutable_smoke()->set_state(s); });
}
bus::ReportPtr OpenClose(ostrelpb::OpenCloseState s) {
  return Report([&](DeviceReport& r) { r.mutable_open_close()->set_state(s); });
}

// Devices by node: the stand-in of the location filter's store.
class Devices final : public core::DeviceService {
 public:
  std::map<int, std::vector<int64_t>> locations;  // node -> location of each record found
  // While set, FindBySiteAndMetadata returns this error before looking at `locations`; the other
  // methods take no notice of it.
  Error fail;
  Error Create(core::Device&) override { return {}; }
  Error CreateAll(core::List<core::Device>&) override { return {}; }
  Error Delete(const core::Device&) override { return {}; }
  Error DeleteAll(const core::List<core::Device>&) override { return {}; }
  Result<core::List<core::Device>> FindAllBySite(const core::Site&) override { return {}; }
  Result<core::List<core::Device>> FindAllBySiteAndLocation(const core::Site&,
                                                            const core::Location&) override {
    return {};
  }
  Result<core::Ref<core::Device>> FindBySiteAndID(const core::Site&, int64_t) override {
    return nullptr;
  }
  // Answers from the node number alone and ignores the site. The result holds one device per entry
  // in `locations`, so {7, 8} gives two records of the same node; an unlisted node, or metadata
  // without Z-Wave data (looked up as -1), gives an empty list and no error.
  Result<core::List<core::Device>> FindBySiteAndMetadata(const core::Site&,
                                                         const core::Metadata& md) override {
    if (fail) return Fail(fail);
    core::List<core::Device> out;
    for (int64_t loc : locations[md.ZWave ? md.ZWave->DeviceID : -1]) {
      auto d = std::make_shared<core::Device>();
      // An entry of 0 stands for a device that has no location.
      if (loc) d->Location = std::make_shared<core::Location>(core::Location{.ID = loc});
      out.push_back(d);
    }
    return out;
  }
  Result<core::Ref<core::Device>> FindGateway(const core::Gateway&) override { return nullptr; }
  Error Update(const core::Device&) override { return {}; }
};

// Only FindByID has behaviour that the tests use; the other overrides satisfy the interface with
// empty answers.
class Users final : public core::UserService {
 public:
  Error AddSite(const Ctx&, core::User&, const core::Ref<core::Site>&, core::Permission) override {
    return {};
  }
  Error Create(const Ctx&, core::User&) override { return {}; }
  Error Delete(const Ctx&, const core::User&) override { return {}; }
  Error DeleteSite(const Ctx&, core::User&, const core::Site&) override { return {}; }
  Result<core::List<core::User>> FindAll(const Ctx&) override { return {}; }
  Result<core::List<core::User>> FindAllBySite(const Ctx&, const core::Site&) override {
    return {};
  }
  // The ID picks the outcome: 99 is a store error, anything else above 40 is a user that does not
  // exist, and the rest are found. The check for 99 must come first, or the second test would
  // swallow it. Trigger values are hexadecimal, so "63" reaches the error, "2a" (42) the missing
  // user and "1f" (31) a found one.
  Result<core::Ref<core::User>> FindByID(const Ctx&, int64_t id) override {
    if (id == 99) return Fail(Error("store down"));
    if (id > 40) return nullptr;
    return std::make_shared<core::User>(core::User{.ID = id});
  }
  Result<core::Ref<core::User>> FindByLogin(const Ctx&, std::string_view) override {
    return nullptr;
  }
  Result<std::string> FindPicture(const Ctx&, const core::User&) override { return std::string(); }
  Result<core::Ref<core::UserSettings>> FindSettings(const Ctx&, const core::User&) override {
    return nullptr;
  }
  Result<std::string> HashPassword(const Ctx&, std::string_view) override { return std::string(); }
  Error UpdateLogin(const Ctx&, const core::User&) override { return {}; }
  Error UpdateName(const Ctx&, const core::User&) override { return {}; }
  Error UpdatePassword(const Ctx&, const core::User&) override { return {}; }
  Error UpdatePicture(const Ctx&, const core::User&, std::string_view) override { return {}; }
  Error UpdateSettings(const Ctx&, const core::User&, const core::UserSettings&) override {
    return {};
  }
  Error UpdateSite(const Ctx&, core::User&, const core::Site&, core::Permission) override {
    return {};
  }
  Error ValidatePassword(const Ctx&, std::string_view, std::string_view) override { return {}; }
};

struct TriggerKindsTest : ::testing::Test {
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();
  std::shared_ptr<driver::Manager> manager = std::make_shared<driver::Manager>();
  // Members are initialised in the order they are declared, so `manager` and `devices` have to
  // stay above this one, which passes them on.
  std::shared_ptr<Factory> factory =
      NewFactory(log::Silent(), manager, nullptr, std::make_shared<Users>(), nullptr, devices);

  // Tells two failures apart: an error from the factory, and a success that holds no trigger,
  // which is what an unknown event name gives. Either one is recorded without stopping the test.
  // The argument is a copy, so a caller may go on changing its own MacroTrigger and build the next
  // trigger from it.
  TriggerPtr Make(core::MacroTrigger t) {
    auto got = factory->CreateTrigger(Ctx(), t);
    EXPECT_TRUE(got) << t.Event << ": " << got.error().Message();
    EXPECT_TRUE(got && *got) << t.Event;
    return got ? *got : nullptr;
  }
  // Leaves device, location and duration unset, so the result carries no filter for them and no
  // delay.
  TriggerPtr Make(std::string event, std::string predicate, std::string value,
                  std::string unit = "") {
    core::MacroTrigger t;
    t.Event = std::move(event);
    t.Predicate = std::move(predicate);
    t.Value = std::move(value);
    t.Unit = std::move(unit);
    return Make(t);
  }
};

// With no filter in front, the answer comes from the trigger's class and condition alone: Fire
// when the condition holds, Idle when the class matches but the condition does not, Ignore when
// the report is of another class.
TEST_F(TriggerKindsTest, ReportTriggersAgainstReports) {
  using ostrelpb::RemoteReport;
  struct Case {
    // These go to Make in this order. An unknown predicate such as "like", or an unknown unit such
    // as "kelvin", does not stop the trigger from being created; it just never matches and answers
    // Idle. For openClose the comparison is case-sensitive: "CLOSED" fires on a closed report,
    // while "closed" fires on an open one.
    std::string event, predicate, value, unit;
    // The report's unit counts as well as its number: 100 passes "gt 10" in watts but not in
    // kilowatt-hours, and a temperature in lux stays Idle even against -100. Temperatures are
    // converted before comparing, so 20 °C, which is 68 °F, passes "gt 60" in fahrenheit. Remote
    // reports are matched on the key alone, so pressing and releasing key 2 both fire.
    bus::ReportPtr report;
    // For motion, false sorts below true: "ge false" fires on both states and "gt false" only on
    // detected motion. For lock, LOCK_UNSEC_IN counts as UNLOCKED but LOCK_UNSEC_TMOUT does not.
    R want;
  } cases[] = {
      {"battery", "lt", "20", "", Battery(20), R::Idle},
      {"battery", "lt", "20", "", Battery(19), R::Fire},
      {"battery", "lt", "20", "", Motion(true), R::Ignore},
      {"battery", "like", "20", "", Battery(1), R::Idle},
      {"lock", "eq", "UNLOCKED", "", Lock(ostrelpb::LOCK_UNSEC_IN), R::Fire},
      {"lock", "eq", "UNLOCKED", "", Lock(ostrelpb::LOCK_UNSEC_TMOUT), R::Idle},
      {"lock", "eq", "LOCKED", "", Lock(ostrelpb::LOCK_SEC), R::Fire},
      {"switch", "gt", "OFF", "", Switch(ostrelpb::SWITCH_ON), R::Fire},
      {"switch", "eq", "OFF", "", Switch(ostrelpb::SWITCH_ON), R::Idle},
      {"motion", "ge", "false", "", Motion(true), R::Fire},
      {"motion", "ge", "false", "", Motion(false), R::Fire},
      {"motion", "gt", "false", "", Motion(false), R::Idle},
      {"motion", "gt", "false", "", Motion(true), R::Fire},
      {"powerMeter", "gt", "10", "", Meter(100, ostrelpb::WATT), R::Fire},
      {"powerMeter", "gt", "10", "", Meter(100, ostrelpb::KWH), R::Idle},
      {"remote", "eq", "2", "", Remote(2, RemoteReport::PRESSED), R::Fire},
      {"remote", "eq", "2", "", Remote(2, RemoteReport::RELEASED), R::Fire},
      {"remote", "eq", "2", "", Remote(3, RemoteReport::PRESSED), R::Idle},
      {"thermostatMode", "", "on", "", Mode(ostrelpb::THERMOSTAT_MODE_AUTO), R::Fire},
      {"thermostatMode", "", "heat", "", Mode(ostrelpb::THERMOSTAT_MODE_COOL), R::Idle},
      {"thermostatMode", "", "", "", Mode(42), R::Fire},
      {"color", "ge", "0,0,0,0,0", "", Colour({{ostrelpb::COLOR_BLUE, 9}}), R::Fire},
      {"color", "eq", "255,0,0,0,0", "", Colour({{ostrelpb::COLOR_RED, 255}}), R::Fire},
      {"color", "eq", "255,0,0,0,0", "",
       Colour({{ostrelpb::COLOR_RED, 255}, {ostrelpb::COLOR_GREEN, 0}}), R::Fire},
      {"color", "eq", "255,0,0,0,0", "",
       Colour({{ostrelpb::COLOR_RED, 255}, {ostrelpb::COLOR_BLUE, 1}}), R::Idle},
      // The last entry of a component counts; intensity is never compared.
      {"color", "eq", "255,0,0,0,77", "",
       Colour({{ostrelpb::COLOR_RED, 1}, {ostrelpb::COLOR_RED, 255}}), R::Fire},
      {"color", "eq", "0,0,0,0,0", "", Battery(1), R::Ignore},
      {"smoke", "eq", "TRUE", "", Smoke(ostrelpb::SMOKE_STATE_DETECTED), R::Fire},
      {"smoke", "eq", "false", "", Smoke(ostrelpb::SMOKE_STATE_CLEAR), R::Fire},
      {"smoke", "eq", "ALARM", "", Smoke(ostrelpb::SMOKE_STATE_DETECTED), R::Idle},
      {"smoke", "ne", "CLEAR", "", Smoke(ostrelpb::SMOKE_STATE_SILENCED), R::Idle},
      {"openClose", "", "CLOSED", "", OpenClose(ostrelpb::OPEN_CLOSE_STATE_CLOSED), R::Fire},
      {"openClose", "", "closed", "", OpenClose(ostrelpb::OPEN_CLOSE_STATE_CLOSED), R::Idle},
      {"openClose", "", "closed", "", OpenClose(ostrelpb::OPEN_CLOSE_STATE_OPEN), R::Fire},
      // 68 °F is 19.999999962 °C.
      {"temperature", "gt", "19", "celsius", Temperature(68, ostrelpb::FAHRENHEIT), R::Fire},
      {"temperature", "eq", "20", "celsius", Temperature(68, ostrelpb::FAHRENHEIT), R::Idle},
      {"temperature", "eq", "20", "celsius", Temperature(20, ostrelpb::CELSIUS), R::Fire},
      {"temperature", "gt", "60", "fahrenheit", Temperature(20, ostrelpb::CELSIUS), R::Fire},
      {"temperature", "gt", "-100", "celsius", Temperature(20, ostrelpb::LUX), R::Idle},
      {"temperature", "gt", "-100", "kelvin", Temperature(20, ostrelpb::CELSIUS), R::Idle},
      {"thermostatSetpoint", "ge", "21", "celsius", Setpoint({{21, ostrelpb::CELSIUS}}), R::Fire},
      {"thermostatSetpoint", "ge", "-100", "celsius", Setpoint(std::nullopt), R::Idle},
      {"thermostatSetpoint", "ge", "21", "celsius", Temperature(30, ostrelpb::CELSIUS), R::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.predicate + " " + c.value + " " + c.report->ShortDebugString());
    // Each row gets a new trigger, so no answer depends on the rows before it.
    auto t = Make(c.event, c.predicate, c.value, c.unit);
    EXPECT_EQ(Fires(t.get(), In(c.report)), c.want);
  }
}

TEST_F(TriggerKindsTest, PresenceTriggersAndTheirDescriptions) {
  auto site1 = std::make_shared<core::Site>(core::Site{.ID = 1});
  auto user = [](int64_t id) { return std::make_shared<core::User>(core::User{.ID = id}); };
  core::MacroTrigger t;
  t.Event = "userEnterSite";
  t.Site = site1;
  // The user ID travels in Value as a hexadecimal string, while the site comes from the Site
  // reference.
  t.Value = "3";
  auto trigger = Make(t);
  EXPECT_EQ(trigger->Describe(), "UserEnterSiteTrigger(site=1,user=3)");
  auto ev = [](events::EventPtr e) { return Input::Event(std::move(e)); };
  EXPECT_EQ(Fires(trigger.get(), ev(events::Make<events::UserEnterSite>(Time(), site1, user(3)))),
            R::Fire);
  EXPECT_EQ(Fires(trigger.get(), ev(events::Make<events::UserEnterSite>(Time(), site1, user(4)))),
            R::Idle);
  EXPECT_EQ(Fires(trigger.get(), ev(events::Make<events::UserLeftSite>(Time(), site1, user(3)))),
            R::Ignore);
  // An absent reference counts as 0 on either side.
  EXPECT_EQ(Fires(trigger.get(), ev(events::Make<events::UserEnterSite>(Time(), site1, nullptr))),
            R::Idle);
  // Inputs that are not events at all, a report and then a tick, get the same Ignore as an event
  // of another kind.
  EXPECT_EQ(Fires(trigger.get(), In(Battery(1))), R::Ignore);
  EXPECT_EQ(Fires(trigger.get(), Input::Tick(Time::Unix(5))), R::Ignore);

  t.Event = "userInSite";
  t.User = nullptr;
  // For userInSite, Value holds the wanted boolean, which leaves no room for a user ID. With no
  // User set the trigger describes itself as user 0, and an event without a user also counts as 0,
  // so the two match and only the boolean decides.
  t.Value = "true";
  auto in_site = Make(t);
  EXPECT_EQ(in_site->Describe(), "UserInSiteTrigger(site=1,user=0,in_site=true)");
  EXPECT_EQ(
      Fires(in_site.get(), ev(events::Make<events::UserInSite>(Time(), site1, nullptr, true))),
      R::Fire);
  EXPECT_EQ(
      Fires(in_site.get(), ev(events::Make<events::UserInSite>(Time(), site1, nullptr, false))),
      R::Idle);

  // `t` is reused, so its site is still 1, while Place and Location were never set and show up as
  // 0. The two kinds that name no user leave the value out of their description.
  struct Desc {
    std::string event, want;
  } descs[] = {
      {"firstUserEnterSite", "FirstUserEnterSiteTrigger(site=1)"},
      {"lastUserLeftSite", "LastUserLeftSiteTrigger(site=1)"},
      {"userLeftSite", "UserLeftSiteTrigger(site=1,user=31)"},
      {"userEnterPlace", "UserEnterPlaceTrigger(place=0,user=31)"},
      {"userLeftPlace", "UserLeftPlaceTrigger(place=0,user=31)"},
      {"userEnterLocation", "UserEnterLocationTrigger(location=0,user=31)"},
      {"userLeftLocation", "UserLeftLocationTrigger(location=0,user=31)"},
  };
  for (const auto& d : descs) {
    t.Event = d.event;
    t.Value = "1f";  // hexadecimal: user 31
    EXPECT_EQ(Make(t)->Describe(), d.want);
  }
}

// The decision table of the trigger model: filters before class triggers, delays, ticks.
TEST_F(TriggerKindsTest, FiltersCombinationsAndDelays) {
  // Node 5, endpoint 1 is the default address of the report helpers, so their reports pass the
  // device filter unless At moves them elsewhere.
  auto lamp = std::make_shared<core::Device>();
  lamp->Metadata = std::make_shared<core::Metadata>();
  lamp->Metadata->ZWave =
      std::make_shared<core::ZWaveMetadata>(core::ZWaveMetadata{.DeviceID = 5, .ChannelID = 1});
  auto hall = std::make_shared<core::Location>(
      core::Location{.ID = 7, .Site = std::make_shared<core::Site>(core::Site{.ID = 1})});
  devices->locations[5] = {7};
  // One matching record is not enough: with 7 and 8 both found for node 6, the hall filter answers
  // Idle.
  devices->locations[6] = {7, 8};  // found twice, once elsewhere

  core::MacroTrigger motion;
  motion.Event = "motion";
  motion.Predicate = "eq";
  motion.Value = "true";
  motion.Device = lamp;
  auto on_lamp = Make(motion);
  // The device has to be cleared here, or the hall trigger would be filtered by the lamp too.
  motion.Device = nullptr;
  motion.Location = hall;
  auto in_hall = Make(motion);

  // Shows which part answers first. A report that fails the filter gives Idle even though its
  // class is right, as with endpoint 2; one that passes the filter but is of another class gives
  // Ignore, as with the battery report from the lamp. A tick goes past the device filter and is
  // ignored, while an input that holds nothing is Idle.
  struct Case {
    const char* what;
    TriggerPtr trigger;
    Input input;
    R want;
  } cases[] = {
      {"device: its report", on_lamp, In(Motion(true)), R::Fire},
      {"device: its report, condition unmet", on_lamp, In(Motion(false)), R::Idle},
      {"device: another endpoint", on_lamp, In(At(5, 2, *Motion(true))), R::Idle},
      {"device: another class never fires", on_lamp, In(Battery(1)), R::Ignore},
      {"device: a tick", on_lamp, Input::Tick(Time::Unix(1)), R::Ignore},
      {"location: in it", in_hall, In(Motion(true)), R::Fire},
      {"location: one record elsewhere", in_hall, In(At(6, 1, *Motion(true))), R::Idle},
      {"location: not found", in_hall, In(At(9, 1, *Motion(true))), R::Idle},
      {"location: another class", in_hall, In(Battery(1)), R::Ignore},
      {"no input", on_lamp, Input(), R::Idle},
  };
  for (const auto& c : cases) EXPECT_EQ(Fires(c.trigger.get(), c.input), c.want) << c.what;

  // A report address that does not convert answers Idle.
  DeviceReport no_address;
  // Built without At, which would add the Z-Wave address that this case needs to be missing.
  no_address.mutable_motion()->set_state(ostrelpb::MotionReport::DETECTED);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Fires(on_lamp.get(), In(std::make_shared<DeviceReport>(no_address))), R::Idle);
  // Ends the capture, so only the device filter's message is checked; the location filter's call
  // below runs with stderr restored.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("metadata trigger: unsupported device metadata"));
  EXPECT_EQ(Fires(in_hall.get(), In(std::make_shared<DeviceReport>(no_address))), R::Idle);
  devices->fail = Error("disk gone");
  // The same input fired in the table above. A failing store makes the filter answer Idle, so the
  // trigger does not fire on a device whose location could not be looked up.
  EXPECT_EQ(Fires(in_hall.get(), In(Motion(true))), R::Idle);
  // Has to be cleared before the next block: its motion report must get through the hall filter to
  // reach Ignore, and a failing lookup would answer Idle instead.
  devices->fail = {};

  // "userEnterLocation" stands behind its location filter: it fires on its event and
  // never on a report; the filter is not asked about the event.
  core::MacroTrigger enter;
  enter.Event = "userEnterLocation";
  enter.Location = hall;
  enter.Value = "3";
  auto entering = Make(enter);
  // The cast confirms that the factory put a filter in front of the class trigger instead of
  // returning that trigger bare.
  ASSERT_TRUE(dynamic_cast<TriggerSlice*>(entering.get()));
  auto user3 = std::make_shared<core::User>(core::User{.ID = 3});
  EXPECT_EQ(Fires(entering.get(), Input::Event(events::Make<events::UserEnterLocation>(
                                      Time(), nullptr, hall, user3))),
            R::Fire);
  EXPECT_EQ(Fires(entering.get(), In(Motion(true))), R::Ignore);
  EXPECT_EQ(Fires(entering.get(), Input::Tick(Time::Unix(1))), R::Ignore);

  // A 10 s delay around the device-filtered trigger: a report arms it, the first tick sets
  // the deadline, the first tick at or after the deadline fires; Idle disarms.
  motion.Location = nullptr;
  motion.Device = lamp;
  // A duration makes the factory wrap the filtered trigger in a TriggerDelay, which the cast below
  // relies on.
  motion.Duration = std::chrono::seconds(10);
  auto delayed = Make(motion);
  auto* delay = dynamic_cast<TriggerDelay*>(delayed.get());
  ASSERT_TRUE(delay);
  // All steps run on one trigger, so each starts from the state the last one left. The time counts
  // from the first tick after arming, not from the report: tick 101 sets 101 + 10 = 111, 110 is
  // still early, and 112 fires although no tick came at 111 itself. Later, tick 200 sets 210, but
  // the idle motion report disarms the trigger, so tick 300 gets Ignore and not Fire.
  struct Step {
    Input input;
    R want;
  } steps[] = {
      {Input::Tick(Time::Unix(100)), R::Ignore},  // not armed
      {In(Motion(true)), R::Delayed},
      {In(Battery(1)), R::Delayed},  // another class: Ignore while armed keeps it armed
      {Input::Tick(Time::Unix(101)), R::Delayed},  // deadline 111
      {Input::Tick(Time::Unix(110)), R::Delayed},
      {Input::Tick(Time::Unix(112)), R::Fire},
      {Input::Tick(Time::Unix(113)), R::Ignore},  // disarmed by the Fire
      {In(Motion(true)), R::Delayed},
      {Input::Tick(Time::Unix(200)), R::Delayed},
      {In(Motion(false)), R::Idle},  // disarms
      {Input::Tick(Time::Unix(300)), R::Ignore},
      {In(Motion(true)), R::Delayed},
      {In(At(5, 2, *Motion(true))), R::Idle},  // another device's report disarms (kept as it is)
  };
  int n = 0;
  for (const auto& s : steps) EXPECT_EQ(Fires(delayed.get(), s.input), s.want) << "step " << n++;
  // The last step answered Idle while the delay was armed, so it must have been disarmed.
  EXPECT_FALSE(delay->Armed());

  // An empty combination answers Idle; a combination stops at the first Idle.
  TriggerSlice empty({});
  EXPECT_EQ(Fires(&empty, Input::Tick(Time::Unix(1))), R::Idle);
  // A value without a name is printed as its number, so an unexpected result can still be read in
  // a failure message.
  EXPECT_EQ(ToString(static_cast<R>(9)), "automation.TriggerResult(9)");
}

TEST_F(TriggerKindsTest, TimeAndSunTriggers) {
  // Every weekday, 07:00 to 07:00: once in that minute, then not until the next day.
  core::MacroTrigger t;
  t.Event = "time";
  auto s = std::make_shared<core::Schedule>();
  s->Days.bits = 0x7f;
  // The minutes keep their default. Equal start and end do not make an empty window: the whole
  // minute from 07:00:00 to 07:00:59 counts, and 07:01:00 is outside it.
  s->StartHour = s->EndHour = 7;
  t.Schedules = {s};
  auto at = [](int day, int h, int m, int sec) {
    return Input::Tick(Time::Date(2024, 3, day, h, m, sec, 0, absl::UTCTimeZone()));
  };
  // One trigger sees all the ticks below, and they have to stay in time order. It remembers having
  // fired, which is why 07:00:01 is Idle although it lies in the window. On the next day the first
  // tick comes at 07:00:30 and still fires, so the trigger does not depend on a tick at the exact
  // start of the minute.
  auto time = Make(t);
  EXPECT_EQ(Fires(time.get(), at(4, 6, 59, 59)), R::Idle);
  EXPECT_EQ(Fires(time.get(), at(4, 7, 0, 0)), R::Fire);
  EXPECT_EQ(Fires(time.get(), at(4, 7, 0, 1)), R::Idle);
  EXPECT_EQ(Fires(time.get(), at(4, 7, 0, 59)), R::Idle);
  EXPECT_EQ(Fires(time.get(), at(4, 7, 1, 0)), R::Idle);
  EXPECT_EQ(Fires(time.get(), at(5, 7, 0, 30)), R::Fire);
  EXPECT_EQ(Fires(time.get(), In(Battery(1))), R::Ignore);
  t.Schedules.clear();
  EXPECT_EQ(factory->CreateTrigger(Ctx(), t).error().Message(), "missing schedules");

  // The sun's time comes from the factory's function: fire in that whole second only.
  factory->Sunrise = [](const core::Coordinates&, const Time& t) -> std::optional<Time> {
    // The half second is there on purpose: the event is at 06:12:30.5, yet the tick at 06:12:30
    // has to fire, so the two are compared in whole seconds.
    return Time::Date(t.Year(), t.Month(), t.Day(), 6, 12, 30, 500000000, absl::UTCTimeZone());
  };
  // Constructed directly because the factory refuses to create a sun trigger without a site
  // location, as checked below. The lambda looks up the factory's function on each call; the
  // coordinates are empty since the replacement above ignores them.
  SolarTrigger sun("sunrise", [this](const Time& t) { return factory->Sunrise({}, t); });
  EXPECT_EQ(Fires(&sun, at(4, 6, 12, 29)), R::Idle);
  EXPECT_EQ(Fires(&sun, at(4, 6, 12, 30)), R::Fire);
  EXPECT_EQ(Fires(&sun, at(4, 6, 12, 31)), R::Idle);
  // No event on that date, as in polar day or night, must give Idle and never fire.
  SolarTrigger polar("sunrise", [](const Time&) { return std::nullopt; });
  EXPECT_EQ(Fires(&polar, at(4, 6, 12, 30)), R::Idle);
  // Without a gateway site there is no place to compute it for.
  t.Event = "sunrise";
  // The refusal comes when the trigger is created, even though a replacement Sunrise function is
  // installed.
  EXPECT_EQ(factory->CreateTrigger(Ctx(), t).error().Message(),
            "sunrise trigger requires site location");
  t.Event = "sunset";
  EXPECT_EQ(factory->CreateTrigger(Ctx(), t).error().Message(),
            "sunset trigger requires site location");
}

TEST_F(TriggerKindsTest, FactoryTablesAndErrors) {
  // ElementsAre checks order as well as content, so a name added to the factory's table has to be
  // added here at the same position. The names are compared letter by letter.
  EXPECT_THAT(factory->TriggerNames(),
              ::testing::ElementsAre("remote", "nudgle", "openClose", "motion", "smoke", "flood",
                                     "co", "co2", "temperature", "humidity", "illumination",
                                     "powerMeter", "thermostatMode", "thermostatSetpoint",
                                     "deviceTamperAlert", "switchLevel", "switch", "lock", "door",
                                     "doorbell", "color", "battery", "sunrise", "sunset", "time",
                                     "firstUserEnterSite", "lastUserLeftSite", "userEnterSite",
                                     "userLeftSite", "userInSite", "userEnterPlace",
                                     "userLeftPlace", "userEnterLocation", "userLeftLocation"));
  EXPECT_THAT(factory->ActionNames(),
              ::testing::ElementsAre(
                  "switchOn", "switchOff", "switchLevel", "thermostatOff", "thermostatHeat",
                  "thermostatCool", "rollerShutterOpen", "rollerShutterClose", "rollerShutterLevel",
                  "color", "lockLock", "lockUnlock", "sirenPlayTone", "sirenPlayDefaultTone",
                  "sirenSetDefaltTone", "sirenSetVolume"));
  // 4294967296 is 2^32, one more than 32 bits can hold, so the remote's key is parsed as a
  // narrower number than 64 bits. User IDs are hexadecimal without a prefix: "1f" works elsewhere,
  // but "0x1f" is a syntax error. A missing user and a failing store keep separate messages.
  struct Case {
    std::string event, value, want;
  } cases[] = {
      {"battery", "x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"remote", "4294967296", "strconv.ParseInt: parsing \"4294967296\": value out of range"},
      {"humidity", "wet", "strconv.ParseFloat: parsing \"wet\": invalid syntax"},
      {"motion", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"color", "1,2,3", "invalid color, required: r,g,b,w,i"},
      {"userEnterSite", "0x1f", "strconv.ParseInt: parsing \"0x1f\": invalid syntax"},
      {"userEnterSite", "2a", "user 42 not found"},
      {"userEnterLocation", "63", "store down"},
      {"userInSite", "maybe", "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    core::MacroTrigger t;
    t.Event = c.event;
    t.Value = c.value;
    auto got = factory->CreateTrigger(Ctx(), t);
    // Must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(got) << c.event << " " << c.value;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  core::MacroTrigger rain;
  rain.Event = "rain";
  auto none = factory->CreateTrigger(Ctx(), rain);
  // An unknown event is a success holding a null trigger, not an error, so a caller has to check
  // both. Actions differ: the unknown function "dim" below is an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct ActionCase {
    std::string function;
    // Fractions are accepted, but the number must fit a signed 32-bit integer. -2147483649 is one
    // below the smallest such value and is refused, as are NaN and infinity; the message names the
    // quantity and prints the number.
    double value;
    std::string unit;
    bool colour;
    std::string want;  // "" for success
  } actions[] = {
      {"dim", 0, "", false, "function 'dim' is not supported"},
      {"switchLevel", 49.9, "", false, ""},
      {"switchLevel", std::nan(""), "", false, "level NaN is not a 32-bit integer"},
      {"switchLevel", 1099511627776.0, "", false,
       "level 1.099511627776e+12 is not a 32-bit integer"},
      {"rollerShutterLevel", -2147483649.0, "", false,
       "level -2.147483649e+09 is not a 32-bit integer"},
      {"sirenPlayTone", INFINITY, "", false, "tone +Inf is not a 32-bit integer"},
      {"sirenSetVolume", -7.8, "", false, ""},
      {"sirenSetVolume", 3e10, "", false, "volume 3e+10 is not a 32-bit integer"},
      {"thermostatHeat", 21, "kelvin", false, "unsupported unit: kelvin"},
      {"thermostatCool", 21, "fahrenheit", false, ""},
      {"color", 0, "", false, "color not specified"},
      {"color", 0, "", true, ""},
  };
  for (const auto& a : actions) {
    core::SceneComponent c;
    c.Function = a.function;
    c.Value = a.value;
    c.Unit = a.unit;
    // A default colour is enough to be accepted; only a missing one is refused.
    if (a.colour) c.Color = std::make_shared<core::Color>();
    auto got = factory->CreateAction(c);
    // Success is mapped to an empty string, so one comparison covers both outcomes and error() is
    // read only when there is one.
    EXPECT_EQ(got ? std::string() : got.error().Message(), a.want) << a.function;
  }
  EXPECT_EQ(*Int32Of(49.9, "level"), 49);
  // Conversion cuts towards zero; rounding down would give -8.
  EXPECT_EQ(*Int32Of(-7.8, "volume"), -7);
  // The limit applies after the fraction is cut: this value is above the largest 32-bit integer by
  // 0.9 but still converts to it.
  EXPECT_EQ(*Int32Of(2147483647.9, "level"), 2147483647);
}

}  // namespace
}  // namespace hubwarden::automation
