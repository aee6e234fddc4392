/*
 * Translates provisioning items between their typed form and the library's typed 64-byte payloads,
 * and runs the network's add, remove and list operations on top of that. An add first checks the
 * items, because the appends narrow values, cut text and drop what does not fit without reporting
 * it; the filled record then goes to the port in one call. A listing is asynchronous: Begin takes
 * the turn and installs a collector, the library's callbacks fill it and mark it complete, and the
 * waiting caller takes the entries before End gives the turn back. The collector is shared between
 * the caller's thread and the library's, so it is reached under the listing's mutex.
 */
#include "drivers/zwave/provisioning.h"

#include <fmt/format.h>

#include <cstring>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/uuid.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/library_events.h"
#include "drivers/zwave/network.h"

namespace hubwarden::zwave {

namespace {

// The appends and ParseProvisioningItem both use these codes, so a new type needs a constant, an
// append, a parser case and a check together.
constexpr uint8_t kTypeProductType = 0x00;
constexpr uint8_t kTypeProductID = 0x01;
constexpr uint8_t kTypeInclusionInterval = 0x02;
constexpr uint8_t kTypeUUID = 0x03;
constexpr uint8_t kTypeName = 0x32;
constexpr uint8_t kTypeLocation = 0x33;
constexpr uint8_t kTypeInclusionStatus = 0x34;
constexpr uint8_t kTypeGrantedKeys = 0x35;
constexpr uint8_t kTypeBootstrappingMode = 0x36;
constexpr uint8_t kTypeNetworkStatus = 0x37;

// The next free item with its type set, or null when the record is full.
uint8_t* Next(ProvisioningRecord& r, uint8_t type) {
  // A full record makes the append drop its item, and the caller hears nothing of it; the number
  // of items has to be checked beforehand.
  if (r.count >= zl::kZwPlInfoMax) return nullptr;
  zl::pl_info_ent& e = r.items[r.count++];
  // Clears the whole payload, so bytes that an append does not set go out as zero.
  e = zl::pl_info_ent{};
  e.type = type;
  return e.info;
}
// Stores the low 16 bits in the host's byte order: 0x0102 becomes 02 01 on a little-endian
// machine. memcpy avoids any alignment demand on the payload pointer. Wider values lose their high
// bits here (0x12345 would be stored as 0x2345), so the range check must come first.
void Put16(uint8_t* at, int v) {
  const uint16_t u = static_cast<uint16_t>(v);
  std::memcpy(at, &u, 2);
}
// The counterpart of Put16, in the same byte order. Reading through an unsigned type keeps the
// result in 0-65535, never negative.
int Get16(const uint8_t* at) {
  uint16_t u;
  std::memcpy(&u, at, 2);
  return u;
}
void PutByte(ProvisioningRecord& r, uint8_t type, int v) {
  if (uint8_t* p = Next(r, type)) p[0] = static_cast<uint8_t>(v);
}
// Copies at most kProvisioningTextMax bytes and then writes the terminator at p[n], so that limit
// must stay below the 64 bytes of the payload. Longer text is cut, possibly in the middle of a
// multi-byte character.
void PutText(ProvisioningRecord& r, uint8_t type, const char* text) {
  uint8_t* p = Next(r, type);
  if (!p) return;
  const size_t n = text ? strnlen(text, kProvisioningTextMax) : 0;
  std::memcpy(p, text, n);
  p[n] = 0;
}

Error ValueError(size_t index, std::string what) {
  // Items are counted from 1 in messages: a fault in items[0] reads "provisioning item 1".
  return Wrap(CodeError(zl::kZwErrValue), fmt::format("provisioning item {}: {}", index + 1, what));
}

// One numeric field to check: its name for the message, its value, and the number of bits it has
// in the payload.
struct Width {
  const char* name;
  int value;
  int bits;
};
Error CheckWidths(size_t index, std::initializer_list<Width> fields) {
  for (const Width& w : fields) {
    // 8 bits give a maximum of 255 and 16 bits give 65535. A value of 256 in an 8-bit field is
    // refused here, where the cast in the append would have stored 0. The shift is done on int, so
    // widths must stay below 31.
    const int max = (1 << w.bits) - 1;
    if (w.value < 0 || w.value > max) {
      return ValueError(index, fmt::format("{} {} outside 0-{}", w.name, w.value, max));
    }
  }
  return {};
}
Error CheckText(size_t index, const char* name, const std::string& text) {
  // The limit counts bytes, not characters, so text with multi-byte characters reaches it sooner.
  if (text.size() > kProvisioningTextMax) {
    return ValueError(
        index, fmt::format("{} of {} bytes, at most {}", name, text.size(), kProvisioningTextMax));
  }
  // The text travels as a C string, so a zero byte inside would end it early: "ab", zero, "cd"
  // would be stored as "ab".
  if (text.find('\0') != std::string::npos) {
    return ValueError(index, fmt::format("{} with a zero byte", name));
  }
  return {};
}

// Stops at the first zero byte or at the limit, so a payload without a terminator still gives
// bounded text.
std::string Text(const std::array<uint8_t, 64>& p) {
  const char* s = reinterpret_cast<const char*>(p.data());
  return std::string(s, strnlen(s, kProvisioningTextMax));
}

}  // namespace

// Returns the error of the first bad item, or no error when all pass; an empty list passes too. It
// changes nothing and makes no library call, so a refused entry leaves the gateway untouched.
Error CheckProvisioningItems(const std::vector<ProvisioningInfo>& items) {
  if (items.size() > kProvisioningItemsMax) {
    return Wrap(CodeError(zl::kZwErrValue),
                fmt::format("provisioning entry of {} items, at most {}", items.size(),
                            kProvisioningItemsMax));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    Error err = std::visit(
        [&](const auto& v) -> Error {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ProvisioningInfoProductType>) {
            return CheckWidths(i, {{"generic class", v.GenericClass, 8},
                                   {"specific class", v.SpecificClass, 8},
                                   {"icon type", v.IconType, 16}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoProductID>) {
            return CheckWidths(i, {{"manufacturer id", v.ManufacturerID, 16},
                                   {"product type", v.ProductType, 16},
                                   {"product id", v.ProductID, 16},
                                   {"application version", v.ApplicationVersion, 8},
                                   {"application sub-version", v.ApplicationSubVersion, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionInterval>) {
            return CheckWidths(i, {{"inclusion interval", v.Value, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionStatus>) {
            return CheckWidths(i, {{"inclusion status", v.Value, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoGrantedKeys>) {
            return CheckWidths(i, {{"granted keys", v.Value, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoBootstrappingMode>) {
            return CheckWidths(i, {{"bootstrapping mode", v.Value, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoNetworkStatus>) {
            return CheckWidths(i, {{"node id", v.NodeID, 16}, {"status", v.Status, 8}});
          } else if constexpr (std::is_same_v<T, ProvisioningInfoName>) {
            return CheckText(i, "name", v.Text);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoLocation>) {
            return CheckText(i, "location", v.Text);
          } else {
            // Only the UUID item is left for this branch. The parsed value is thrown away; what
            // counts is that parsing works, since AddProvisioningEntry later parses the same text
            // and dereferences the result without testing it.
            auto u = ParseUuid(v.Text);
            if (!u)
              return ValueError(i, fmt::format("uuid {:?} ({})", v.Text, u.error().Message()));
            return {};
          }
        },
        items[i]);
    if (err) return err;
  }
  return {};
}

// Payload layout: generic class in byte 0, specific class in byte 1, icon type in bytes 2-3.
// ParseProvisioningItem reads the same offsets, so the two must change together.
void provision_append_product_type(ProvisioningRecord& r, const ProvisioningInfoProductType& v) {
  uint8_t* p = Next(r, kTypeProductType);
  if (!p) return;
  p[0] = static_cast<uint8_t>(v.GenericClass);
  p[1] = static_cast<uint8_t>(v.SpecificClass);
  Put16(p + 2, v.IconType);
}
// Three 16-bit values at offsets 0, 2 and 4, then the two version bytes at 6 and 7, eight bytes in
// all.
void provision_append_product_id(ProvisioningRecord& r, const ProvisioningInfoProductID& v) {
  uint8_t* p = Next(r, kTypeProductID);
  if (!p) return;
  Put16(p, v.ManufacturerID);
  Put16(p + 2, v.ProductType);
  Put16(p + 4, v.ProductID);
  p[6] = static_cast<uint8_t>(v.ApplicationVersion);
  p[7] = static_cast<uint8_t>(v.ApplicationSubVersion);
}
void provision_append_inclusion_interval(ProvisioningRecord& r, int v) {
  PutByte(r, kTypeInclusionInterval, v);
}
// The format byte comes first, so the 16 raw bytes of the UUID occupy bytes 1-16.
void provision_append_uuid(ProvisioningRecord& r, uint8_t format,
                           const std::array<uint8_t, 16>& uuid) {
  uint8_t* p = Next(r, kTypeUUID);
  if (!p) return;
  p[0] = format;
  std::memcpy(p + 1, uuid.data(), uuid.size());
}
void provision_append_name(ProvisioningRecord& r, const char* text) { PutText(r, kTypeName, text); }
void provision_append_location(ProvisioningRecord& r, const char* text) {
  PutText(r, kTypeLocation, text);
}
void provision_append_inclusion_status(ProvisioningRecord& r, int v) {
  PutByte(r, kTypeInclusionStatus, v);
}
void provision_append_granted_keys(ProvisioningRecord& r, int v) {
  PutByte(r, kTypeGrantedKeys, v);
}
void provision_append_bootstrapping_mode(ProvisioningRecord& r, int v) {
  PutByte(r, kTypeBootstrappingMode, v);
}
// The node id takes bytes 0-1 and the status byte 2.
void provision_append_network_status(ProvisioningRecord& r,
                                     const ProvisioningInfoNetworkStatus& v) {
  uint8_t* p = Next(r, kTypeNetworkStatus);
  if (!p) return;
  Put16(p, v.NodeID);
  p[2] = static_cast<uint8_t>(v.Status);
}

// Reverses the appends, payload offset by payload offset. An unknown type gives no value rather
// than an error, so one such item does not spoil a listing.
std::optional<ProvisioningInfo> ParseProvisioningItem(uint8_t type,
                                                      const std::array<uint8_t, 64>& p) {
  switch (type) {
    case kTypeProductType:
      return ProvisioningInfoProductType{p[0], p[1], Get16(&p[2])};
    case kTypeProductID:
      return ProvisioningInfoProductID{Get16(&p[0]), Get16(&p[2]), Get16(&p[4]), p[6], p[7]};
    case kTypeInclusionInterval:
      return ProvisioningInfoInclusionInterval{p[0]};
    case kTypeUUID:
      // Skips the format byte at p[0]: the 16 bytes are written as hex whatever format the item
      // states.
      return ProvisioningInfoUUID{
          EncodeHex(std::string_view(reinterpret_cast<const char*>(&p[1]), 16))};
    case kTypeName:
      return ProvisioningInfoName{Text(p)};
    case kTypeLocation:
      return ProvisioningInfoLocation{Text(p)};
    case kTypeInclusionStatus:
      return ProvisioningInfoInclusionStatus{p[0]};
    case kTypeGrantedKeys:
      return ProvisioningInfoGrantedKeys{p[0]};
    case kTypeBootstrappingMode:
      return ProvisioningInfoBootstrappingMode{p[0]};
    case kTypeNetworkStatus:
      return ProvisioningInfoNetworkStatus{Get16(&p[0]), p[2]};
    default:
      return std::nullopt;
  }
}

// ---- listings

bool ProvisioningLists::Begin(const Ctx& ctx) {
  // Receiving the token is what grants the turn; a second listing waits here until End sends it
  // back. On false no token was taken, so End must not be called.
  if (token_.Recv(Until().Or(ctx)).status != Chan<bool>::Status::kValue) return false;
  MutexLock l(mu_);
  // A fresh collector for each listing, with no entries and an open completion signal, so nothing
  // carries over from the one before.
  current_ = std::make_shared<Collector>();
  return true;
}

void ProvisioningLists::End() {
  {
    // The collector goes before the token is returned. In the other order the next listing could
    // install its own collector and have it wiped by this reset.
    MutexLock l(mu_);
    current_.reset();
  }
  token_.TrySend(true);
}

// Adds an item to the entry with its DSK, creating the entry at the first item, so entries keep
// the order in which they first appear. Items for A, B, A give A with two items and B with one.
void ProvisioningLists::Item(const std::string& dsk, ProvisioningInfo item) {
  MutexLock l(mu_);
  // Items that arrive with no listing running, or after its end was reported, are dropped, so the
  // entries no longer grow once the waiting caller wakes.
  if (!current_ || current_->complete.Closed()) return;
  for (ProvisioningEntry& e : current_->entries) {
    if (e.DSK == dsk) {
      e.Info.push_back(std::move(item));
      return;
    }
  }
  current_->entries.push_back(ProvisioningEntry{dsk, {std::move(item)}});
}

void ProvisioningLists::Complete() {
  MutexLock l(mu_);
  // Closed under the same lock as Item uses, so an item is either stored before the completion or
  // sees it and is dropped.
  if (current_) current_->complete.Close();
}

bool ProvisioningLists::WaitComplete(const Ctx& ctx) {
  // The signal is copied out so that the wait happens without the lock. Item and Complete need
  // that lock, and waiting with it held would block the very callback that ends the wait.
  Signal complete;
  {
    MutexLock l(mu_);
    if (!current_) return false;
    complete = current_->complete;
  }
  return complete.Wait(Until().Or(ctx));
}

// Moves the entries out, so it is meant to be called once per listing, after WaitComplete and
// before End, which discards the collector.
std::vector<ProvisioningEntry> ProvisioningLists::Take() {
  MutexLock l(mu_);
  if (!current_) return {};
  return std::move(current_->entries);
}

// ---- the network's provisioning operations

namespace {
std::string_view ItemLine(const ProvisioningInfo& item) {
  // Indexed by the variant's alternative number, so the lines must follow the order of the
  // alternatives in ProvisioningInfo, and a new alternative needs its line here.
  static constexpr std::string_view kLines[] = {"add provisioning entry, product type",
                                                "add provisioning entry, product id",
                                                "add provisioning entry, inclusion interval",
                                                "add provisioning entry, uuid",
                                                "add provisioning entry, name",
                                                "add provisioning entry, location",
                                                "add provisioning entry, inclusion status",
                                                "add provisioning entry, granted keys",
                                                "add provisioning entry, bootstrapping mode",
                                                "add provisioning entry, network status"};
  return kLines[item.index()];
}
Error Code(int rc) {
  if (RequestAccepted(rc)) return {};
  return CodeError(rc);
}
}  // namespace

// The context is not consulted. The entry goes out as a whole or not at all: any item that fails
// its check ends the call before the port is reached.
Error Network::AddProvisioningEntry(const Ctx&, const std::string& dsk,
                                    const std::vector<ProvisioningInfo>& items) {
  logger_->Debugf("add provisioning entry, dsk: {}, info: {}", dsk, items.size());
  if (!Initialized()) return Error("network not initialized");
  if (Error err = CheckProvisioningItems(items)) return err;
  ProvisioningRecord record;
  for (const ProvisioningInfo& item : items) {
    logger_->Debugf("{}", ItemLine(item));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ProvisioningInfoProductType>) {
            provision_append_product_type(record, v);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoProductID>) {
            provision_append_product_id(record, v);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionInterval>) {
            provision_append_inclusion_interval(record, v.Value);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoUUID>) {
            // The dereference relies on CheckProvisioningItems above having already parsed this
            // same text. The UUID is always sent with format 0.
            provision_append_uuid(record, 0, *ParseUuid(v.Text));
          } else if constexpr (std::is_same_v<T, ProvisioningInfoName>) {
            provision_append_name(record, v.Text.c_str());
          } else if constexpr (std::is_same_v<T, ProvisioningInfoLocation>) {
            provision_append_location(record, v.Text.c_str());
          } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionStatus>) {
            provision_append_inclusion_status(record, v.Value);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoGrantedKeys>) {
            provision_append_granted_keys(record, v.Value);
          } else if constexpr (std::is_same_v<T, ProvisioningInfoBootstrappingMode>) {
            provision_append_bootstrapping_mode(record, v.Value);
          } else {
            provision_append_network_status(record, v);
          }
        },
        item);
  }
  const int rc = Glue([&](Port& p) { return p.provision_add(dsk.c_str(), record); });
  // Logged whatever the code was; the outcome is only in the returned error.
  logger_->Debugf("add provisioning entry complete");
  return Code(rc);
}

Error Network::RemoveProvisioningEntry(const Ctx&, const std::string& dsk) {
  logger_->Debugf("rm provisioning entry, dsk: {}", dsk);
  if (!Initialized()) return Error("network not initialized");
  // The DSK is passed on as given, with no check of its form here.
  const int rc = Glue([&](Port& p) { return p.provision_rm(dsk.c_str()); });
  logger_->Debugf("rm provisioning entry complete");
  return Code(rc);
}

Result<std::vector<ProvisioningEntry>> Network::ProvisioningEntries(const Ctx& ctx) {
  logger_->Debugf("list provisioning entries");
  if (!Initialized()) return Fail(Error("network not initialized"));
  // One listing at a time; a listing waiting for its turn ends with its context.
  if (!provisioning_.Begin(ctx)) {
    logger_->Debugf("list provisioning entries, err: {}", ctx.Err());
    // The caller gets the library's general failure code; the context's own error appears only in
    // the log.
    return Fail(CodeError(zl::kZwErrFailed));
  }
  // Gives the turn back on every way out from here on, including a refused request and an ended
  // context. Without it later listings would wait until their own contexts ended. It is declared
  // only after Begin succeeded, since a failed Begin holds no token.
  struct EndListing {
    ProvisioningLists& l;
    ~EndListing() { l.End(); }
  } end{provisioning_};
  // The collector must already be in place, because the items arrive on a library thread and may
  // come before this call returns.
  const int rc = Glue([](Port& p) { return p.provision_list(); });
  if (Error err = Code(rc)) return Fail(err);
  // When the context ends first, the entries gathered so far are discarded; a partial list is
  // never returned.
  if (!provisioning_.WaitComplete(ctx)) {
    logger_->Debugf("list provisioning entries, err: {}", ctx.Err());
    return Fail(CodeError(zl::kZwErrFailed));
  }
  std::vector<ProvisioningEntry> entries = provisioning_.Take();
  logger_->Debugf("list provisioning entries complete, len: {}", entries.size());
  for (const ProvisioningEntry& e : entries) {
    logger_->Debugf("list provisioning entry, dsk: {}, info: {}", e.DSK, e.Info.size());
  }
  return entries;
}

// Runs on a library thread. The payload is parsed before the listing's lock is taken, so the lock
// is held only to store the item.
void Network::LibraryEvents::provisioningInfoCb(std::string dsk, uint8_t type,
                                                std::array<uint8_t, 64> payload) {
  auto item = ParseProvisioningItem(type, payload);
  if (!item) return;  // a type the driver does not know
  n_.logger_->Debugf("append provisioning entry, dsk: {}, info: 1", dsk);
  n_.provisioning_.Item(dsk, std::move(*item));
}

void Network::LibraryEvents::provisioningCompleteCb() { n_.provisioning_.Complete(); }

}  // namespace hubwarden::zwave
