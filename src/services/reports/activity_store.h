// User activity and alert stores on the reports database. What the consumers derive from
// reports (Create) is committed without a flush of its own (sqlite::DB::WithLazyFlush): it
// reaches the flash with the next flushed commit, a report group's at the latest. What a
// request asks for (Dismiss, DeleteAll) is flushed before it returns.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/services.h"
#include "util/sqlite/db.h"

namespace hubwarden::reports {

class UserActivityService final : public core::UserActivityService {
 public:
  // Writes go to `db`; reads to `reader` when one is given (OpenReader), else to `db`.
  explicit UserActivityService(std::shared_ptr<hubwarden::sqlite::DB> db,
                               std::shared_ptr<hubwarden::sqlite::DB> reader = nullptr)
      : db_(std::move(db)), reader_(reader ? std::move(reader) : db_) {}
  Error Create(core::UserActivity& activity) override;
  // In one transaction.
  Error CreateAll(std::span<core::UserActivity> activities) override;
  Error DeleteAll(const core::Site& site) override;
  // Newest first; pages count from 0.
  Result<core::List<core::UserActivity>> FindAll(const core::Site& site, int32_t page,
                                                 int32_t size) override;

 private:
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  std::shared_ptr<hubwarden::sqlite::DB> reader_;
};

class AlertService final : public core::AlertService {
 public:
  // Writes go to `db`; reads to `reader` when one is given (OpenReader), else to `db`.
  explicit AlertService(std::shared_ptr<hubwarden::sqlite::DB> db,
                        std::shared_ptr<hubwarden::sqlite::DB> reader = nullptr)
      : db_(std::move(db)), reader_(reader ? std::move(reader) : db_) {}
  Result<int32_t> CountActive(const core::Site& site) override;
  Error Create(core::Alert& alert) override;
  Error Dismiss(core::Alert& alert) override;
  Error DismissAll(const core::Site& site) override;
  // Every alert, oldest first.
  Result<core::List<core::Alert>> FindAll();
  Result<core::List<core::Alert>> FindAllBySite(const core::Site& site, int32_t page,
                                                int32_t size) override;
  Result<core::List<core::Alert>> FindAllSecurityAlertsBySite(const core::Site& site, int32_t page,
                                                              int32_t size) override;
  Result<core::Ref<core::Alert>> FindByID(int64_t id) override;

 private:
  Result<core::List<core::Alert>> FindList(std::string_view sql,
                                           std::span<const hubwarden::sqlite::Arg> args);
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  std::shared_ptr<hubwarden::sqlite::DB> reader_;
};

// The stored form of an alert value: a JSON object with one of "fv", "iv", "sv", "bv";
// none for no value. A temperature goes under "iv" as its nanokelvin count, so it reads
// back as that 64-bit integer.
Result<std::optional<std::string>> MarshalAlertValue(const core::AlertValue& value);
Error UnmarshalAlertValue(std::string_view bytes, core::AlertValue& value);

// Texts joined by "," and split at every "," (the empty text is the empty list).
std::string JoinList(const std::vector<std::string>& items);
std::vector<std::string> SplitList(std::string_view text);

}  // namespace hubwarden::reports
