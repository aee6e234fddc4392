// The rows beneath the macro store: a macro's triggers (table macro_trigger) with the
// place each may carry and their own time windows (macro_trigger_schedule), and the
// macro's schedules (macro_schedule). Writes and deletes run inside the macro store's
// transaction; reads take the handle. Durations are stored as whole seconds; times read
// back in UTC.
#pragma once

#include <memory>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Reads id, event, predicate, value, unit, sequence, duration, device_id, location_id,
// site_id, place_id, user_id; the references hold only their IDs.
Error ScanMacroTrigger(db::Row& row, core::MacroTrigger& trigger);
// Reads id, days, start_hour, start_minute, end_hour, end_minute, start_time, end_time,
// timezone_offset.
Error ScanMacroSchedule(db::Row& row, core::Schedule& schedule);

// A place of the macro's site is kept; any other (no ID, or another site's) is looked up by
// its exact coordinates among the site's places and taken when found, else inserted under
// the macro's site.
Error CreateUniqueTriggerPlace(db::Tx& tx, const core::Macro& macro, core::MacroTrigger& trigger);
Error CreateMacroTrigger(db::Tx& tx, const core::Macro& macro, core::MacroTrigger& trigger);
Error CreateMacroTriggerSchedules(db::Tx& tx, core::MacroTrigger& trigger);
Error CreateMacroTriggerSchedule(db::Tx& tx, const core::MacroTrigger& trigger,
                                 core::Schedule& schedule);
Error CreateMacroSchedule(db::Tx& tx, const core::Macro& macro, core::Schedule& schedule);

Result<core::List<core::MacroTrigger>> FindMacroTriggers(db::DB& db, const core::Macro& macro);
Result<core::Ref<core::MacroTrigger>> FindMacroTrigger(db::DB& db, int64_t id);
// Schedules, device, location, site, place (only one of the macro's site) and user; a
// reference that no longer exists is left empty.
Error FillMacroTrigger(db::DB& db, core::MacroTrigger& trigger);
Result<core::List<core::Schedule>> FindMacroTriggerSchedules(db::DB& db,
                                                             const core::MacroTrigger& trigger);
Result<core::List<core::Schedule>> FindMacroSchedules(db::DB& db, const core::Macro& macro);

// The embedded places of the macro's stored triggers / of one stored trigger; a place
// that a trigger outside the deleted ones still refers to is kept.
Error DeleteMacroTriggerPlaces(db::Tx& tx, const core::Macro& macro);
Error DeleteMacroTriggerPlace(db::Tx& tx, const core::MacroTrigger& trigger);
Error DeleteMacroTriggerSchedules(db::Tx& tx, const core::MacroTrigger& trigger);
Error DeleteMacroTriggers(db::Tx& tx, const core::Macro& macro);
Error DeleteMacroTrigger(db::Tx& tx, const core::MacroTrigger& trigger);
Error DeleteMacroSchedule(db::Tx& tx, const core::Schedule& schedule);
Error DeleteMacroSchedules(db::Tx& tx, const core::Macro& macro);

}  // namespace hubwarden::store
