// User activity and alert stores on the reports database.
#pragma once

#include <memory>
#include <string>

#include "agent/services.h"
#include "sqlite/db.h"

namespace hubwarden::agent::reports {

class UserActivityService final : public agent::UserActivityService {
 public:
  explicit UserActivityService(std::shared_ptr<hubwarden::sqlite::DB> db) : db_(std::move(db)) {}
  Error Create(UserActivity& activity) override;
  Error DeleteAll(const Site& site) override;
  // Newest first; pages count from 0.
  Result<List<UserActivity>> FindAll(const Site& site, int32_t page, int32_t size) override;

 private:
  std::shared_ptr<hubwarden::sqlite::DB> db_;
};

class AlertService final : public agent::AlertService {
 public:
  explicit AlertService(std::shared_ptr<hubwarden::sqlite::DB> db) : db_(std::move(db)) {}
  Result<int32_t> CountActive(const Site& site) override;
  Error Create(Alert& alert) override;
  Error Dismiss(Alert& alert) override;
  Error DismissAll(const Site& site) override;
  // Every alert, oldest first.
  Result<List<Alert>> FindAll();
  Result<List<Alert>> FindAllBySite(const Site& site, int32_t page, int32_t size) override;
  Result<List<Alert>> FindAllSecurityAlertsBySite(const Site& site, int32_t page,
                                                  int32_t size) override;
  Result<Ref<Alert>> FindByID(int64_t id) override;

 private:
  Result<List<Alert>> FindList(std::string_view sql, std::span<const hubwarden::sqlite::Arg> args);
  std::shared_ptr<hubwarden::sqlite::DB> db_;
};

// The stored form of an alert value: a JSON object with one of "fv", "iv", "sv", "bv";
// none for no value. A temperature goes under "iv" as its nanokelvin count, so it reads
// back as that 64-bit integer.
Result<std::optional<std::string>> MarshalAlertValue(const AlertValue& value);
Error UnmarshalAlertValue(std::string_view bytes, AlertValue& value);

// Texts joined by "," and split at every "," (the empty text is the empty list).
std::string JoinList(const std::vector<std::string>& items);
std::vector<std::string> SplitList(std::string_view text);

}  // namespace hubwarden::agent::reports
