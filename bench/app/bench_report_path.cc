// The daemon's report path without the radio: a device report emitted on the report bus,
// stored in the reports database and handed to the consumers that look its device up
// (user activity, alerts, the security processor, the event websocket), at 232, 1,000
// and 10,000 devices in the site.
//
// - Floor: one report row inserted by SQLite alone (a prepared statement, the reports
//   file in write-ahead-log mode, each insert its own transaction, flushed).
// - Statements/N/G: SQLite alone with the report store's five statements per report, G
//   reports to a transaction (1, or 100 as the store groups them): the floor of a report.
// - Query/N: the device store's query for one address (what a look-up costs the first time
//   and after a write); Lookup/N: the look-up the consumers ask for
//   (DeviceService::FindBySiteAndMetadata) once every address was asked.
// - Path/<kind>/N: after one report of every address, a batch of 100 reports, one per
//   address in turn, emitted and then drained
//   (every queue empty): CPU is the whole process's per report; "handover_us" is the time
//   the emitting thread spends in Emit per report (the library's callback thread in the
//   daemon); "dropped" counts reports lost from the queues. Kinds: "meter" (a power
//   reading: stored, no activity or alert), "switch" (a light switched: stored, and a user
//   activity written).
// - Paced/N: 3,000 reports at 1,000 a second; "cpu_us" per report, "dropped" must stay 0;
//   scripts/bench/report-flushes counts its flushes.
//
// Figures (release build, x86-64, 15 cores at a load of 20-40; CPU per report, µs), with the
// consumers on the emitter's thread and a device query that walked the site's devices, then
// with the indexed query, the kept addresses and the report worker:
//                      232 devices     1,000          10,000
//   Floor (SQLite)     46 / 37-46
//   query              163 / 83        522 / 77       4,366 / 71
//   Path/meter         345 / 89        568 / 92       5,447 / 92
//   Path/switch        498 / 129       1,110 / 146    8,212 / 169
//   handover_us        286 / 1.3       488 / 1.6      5,753 / 2.5
//   Paced/10000: 2,000 reports took 15.5 s (the emitter could not keep 1,000 a second) /
//   2.0 s, nothing dropped.
// One transaction per report at synchronous = NORMAL (flushed only at checkpoints), then
// every commit flushed (synchronous = FULL), the store's groups of up to 100 reports or
// 50 ms, the consumers' rows left to the next flush and a run's user activities written in
// one transaction (load 10-20, medians of 5):
//                      232 devices     10,000
//   Statements/N/1     -  / 26-32      -  / 23-27
//   Statements/N/100   -  / 7.4-9.4    -  / 5.4-6.2
//   Path/meter         27 / 14-19      31 / 14-18
//   Path/switch        43 / 20         46 / 20
//   Paced/N cpu_us     -  / 63-107     -  / 80-109 (nothing dropped; a wake-up per report)
//   Paced/N flushes    -  / 21.6 a second (0.02 a report; 521 a second while the
//                      consumers' rows flushed too)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <iterator>
#include <thread>
#include <variant>

#include "command/consumers/activity.h"
#include "command/consumers/alert.h"
#include "command/consumers/report_worker.h"
#include "command/consumers/security.h"
#include "front/rest/event_service.h"
#include "ostrelpb/reports.pb.h"
#include "services/reports/activity_store.h"
#include "services/reports/handlers.h"
#include "services/reports/newest_reports.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/open.h"
#include "services/store/security_store.h"
#include "services/store/site_store.h"
#include "services/store/user_store.h"
#include "support/temp_dir.h"

namespace {

using namespace hubwarden;  // NOLINT
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 232;

void Must(const Error& err) {
  if (err) {
    fmt::print(stderr, "bench_report_path: {}\n", err);
    std::abort();
  }
}
template <typename T>
T Must(Result<T> r) {
  if (!r) Must(r.error());
  return std::move(*r);
}

// A registered home with `n` lights (node i % 232 + 1, endpoint i / 232) in one room, and
// the daemon's report consumers on its bus.
struct Home {
  explicit Home(int n) {
    db = Must(store::Open(*log::Silent(), dir.File("main.db")));
    auto reg = store::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF");
    auto owner = Must(reg->Register({"Home", "owner", "owner-pass"}));
    site = owner.Site;
    auto room = std::make_shared<core::Location>();
    room->Name = "hall";
    room->Site = site;
    Must(store::NewLocationService(db)->Create(*room));
    devices = store::NewDeviceService(log::Silent(), db);
    core::List<core::Device> lights;
    for (int i = 0; i < n; ++i) {
      auto d = std::make_shared<core::Device>();
      d->Name = fmt::format("light {}", i);
      d->Site = site;
      d->Location = room;
      d->Groups = {"lights"};
      d->Capabilities = {"switch", "powerMeter", "motionDetector", "battery"};
      d->Metadata = std::make_shared<core::Metadata>();
      d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
      d->Metadata->ZWave->DeviceID = i % kNodes + 1;
      d->Metadata->ZWave->ChannelID = i / kNodes;
      lights.push_back(std::move(d));
    }
    Must(devices->CreateAll(lights));
    context = std::make_shared<gateway::GatewayContext>();
    context->GatewayService = store::NewGatewayService(db);
    context->DeviceService = devices;
    context->Mac = "AA:BB:CC:DD:EE:FF";
    if (!context->Site()) Must(Error("no gateway site"));

    driver = reports::Register("sqlite3_reports");
    reports_db = Must(driver->Open(dir.File("reports.db")));
    Must(reports::Migrate(*reports_db));
    auto reader = Must(reports::OpenReader(reports_db));
    auto history = std::make_shared<reports::ReportService>(reports_db, reader);
    newest = std::make_shared<reports::NewestReports>(history);
    Must(newest->Fill());
    auto activities = std::make_shared<reports::UserActivityService>(reports_db, reader);
    auto alerts = std::make_shared<reports::AlertService>(reports_db, reader);

    store_ =
        std::make_shared<reports::ReportStore>(log::Silent(), newest, reports::RetryStrategy{});
    unregister.push_back(bus.Register(store_));
    auto events = std::make_shared<events::Bus>(log::Silent());
    auto pusher = std::make_shared<rest::Pusher>();
    auto svc = std::make_shared<rest::EventService>();
    svc->DeviceService = devices;
    svc->Pusher = pusher;
    svc->AgentContext = context;
    path = std::make_shared<consumers::ReportWorker>(
        log::Silent(), devices,
        std::vector<std::shared_ptr<consumers::LookupConsumer>>{
            consumers::NewUserActivityConsumer(log::Silent(), activities, context, devices),
            consumers::NewAlertConsumer(log::Silent(), alerts, context, devices),
            consumers::NewSecurityProcessor(log::Silent(), context, store::NewSecurityService(db),
                                            devices, events),
            svc});
    unregister.push_back(bus.Register(path));
  }
  ~Home() {
    for (auto it = unregister.rbegin(); it != unregister.rend(); ++it) (*it)();
    (void)reports_db->Close();
    (void)db->Close();
  }
  void Drain() {
    path->Flush();
    store_->Flush();
  }
  uint64_t Dropped() const { return store_->Dropped() + path->Dropped(); }

  testing::TempDir dir;
  std::shared_ptr<sqlite::DB> db;
  core::Ref<core::Site> site;
  std::shared_ptr<store::DeviceService> devices;
  std::shared_ptr<gateway::GatewayContext> context;
  std::shared_ptr<reports::Driver> driver;
  std::shared_ptr<sqlite::DB> reports_db;
  std::shared_ptr<reports::NewestReports> newest;
  std::shared_ptr<reports::ReportStore> store_;
  std::shared_ptr<consumers::ReportWorker> path;
  bus::Bus bus;
  std::vector<bus::Unregister> unregister;
};

enum class Kind { kMeter, kSwitch };

std::shared_ptr<ostrelpb::DeviceReport> MakeReport(Kind kind, int i, int n) {
  auto r = std::make_shared<ostrelpb::DeviceReport>();
  const int d = i % n;
  r->mutable_metadata()->mutable_zwave()->set_node_id(d % kNodes + 1);
  r->mutable_metadata()->mutable_zwave()->set_endpoint_id(d / kNodes);
  r->mutable_timestamp()->set_seconds(1700000000 + i);
  if (kind == Kind::kMeter) {
    r->mutable_power_meter()->set_value(12.5 + i % 100);
    r->mutable_power_meter()->set_unit(ostrelpb::WATT);
  } else {
    r->mutable_switch_()->set_value(i % 2 ? ostrelpb::SWITCH_ON : ostrelpb::SWITCH_OFF);
  }
  return r;
}

void Floor(benchmark::State& state) {
  testing::TempDir dir;
  auto driver = reports::Register("sqlite3_reports");
  auto db = Must(driver->Open(dir.File("reports.db")));
  Must(reports::Migrate(*db));
  Must(sqlite::ErrorOf(db->Exec("PRAGMA journal_mode = WAL")));
  int64_t i = 0;
  Must(db->Use([&](sqlite3* conn) -> Error {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn,
                           "INSERT INTO power_meter_data (device_id, timestamp, value, unit) "
                           "VALUES (?, ?, ?, 'watt')",
                           -1, &st, nullptr) != SQLITE_OK) {
      return Error(sqlite3_errmsg(conn));
    }
    for (auto _ : state) {
      sqlite3_bind_int64(st, 1, i % kNodes + 1);
      sqlite3_bind_int64(st, 2, 1700000000 + i);
      sqlite3_bind_double(st, 3, 12.5);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(conn));
      sqlite3_reset(st);
      ++i;
    }
    sqlite3_finalize(st);
    return {};
  }));
}
BENCHMARK(Floor)->MeasureProcessCPUTime();

core::Metadata AddressOf(int i, int n) {
  core::Metadata md;
  md.ZWave = std::make_shared<core::ZWaveMetadata>();
  md.ZWave->DeviceID = (i % n) % kNodes + 1;
  md.ZWave->ChannelID = (i % n) / kNodes;
  return md;
}

// The device store's query for one address, without what the store keeps.
void Query(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home home(n);
  int i = 0;
  for (auto _ : state) {
    auto found = store::FindZWaveDevices(*home.db, *home.site, *AddressOf(i++, n).ZWave);
    if (!found || found->size() != 1) state.SkipWithError("query");
  }
}
BENCHMARK(Query)->Arg(232)->Arg(1000)->Arg(10000);

// The look-up the consumers ask for, every address asked once before.
void Lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home home(n);
  for (int i = 0; i < n; ++i)
    (void)home.devices->FindBySiteAndMetadata(*home.site, AddressOf(i, n));
  int i = 0;
  for (auto _ : state) {
    auto found = home.devices->FindBySiteAndMetadata(*home.site, AddressOf(i++, n));
    if (!found || found->size() != 1) state.SkipWithError("lookup");
  }
}
BENCHMARK(Lookup)->Arg(232)->Arg(1000)->Arg(10000);

void Path(benchmark::State& state, Kind kind) {
  const int n = static_cast<int>(state.range(0));
  Home home(n);
  // A daemon that has run a while: every address has reported once.
  for (int k = 0; k < n; ++k) {
    home.bus.Emit(MakeReport(kind, k, n));
    if (k % 500 == 499) home.Drain();
  }
  home.Drain();
  const uint64_t dropped = home.Dropped();
  constexpr int kBatch = 100;
  int i = 0;
  Clock::duration handover{};
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k, ++i) {
      auto r = MakeReport(kind, i, n);
      auto t0 = Clock::now();
      home.bus.Emit(std::move(r));
      handover += Clock::now() - t0;
    }
    home.Drain();
  }
  const double reports = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(reports));
  state.counters["handover_us"] =
      std::chrono::duration<double, std::micro>(handover).count() / reports;
  state.counters["dropped"] = static_cast<double>(home.Dropped() - dropped);
}
BENCHMARK_CAPTURE(Path, meter, Kind::kMeter)
    ->Arg(232)
    ->Arg(1000)
    ->Arg(10000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Path, switch, Kind::kSwitch)
    ->Arg(232)
    ->Arg(1000)
    ->Arg(10000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// Process CPU time so far.
std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// 3,000 reports at 1,000 a second, meter and switch in turn, then drained: "cpu_us" is the
// process's CPU per report over that window, "dropped" must stay 0. The window's wall-clock
// bounds go to standard error ("paced <n> window <start> <end>", Unix microseconds), for
// scripts/bench/report-flushes, which counts the flushes (fsync, fdatasync) within them.
void Paced(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home home(n);
  for (int k = 0; k < n; ++k) {
    home.bus.Emit(MakeReport(Kind::kMeter, k, n));
    if (k % 500 == 499) home.Drain();
  }
  home.Drain();
  const uint64_t dropped = home.Dropped();
  constexpr int kReports = 3000;
  auto unix_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::chrono::nanoseconds cpu{};
  for (auto _ : state) {
    const int64_t from = unix_us();
    const auto cpu0 = ProcessCPU();
    auto next = Clock::now();
    for (int i = 0; i < kReports; ++i) {
      home.bus.Emit(MakeReport(i % 2 ? Kind::kSwitch : Kind::kMeter, n + i, n));
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    home.Drain();
    cpu += ProcessCPU() - cpu0;
    fmt::print(stderr, "paced {} window {} {}\n", n, from, unix_us());
  }
  const double reports = static_cast<double>(state.iterations()) * kReports;
  state.counters["cpu_us"] = std::chrono::duration<double, std::micro>(cpu).count() / reports;
  state.counters["dropped"] = static_cast<double>(home.Dropped() - dropped);
}
BENCHMARK(Paced)->Arg(232)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// SQLite alone, as the report store writes a power reading: the same five statements per
// report (the address's identity row and its device row, each an insert that finds it there
// and a select of its id, then the data row), prepared once, on the same reports file (its
// indexes, write-ahead log, synchronous = FULL), `group` reports to a transaction, the site's
// `n` addresses known. What storing a report cannot go below.
void Statements(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int group = static_cast<int>(state.range(1));
  testing::TempDir dir;
  auto driver = reports::Register("sqlite3_reports");
  auto db = Must(driver->Open(dir.File("reports.db")));
  Must(reports::Migrate(*db));
  Must(sqlite::ErrorOf(db->Exec("PRAGMA journal_mode = WAL")));
  Must(sqlite::ErrorOf(db->Exec("PRAGMA synchronous = FULL")));
  const auto& mapper = reports::PowerMeterHandler();
  std::string insert = "INSERT INTO " + mapper.TableName() + " (device_id,timestamp";
  std::string marks = "?,?";
  for (const auto& c : mapper.Columns()) {
    insert += "," + c;
    marks += ",?";
  }
  insert += ") VALUES (" + marks + ")";
  Must(db->Use([&](sqlite3* conn) -> Error {
    const char* texts[] = {"INSERT INTO zwave_metadata (device_id, channel_id) VALUES (?, ?)",
                           "SELECT id FROM zwave_metadata WHERE device_id = ? AND channel_id = ?",
                           "INSERT INTO device (zwave_id) VALUES (?)",
                           "SELECT id FROM device WHERE zwave_id = ?",
                           insert.c_str(),
                           "BEGIN",
                           "COMMIT"};
    std::vector<sqlite3_stmt*> st(std::size(texts));
    for (size_t k = 0; k < st.size(); ++k) {
      if (sqlite3_prepare_v2(conn, texts[k], -1, &st[k], nullptr) != SQLITE_OK) {
        return Error(sqlite3_errmsg(conn));
      }
    }
    auto run = [&](sqlite3_stmt* s) {
      int rc = sqlite3_step(s);
      int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
      sqlite3_reset(s);
      return id;
    };
    // One report of every address first, as on a daemon that has run a while.
    int64_t i = 0;
    const auto values = Must(mapper.MapValue(*MakeReport(Kind::kMeter, 0, n)));
    auto store = [&] {
      const int64_t d = i % n, node = d % kNodes + 1, endpoint = d / kNodes;
      sqlite3_bind_int64(st[0], 1, node);
      sqlite3_bind_int64(st[0], 2, endpoint);
      run(st[0]);
      sqlite3_bind_int64(st[1], 1, node);
      sqlite3_bind_int64(st[1], 2, endpoint);
      const int64_t md = run(st[1]);
      sqlite3_bind_int64(st[2], 1, md);
      run(st[2]);
      sqlite3_bind_int64(st[3], 1, md);
      const int64_t dev = run(st[3]);
      sqlite3_bind_int64(st[4], 1, dev);
      sqlite3_bind_int64(st[4], 2, 1700000000 + i);
      for (size_t k = 0; k < values.size(); ++k) {
        const int at = static_cast<int>(k) + 3;
        if (const auto* d = std::get_if<double>(&values[k])) {
          sqlite3_bind_double(st[4], at, *d);
        } else if (const auto* v = std::get_if<int64_t>(&values[k])) {
          sqlite3_bind_int64(st[4], at, *v);
        } else if (const auto* t = std::get_if<std::string>(&values[k])) {
          sqlite3_bind_text(st[4], at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(st[4], at);
        }
      }
      if (sqlite3_step(st[4]) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(conn));
      sqlite3_reset(st[4]);
      ++i;
    };
    run(st[5]);
    for (int k = 0; k < n; ++k) store();
    run(st[6]);
    for (auto _ : state) {
      run(st[5]);
      for (int k = 0; k < group; ++k) store();
      run(st[6]);
    }
    for (auto* s : st) sqlite3_finalize(s);
    return {};
  }));
  state.SetItemsProcessed(state.iterations() * group);
}
BENCHMARK(Statements)
    ->Args({232, 1})
    ->Args({232, 100})
    ->Args({10000, 1})
    ->Args({10000, 100})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
