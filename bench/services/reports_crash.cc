// reports_crash <folder> <reports per second> <backup period ms>
//
// The reports database as the daemon runs it (its recovery, write-ahead log, its reader, the
// report store on the bus, the backup), for scripts/bench/kill9-reports: switch reports of node 1
// are emitted with the sequence numbers 1, 2, ... as their timestamps, and the backup copies
// every period. Standard output, flushed at each line: "stored <n>" once report n is committed,
// "copy <k> begin" and "copy <k> end <error>" around each copy. Runs until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/reports/backup.h"
#include "services/reports/recovery.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "util/log/logger.h"

namespace {

using namespace hubwarden;

// Says which reports were committed (a group once its transaction has).
class Announcing final : public core::ReportService {
 public:
  explicit Announcing(std::shared_ptr<core::ReportService> inner) : inner_(std::move(inner)) {}
  Error Create(const ostrelpb::DeviceReport& r, const core::ReportMapper& m) override {
    Error err = inner_->Create(r, m);
    if (!err) Say("stored " + std::to_string(r.timestamp().seconds()));
    return err;
  }
  Error CreateAll(std::span<core::ReportWrite> writes) override {
    Error err = inner_->CreateAll(writes);
    if (err) return err;
    for (const auto& w : writes) {
      if (!w.Err) Say("stored " + std::to_string(w.Report->timestamp().seconds()));
    }
    return {};
  }
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> Last(const core::Metadata& md,
                                                             const core::ReportMapper& m) override {
    return inner_->Last(md, m);
  }
  Error Range(const core::Metadata& md, const Time& f, const Time& t, const core::ReportMapper& m,
              const core::Pagination& p, const RangeFunc& cb) override {
    return inner_->Range(md, f, t, m, p, cb);
  }
  static void Say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<core::ReportService> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reports_crash <folder> <reports per second> <backup period ms>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int rate = std::max(1, std::atoi(argv[2]));
  const auto period = std::chrono::milliseconds(std::max(1, std::atoi(argv[3])));
  const std::string live = folder + "/reports.db";
  const std::string backup = folder + "/reports.bak";
  auto logger = log::Silent();
  auto driver = reports::Register("sqlite3_reports");
  auto recovery = std::make_shared<reports::Recovery>(logger, live, backup);
  // "reports restore: ...", "reports open: ...", "reports migrate: ...".
  auto db = recovery->Open(*driver);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  auto reader = reports::OpenReader(*db);
  if (!reader) {
    std::fprintf(stderr, "reader: %s\n", reader.error().Message().c_str());
    return 1;
  }
  recovery->SetReader(*reader);
  // Numbering goes on from what the file holds.
  int64_t seq = 0;
  (void)(*db)->Query([&](sqlite::Row& row) { return row.Scan(seq); },
                     "SELECT coalesce(max(timestamp), 0) FROM switch_data");
  auto service =
      std::make_shared<Announcing>(std::make_shared<reports::ReportService>(*db, *reader));
  bus::Bus bus;
  auto store = std::make_shared<reports::ReportStore>(logger, service, reports::RetryStrategy{});
  store->SetRecovery(recovery);
  auto unregister = bus.Register(store);
  reports::Backup copies(logger, driver, backup, period, {}, recovery);
  std::jthread backups([&](std::stop_token stop) {
    for (int k = 1; !stop.stop_requested(); ++k) {
      std::this_thread::sleep_for(period);
      Announcing::Say("copy " + std::to_string(k) + " begin");
      Error err = copies.Copy();
      Announcing::Say("copy " + std::to_string(k) + " end " +
                      (err ? err.Message() : std::string("ok")));
    }
  });
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto r = std::make_shared<ostrelpb::DeviceReport>();
    r->mutable_metadata()->mutable_zwave()->set_node_id(1);
    r->mutable_timestamp()->set_seconds(++seq);
    r->mutable_switch_()->set_value(seq % 2 ? ostrelpb::SWITCH_ON : ostrelpb::SWITCH_OFF);
    bus.Emit(r);
    next += std::chrono::microseconds(1000000 / rate);
    std::this_thread::sleep_until(next);
  }
}
