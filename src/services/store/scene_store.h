// Scenes and their components (tables scene, scene_component). A component's colour is
// stored as "v1_" followed by its text form "r,g,b,w,i".
#pragma once

#include <memory>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Reads id, name, icon, embedded, site_id; the site holds only its ID.
Error ScanScene(db::Row& row, core::Scene& scene);
// Reads id, device_id, func, value, unit, color; the device holds only its ID.
Error ScanSceneComponent(db::Row& row, core::SceneComponent& component);
Result<core::Ref<core::Scene>> FindScene(db::DB& db, int64_t id);
// Site and components, each component with its device.
Error FillScene(db::DB& db, core::Scene& scene);
Result<core::List<core::SceneComponent>> FindSceneComponents(db::DB& db, const core::Scene& scene);
Error FillSceneComponent(db::DB& db, core::SceneComponent& component);

// Stores the scene under its ID when that is positive, else under a new one, and then
// its components.
Error CreateScene(db::Tx& tx, core::Scene& scene);
// Deletes the scene and writes it anew (it keeps a positive ID; components get new ones).
Error UpdateScene(db::Tx& tx, core::Scene& scene);
Error DeleteScene(db::Tx& tx, const core::Scene& scene);
Error CreateSceneComponent(db::Tx& tx, const core::Scene& scene, core::SceneComponent& component);

class SceneService final : public core::SceneService, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(core::Scene& scene) override;
  Error CreateComponent(const core::Scene& scene, core::SceneComponent& component) override;
  Error Delete(const core::Scene& scene) override;
  Error DeleteComponent(const core::SceneComponent& component) override;
  Result<core::Ref<core::Scene>> Find(int64_t id) override;
  // The site's scenes without the embedded ones.
  Result<core::List<core::Scene>> FindAll(const core::Site& site) override;
  Result<core::Ref<core::SceneComponent>> FindComponent(int64_t id) override;
  Error Update(const core::Scene& scene) override;
};
std::shared_ptr<SceneService> NewSceneService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
