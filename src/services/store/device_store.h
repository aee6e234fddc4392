// The home's devices: the device row, its metadata (which gateway, or which Z-Wave node
// and endpoint), its groups, capabilities and tags, its site and location.
//
// The read helpers take the database handle and run outside transactions (each in a read
// transaction of its own); the write helpers take the open transaction.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "core/services.h"
#include "core/versioned.h"
#include "services/store/store.h"
#include "util/log/logger.h"

namespace hubwarden::store {

// "metadata variant is not supported": creating a device whose metadata names neither a
// gateway nor a Z-Wave endpoint.
extern const Error ErrMetadataVariantNotSupported;
// "device has no metadata": creating a device without a metadata record.
extern const Error ErrDeviceWithoutMetadata;

// Reads the eight columns id, name, description, icon, i18n, site_id, metadata_id,
// location_id; site, metadata and location hold only their IDs.
Error ScanDevice(db::Row& row, core::Device& device);
// Completes site, metadata, groups, capabilities, tags and location.
Error FillDevice(db::Q& q, core::Device& device);
Result<core::List<core::Device>> FindDevices(db::DB& db, const core::Site& site,
                                             const core::Location* location = nullptr);
Result<core::Ref<core::Device>> FindDevice(db::DB& db, int64_t id);
Result<core::List<core::Device>> FindGatewayDevices(db::DB& db, const core::Site& site,
                                                    const core::Gateway& gateway);
Result<core::List<core::Device>> FindZWaveDevices(db::DB& db, const core::Site& site,
                                                  const core::ZWaveMetadata& zwave);
Result<core::Ref<core::Metadata>> FindMetadata(db::DB& db, int64_t id);
Error FillMetadata(db::DB& db, core::Metadata& metadata);
Result<core::Ref<core::ZWaveMetadata>> FindZWaveMetadata(db::DB& db, int64_t id);

// The statements of the look-ups by address (arguments: site, node, endpoint; site,
// gateway), for a check of their query plans.
std::string_view ZWaveDevicesStatement();
std::string_view GatewayDevicesStatement();

// A device without a site is skipped (success, nothing written).
Error CreateDevice(db::Tx& tx, core::Device& device);
Error UpdateDevice(db::Tx& tx, const core::Device& device);
// The device must carry its metadata IDs as read from the store.
Error DeleteDevice(db::Tx& tx, const core::Device& device);

// Versioned by the main database's writes: a change of a device, its location, its
// metadata or anything else stored gives another generation.
//
// FindBySiteAndMetadata keeps, for a Z-Wave address, what it found (also none) in a map of
// the site's addresses, valid for one generation: the report path asks for the same few
// addresses again and again, and any write to the database, whatever its path, empties
// the map. Each answer is a copy of its own (records, sites, locations, metadata).
class DeviceService final : public core::DeviceService, public core::Versioned {
 public:
  DeviceService(log::LoggerPtr logger, std::shared_ptr<db::DB> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}
  Error Create(core::Device& device) override;
  Error CreateAll(core::List<core::Device>& devices) override;
  Error Delete(const core::Device& device) override;
  Error DeleteAll(const core::List<core::Device>& devices) override;
  Result<core::List<core::Device>> FindAllBySite(const core::Site& site) override;
  Result<core::List<core::Device>> FindAllBySiteAndLocation(
      const core::Site& site, const core::Location& location) override;
  Result<core::Ref<core::Device>> FindBySiteAndID(const core::Site& site, int64_t id) override;
  Result<core::List<core::Device>> FindBySiteAndMetadata(const core::Site& site,
                                                         const core::Metadata& metadata) override;
  Result<core::Ref<core::Device>> FindGateway(const core::Gateway& gateway) override;
  Error Update(const core::Device& device) override;
  uint64_t Generation() const override { return db_->Generation(); }

 private:
  struct Address {
    int64_t site;
    int32_t node;
    int32_t channel;
    bool operator==(const Address&) const = default;
  };
  struct AddressHash {
    size_t operator()(const Address& a) const;
  };
  // At most this many addresses are kept; past it the map starts over.
  static constexpr size_t kCachedAddresses = 16384;

  Result<core::List<core::Device>> FindZWave(const core::Site& site,
                                             const core::ZWaveMetadata& zwave);

  log::LoggerPtr logger_;
  std::shared_ptr<db::DB> db_;
  Mutex cache_mu_;
  uint64_t cache_generation_ ABSL_GUARDED_BY(cache_mu_) = 0;
  std::unordered_map<Address, core::List<core::Device>, AddressHash> cache_
      ABSL_GUARDED_BY(cache_mu_);
};
std::shared_ptr<DeviceService> NewDeviceService(log::LoggerPtr logger, std::shared_ptr<db::DB> db);

}  // namespace hubwarden::store
