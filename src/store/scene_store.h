// Scenes and their components (tables scene, scene_component). A component's colour is
// stored as "v1_" followed by its text form "r,g,b,w,i".
#pragma once

#include <memory>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

// Reads id, name, icon, embedded, site_id; the site holds only its ID.
Error ScanScene(db::Row& row, Scene& scene);
// Reads id, device_id, func, value, unit, color; the device holds only its ID.
Error ScanSceneComponent(db::Row& row, SceneComponent& component);
Result<Ref<Scene>> FindScene(db::DB& db, int64_t id);
// Site and components, each component with its device.
Error FillScene(db::DB& db, Scene& scene);
Result<List<SceneComponent>> FindSceneComponents(db::DB& db, const Scene& scene);
Result<Ref<SceneComponent>> FindSceneComponent(db::DB& db, int64_t id);
Error FillSceneComponent(db::DB& db, SceneComponent& component);

// Stores the scene under its ID when that is positive, else under a new one, and then
// its components.
Error CreateScene(db::Tx& tx, Scene& scene);
// Deletes the scene and writes it anew (it keeps a positive ID; components get new ones).
Error UpdateScene(db::Tx& tx, Scene& scene);
Error DeleteScene(db::Tx& tx, const Scene& scene);
Error CreateSceneComponent(db::Tx& tx, const Scene& scene, SceneComponent& component);

class SceneService final : public agent::SceneService {
 public:
  explicit SceneService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(Scene& scene) override;
  Error CreateComponent(const Scene& scene, SceneComponent& component) override;
  Error Delete(const Scene& scene) override;
  Error DeleteComponent(const SceneComponent& component) override;
  Result<Ref<Scene>> Find(int64_t id) override;
  // The site's scenes without the embedded ones.
  Result<List<Scene>> FindAll(const Site& site) override;
  Result<Ref<SceneComponent>> FindComponent(int64_t id) override;
  Error Update(const Scene& scene) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<SceneService> NewSceneService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::agent::sqlite
