// The report path: one device report from Emit on the report bus to its stored row, with
// 50 devices and a history of one million rows. Reports the microseconds per report and
// the SQLite statements each one runs; also with the newest reports kept in memory.
//
// The history reads: the newest report of a device (Last) and one page of a device's logs
// with 0, 100 and 1,000 stored reports per device, 50 devices; the cost should not grow
// with the history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>

#include "services/reports/handlers.h"
#include "services/reports/newest_reports.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "support/temp_dir.h"

namespace hubwarden::reports {
namespace {

std::atomic<int64_t> statements{0};

int CountStatement(unsigned, void*, void*, void*) {
  statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// With `newest`, the store keeps each address's newest report in memory too, as the daemon's.
void ReportPath(benchmark::State& state, bool newest) {
  hubwarden::testing::TempDir dir{hubwarden::testing::TempDir::Backing::kMemory};
  auto driver = Register("sqlite3_reports");
  auto db = *driver->Open(dir.File("reports.db"));
  if (Error err = Migrate(*db)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  constexpr int kDevices = 50;
  // A million history rows spread over the 50 devices, written in one statement.
  Error err = db->With([&](sqlite::Tx& tx) -> Error {
    for (int i = 1; i <= kDevices; ++i) {
      if (auto r = tx.Exec(
              "INSERT INTO zwave_metadata (id, device_id, channel_id) VALUES (?, ?, 0)", i, i);
          !r)
        return r.error();
      if (auto r = tx.Exec("INSERT INTO device (id, zwave_id) VALUES (?, ?)", i, i); !r)
        return r.error();
    }
    return sqlite::ErrorOf(
        tx.Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000) "
                "INSERT INTO power_meter_data (device_id, timestamp, value, unit) "
                "SELECT (x % 50) + 1, 1600000000 + x, x % 3000, 'watt' FROM c"));
  });
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  (void)db->Use([](sqlite3* conn) {
    sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, CountStatement, nullptr);
    return Error();
  });
  auto service = std::make_shared<ReportService>(db);
  std::shared_ptr<core::ReportService> store = service;
  if (newest) {
    auto kept = std::make_shared<NewestReports>(service);
    if (Error e = kept->Fill()) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    store = kept;
  }
  bus::Bus reports;
  auto unregister =
      reports.Register(std::make_shared<ReportStore>(log::Silent(), store, RetryStrategy{}));
  std::vector<std::shared_ptr<ostrelpb::DeviceReport>> batch;
  for (int i = 0; i < kDevices; ++i) {
    auto r = std::make_shared<ostrelpb::DeviceReport>();
    r->mutable_metadata()->mutable_zwave()->set_node_id(i + 1);
    r->mutable_timestamp()->set_seconds(1700000000 + i);
    r->mutable_power_meter()->set_value(12.5 * i);
    r->mutable_power_meter()->set_unit(ostrelpb::WATT);
    batch.push_back(r);
  }
  statements = 0;
  size_t i = 0;
  for (auto _ : state) {
    reports.Emit(batch[i++ % batch.size()]);
  }
  state.counters["statements_per_report"] = benchmark::Counter(
      static_cast<double>(statements.load()) / static_cast<double>(state.iterations()));
  unregister();
}
void BM_ReportPath(benchmark::State& state) { ReportPath(state, false); }
BENCHMARK(BM_ReportPath)->Unit(benchmark::kMicrosecond)->Iterations(20000);
void BM_ReportPathNewest(benchmark::State& state) { ReportPath(state, true); }
BENCHMARK(BM_ReportPathNewest)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// A migrated reports database with `per_device` power reports for each of 50 devices.
struct History {
  hubwarden::testing::TempDir dir{hubwarden::testing::TempDir::Backing::kMemory};
  std::shared_ptr<sqlite::DB> db;
  Error err;
  explicit History(int64_t per_device) {
    auto driver = Register("sqlite3_reports");
    db = *driver->Open(dir.File("reports.db"));
    if ((err = Migrate(*db))) return;
    err = db->With([&](sqlite::Tx& tx) -> Error {
      for (int i = 1; i <= 50; ++i) {
        if (auto r = tx.Exec(
                "INSERT INTO zwave_metadata (id, device_id, channel_id) VALUES (?, ?, 0)", i, i);
            !r)
          return r.error();
        if (auto r = tx.Exec("INSERT INTO device (id, zwave_id) VALUES (?, ?)", i, i); !r)
          return r.error();
      }
      return sqlite::ErrorOf(
          tx.Exec("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c LIMIT ?) "
                  "INSERT INTO power_meter_data (device_id, timestamp, value, unit) "
                  "SELECT (x % 50) + 1, 1600000000 + x, x % 3000, 'watt' FROM c",
                  per_device * 50));
    });
  }
};

core::Metadata Node(int node) {
  core::Metadata m;
  m.ZWave = std::make_shared<core::ZWaveMetadata>();
  m.ZWave->DeviceID = node;
  return m;
}

void BM_Last(benchmark::State& state) {
  History h(state.range(0));
  if (h.err) {
    state.SkipWithError(h.err.Message().c_str());
    return;
  }
  ReportService service(h.db);
  int i = 0;
  for (auto _ : state) {
    auto last = service.Last(Node(i++ % 50 + 1), PowerMeterHandler());
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_Last)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The device logs route's read: the newest ten, newest first.
void BM_Logs(benchmark::State& state) {
  History h(state.range(0));
  if (h.err) {
    state.SkipWithError(h.err.Message().c_str());
    return;
  }
  ReportService service(h.db);
  const core::Pagination page{0, 10, "timestamp DESC"};
  int i = 0;
  for (auto _ : state) {
    size_t n = 0;
    Error err = service.Range(Node(i++ % 50 + 1), Time(), Time::Unix(2000000000),
                              PowerMeterHandler(), page, [&](const ostrelpb::DeviceReport&) {
                                ++n;
                                return Error();
                              });
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Logs)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hubwarden::reports
