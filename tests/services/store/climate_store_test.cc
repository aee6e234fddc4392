/*
 * Runs the thermostat and energy services against the database of the StoreDB fixture and checks
 * what they write and read back. Two fixtures each create a service and a site in SetUp, and their
 * small builders make settings, rates and plans for the tests. Rows go in through the service's
 * create calls and come back through its lookups. Raw SQL is used where a test must see the stored
 * text, spoil it, or make an insert fail.
 */
#include "services/store/climate_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/store/store_fixture.h"
#include "support/assert_ok.h"

namespace hubwarden::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Int;
using testing::LocalZone;
using testing::Rows;
using testing::StoreDB;

class ThermostatStoreTest : public StoreDB {
 protected:
  void SetUp() override {
    StoreDB::SetUp();
    thermostats_ = NewThermostatService(db_);
    home_ = MakeSite("Home");
    hall_ = MakeLocation(home_, "Hall");
    valve_ = MakeDevice(home_, "Valve", 9);
  }
  // Stores one setting at the given UTC hour of one fixed day; a null location or device leaves
  // that scope out. The object returned is the one handed to CreateSetting, so its ID can be
  // compared with the ID a lookup finds.
  core::Ref<core::ThermostatSetting> Store(int hour, double value, core::Ref<core::Location> l,
                                           core::Ref<core::Device> d) {
    auto s = std::make_shared<core::ThermostatSetting>();
    s->Timestamp = Time::Date(2026, 3, 1, hour, 0, 0, 0, absl::UTCTimeZone());
    s->Setpoint =
        std::make_shared<core::ThermostatSetpoint>(core::ThermostatSetpoint{value, "celsius"});
    s->Mode = "heat";
    s->FanMode = "autoLow";
    s->Site = home_;
    s->Location = std::move(l);
    s->Device = std::move(d);
    EXPECT_OK(thermostats_->CreateSetting(*s));
    return s;
  }
  std::shared_ptr<ThermostatService> thermostats_;
  core::Ref<core::Site> home_;
  core::Ref<core::Location> hall_;
  core::Ref<core::Device> valve_;
};

// The newest setting per scope; other scopes never stand in.
TEST_F(ThermostatStoreTest, NewestPerScope) {
  // Timestamps are written in UTC but must read back in the local zone. With Adelaide as that
  // zone, 10:00 UTC shows as 20:30 local time, so the checks on zone name and UTC hour below can't
  // both pass by accident.
  LocalZone zone("Australia/Adelaide");
  Store(10, 20, nullptr, nullptr);
  Store(8, 18, nullptr, nullptr);  // stored later, but older
  // Newer than both site settings, so a site lookup that ignored the device column would return 22
  // instead of 20.
  Store(11, 22, nullptr, valve_);
  Store(12, 25, hall_, valve_);  // location and device: no lookup returns it
  auto other = MakeLocation(home_, "Attic");
  struct Case {
    const char* name;
    std::function<Result<core::Ref<core::ThermostatSetting>>()> find;
    // Zero can mark "none" because no setting here is stored with a setpoint of 0.
    double value;  // 0: none
  } cases[] = {
      {"site", [&] { return thermostats_->FindSettingBySite(*home_); }, 20},
      {"device", [&] { return thermostats_->FindSettingByDevice(*home_, *valve_); }, 22},
      {"location", [&] { return thermostats_->FindSettingByLocation(*home_, *hall_); }, 0},
      {"other location", [&] { return thermostats_->FindSettingByLocation(*home_, *other); }, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.find();
    ASSERT_TRUE(got) << got.error().Message();
    // Finding nothing is a success that holds null, not an error, so the result is checked first
    // and the pointer after it.
    ASSERT_EQ(*got != nullptr, c.value != 0);
    if (!*got) continue;
    const core::ThermostatSetting& s = **got;
    EXPECT_EQ(s.Setpoint->Value, c.value);
    EXPECT_EQ(s.Setpoint->Unit, "celsius");
    EXPECT_EQ(s.Mode, "heat");
    EXPECT_EQ(s.FanMode, "autoLow");
    ASSERT_TRUE(s.Site);
    EXPECT_EQ(s.Site->Name, "Home");
    EXPECT_EQ(s.Timestamp.Zone().name(), "Australia/Adelaide");
    // The value tells which row was found: 20 was stored at hour 10 and 22 at hour 11.
    EXPECT_EQ(s.Timestamp.UTC().Hour(), c.value == 20 ? 10 : 11);
    EXPECT_EQ(s.Device != nullptr, std::string(c.name) == "device");
    if (s.Device) {
      EXPECT_EQ(s.Device->Name, "Valve");
    }
  }
  // Settings of one second (timestamps keep whole seconds): the one stored last is the newest.
  Store(14, 23, nullptr, nullptr);
  // Both settings carry 14:00, so time can't separate them; the ID shows which one the lookup
  // chose.
  auto same_second = Store(14, 24, nullptr, nullptr);
  auto site = thermostats_->FindSettingBySite(*home_);
  ASSERT_TRUE(site && *site);
  EXPECT_EQ((*site)->ID, same_second->ID);
  Store(15, 17, nullptr, valve_);
  auto device_second = Store(15, 16, nullptr, valve_);
  auto device = thermostats_->FindSettingByDevice(*home_, *valve_);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->ID, device_second->ID);

  // The hall had no setting of its own until now, as its 12:00 row also names a device. Site and
  // device rows from 14:00 and 15:00 are newer than these two and still must not be returned.
  Store(13, 19, hall_, nullptr);
  auto only_location = Store(13, 21, hall_, nullptr);
  auto got = thermostats_->FindSettingByLocation(*home_, *hall_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ID, only_location->ID);
  ASSERT_TRUE((*got)->Location);
  EXPECT_EQ((*got)->Location->Name, "Hall");
}

class EnergyStoreTest : public StoreDB {
 protected:
  void SetUp() override {
    StoreDB::SetUp();
    energy_ = NewEnergyService(db_);
    home_ = MakeSite("Home");
  }
  static core::Ref<core::EnergyTariffRate> Rate(std::string name, std::vector<int32_t> hours,
                                                double rate) {
    auto r = std::make_shared<core::EnergyTariffRate>();
    r->Name = std::move(name);
    r->Hours = std::move(hours);
    r->Rate = rate;
    return r;
  }
  // Builds a plan in memory for the test's site; nothing is stored until CreateTariffPlan.
  // CreatedAt carries an extra 0.3 seconds on purpose, to show that the store keeps whole seconds.
  core::EnergyTariffPlan Plan(std::string currency, bool active,
                              std::vector<core::Ref<core::EnergyTariffRate>> rates) {
    core::EnergyTariffPlan p;
    p.Currency = std::move(currency);
    p.Active = active;
    p.CreatedAt = Time::Unix(1700000000, 300000000);
    p.Site = home_;
    p.Rates = std::move(rates);
    return p;
  }
  std::shared_ptr<EnergyService> energy_;
  core::Ref<core::Site> home_;
};

TEST_F(EnergyStoreTest, LastActivePlanWithItsRates) {
  LocalZone zone("America/Los_Angeles");
  // With no plan stored, the lookup succeeds and holds null.
  EXPECT_FALSE(energy_->FindActiveTariffPlan(*home_).value());
  std::vector<int32_t> day, night;
  // The two lists split the day without overlap: 9 to 23 is day, 0 to 8 is night.
  for (int h = 9; h <= 23; ++h) day.push_back(h);
  for (int h = 0; h <= 8; ++h) night.push_back(h);
  core::EnergyTariffPlan first = Plan("EUR", true, {Rate("flat", {}, 0.3)});
  core::EnergyTariffPlan second =
      Plan("PLN", true, {Rate("day", day, 0.9), Rate("night", night, 0.5)});
  // Created last but inactive, so the lookup must pass over it and return the plan before it.
  core::EnergyTariffPlan off = Plan("USD", false, {});
  // The loop goes over pointers so that the IDs given by the store land in these variables; the
  // queries below use first.ID and second.ID.
  for (auto* p : {&first, &second, &off}) ASSERT_OK(energy_->CreateTariffPlan(*p));
  EXPECT_THAT(
      Rows(*db_, "SELECT name, hours FROM energy_tariff_rate WHERE plan_id = ?", second.ID),
      ElementsAre("day|9,10,11,12,13,14,15,16,17,18,19,20,21,22,23", "night|0,1,2,3,4,5,6,7,8"));
  // The fraction of the creation time is dropped, and an update time that was never set is stored
  // as a large negative number, which must read back as the zero time.
  EXPECT_THAT(
      Rows(*db_, "SELECT created_at, updated_at FROM energy_tariff_plan WHERE id = ?", first.ID),
      ElementsAre("1700000000|-62135596800"));

  auto got = energy_->FindActiveTariffPlan(*home_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  const core::EnergyTariffPlan& p = **got;
  EXPECT_EQ(p.ID, second.ID);
  EXPECT_EQ(p.Currency, "PLN");
  EXPECT_TRUE(p.Active);
  ASSERT_TRUE(p.Site);
  EXPECT_EQ(p.Site->Name, "Home");
  EXPECT_EQ(p.CreatedAt, Time::Unix(1700000000));
  EXPECT_EQ(p.CreatedAt.Zone().name(), "America/Los_Angeles");
  EXPECT_TRUE(p.UpdatedAt.IsZero());
  ASSERT_EQ(p.Rates.size(), 2u);
  EXPECT_EQ(p.Rates[0]->Name, "day");
  EXPECT_EQ(p.Rates[0]->Hours, day);
  EXPECT_EQ(p.Rates[1]->Hours, night);
  // Hour 3 is in the night list, so the night rate of 0.5 applies.
  EXPECT_EQ(p.Rate(3), 0.5);

  auto all = energy_->FindAllTariffPlans(*home_);
  ASSERT_TRUE(all);
  // Unlike the active lookup, this one lists inactive plans too, in the order they were created:
  // the flat plan is at 0 and the inactive one, without rates, at 2.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->Rates.at(0)->Hours, std::vector<int32_t>{});  // no hours: empty list
  EXPECT_TRUE((*all)[2]->Rates.empty());
}

// How stored hours texts read back.
TEST_F(EnergyStoreTest, StoredHoursTexts) {
  core::EnergyTariffPlan plan = Plan("EUR", true, {Rate("r", {1}, 1)});
  ASSERT_OK(energy_->CreateTariffPlan(plan));
  // Empty pieces between commas are skipped, so ",5,,7," gives 5 and 7. Spaces are not trimmed: in
  // "5, 7" the piece " 7" fails, and with it the whole lookup.
  struct Case {
    const char* text;
    std::vector<int32_t> hours;
    const char* error;  // "" when it reads
  } cases[] = {
      {",5,,7,", {5, 7}, ""},
      {"", {}, ""},
      {"5, 7", {}, "strconv.Atoi: parsing \" 7\": invalid syntax"},
      {"x", {}, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No WHERE is needed, since the test stores a single rate.
    ASSERT_TRUE(db_->Exec("UPDATE energy_tariff_rate SET hours = ?", c.text));
    auto got = energy_->FindActiveTariffPlan(*home_);
    if (*c.error == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->Rates.at(0)->Hours, c.hours);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

// A failing rate rolls back the plan and the rates before it.
TEST_F(EnergyStoreTest, FailedRateRollsBack) {
  // The trigger lets the plan and the rate "good" go in and aborts on "bad", so the failure comes
  // when there is already something to roll back.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER no_bad BEFORE INSERT ON energy_tariff_rate "
                "WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'bad rate'); END"));
  core::EnergyTariffPlan plan = Plan("EUR", true, {Rate("good", {1}, 1), Rate("bad", {2}, 2)});
  Error err = energy_->CreateTariffPlan(plan);
  EXPECT_THAT(err.Message(), HasSubstr("bad rate"));
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM energy_tariff_plan"), 0);
  EXPECT_EQ(Int(*db_, "SELECT count(*) FROM energy_tariff_rate"), 0);
  // After the failure the caller's objects must not carry IDs of rows that no longer exist.
  EXPECT_EQ(plan.ID, 0);
  EXPECT_EQ(plan.Rates[0]->ID, 0);
}

}  // namespace
}  // namespace hubwarden::store
