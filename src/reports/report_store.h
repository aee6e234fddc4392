// The report history: ReportService stores and reads reports on the reports database;
// ReportStore is the device-report bus consumer that stores every report with a handler,
// retrying a failed write on the emitter's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/report_bus.h"
#include "core/services.h"
#include "log/logger.h"
#include "ostrelpb/reports.pb.h"
#include "sqlite/db.h"

namespace hubwarden::reports {

// Cause of the failures that no retry can mend (an address that is not a Z-Wave one, a
// report its handler cannot map): ReportStore gives up on them at once.
extern const Error kErrPermanent;
bool IsPermanent(const Error& err);

// What Store wrote: the data row's address, rowid, whole seconds and column values (in the
// mapper's column order, as they were bound).
struct StoredRow {
  int32_t node = 0;
  int32_t channel = 0;
  int64_t rowid = 0;
  int64_t seconds = 0;
  std::vector<core::SqlValue> values;
};

// One address's newest row of one kind (EachNewest): the report read from it, or the
// error of that read.
struct NewestRow {
  int kind = 0;  // HandlerIndex
  int32_t node = 0;
  int32_t channel = 0;
  int64_t rowid = 0;
  int64_t seconds = 0;
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> report;
};

class ReportService final : public core::ReportService {
 public:
  // Writes go to `db`; reads to `reader` when one is given (OpenReader), else to `db`.
  explicit ReportService(std::shared_ptr<hubwarden::sqlite::DB> db,
                         std::shared_ptr<hubwarden::sqlite::DB> reader = nullptr)
      : db_(std::move(db)), reader_(reader ? std::move(reader) : db_) {}

  // One identity row per Z-Wave node and endpoint (made on its first report), one data row
  // per report, at the report's whole seconds.
  Error Create(const ostrelpb::DeviceReport& report, const core::ReportMapper& mapper) override;
  // Create, answering what it wrote.
  Result<StoredRow> Store(const ostrelpb::DeviceReport& report, const core::ReportMapper& mapper);
  // The newest stored report of that kind; none for no row or the gateway's own address.
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> Last(
      const core::Metadata& metadata, const core::ReportMapper& mapper) override;
  // The newest row of every kind of every device row, as Last reads it, in one query over
  // the (device_id, timestamp) indexes; rows of an address that is not an integer pair are
  // left out (no Last finds them).
  Error EachNewest(const std::function<void(NewestRow)>& fn);
  // Reports with from <= time < to (a zero time leaves that side open). The pagination's
  // Sort is used only when it is "timestamp" or a column of the kind, optionally with
  // " ASC"/" DESC"; anything else orders by timestamp ascending.
  Error Range(const core::Metadata& metadata, const Time& from, const Time& to,
              const core::ReportMapper& mapper, const core::Pagination& pagination,
              const RangeFunc& callback) override;
  // Without paging: every row of the window, oldest first.
  Error Range(const core::Metadata& metadata, const Time& from, const Time& to,
              const core::ReportMapper& mapper, const RangeFunc& callback);

  // The ORDER BY text for a sort request: a column of ours and a direction, or "".
  static std::string Order(const core::ReportMapper& mapper, std::string_view sort);

 private:
  Error RangeImpl(const core::Metadata& metadata, const Time& from, const Time& to,
                  const core::ReportMapper& mapper, const core::Pagination* pagination,
                  const RangeFunc& callback);
  // RangeImpl's statements, inside its read transaction.
  static Error HistoryRows(hubwarden::sqlite::Tx& tx, const ostrelpb::DeviceMetadata& proto, int32_t node,
                           int32_t channel, const Time& from, const Time& to, const core::ReportMapper& mapper,
                           const core::Pagination* pagination, std::vector<ostrelpb::DeviceReport>& rows);
  std::shared_ptr<hubwarden::sqlite::DB> db_;
  std::shared_ptr<hubwarden::sqlite::DB> reader_;
};

// The retry strategy of a failed write: exponential delays from `first` up to `max`, at
// most `attempts` attempts within `total`.
struct RetryStrategy {
  std::chrono::nanoseconds first = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(5);
  double factor = 2;
  int attempts = 10;
  std::chrono::nanoseconds total = std::chrono::seconds(30);
};

class ReportStore final : public bus::Consumer, public bus::Stoppable {
 public:
  ReportStore(log::LoggerPtr logger, std::shared_ptr<core::ReportService> service,
              RetryStrategy retry)
      : logger_(std::move(logger)), service_(std::move(service)), retry_(retry) {}

  void Consume(const bus::ReportPtr& report) override;
  // Ends every waiting retry at once; later failures are not retried.
  void Stop() override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<core::ReportService> service_;
  RetryStrategy retry_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

}  // namespace hubwarden::reports
