// The places of a home: sites, their locations (rooms), geofenced places and beacons.
//
// The read helpers take the database handle and run outside transactions; the write
// helpers take the open transaction. FindSitePlace and FindPlaceByCoordinates take either,
// so that another store's transaction can use them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/versioned.h"
#include "services/store/store.h"

namespace hubwarden::store {

// ---- sites ----
Error ScanSite(db::Row& row, core::Site& site);
Result<core::Ref<core::Site>> FindSite(db::Q& db, int64_t id);
Error CreateSite(db::Tx& tx, core::Site& site);
Error UpdateSite(db::Tx& tx, const core::Site& site);

// Versioned by the main database's writes.
class SiteService final : public core::SiteService, public core::Versioned, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(core::Site& site) override;
  Result<core::List<core::Site>> FindAll() override;
  Result<core::Ref<core::Site>> FindByID(int64_t id) override;
  Error Update(const core::Site& site) override;
  uint64_t Generation() const override { return db_->Generation(); }
};
std::shared_ptr<SiteService> NewSiteService(std::shared_ptr<db::DB> db);

// ---- locations ----
// The location with this id; its site holds only its ID.
Result<core::Ref<core::Location>> FindLocation(db::Q& db, int64_t id);
// Replaces the location's site by the stored one (absent when missing).
Result<core::Ref<core::Location>> FillLocation(db::Q& db, core::Ref<core::Location> location);
Error CreateLocation(db::Tx& tx, core::Location& location);

class LocationService final : public core::LocationService, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(core::Location& location) override;
  Error CreateAll(core::List<core::Location>& locations);
  Error Delete(const core::Location& location) override;
  Result<core::List<core::Location>> FindAllBySite(const core::Site& site) override;
  Result<core::Ref<core::Location>> FindBySiteAndID(const core::Site& site, int64_t id) override;
  Error Update(const core::Location& location) override;
};
std::shared_ptr<LocationService> NewLocationService(std::shared_ptr<db::DB> db);

// ---- places ----
Error ScanPlace(db::Row& row, core::Place& place);
Result<core::Ref<core::Place>> FindPlace(db::DB& db, int64_t id);
// The site's place of `id`; none when it is another site's or there is none.
Result<core::Ref<core::Place>> FindSitePlace(db::Q& q, const core::Site& site, int64_t id);
// The place of `id` when it is one of the site of the stored macro trigger's macro.
Result<core::Ref<core::Place>> FindTriggerPlace(db::Q& q, int64_t trigger_id, int64_t id);
// The site's place stored with exactly these coordinates (never another site's: a trigger
// that took it would show that home's place); the last row read wins.
Result<core::Ref<core::Place>> FindPlaceByCoordinates(db::Q& q, const core::Site& site,
                                                      const core::Coordinates& coordinates);
Error CreatePlace(db::Tx& tx, const core::Site& site, core::Place& place);

class PlaceService final : public core::PlaceService, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(const core::Site& site, core::Place& place) override;
  Error Delete(const core::Place& place) override;
  Result<core::List<core::Place>> FindAll(const core::Site& site) override;
  Result<core::Ref<core::Place>> FindByID(int64_t id) override;
};
std::shared_ptr<PlaceService> NewPlaceService(std::shared_ptr<db::DB> db);

// ---- beacons (single statements on the handle) ----
Result<core::Ref<core::Beacon>> FindBeacon(db::DB& db, int64_t id);

class BeaconService final : public core::BeaconService, private DBStore {
 public:
  using DBStore::DBStore;
  Error Create(const core::Location& location, core::Beacon& beacon) override;
  Error Delete(const core::Beacon& beacon) override;
  Error DeleteAll(const core::Location& location) override;
  Result<core::Ref<core::Beacon>> Find(int64_t id) override;
  Result<core::List<core::Beacon>> FindAllByLocation(const core::Location& location) override;
  Result<core::List<core::Beacon>> FindAllBySite(const core::Site& site) override;
  Result<core::Ref<core::Location>> FindLocation(int64_t beacon_id) override;
  Error Update(const core::Beacon& beacon) override;
};
std::shared_ptr<BeaconService> NewBeaconService(std::shared_ptr<db::DB> db);

// ---- IntSlice ----
// A list of integers in one text column: "1,2,3"; the empty list as "".
struct IntSlice {
  std::vector<int32_t> values;
  std::string SqlValue() const;
  // NULL leaves the list as it was; a value that is not text fails with "expected a
  // string"; else the text is split at every ",", empty fields skipped, each other field
  // read as a decimal integer.
  Error ScanValue(const db::Value& v);
};

}  // namespace hubwarden::store
