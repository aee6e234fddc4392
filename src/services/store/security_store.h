// The armed state of each site's intrusion alarm (tables security_alarm,
// security_alarm_location, security_alarm_schedule). A site has at most one active alarm;
// times read back in UTC.
//
// The table admits one row per site and activity state, so Deactivate first removes the
// site's earlier inactive alarm (with its location and schedule rows) in the same
// transaction: without that every second disarm of a site would fail.
#pragma once

#include <memory>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Reads id, active, created_at, updated_at, triggered_at, site_id, schedule_id; site and
// schedule hold only their IDs.
Error ScanSecurityAlarm(db::Row& row, core::SecurityAlarm& alarm);
// Reads days, start_hour, start_minute, end_hour, end_minute, start_time, end_time,
// timezone_offset.
Error ScanSecuritySchedule(db::Row& row, core::Schedule& schedule);
Error CreateSecuritySchedule(db::Tx& tx, core::SecurityAlarm& alarm);
Error CreateSecurityAlarm(db::Tx& tx, core::SecurityAlarm& alarm);
Error CreateSecurityLocations(db::Tx& tx, core::SecurityAlarm& alarm);
// Site, schedule and locations (a location that no longer exists is left out).
Error FillSecurityAlarm(db::DB& db, core::SecurityAlarm& alarm);
Result<core::Ref<core::Schedule>> FindSecuritySchedule(db::DB& db, int64_t id);
Result<std::vector<int64_t>> FindSecurityLocations(db::DB& db, int64_t alarm_id);

class SecurityService final : public core::SecurityService, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(core::SecurityAlarm& alarm) override;
  Error Deactivate(core::SecurityAlarm& alarm) override;
  Result<core::Ref<core::SecurityAlarm>> FindActive(const core::Site& site) override;
  Error RemoveLocation(core::SecurityAlarm& alarm, const core::Location& location) override;
  Error UpdateTriggeredAt(core::SecurityAlarm& alarm, const Time& time) override;
  // Every alarm of every site, active or not.
  Result<core::List<core::SecurityAlarm>> FindAll();
};
std::shared_ptr<SecurityService> NewSecurityService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
