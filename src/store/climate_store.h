// Thermostat settings (table thermostat_setting: the history of set-points per site,
// location or device; the newest of a scope is the current one) and electricity tariff
// plans (energy_tariff_plan with its energy_tariff_rate rows). Times read back in the
// process's local time zone.
#pragma once

#include <memory>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

// Reads id, timestamp, setpoint_value, setpoint_unit, mode, fan_mode, site_id,
// location_id, device_id; the references hold only their IDs.
Error ScanThermostatSetting(db::Row& row, ThermostatSetting& setting);
// Site, then location and device when set.
Error FillThermostatSetting(db::DB& db, ThermostatSetting& setting);

class ThermostatService final : public agent::ThermostatService {
 public:
  explicit ThermostatService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // The setting must carry its set-point and site.
  Error CreateSetting(ThermostatSetting& setting) override;
  Result<Ref<ThermostatSetting>> FindSettingByDevice(const Site& site,
                                                     const Device& device) override;
  Result<Ref<ThermostatSetting>> FindSettingByLocation(const Site& site,
                                                       const Location& location) override;
  Result<Ref<ThermostatSetting>> FindSettingBySite(const Site& site) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<ThermostatService> NewThermostatService(std::shared_ptr<db::DB> db);

// A zero UpdatedAt is written as the zero time's second count, not as NULL.
Error CreateEnergyTariffPlan(db::Tx& tx, EnergyTariffPlan& plan);
Error CreateEnergyTariffRate(db::Tx& tx, const EnergyTariffPlan& plan, EnergyTariffRate& rate);
// Reads id, currency, active, created_at, updated_at, site_id; the site holds its ID.
Error ScanEnergyTariffPlan(db::Row& row, EnergyTariffPlan& plan);
// Reads id, name, hours, rate.
Error ScanEnergyTariffRate(db::Row& row, EnergyTariffRate& rate);
Error FillEnergyTariffPlan(db::DB& db, EnergyTariffPlan& plan);
Result<List<EnergyTariffRate>> FindEnergyTariffRates(db::DB& db, const EnergyTariffPlan& plan);

class EnergyService final : public agent::EnergyService {
 public:
  explicit EnergyService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error CreateTariffPlan(EnergyTariffPlan& plan) override;
  // The site's active plan created last.
  Result<Ref<EnergyTariffPlan>> FindActiveTariffPlan(const Site& site) override;
  Result<List<EnergyTariffPlan>> FindAllTariffPlans(const Site& site);

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<EnergyService> NewEnergyService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::agent::sqlite
