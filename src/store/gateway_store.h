// Gateway rows (one per controller box) and the first-run registration of a home.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/services.h"
#include "agent/sqlite/store.h"

namespace hubwarden::agent::sqlite {

// "gateway already registered": Register when a gateway row with this box's MAC address
// exists already.
extern const Error ErrGatewayAlreadyRegistered;

// Reads id, brand, kind, uid, mac, site_id; the site holds only its ID.
Error ScanGateway(db::Row& row, Gateway& gateway);
// Replaces the gateway's site by the stored one (absent when missing).
Error FillGateway(db::Q& db, Gateway& gateway);
Result<Ref<Gateway>> FindGateway(db::Q& db, int64_t id);
Result<List<Gateway>> FindGateways(db::DB& db, const Site& site);
// The gateway whose MAC address equals `mac` regardless of letter case; the last row read
// wins.
Result<Ref<Gateway>> FindGatewayByMAC(db::DB& db, std::string_view mac);
Error CreateGateway(db::Tx& tx, Gateway& gateway);

class GatewayService final : public agent::GatewayService {
 public:
  explicit GatewayService(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Error Create(Gateway& gateway) override;
  Result<List<Gateway>> FindAllBySite(const Site& site) override;
  Result<Ref<Gateway>> FindByMAC(std::string_view mac) override;
  Result<Ref<Gateway>> FindBySiteAndID(const Site& site, int64_t id) override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<GatewayService> NewGatewayService(std::shared_ptr<db::DB> db);

// The code of a new gateway: 10 characters, each drawn independently and uniformly from
// A-Z and 0-9.
std::string NewGatewayUID();

class RegistrationService final : public agent::RegistrationService {
 public:
  RegistrationService(std::shared_ptr<db::DB> db, std::string mac)
      : db_(std::move(db)), mac_(std::move(mac)) {}
  // In one transaction: the site, its first user (bcrypt hash, permission 7), this box's
  // gateway row and the gateway's own device. Refuses when this box is registered already.
  Result<RegistrationResult> Register(const RegistrationOptions& options) override;

 private:
  std::shared_ptr<db::DB> db_;
  std::string mac_;
};
std::shared_ptr<RegistrationService> NewRegistrationService(std::shared_ptr<db::DB> db,
                                                            std::string mac);

}  // namespace hubwarden::agent::sqlite
