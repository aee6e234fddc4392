// The macros of a site, piece by piece: the macro, its triggers, actions, schedule and
// notifications, and its execution log. Every change is stored first, then announced on
// the event bus (synchronously: the answer waits for every consumer, the automation
// worker among them).
#pragma once

#include <memory>

#include "core/services.h"
#include "front/http/router.h"
#include "front/rest/macro_json.h"
#include "front/signin/enforcer.h"
#include "services/events/bus.h"

namespace hubwarden::rest {

class MacroServer {
 public:
  struct Stores {
    std::shared_ptr<core::MacroService> Macros;
    std::shared_ptr<core::MacroLogService> Logs;
    std::shared_ptr<core::SceneService> Scenes;
    std::shared_ptr<core::UserService> Users;
  };
  MacroServer(Stores stores, std::shared_ptr<MacroBinder> binder,
              std::shared_ptr<SceneBinder> scene_binder, signin::Enforcer& enforcer,
              std::shared_ptr<events::Emitter> emitter)
      : st_(std::move(stores)),
        binder_(std::move(binder)),
        scene_binder_(std::move(scene_binder)),
        enforcer_(enforcer),
        emitter_(std::move(emitter)) {}
  void Configure(http::Group& g);

  Error CreateMacro(http::Context& c);
  Error GetMacros(http::Context& c);
  Error DeleteMacros(http::Context& c);
  Error GetMacro(http::Context& c);
  Error UpdateMacro(http::Context& c);
  Error DeleteMacro(http::Context& c);
  Error ActivateMacro(http::Context& c);
  Error DeactivateMacro(http::Context& c);
  Error GetTriggers(http::Context& c);
  Error CreateTrigger(http::Context& c);
  Error DeleteTrigger(http::Context& c);
  Error GetActions(http::Context& c);
  Error CreateAction(http::Context& c);
  Error DeleteAction(http::Context& c);
  Error CreateSchedule(http::Context& c);
  Error DeleteSchedule(http::Context& c);
  Error UpdateNotifications(http::Context& c);
  Error GetLogs(http::Context& c);

 private:
  struct Found {
    core::Ref<core::Site> site;
    core::Ref<core::Macro> macro;
  };
  // The permission check, then the path's macro of the site (404 for another's).
  Result<Found> FindMacro(http::Context& c, core::Permission permission);
  void Emit(http::Context& c, events::EventPtr e);

  Stores st_;
  std::shared_ptr<MacroBinder> binder_;
  std::shared_ptr<SceneBinder> scene_binder_;
  signin::Enforcer& enforcer_;
  std::shared_ptr<events::Emitter> emitter_;
};

}  // namespace hubwarden::rest
