// The macros of a site, piece by piece: the macro, its triggers, actions, schedule and
// notifications, and its execution log. Every change is stored first, then announced on
// the event bus (synchronously: the answer waits for every consumer, the automation
// worker among them).
#pragma once

#include <memory>

#include "core/services.h"
#include "front/http/enforcer.h"
#include "front/http/macro_json.h"
#include "front/http/router.h"
#include "services/events/bus.h"

namespace hubwarden::http {

class MacroServer {
 public:
  struct Stores {
    std::shared_ptr<core::MacroService> Macros;
    std::shared_ptr<core::MacroLogService> Logs;
    std::shared_ptr<core::SceneService> Scenes;
    std::shared_ptr<core::UserService> Users;
  };
  MacroServer(Stores stores, std::shared_ptr<MacroBinder> binder,
              std::shared_ptr<SceneBinder> scene_binder, Enforcer& enforcer,
              std::shared_ptr<events::Emitter> emitter)
      : st_(std::move(stores)),
        binder_(std::move(binder)),
        scene_binder_(std::move(scene_binder)),
        enforcer_(enforcer),
        emitter_(std::move(emitter)) {}
  void Configure(Group& g);

  Error CreateMacro(Context& c);
  Error GetMacros(Context& c);
  Error DeleteMacros(Context& c);
  Error GetMacro(Context& c);
  Error UpdateMacro(Context& c);
  Error DeleteMacro(Context& c);
  Error ActivateMacro(Context& c);
  Error DeactivateMacro(Context& c);
  Error GetTriggers(Context& c);
  Error CreateTrigger(Context& c);
  Error DeleteTrigger(Context& c);
  Error GetActions(Context& c);
  Error CreateAction(Context& c);
  Error DeleteAction(Context& c);
  Error CreateSchedule(Context& c);
  Error DeleteSchedule(Context& c);
  Error UpdateNotifications(Context& c);
  Error GetLogs(Context& c);

 private:
  struct Found {
    core::Ref<core::Site> site;
    core::Ref<core::Macro> macro;
  };
  // The permission check, then the path's macro of the site (404 for another's).
  Result<Found> FindMacro(Context& c, core::Permission permission);
  void Emit(Context& c, events::EventPtr e);

  Stores st_;
  std::shared_ptr<MacroBinder> binder_;
  std::shared_ptr<SceneBinder> scene_binder_;
  Enforcer& enforcer_;
  std::shared_ptr<events::Emitter> emitter_;
};

}  // namespace hubwarden::http
