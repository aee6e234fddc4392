// The SmartStart provisioning list: the driver's items, the glue's entry record (its
// appends and the payload layouts the library's encoder reads), and the collection of a
// listing from the library's per-item callbacks.
//
// Bounds: an entry holds at most 10 items, a name or location at most 63 bytes, every
// integer fits its payload field; anything else is refused with ErrorCodeValue before
// the library is called (never cut). A UUID item is a text that ParseUuid accepts; it is
// sent with presentation format 0 and listed back as 32 lower-case hexadecimal digits.
//
// Listings run one at a time; each has a collector of its own. The library's callbacks
// never wait: an item that arrives while no listing collects is dropped.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "drivers/zwave/port.h"

namespace hubwarden::zwave {

struct ProvisioningInfoProductType {
  int GenericClass = 0, SpecificClass = 0, IconType = 0;
};
struct ProvisioningInfoProductID {
  int ManufacturerID = 0, ProductType = 0, ProductID = 0, ApplicationVersion = 0,
      ApplicationSubVersion = 0;
};
struct ProvisioningInfoInclusionInterval {
  int Value = 0;
};
struct ProvisioningInfoUUID {
  std::string Text;
};
struct ProvisioningInfoName {
  std::string Text;
};
struct ProvisioningInfoLocation {
  std::string Text;
};
struct ProvisioningInfoInclusionStatus {
  int Value = 0;
};
struct ProvisioningInfoGrantedKeys {
  int Value = 0;
};
struct ProvisioningInfoBootstrappingMode {
  int Value = 0;
};
struct ProvisioningInfoNetworkStatus {
  int NodeID = 0, Status = 0;
};

using ProvisioningInfo =
    std::variant<ProvisioningInfoProductType, ProvisioningInfoProductID,
                 ProvisioningInfoInclusionInterval, ProvisioningInfoUUID, ProvisioningInfoName,
                 ProvisioningInfoLocation, ProvisioningInfoInclusionStatus,
                 ProvisioningInfoGrantedKeys, ProvisioningInfoBootstrappingMode,
                 ProvisioningInfoNetworkStatus>;

struct ProvisioningEntry {
  std::string DSK;
  std::vector<ProvisioningInfo> Info;
};

constexpr size_t kProvisioningItemsMax = 10;
constexpr size_t kProvisioningTextMax = 63;

// The first item that breaks a bound, as an error wrapping ErrorCodeValue ("provisioning
// item 2: name of 64 bytes, at most 63: ErrorCodeValue"); none when all fit.
Error CheckProvisioningItems(const std::vector<ProvisioningInfo>& items);

// The glue's appends: each writes its item type and payload into the next free item and
// counts it (16-bit fields in the processor's byte order, as the library's encoder reads
// them). Values are checked before (CheckProvisioningItems); a full record is left as is.
void provision_append_product_type(ProvisioningRecord& r, const ProvisioningInfoProductType& v);
void provision_append_product_id(ProvisioningRecord& r, const ProvisioningInfoProductID& v);
void provision_append_inclusion_interval(ProvisioningRecord& r, int v);
void provision_append_uuid(ProvisioningRecord& r, uint8_t format,
                           const std::array<uint8_t, 16>& uuid);
void provision_append_name(ProvisioningRecord& r, const char* text);
void provision_append_location(ProvisioningRecord& r, const char* text);
void provision_append_inclusion_status(ProvisioningRecord& r, int v);
void provision_append_granted_keys(ProvisioningRecord& r, int v);
void provision_append_bootstrapping_mode(ProvisioningRecord& r, int v);
void provision_append_network_status(ProvisioningRecord& r, const ProvisioningInfoNetworkStatus& v);

// The item of one listed payload; none for a type the driver does not know.
std::optional<ProvisioningInfo> ParseProvisioningItem(uint8_t type,
                                                      const std::array<uint8_t, 64>& payload);

// The listings of one network: one at a time, each with its own collector.
class ProvisioningLists {
 public:
  ProvisioningLists() { token_.TrySend(true); }
  // Waits for the turn (or the end of ctx); then the listing owns the collector until End.
  bool Begin(const Ctx& ctx);
  void End();
  // The library's side (never waits): one item, the end mark.
  void Item(const std::string& dsk, ProvisioningInfo item);
  void Complete();
  // Waits for the end mark of the current listing; false when ctx ended first.
  bool WaitComplete(const Ctx& ctx);
  // The collected entries, one per DSK in the order the DSKs first came, items in order.
  std::vector<ProvisioningEntry> Take();

 private:
  struct Collector {
    std::vector<ProvisioningEntry> entries;
    Signal complete;
  };
  Chan<bool> token_{1};
  Mutex mu_;
  std::shared_ptr<Collector> current_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::zwave
