// The scenes of a site and their components, and running a scene on demand through the
// automation worker's executor (on the request's thread; the answer waits for the run).
#pragma once

#include <memory>

#include "core/services.h"
#include "front/http/enforcer.h"
#include "front/http/macro_json.h"
#include "front/http/router.h"

namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::http {

class SceneServer {
 public:
  SceneServer(std::shared_ptr<core::SceneService> scenes,
              std::shared_ptr<core::DeviceService> devices, Enforcer& enforcer,
              std::shared_ptr<SceneBinder> binder, std::shared_ptr<automation::Thread> thread)
      : scenes_(std::move(scenes)),
        devices_(std::move(devices)),
        enforcer_(enforcer),
        binder_(std::move(binder)),
        thread_(std::move(thread)) {}
  void Configure(Group& g);

  Error CreateScene(Context& c);
  Error GetScenes(Context& c);
  Error GetScene(Context& c);
  Error UpdateScene(Context& c);
  Error DeleteScene(Context& c);
  Error ExecuteScene(Context& c);
  Error GetComponents(Context& c);
  Error CreateComponent(Context& c);
  Error GetComponent(Context& c);
  Error DeleteComponent(Context& c);

 private:
  struct Found {
    core::Ref<core::Site> site;
    core::Ref<core::Scene> scene;
  };
  // The permission check, then the path's scene of the site (404 for another's).
  Result<Found> FindScene(Context& c, core::Permission permission);
  // The path's component among the scene's own (404 otherwise).
  Result<core::Ref<core::SceneComponent>> FindComponent(Context& c, const core::Scene& scene);

  std::shared_ptr<core::SceneService> scenes_;
  std::shared_ptr<core::DeviceService> devices_;
  Enforcer& enforcer_;
  std::shared_ptr<SceneBinder> binder_;
  std::shared_ptr<automation::Thread> thread_;
};

}  // namespace hubwarden::http
