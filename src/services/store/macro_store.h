// The household's automations (tables macro, macro_action, macro_notification, and the
// trigger and schedule rows of macro_rows.h). A macro is written and deleted whole, inside
// one transaction; its references (site, scenes, users, devices, places) are read back
// filled from their own stores, a reference that no longer exists left empty. The macro
// execution log lives in the reports database (services/reports/macro_log_store.h).
//
// A finder reads every row of its query before any fill lookup starts: a lookup from a row
// callback would use the connection the query holds (util/sqlite/db.h).
#pragma once

#include <memory>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Reads id, active, name, site_id; the site holds only its ID; the lists are emptied.
Error ScanMacro(db::Row& row, core::Macro& macro);
// Reads id, scene_id; the scene holds only its ID (absent for NULL).
Error ScanMacroAction(db::Row& row, core::MacroAction& action);

// Site, triggers (filled), actions (with their scenes), schedules and notifications (with
// their users). The first failing lookup ends the fill with its error.
Error FillMacro(db::DB& db, core::Macro& macro);
// The macro's actions, each with its scene.
Result<core::List<core::MacroAction>> FindMacroActions(db::DB& db, const core::Macro& macro);
// The stored scene with its site and components; absent when it is gone.
Error FillMacroActionScene(db::DB& db, core::MacroAction& action);
// The macro's notifications, each with its user.
Result<core::List<core::MacroNotification>> FindMacroNotifications(db::DB& db,
                                                                   const core::Macro& macro);

// The whole macro: its row, then each trigger (place, row, schedules), action, schedule
// and notification, in list order. The row gets a new ID, or with `keep_id` the record's
// own when that is positive. New IDs are written into the record as they are given out.
Error CreateMacro(db::Tx& tx, core::Macro& macro, bool keep_id = false);
// The whole stored macro: notifications, schedules, actions, the embedded places and the
// schedules of its stored triggers, the triggers, the row. Scenes, other places and the
// log stay.
Error DeleteMacro(db::Tx& tx, const core::Macro& macro);
Error CreateMacroAction(db::Tx& tx, const core::Macro& macro, core::MacroAction& action);
Error CreateMacroNotification(db::Tx& tx, const core::Macro& macro,
                              const core::MacroNotification& notification);

class MacroService final : public core::MacroService, private DBStore {
 public:
  using DBStore::DBStore;

  // The record's Active is left as it was.
  Error Activate(core::Macro& macro) override;
  Error Create(core::Macro& macro) override;
  Error CreateAction(const core::Macro& macro, core::MacroAction& action) override;
  Error CreateSchedule(const core::Macro& macro, core::Schedule& schedule) override;
  Error CreateTrigger(const core::Macro& macro, core::MacroTrigger& trigger) override;
  Error Deactivate(core::Macro& macro) override;
  Error Delete(const core::Macro& macro) override;
  Error DeleteAction(const core::Macro& macro, const core::MacroAction& action) override;
  Error DeleteSchedule(const core::Macro& macro, const core::Schedule& schedule) override;
  Error DeleteTrigger(const core::MacroTrigger& trigger) override;
  Result<core::Ref<core::Macro>> Find(int64_t id) override;
  // Only an action of that macro: another macro's action, like a missing one, is absent.
  Result<core::Ref<core::MacroAction>> FindAction(const core::Macro& macro, int64_t id) override;
  Result<core::List<core::Macro>> FindAll(const core::Site& site) override;
  Result<core::Ref<core::MacroTrigger>> FindTrigger(int64_t id) override;
  // Deletes the stored macro and writes the record again under its own ID, traced as
  // "MacroService/Update". Triggers, actions and schedules get new IDs. An embedded place
  // of a trigger is resolved again (found by its coordinates or stored anew), so that no
  // trigger refers to a place that the delete removed.
  Error Update(const Ctx& ctx, core::Macro& macro) override;
  // Replaces every notification of the macro for that user by this one.
  Error UpdateNotification(const core::Macro& macro,
                           const core::MacroNotification& notification) override;

  Result<core::List<core::MacroTrigger>> FindTriggers(const core::Macro& macro);
  Result<core::List<core::MacroNotification>> FindNotifications(const core::Macro& macro);
};
std::shared_ptr<MacroService> NewMacroService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
