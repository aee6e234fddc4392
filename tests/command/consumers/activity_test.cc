/*
 * Feeds device reports and home events to the user activity consumer over real buses and checks
 * the records that end up in the store. Each report goes out by node address, is matched to the
 * devices at that address, and becomes one record per device that a rule accepts; events become
 * records without a device. The fixture registers one consumer on both buses and fills the home
 * with devices whose capabilities and groups overlap. The two table tests empty the store after
 * each case, because every case expects to find its own records only. Log output is checked too,
 * since a report that matches nothing must stay silent while a failure leaves one line.
 */
#include "command/consumers/activity.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "command/consumers/home_fixture.h"
#include "services/reports/activity_store.h"
#include "support/assert_ok.h"

namespace hubwarden::consumers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A record as compared here: key, parameters, device name (or "" for none).
struct Want {
  std::string name;
  std::vector<std::string> params;
  std::string device;
  // Compares all three fields, which is what `EXPECT_EQ` on two lists of records relies on.
  bool operator==(const Want&) const = default;
};

// Lets GoogleTest print a readable record when a comparison fails. It has to live in the namespace
// of `Want` to be found.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  os << w.name << " [";
  for (const auto& p : w.params) os << '"' << p << "\" ";
  return os << "] " << w.device;
}

class ActivityTest : public testing::Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    // The store uses `reports_`, while devices are looked up through `devices_`, so a record holds
    // only a device ID and the name has to be fetched separately.
    store_ = std::make_shared<reports::UserActivityService>(reports_);
    consumer_ = NewUserActivityConsumer(logger_, store_, context_, devices_);
    // The same consumer object goes on both buses, and each registration gives back its own
    // function to undo it.
    unregister_report_ = report_bus_.Register(consumer_);
    unregister_event_ = event_bus_.Register(consumer_);

    // The nodes are the addresses used in the case tables. Names matter as well, because several
    // rules put the device name into the record's parameters.
    Add({"Front door", 2, {core::capability::kLock}});
    Add({"Blind", 3, {core::capability::kRollerShutter}});
    Add({"Lamp", 4, {core::capability::kSwitch}, {core::group::kLights}});
    Add({"Socket", 5, {core::capability::kSwitch}, {core::group::kPower}});
    // In both gates and lights: the gates group has to win, so that switching this relay makes no
    // light record.
    Add({"Gate relay",
         6,
         {core::capability::kSwitch},
         {core::group::kGates, core::group::kLights}});
    // In both power and lights, with power listed first. The expected record is for a light, so
    // the order of the groups must not decide.
    Add({"Dimmer",
         7,
         {core::capability::kSwitchLevel},
         {core::group::kPower, core::group::kLights}});
    Add({"Garage gate", 8, {core::capability::kGate}});
    // Two locks at node 9 let one report make two records, which the order test and the failing
    // store test build on.
    Add({"Back door", 9, {core::capability::kLock}});
    Add({"Back door bolt", 9, {core::capability::kLock}});
    // The next devices cover the groups that decide nothing: a switch in other and a dimmer in
    // climate have the right capability and still make no record.
    Add({"Relay", 10, {core::capability::kSwitch}, {core::group::kOther}});
    Add({"Fan dimmer", 11, {core::capability::kSwitchLevel}, {core::group::kClimate}});
    Add({"Power dimmer", 12, {core::capability::kSwitchLevel}, {core::group::kPower}});
    // A lock capability on the switch node: only the switch rule's filter lets it in.
    Add({"Lamp lock", 4, {core::capability::kLock}, {core::group::kLights}});
  }

  // Every stored record of the home, in device order, then emptied.
  std::vector<Want> Take() {
    auto list = store_->FindAll(*home_, 0, 1000);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<Want> out;
    // The failure has been reported by the line above; returning here avoids reading a list that
    // is not there.
    if (!list) return out;
    auto all = *list;
    // The store lists the newest record first, which says little when two records come from one
    // report. Sorting by device ID makes the order predictable, and the stable sort keeps the
    // store's order within one device.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a->DeviceID < b->DeviceID; });
    for (const auto& a : all) {
      std::string device;
      // ID 0 means that the record has no device. An ID that cannot be found also leaves the name
      // empty, so such a record does not match an expected device name.
      if (a->DeviceID != 0) {
        auto d = devices_->FindBySiteAndID(*home_, a->DeviceID);
        if (d && *d) device = (*d)->Name;
      }
      out.push_back({a->Name, {a->Parameters.begin(), a->Parameters.end()}, device});
    }
    // Emptying the home here is what lets a loop over cases call this after each report without
    // seeing earlier records.
    EXPECT_OK(store_->DeleteAll(*home_));
    return out;
  }

  std::shared_ptr<reports::UserActivityService> store_;
  std::shared_ptr<UserActivityConsumer> consumer_;
  // Calling one of these takes the consumer off that bus. They are kept apart because the last
  // test undoes the two registrations one after the other.
  bus::Unregister unregister_report_, unregister_event_;
};

using Fill = std::function<void(ostrelpb::DeviceReport&)>;

// Returns a function that fills the report in later, so the case table can be written before any
// report exists. The mode is captured by value and outlives this call.
Fill Lock(ostrelpb::LockMode mode) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_lock()->set_mode(mode); };
}
Fill Shutter(int32_t v) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_roller_shutter_level()->set_value(v); };
}
Fill Switch(ostrelpb::SwitchValue v) {
  // The accessor ends in an underscore because `switch` is a C++ keyword, which protobuf avoids in
  // this way.
  return [=](ostrelpb::DeviceReport& r) { r.mutable_switch_()->set_value(v); };
}
Fill Level(int32_t v) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_level()->set_value(v); };
}
Fill Gate(ostrelpb::GateState s) {
  return [=](ostrelpb::DeviceReport& r) { r.mutable_gate()->set_state(s); };
}

TEST_F(ActivityTest, ReportRules) {
  struct Case {
    const char* name;
    // The address the report comes from, which can belong to several devices or, as with node 40,
    // to none.
    int node;
    Fill fill;
    // Expected records in device order; an empty list means that the report must leave no trace.
    std::vector<Want> want;
  } cases[] = {
      {"lock secured",
       2,
       Lock(ostrelpb::LOCK_SEC),
       {{"user.activity.lock.close", {}, "Front door"}}},
      {"lock unsecured",
       2,
       Lock(ostrelpb::LOCK_UNSEC),
       {{"user.activity.lock.open", {}, "Front door"}}},
      {"lock other mode", 2, Lock(ostrelpb::LOCK_UNSEC_TMOUT), {}},
      {"two locks, one address",
       9,
       Lock(ostrelpb::LOCK_SEC),
       {{"user.activity.lock.close", {}, "Back door"},
        {"user.activity.lock.close", {}, "Back door bolt"}}},
      {"shutter open", 3, Shutter(100), {{"user.activity.roller.shutter.open", {}, "Blind"}}},
      {"shutter closed", 3, Shutter(0), {{"user.activity.roller.shutter.close", {}, "Blind"}}},
      {"shutter level",
       3,
       Shutter(37),
       {{"user.activity.roller.shutter.level", {"37 %"}, "Blind"}}},
      {"light on", 4, Switch(ostrelpb::SWITCH_ON), {{"user.activity.light.on", {"Lamp"}, "Lamp"}}},
      {"light unknown is off",
       4,
       Switch(ostrelpb::SWITCH_UNKNOWN),
       {{"user.activity.light.off", {"Lamp"}, "Lamp"}}},
      {"power on",
       5,
       Switch(ostrelpb::SWITCH_ON),
       {{"user.activity.power.on", {"Socket"}, "Socket"}}},
      {"power off",
       5,
       Switch(ostrelpb::SWITCH_OFF),
       {{"user.activity.power.off", {"Socket"}, "Socket"}}},
      {"switch in gates, also a light", 6, Switch(ostrelpb::SWITCH_ON), {}},
      {"switch in neither group", 10, Switch(ostrelpb::SWITCH_ON), {}},
      {"level of a light and power device",
       7,
       Level(55),
       {{"user.activity.light.level", {"Dimmer", "55 %"}, "Dimmer"}}},
      {"level of a power device",
       12,
       Level(5),
       {{"user.activity.power.level", {"Power dimmer", "5 %"}, "Power dimmer"}}},
      {"level in neither group", 11, Level(30), {}},
      {"gate opened",
       8,
       Gate(ostrelpb::GATE_OPENED),
       {{"user.activity.gate.opened", {"Garage gate"}, "Garage gate"}}},
      {"gate closed",
       8,
       Gate(ostrelpb::GATE_CLOSED),
       {{"user.activity.gate.closed", {"Garage gate"}, "Garage gate"}}},
      {"gate unknown",
       8,
       Gate(ostrelpb::GATE_UNKNOWN),
       {{"user.activity.gate.cycled", {"Garage gate"}, "Garage gate"}}},
      {"gate cycled",
       8,
       Gate(ostrelpb::GATE_CYCLED),
       {{"user.activity.gate.cycled", {"Garage gate"}, "Garage gate"}}},
      {"report of another case", 2, Level(10), {}},
      {"no device at the address", 40, Lock(ostrelpb::LOCK_SEC), {}},
  };
  // Some cases pin down the edges of a rule. A shutter at 100 is open, at 0 closed, and at 37
  // gives a level record with "37 %". An unknown switch value counts as off, and an unknown gate
  // state as cycled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are read straight after this call, so the test counts on the bus having
    // delivered the report by the time `Emit` returns.
    report_bus_.Emit(Report(c.node, c.fill));
    EXPECT_EQ(Take(), c.want);
  }
  // Reports without a matching rule or device are normal and must not be logged, not even the one
  // from node 40.
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(ActivityTest, RecordFields) {
  report_bus_.Emit(Report(2, Lock(ostrelpb::LOCK_SEC), 1700000123));
  // Built by hand so that the timestamp stays unset; the report above passes its time as the third
  // argument.
  auto no_time = std::make_shared<ostrelpb::DeviceReport>();
  no_time->mutable_metadata()->mutable_zwave()->set_node_id(3);
  no_time->mutable_roller_shutter_level()->set_value(40);
  report_bus_.Emit(no_time);
  // Read from the store directly, since `Take` drops the times and IDs that are checked here.
  auto list = store_->FindAll(*home_, 0, 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The lock record has the time 1700000123 and the shutter record the time 0, so the lock comes
  // first.
  const auto& lock = *(*list)[0];  // newest first
  EXPECT_EQ(lock.Timestamp.UnixSeconds(), 1700000123);
  EXPECT_EQ(lock.SiteID, home_->ID);
  EXPECT_GT(lock.DeviceID, 0);
  // Zero stands for none: a device report names neither a room nor a user.
  EXPECT_EQ(lock.LocationID, 0);
  EXPECT_EQ(lock.UserID, 0);
  // Without a timestamp: the Unix epoch.
  EXPECT_EQ((*list)[1]->Timestamp.UnixSeconds(), 0);
}

TEST_F(ActivityTest, MetadataThatDoesNotConvertIsLoggedOnce) {
  auto r = std::make_shared<ostrelpb::DeviceReport>();
  // A zigbee address cannot be converted, so no device can be looked up, although the switch value
  // itself would be valid.
  r->mutable_metadata()->mutable_zigbee()->set_eui64_addr("00124b0001020304");
  r->mutable_switch_()->set_value(ostrelpb::SWITCH_ON);
  report_bus_.Emit(r);
  EXPECT_THAT(Take(), IsEmpty());
  // One line in total, and not one for each rule that might have handled the report.
  ASSERT_EQ(log_->Lines().size(), 1u);
  EXPECT_EQ(LogCount("msg=\"cannot create report activity\" err=\"unsupported device metadata"),
            1u);
  EXPECT_EQ(log_->Lines()[0].find("level="), std::string::npos);  // the key-value form
}

TEST_F(ActivityTest, FailingStoreLosesOnlyThatRecord) {
  // The insert for the first of the two locks at node 9 fails, the second goes through.
  auto both = AtNode(9);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // The first lock is the one to fail, so the second record proves that the consumer goes on after
  // an error.
  const core::Device& refused = *both->front();
  // The trigger makes SQLite reject inserts for this one device ID and let the others through. The
  // failure therefore comes from the real database, and its text "disk is full" is what the log
  // line must show.
  ASSERT_TRUE(
      reports_->Exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON user_activity "
                                 "WHEN NEW.device_id = {} BEGIN "
                                 "SELECT RAISE(ABORT, 'disk is full'); END",
                                 refused.ID)));
  report_bus_.Emit(Report(9, Lock(ostrelpb::LOCK_SEC)));
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "user.activity.lock.close");
  // The surviving record must belong to the second lock. The count alone would not tell which of
  // the two was lost.
  EXPECT_EQ(got[0].device, both->back()->Name);
  EXPECT_EQ(LogCount("msg=\"cannot create user activity\" err=\"disk is full\""), 1u);
}

TEST_F(ActivityTest, UnknownGatewayMakesNothingAndLogsNothingHere) {
  // The context gets a log of its own, so its line can be told apart from anything the consumer
  // writes to `log_`.
  auto context_log = std::make_shared<log::MemoryWriter>();
  auto unknown = MakeContext("00:00:00:00:00:01");
  unknown->Logger = log::NewLogfmt(context_log);
  auto consumer = NewUserActivityConsumer(logger_, store_, unknown, devices_);
  // This consumer is on no bus, so the report is handed to it directly. The registered `consumer_`
  // never sees it and cannot add a record.
  consumer->Consume(Report(2, Lock(ostrelpb::LOCK_SEC)));
  EXPECT_THAT(Take(), IsEmpty());
  EXPECT_THAT(log_->Lines(), IsEmpty());
  EXPECT_FALSE(context_log->Lines().empty());  // the context's own line
}

TEST_F(ActivityTest, EventRules) {
  auto anna = std::make_shared<core::User>();
  anna->ID = 41;
  anna->Name = "Anna";
  // Has an ID but no name, so the record is expected to carry the key "default.user.name" in place
  // of one.
  auto nameless = std::make_shared<core::User>();
  nameless->ID = 42;
  auto namesake = std::make_shared<core::User>();
  namesake->ID = 43;
  // The same text as the site's name. Both parameters must be kept even though they are equal,
  // giving "Home" twice.
  namesake->Name = "Home";
  const Time t = Time::Unix(1700000500);
  // The setting has its own time, 1700000900, which differs from `t`; the expected records show
  // that this is the time used. Without a set-point the pointer stays null, and no record is
  // expected.
  auto setting = [&](std::string mode, bool setpoint) {
    auto s = std::make_shared<core::ThermostatSetting>();
    s->Timestamp = Time::Unix(1700000900);
    s->Mode = std::move(mode);
    if (setpoint)
      s->Setpoint =
          std::make_shared<core::ThermostatSetpoint>(core::ThermostatSetpoint{21.5, "celsius"});
    return events::Make<events::ThermostatSetting>(home_, nullptr, nullptr, s);
  };
  struct Case {
    const char* name;
    events::EventPtr event;
    // Without a value the event must leave no record. The thermostat mode "auto" is such a case,
    // although it has a set-point.
    std::optional<core::UserActivity> want;
  } cases[] = {
      {"alarm on in a room", events::Make<events::SecurityAlarmOn>(t, home_, hall_),
       core::UserActivity{t, "user.activity.security.alarm.on", {}, home_->ID, hall_->ID, 0, 0}},
      {"alarm off without a room", events::Make<events::SecurityAlarmOff>(t, home_, nullptr),
       core::UserActivity{t, "user.activity.security.alarm.off", {}, home_->ID, 0, 0, 0}},
      {"check-in of a nameless user", events::Make<events::UserEnterSite>(t, home_, nameless),
       core::UserActivity{
           t, "user.activity.user.check.in", {"default.user.name", "Home"}, home_->ID, 0, 0, 42}},
      {"check-out keeps equal texts", events::Make<events::UserLeftSite>(t, home_, namesake),
       core::UserActivity{
           t, "user.activity.user.check.out", {"Home", "Home"}, home_->ID, 0, 0, 43}},
      {"enter a room", events::Make<events::UserEnterLocation>(t, home_, hall_, anna),
       core::UserActivity{
           t, "user.activity.user.enter.location", {"Anna", "Hall"}, home_->ID, hall_->ID, 0, 41}},
      {"leave a room", events::Make<events::UserLeftLocation>(t, home_, garage_, anna),
       core::UserActivity{t,
                          "user.activity.user.left.location",
                          {"Anna", "Garage"},
                          home_->ID,
                          garage_->ID,
                          0,
                          41}},
      {"thermostat heat", setting("heat", true),
       core::UserActivity{Time::Unix(1700000900),
                          "user.activity.thermostat.heating",
                          {"21.50 celsius"},
                          home_->ID,
                          0,
                          0,
                          0}},
      {"thermostat cool", setting("cool", true),
       core::UserActivity{Time::Unix(1700000900),
                          "user.activity.thermostat.cooling",
                          {"21.50 celsius"},
                          home_->ID,
                          0,
                          0,
                          0}},
      {"thermostat on", setting("on", true),
       core::UserActivity{Time::Unix(1700000900),
                          "user.activity.thermostat.on",
                          {"21.50 celsius"},
                          home_->ID,
                          0,
                          0,
                          0}},
      {"thermostat off", setting("off", true),
       core::UserActivity{Time::Unix(1700000900),
                          "user.activity.thermostat.off",
                          {"21.50 celsius"},
                          home_->ID,
                          0,
                          0,
                          0}},
      {"thermostat auto", setting("auto", true), std::nullopt},
      {"thermostat without set-point", setting("heat", false), std::nullopt},
      {"another event", events::Make<events::MacroExecuted>(t, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set-point 21.5 with the unit "celsius" is expected as the single parameter "21.50
    // celsius", so the number is written with two decimals.
    event_bus_.Emit(Ctx::Background(), c.event);
    auto list = store_->FindAll(*home_, 0, 10);
    ASSERT_TRUE(list);
    if (!c.want) {
      EXPECT_THAT(*list, IsEmpty());
      // There is nothing to delete in this case, so the clean-up at the end of the loop can be
      // skipped.
      continue;
    }
    ASSERT_EQ(list->size(), 1u);
    const core::UserActivity& got = *list->front();
    // The fields are compared one by one, so a failure names the field that is wrong. Times are
    // compared in whole seconds.
    EXPECT_EQ(got.Name, c.want->Name);
    EXPECT_EQ(got.Parameters, c.want->Parameters);
    EXPECT_EQ(got.Timestamp.UnixSeconds(), c.want->Timestamp.UnixSeconds());
    EXPECT_EQ(got.SiteID, c.want->SiteID);
    EXPECT_EQ(got.LocationID, c.want->LocationID);
    // Checked against a fixed 0 because no event in the table concerns a device.
    EXPECT_EQ(got.DeviceID, 0);
    EXPECT_EQ(got.UserID, c.want->UserID);
    // The next case expects exactly one record or none, so whatever is left here would make it
    // fail.
    ASSERT_OK(store_->DeleteAll(*home_));
  }
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(ActivityTest, RulesInOrderAndStopOnUnregister) {
  std::vector<std::string> kinds;
  for (const auto& r : consumer_->Rules) {
    // `typeid` on a reference to the rule itself gives its concrete type; applied to the pointer
    // `r` it would give the same name for every entry.
    const auto& rule = *r;
    kinds.push_back(typeid(rule).name());
  }
  // The list has to match in order and in length, so adding, removing or moving a rule means
  // changing this expectation as well.
  EXPECT_THAT(
      kinds,
      ElementsAre(typeid(LockUserActivity).name(), typeid(SecurityAlarmUserActivity).name(),
                  typeid(LocationUserActivity).name(), typeid(RollerShutterUserActivity).name(),
                  typeid(SwitchUserActivity).name(), typeid(LevelUserActivity).name(),
                  typeid(ThermostatUserActivity).name(), typeid(GateUserActivity).name()));
  EXPECT_FALSE(consumer_->Stopped());
  unregister_report_();
  // Leaving one bus is enough to stop the consumer, even though it is still registered on the
  // event bus at this point.
  EXPECT_TRUE(consumer_->Stopped());
  consumer_->Stop();  // again: nothing
  unregister_event_();
  // After unregistering, the buses reach it no more.
  report_bus_.Emit(Report(2, Lock(ostrelpb::LOCK_SEC)));
  event_bus_.Emit(Ctx::Background(),
                  events::Make<events::SecurityAlarmOn>(Time::Unix(1), home_, nullptr));
  // Both messages would have made a record before, a closed lock and an alarm switched on, so an
  // empty store shows that neither arrived.
  EXPECT_THAT(Take(), IsEmpty());
}

}  // namespace
}  // namespace hubwarden::consumers
