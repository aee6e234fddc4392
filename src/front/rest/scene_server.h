// The scenes of a site and their components, and running a scene on demand through the
// automation worker's executor (on the request's thread; the answer waits for the run).
#pragma once

#include <memory>

#include "core/services.h"
#include "front/http/router.h"
#include "front/rest/macro_json.h"
#include "front/signin/enforcer.h"

namespace hubwarden::automation {
class Thread;
}

namespace hubwarden::rest {

class SceneServer {
 public:
  SceneServer(std::shared_ptr<core::SceneService> scenes,
              std::shared_ptr<core::DeviceService> devices, signin::Enforcer& enforcer,
              std::shared_ptr<SceneBinder> binder, std::shared_ptr<automation::Thread> thread)
      : scenes_(std::move(scenes)),
        devices_(std::move(devices)),
        enforcer_(enforcer),
        binder_(std::move(binder)),
        thread_(std::move(thread)) {}
  void Configure(http::Group& g);

  Error CreateScene(http::Context& c);
  Error GetScenes(http::Context& c);
  Error GetScene(http::Context& c);
  Error UpdateScene(http::Context& c);
  Error DeleteScene(http::Context& c);
  Error ExecuteScene(http::Context& c);
  Error GetComponents(http::Context& c);
  Error CreateComponent(http::Context& c);
  Error GetComponent(http::Context& c);
  Error DeleteComponent(http::Context& c);

 private:
  struct Found {
    core::Ref<core::Site> site;
    core::Ref<core::Scene> scene;
  };
  // The permission check, then the path's scene of the site (404 for another's).
  Result<Found> FindScene(http::Context& c, core::Permission permission);
  // The path's component among the scene's own (404 otherwise).
  Result<core::Ref<core::SceneComponent>> FindComponent(http::Context& c, const core::Scene& scene);

  std::shared_ptr<core::SceneService> scenes_;
  std::shared_ptr<core::DeviceService> devices_;
  signin::Enforcer& enforcer_;
  std::shared_ptr<SceneBinder> binder_;
  std::shared_ptr<automation::Thread> thread_;
};

}  // namespace hubwarden::rest
