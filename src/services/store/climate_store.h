// Thermostat settings (table thermostat_setting: the history of set-points per site,
// location or device; the newest of a scope is the current one) and electricity tariff
// plans (energy_tariff_plan with its energy_tariff_rate rows). Times read back in the
// process's local time zone.
#pragma once

#include <memory>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Reads id, timestamp, setpoint_value, setpoint_unit, mode, fan_mode, site_id,
// location_id, device_id; the references hold only their IDs.
Error ScanThermostatSetting(db::Row& row, core::ThermostatSetting& setting);
// Site, then location and device when set.
Error FillThermostatSetting(db::DB& db, core::ThermostatSetting& setting);

class ThermostatService final : public core::ThermostatService, private DBStore {
 public:
  using DBStore::DBStore;
  // The setting must carry its set-point and site.
  Error CreateSetting(core::ThermostatSetting& setting) override;
  Result<core::Ref<core::ThermostatSetting>> FindSettingByDevice(
      const core::Site& site, const core::Device& device) override;
  Result<core::Ref<core::ThermostatSetting>> FindSettingByLocation(
      const core::Site& site, const core::Location& location) override;
  Result<core::Ref<core::ThermostatSetting>> FindSettingBySite(const core::Site& site) override;
};
std::shared_ptr<ThermostatService> NewThermostatService(std::shared_ptr<db::DB> db);

// A zero UpdatedAt is written as the zero time's second count, not as NULL.
Error CreateEnergyTariffPlan(db::Tx& tx, core::EnergyTariffPlan& plan);
Error CreateEnergyTariffRate(db::Tx& tx, const core::EnergyTariffPlan& plan,
                             core::EnergyTariffRate& rate);
// Reads id, currency, active, created_at, updated_at, site_id; the site holds its ID.
Error ScanEnergyTariffPlan(db::Row& row, core::EnergyTariffPlan& plan);
// Reads id, name, hours, rate.
Error ScanEnergyTariffRate(db::Row& row, core::EnergyTariffRate& rate);
Error FillEnergyTariffPlan(db::DB& db, core::EnergyTariffPlan& plan);
Result<core::List<core::EnergyTariffRate>> FindEnergyTariffRates(
    db::DB& db, const core::EnergyTariffPlan& plan);

class EnergyService final : public core::EnergyService, private DBStore {
 public:
  using DBStore::DBStore;
  Error CreateTariffPlan(core::EnergyTariffPlan& plan) override;
  // The site's active plan created last.
  Result<core::Ref<core::EnergyTariffPlan>> FindActiveTariffPlan(const core::Site& site) override;
  Result<core::List<core::EnergyTariffPlan>> FindAllTariffPlans(const core::Site& site);
};
std::shared_ptr<EnergyService> NewEnergyService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
