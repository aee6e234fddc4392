#include "front/rest/scene_server.h"

#include "base/text.h"
#include "command/automation/thread.h"
#include "front/http/values.h"

namespace hubwarden::rest {

using http::Context;
using http::Group;
using http::HTTPError;
using http::JSON;
using http::ParseID;

namespace {

Error SceneNotFound() { return HTTPError(404, "Not Found"); }

}  // namespace

void SceneServer::Configure(Group& g) {
  const http::MemberRoutes h{this};
  const auto scene = http::Body::Record({"the scene (JSON), or name (form)"});
  g.POST("/sites/:siteId/scenes", h(&SceneServer::CreateScene), scene);
  g.POST("/sites/:siteId/scenes/create", h(&SceneServer::CreateScene), scene);
  g.GET("/sites/:siteId/scenes", h(&SceneServer::GetScenes));
  g.GET("/sites/:siteId/scenes/:sceneId", h(&SceneServer::GetScene));
  g.PUT("/sites/:siteId/scenes/:sceneId", h(&SceneServer::UpdateScene),
        http::Body::Record({"the scene"}));
  g.DELETE("/sites/:siteId/scenes/:sceneId", h(&SceneServer::DeleteScene));
  g.POST("/sites/:siteId/scenes/:sceneId/execute", h(&SceneServer::ExecuteScene),
         http::Body::None());
  g.GET("/sites/:siteId/scenes/:sceneId/components", h(&SceneServer::GetComponents));
  g.POST("/sites/:siteId/scenes/:sceneId/components", h(&SceneServer::CreateComponent),
         http::Body::Form({"deviceId", "fn", "value", "unit", "color"}));
  g.GET("/sites/:siteId/scenes/:sceneId/components/:componentId", h(&SceneServer::GetComponent));
  g.DELETE("/sites/:siteId/scenes/:sceneId/components/:componentId",
           h(&SceneServer::DeleteComponent));
}

Result<SceneServer::Found> SceneServer::FindScene(Context& c, core::Permission permission) {
  auto site = enforcer_.Enforce(c, permission);
  if (!site) return Fail(site.error());
  auto id = ParseID(c.Param("sceneId"));
  if (!id) return Fail(id.error());
  auto scene = scenes_->Find(*id);
  if (!scene) return Fail(scene.error());
  if (!*scene || !(*scene)->Site || (*scene)->Site->ID != (*site)->ID) return Fail(SceneNotFound());
  return Found{*site, *scene};
}

Result<core::Ref<core::SceneComponent>> SceneServer::FindComponent(Context& c,
                                                                   const core::Scene& scene) {
  auto id = ParseID(c.Param("componentId"));
  if (!id) return Fail(id.error());
  bool own = false;
  for (const auto& comp : scene.Components) own = own || (comp && comp->ID == *id);
  if (!own) return Fail(SceneNotFound());
  auto comp = scenes_->FindComponent(*id);
  if (!comp) return Fail(comp.error());
  if (!*comp) return Fail(SceneNotFound());
  return *comp;
}

Error SceneServer::CreateScene(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  core::Ref<core::Scene> scene;
  if (auto name = c.FormValue("name"); !name.empty()) {
    scene = std::make_shared<core::Scene>();
    scene->Name = name;
    scene->Site = *site;
  } else {
    auto bound = binder_->Bind(c, *site);
    if (!bound) return bound.error();
    scene = *bound;
  }
  if (auto err = scenes_->Create(*scene)) return err;
  return c.JSON(201, JSONScene(*scene));
}

Error SceneServer::GetScenes(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto all = scenes_->FindAll(**site);
  if (!all) return all.error();
  return c.JSON(200, JSONSceneArray(*all));
}

Error SceneServer::GetScene(Context& c) {
  auto f = FindScene(c, core::kPermissionRead);
  if (!f) return f.error();
  return c.JSON(200, JSONScene(*f->scene));
}

Error SceneServer::UpdateScene(Context& c) {
  auto f = FindScene(c, core::kPermissionWrite);
  if (!f) return f.error();
  auto bound = binder_->Bind(c, f->site);
  if (!bound) return bound.error();
  (*bound)->ID = f->scene->ID;
  if (auto err = scenes_->Update(**bound)) return err;
  return c.NoContent(200);
}

Error SceneServer::DeleteScene(Context& c) {
  auto f = FindScene(c, core::kPermissionWrite);
  if (!f) return f.error();
  if (auto err = scenes_->Delete(*f->scene)) return err;
  return c.NoContent(200);
}

Error SceneServer::ExecuteScene(Context& c) {
  auto f = FindScene(c, core::kPermissionRead);
  if (!f) return f.error();
  if (!thread_) return Error("automation worker not found");
  if (auto err = thread_->ExecuteScene(c.Ctx, *f->scene)) return err;
  return c.NoContent(200);
}

Error SceneServer::GetComponents(Context& c) {
  auto f = FindScene(c, core::kPermissionRead);
  if (!f) return f.error();
  JSON out = JSON::array();
  for (const auto& comp : f->scene->Components) {
    if (comp) out.push_back(JSONSceneComponent(*comp));
  }
  return c.JSON(200, out);
}

Error SceneServer::CreateComponent(Context& c) {
  auto f = FindScene(c, core::kPermissionWrite);
  if (!f) return f.error();
  auto comp = std::make_shared<core::SceneComponent>();
  int64_t device_id = 0;
  if (auto v = c.FormValue("deviceId"); !v.empty()) {
    auto id = ParseID(v);
    if (!id) return id.error();
    device_id = *id;
  }
  comp->Function = c.FormValue("fn");
  if (auto v = c.FormValue("value"); !v.empty()) {
    auto n = ParseFloat(v);
    if (!n) return n.error();
    comp->Value = *n;
  }
  comp->Unit = c.FormValue("unit");
  if (auto v = c.FormValue("color"); !v.empty()) {
    auto color = core::ParseColor(v);
    if (!color) return HTTPError(400, color.error().Message());
    comp->Color = std::make_shared<core::Color>(*color);
  }
  // A component without a device of the site is refused before anything is stored.
  if (device_id == 0) return SceneNotFound();
  auto device = devices_->FindBySiteAndID(*f->site, device_id);
  if (!device) return device.error();
  if (!*device) return SceneNotFound();
  comp->Device = *device;
  if (auto err = scenes_->CreateComponent(*f->scene, *comp)) return err;
  return c.JSON(201, JSONSceneComponent(*comp));
}

Error SceneServer::GetComponent(Context& c) {
  auto f = FindScene(c, core::kPermissionRead);
  if (!f) return f.error();
  auto comp = FindComponent(c, *f->scene);
  if (!comp) return comp.error();
  return c.JSON(200, JSONSceneComponent(**comp));
}

Error SceneServer::DeleteComponent(Context& c) {
  auto f = FindScene(c, core::kPermissionWrite);
  if (!f) return f.error();
  auto comp = FindComponent(c, *f->scene);
  if (!comp) return comp.error();
  if (auto err = scenes_->DeleteComponent(**comp)) return err;
  return c.NoContent(200);
}

}  // namespace hubwarden::rest
