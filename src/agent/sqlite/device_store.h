// The home's devices: the device row, its metadata (which gateway, or which Z-Wave node
// and endpoint), its groups, capabilities and tags, its site and location.
//
// The read helpers take the database handle and run outside transactions (each in a read
// transaction of its own); the write helpers take the open transaction.
#pragma once

#include <memory>
#include <optional>

#include "agent/services.h"
#include "agent/versioned.h"
#include "agent/sqlite/store.h"
#include "log/logger.h"

namespace hubwarden::agent::sqlite {

// "metadata variant is not supported": creating a device whose metadata names neither a
// gateway nor a Z-Wave endpoint.
extern const Error ErrMetadataVariantNotSupported;
// "device has no metadata": creating a device without a metadata record.
extern const Error ErrDeviceWithoutMetadata;

// Reads the eight columns id, name, description, icon, i18n, site_id, metadata_id,
// location_id; site, metadata and location hold only their IDs.
Error ScanDevice(db::Row& row, Device& device);
// Completes site, metadata, groups, capabilities, tags and location.
Error FillDevice(db::Q& q, Device& device);
Result<List<Device>> FindDevices(db::DB& db, const Site& site, const Location* location = nullptr);
Result<Ref<Device>> FindDevice(db::DB& db, int64_t id);
Result<List<Device>> FindGatewayDevices(db::DB& db, const Site& site, const Gateway& gateway);
Result<List<Device>> FindZWaveDevices(db::DB& db, const Site& site, const ZWaveMetadata& zwave);
Result<Ref<Metadata>> FindMetadata(db::DB& db, int64_t id);
Error FillMetadata(db::DB& db, Metadata& metadata);
Result<Ref<ZWaveMetadata>> FindZWaveMetadata(db::DB& db, int64_t id);

// A device without a site is skipped (success, nothing written).
Error CreateDevice(db::Tx& tx, Device& device);
Error UpdateDevice(db::Tx& tx, const Device& device);
// The device must carry its metadata IDs as read from the store.
Error DeleteDevice(db::Tx& tx, const Device& device);

// Versioned by the main database's writes: a change of a device, its location, its
// metadata or anything else stored gives another generation.
class DeviceService final : public agent::DeviceService, public agent::Versioned {
 public:
  DeviceService(log::LoggerPtr logger, std::shared_ptr<db::DB> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}
  Error Create(Device& device) override;
  Error CreateAll(List<Device>& devices) override;
  Error Delete(const Device& device) override;
  Error DeleteAll(const List<Device>& devices) override;
  Result<List<Device>> FindAllBySite(const Site& site) override;
  Result<List<Device>> FindAllBySiteAndLocation(const Site& site,
                                                const Location& location) override;
  Result<Ref<Device>> FindBySiteAndID(const Site& site, int64_t id) override;
  Result<List<Device>> FindBySiteAndMetadata(const Site& site, const Metadata& metadata) override;
  Result<Ref<Device>> FindGateway(const Gateway& gateway) override;
  Error Update(const Device& device) override;
  uint64_t Generation() const override { return db_->Generation(); }

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<DeviceService> NewDeviceService(log::LoggerPtr logger, std::shared_ptr<db::DB> db);

}  // namespace hubwarden::agent::sqlite
