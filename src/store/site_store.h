// The places of a home: sites, their locations (rooms), geofenced places and beacons.
//
// The read helpers take the database handle and run outside transactions; the write
// helpers take the open transaction. FindPlaceByCoordinates takes either, so that another
// store's transaction can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

// ---- sites ----
Error ScanSite(db::Row& row, Site& site);
Result<Ref<Site>> FindSite(db::Q& db, int64_t id);
Error CreateSite(db::Tx& tx, Site& site);
Error UpdateSite(db::Tx& tx, const Site& site);

class SiteService final : public agent::SiteService {
 public:
  explicit SiteService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(Site& site) override;
  Result<List<Site>> FindAll() override;
  Result<Ref<Site>> FindByID(int64_t id) override;
  Error Update(const Site& site) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<SiteService> NewSiteService(std::shared_ptr<db::DB> db);

// ---- locations ----
// The location with this id; its site holds only its ID.
Result<Ref<Location>> FindLocation(db::Q& db, int64_t id);
// Replaces the location's site by the stored one (absent when missing).
Result<Ref<Location>> FillLocation(db::Q& db, Ref<Location> location);
Error CreateLocation(db::Tx& tx, Location& location);

class LocationService final : public agent::LocationService {
 public:
  explicit LocationService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(Location& location) override;
  Error CreateAll(List<Location>& locations);
  Error Delete(const Location& location) override;
  Result<List<Location>> FindAllBySite(const Site& site) override;
  Result<Ref<Location>> FindBySiteAndID(const Site& site, int64_t id) override;
  Error Update(const Location& location) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<LocationService> NewLocationService(std::shared_ptr<db::DB> db);

// ---- places ----
Error ScanPlace(db::Row& row, Place& place);
Result<Ref<Place>> FindPlace(db::DB& db, int64_t id);
// The place stored with exactly these coordinates, of any site; the last row read wins.
Result<Ref<Place>> FindPlaceByCoordinates(db::Q& q, const Coordinates& coordinates);
Error CreatePlace(db::Tx& tx, const Site& site, Place& place);

class PlaceService final : public agent::PlaceService {
 public:
  explicit PlaceService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(const Site& site, Place& place) override;
  Error Delete(const Place& place) override;
  Result<List<Place>> FindAll(const Site& site) override;
  Result<Ref<Place>> FindByID(int64_t id) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<PlaceService> NewPlaceService(std::shared_ptr<db::DB> db);

// ---- beacons (single statements on the handle) ----
Result<Ref<Beacon>> FindBeacon(db::DB& db, int64_t id);

class BeaconService final : public agent::BeaconService {
 public:
  explicit BeaconService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(const Location& location, Beacon& beacon) override;
  Error Delete(const Beacon& beacon) override;
  Error DeleteAll(const Location& location) override;
  Result<Ref<Beacon>> Find(int64_t id) override;
  Result<List<Beacon>> FindAllByLocation(const Location& location) override;
  Result<List<Beacon>> FindAllBySite(const Site& site) override;
  Result<Ref<Location>> FindLocation(int64_t beacon_id) override;
  Error Update(const Beacon& beacon) override;

 private:
  std::shared_ptr<db::DB> db_;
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

}  // namespace hubwarden::agent::sqlite
