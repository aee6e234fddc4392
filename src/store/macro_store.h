// The household's automations (tables macro, macro_action, macro_notification, and the
// trigger and schedule rows of macro_rows.h). A macro is written and deleted whole, inside
// one transaction; its references (site, scenes, users, devices, places) are read back
// filled from their own stores, a reference that no longer exists left empty. The macro
// execution log lives in the reports database (agent/reports/macro_log_store.h).
//
// A finder reads every row of its query before any fill lookup starts: the database has
// one connection, and a lookup while rows are open would wait for ever.
#pragma once

#include <memory>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

// Reads id, active, name, site_id; the site holds only its ID; the lists are emptied.
Error ScanMacro(db::Row& row, Macro& macro);
// Reads id, scene_id; the scene holds only its ID (absent for NULL).
Error ScanMacroAction(db::Row& row, MacroAction& action);

// Site, triggers (filled), actions (with their scenes), schedules and notifications (with
// their users). The first failing lookup ends the fill with its error.
Error FillMacro(db::DB& db, Macro& macro);
// The macro's actions, each with its scene.
Result<List<MacroAction>> FindMacroActions(db::DB& db, const Macro& macro);
// The stored scene with its site and components; absent when it is gone.
Error FillMacroActionScene(db::DB& db, MacroAction& action);
// The macro's notifications, each with its user.
Result<List<MacroNotification>> FindMacroNotifications(db::DB& db, const Macro& macro);

// The whole macro: its row, then each trigger (place, row, schedules), action, schedule
// and notification, in list order. The row gets a new ID, or with `keep_id` the record's
// own when that is positive. New IDs are written into the record as they are given out.
Error CreateMacro(db::Tx& tx, Macro& macro, bool keep_id = false);
// The whole stored macro: notifications, schedules, actions, the embedded places and the
// schedules of its stored triggers, the triggers, the row. Scenes, other places and the
// log stay.
Error DeleteMacro(db::Tx& tx, const Macro& macro);
Error CreateMacroAction(db::Tx& tx, const Macro& macro, MacroAction& action);
Error CreateMacroNotification(db::Tx& tx, const Macro& macro,
                              const MacroNotification& notification);

class MacroService final : public agent::MacroService {
 public:
  explicit MacroService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // The record's Active is left as it was.
  Error Activate(Macro& macro) override;
  Error Create(Macro& macro) override;
  Error CreateAction(const Macro& macro, MacroAction& action) override;
  Error CreateSchedule(const Macro& macro, Schedule& schedule) override;
  Error CreateTrigger(const Macro& macro, MacroTrigger& trigger) override;
  Error Deactivate(Macro& macro) override;
  Error Delete(const Macro& macro) override;
  Error DeleteAction(const Macro& macro, const MacroAction& action) override;
  Error DeleteSchedule(const Macro& macro, const Schedule& schedule) override;
  Error DeleteTrigger(const MacroTrigger& trigger) override;
  Result<Ref<Macro>> Find(int64_t id) override;
  // Only an action of that macro: another macro's action, like a missing one, is absent.
  Result<Ref<MacroAction>> FindAction(const Macro& macro, int64_t id) override;
  Result<List<Macro>> FindAll(const Site& site) override;
  Result<Ref<MacroTrigger>> FindTrigger(int64_t id) override;
  // Deletes the stored macro and writes the record again under its own ID, traced as
  // "MacroService/Update". Triggers, actions and schedules get new IDs. An embedded place
  // of a trigger is resolved again (found by its coordinates or stored anew), so that no
  // trigger refers to a place that the delete removed.
  Error Update(const Ctx& ctx, Macro& macro) override;
  // Replaces every notification of the macro for that user by this one.
  Error UpdateNotification(const Macro& macro, const MacroNotification& notification) override;

  Result<List<MacroTrigger>> FindTriggers(const Macro& macro);
  Result<List<MacroNotification>> FindNotifications(const Macro& macro);

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<MacroService> NewMacroService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::agent::sqlite
