// The macro execution log on the reports database.
#pragma once

#include <memory>

#include "core/services.h"
#include "util/sqlite/db.h"

namespace hubwarden::reports {

// Reads timestamp, message: the second in the local time zone.
Error ScanMacroLog(hubwarden::sqlite::Row& row, core::MacroLog& log);

class MacroLogService final : public core::MacroLogService {
 public:
  // Writes go to `db`; reads to `reader` when one is given (OpenReader), else to `db`.
  explicit MacroLogService(std::shared_ptr<hubwarden::sqlite::DB> db,
                           std::shared_ptr<hubwarden::sqlite::DB> reader = nullptr)
      : db_(std::move(db)), reader_(reader ? std::move(reader) : db_) {}
  // One line at the time's whole second, committed without a flush of its own
  // (sqlite::DB::WithLazyFlush): on the flash with the next flushed commit of the file.
  Error Create(const core::Macro& macro, const Time& time, std::string_view message) override;
  // The macro's lines, oldest first, read back in local time.
  Result<std::vector<core::MacroLog>> Get(const core::Macro& macro) override;

 private:
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  std::shared_ptr<hubwarden::sqlite::DB> reader_;
};

}  // namespace hubwarden::reports
