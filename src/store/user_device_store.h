// The users' phones (table user_device), their per-site settings (user_device_config)
// and their presence samples (user_device_location). Sample times read back in the
// process's local time zone.
#pragma once

#include <memory>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

Result<Ref<UserDevice>> FindUserDevice(db::DB& db, int64_t id);
// The phone's configurations, each site holding only its ID.
Result<List<UserDeviceConfig>> FindConfigs(db::DB& db, const UserDevice& device);
// Reads site_id, tracking, notifications.
Error ScanConfig(db::Row& row, UserDeviceConfig& config);
// Replaces the bare site by the stored one ("find site: ...").
Error FillConfig(db::DB& db, UserDeviceConfig& config);

class UserDeviceService final : public agent::UserDeviceService {
 public:
  explicit UserDeviceService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(const User& user, UserDevice& device) override;
  Error CreateOrUpdateConfig(const UserDevice& device, const UserDeviceConfig& config) override;
  Error Delete(const User& user, const UserDevice& device) override;
  Result<List<UserDevice>> FindAll(const Ctx& ctx, const User& user) override;
  Result<Ref<UserDevice>> FindByID(const Ctx& ctx, int64_t id) override;
  Result<List<UserDeviceConfig>> FindConfig(const Ctx& ctx, const UserDevice& device) override;
  Result<Ref<UserDeviceConfig>> FindConfigBySite(const Ctx& ctx, const UserDevice& device,
                                                 const Site& site) override;
  Error Update(const User& user, const UserDevice& device) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<UserDeviceService> NewUserDeviceService(std::shared_ptr<db::DB> db);

// Reads device_id, event, timestamp, latitude, longitude, beacon_id; phone and beacon hold
// only their IDs.
Error ScanUserDeviceLocation(db::Row& row, UserDeviceLocation& location);
// The full phone and beacon (absent when gone).
Error FillUserDeviceLocation(db::DB& db, UserDeviceLocation& location);

class UserDeviceLocationService final : public agent::UserDeviceLocationService {
 public:
  explicit UserDeviceLocationService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // The sample must name its phone.
  Error Create(const Ctx& ctx, UserDeviceLocation& sample) override;
  // The matching sample inserted last (insertion order, not its timestamp).
  Result<Ref<UserDeviceLocation>> FindLastByBeacon(const Ctx& ctx, const UserDevice& device,
                                                   const Beacon& beacon) override;
  Result<Ref<UserDeviceLocation>> FindLastByCoordinates(const Ctx& ctx, const UserDevice& device,
                                                        const Coordinates& coordinates) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<UserDeviceLocationService> NewUserDeviceLocationService(std::shared_ptr<db::DB> db);

}  // namespace hubwarden::agent::sqlite
