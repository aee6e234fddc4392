// The home's REST resources without the network: the work of GET devices for 50 devices
// with 2 to 4 mapped capabilities each (store read, one newest-report query per mapped
// capability, JSON text), the listing of 232 devices from the newest reports kept in
// memory, one device's logs and chart at 0, 100 and 1,000 stored reports per device, and the device
// data series over a year of one sensor reporting every 10 minutes, cut into hourly windows. Peak
// memory is the process's maximum resident set after each benchmark (counter "max_rss_kib").
#include <benchmark/benchmark.h>
#include <stdlib.h>  // the C library (and so __GLIBC__) before the test below
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>

#include <memory>

#include "front/http/context.h"
#include "front/rest/device_data.h"
#include "front/rest/device_json.h"
#include "ostrelpb/reports.pb.h"
#include "services/metadatapb/metadata.h"
#include "services/reports/handlers.h"
#include "services/reports/newest_reports.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/open.h"
#include "support/temp_dir.h"

namespace {

using namespace hubwarden;  // NOLINT

double MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

struct Home {
  testing::TempDir dir;
  std::shared_ptr<core::DeviceService> devices;
  std::shared_ptr<reports::ReportService> reports;
  std::shared_ptr<sqlite::DB> reports_db;
  core::Ref<core::Site> site;

  Home() {
    auto db = *store::Open(*log::Silent(), dir.File("main.db"));
    devices = store::NewDeviceService(log::Silent(), db);
    auto reg = store::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF");
    auto r = reg->Register({"Home", "owner", "owner-pass"});
    if (!r) std::abort();
    site = r->Site;
    auto driver = reports::Register("sqlite3_reports_bench");
    auto rdb = *driver->Open(dir.File("reports.db"));
    if (reports::Migrate(*rdb)) std::abort();
    auto reader = reports::OpenReader(rdb);
    if (!reader) std::abort();
    reports = std::make_shared<reports::ReportService>(rdb, *reader);
    reports_db = rdb;
  }
  core::Ref<core::Device> Add(int node, std::vector<std::string> caps) {
    auto d = std::make_shared<core::Device>();
    d->Name = "Device " + std::to_string(node);
    d->Site = site;
    d->Metadata = std::make_shared<core::Metadata>();
    d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
    d->Metadata->ZWave->DeviceID = node;
    d->Capabilities = {caps.begin(), caps.end()};
    d->Groups = {"lights"};
    if (devices->Create(*d)) std::abort();
    return d;
  }
  void Report(const core::Device& d, int64_t at,
              const std::function<void(ostrelpb::DeviceReport&)>& fill) {
    ostrelpb::DeviceReport r;
    *r.mutable_metadata() = **metadatapb::MetadataProto(*d.Metadata);
    r.mutable_timestamp()->set_seconds(at);
    fill(r);
    if (reports->Create(r, *reports::Handler(r))) std::abort();
  }
};

void BM_GetDevices50(benchmark::State& state) {
  Home home;
  const std::vector<std::vector<std::string>> kinds = {
      {"switch", "powerMeter"},
      {"temperature", "humidity", "battery"},
      {"switch", "powerMeter", "colorControl", "remote"}};
  for (int i = 0; i < 50; ++i) {
    auto d = home.Add(10 + i, kinds[static_cast<size_t>(i) % kinds.size()]);
    home.Report(*d, 1000, [](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); });
    home.Report(*d, 1000, [](auto& r) {
      r.mutable_temperature()->set_value(21);
      r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
    });
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = home.devices->FindAllBySite(*home.site);
    auto text = http::EncodeJSON(rest::JSONDeviceArray(*list, home.reports.get()));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["max_rss_kib"] = MaxRssKiB();
}
BENCHMARK(BM_GetDevices50)->Unit(benchmark::kMillisecond);

void BM_FindYearHourly(benchmark::State& state) {
  Home home;
  auto sensor = home.Add(10, {"temperature"});
  const Time now = Time::Now().Local();
  const int64_t start = Time::Date(now.Year(), 1, 1, 0, 0, 0, 0, now.Zone()).UnixSeconds();
  for (int64_t t = start; t < start + 365 * 86400; t += 600) {
    home.Report(*sensor, t, [t](auto& r) {
      r.mutable_temperature()->set_value(static_cast<double>(t % 40));
      r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
    });
  }
  rest::DeviceDataService data(home.reports);
  size_t windows = 0;
  for (auto _ : state) {
    auto out = data.Find(5, std::chrono::minutes(60), "celsius", {"temperature"}, {sensor}, now);
    if (!out) std::abort();
    windows = out->front().Results.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["reports"] = 365.0 * 144;
  state.counters["max_rss_kib"] = MaxRssKiB();
}
BENCHMARK(BM_FindYearHourly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The listing of 232 devices (newest reports kept in memory), one device's logs (the newest
// ten) and one device's chart (a day in hours) with 0, 100 and 1,000 stored reports per
// device and reported kind: the costs should not grow with the history.
struct History232 {
  Home home;
  std::shared_ptr<reports::NewestReports> newest;
  core::List<core::Device> devices;
  explicit History232(int64_t per_kind) {
    const std::vector<std::vector<std::string>> kinds = {{"switch", "powerMeter"},
                                                         {"temperature", "humidity", "battery"},
                                                         {"openClose", "motionDetector"}};
    const int64_t last = Time::Now().UnixSeconds() - 60;
    for (int i = 0; i < 232; ++i) {
      auto d = home.Add(10 + i, kinds[static_cast<size_t>(i) % kinds.size()]);
      devices.push_back(d);
      if (per_kind == 0) continue;
      for (const auto& c : d->Capabilities) {
        if (c == "battery") continue;  // not stored
        home.Report(*d, last, [&](auto& r) {
          if (c == "switch") r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON);
          if (c == "powerMeter") r.mutable_power_meter()->set_value(12.5);
          if (c == "powerMeter") r.mutable_power_meter()->set_unit(ostrelpb::WATT);
          if (c == "temperature") r.mutable_temperature()->set_value(21);
          if (c == "temperature") r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
          if (c == "humidity") r.mutable_humidity()->set_value(45);
          if (c == "humidity") r.mutable_humidity()->set_unit(ostrelpb::PERCENTAGE);
          if (c == "openClose") r.mutable_open_close()->set_state(ostrelpb::OPEN_CLOSE_STATE_OPEN);
          if (c == "motionDetector")
            r.mutable_motion()->set_state(ostrelpb::MotionReport::DETECTED);
        });
      }
    }
    // The older history, an hour apart (a day's chart holds at most 24 of it), in one
    // statement per table.
    for (const char* t : {"switch_data", "power_meter_data", "temperature_data", "humidity_data",
                          "open_close_data", "motion_data"}) {
      const std::string table = t;
      const bool valued =
          table == "power_meter_data" || table == "temperature_data" || table == "humidity_data";
      const std::string col = valued                        ? "value, unit"
                              : table.starts_with("motion") ? "state"
                                                            : "value";
      const std::string val = valued ? "x % 30, 'celsius'" : "x % 2";
      if (per_kind < 2) break;
      auto r = home.reports_db->Exec(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ?) INSERT INTO " +
              table + " (device_id, timestamp, " + col +
              ") SELECT d.device_id, d.timestamp - 3600 * x, " + val +
              " FROM (SELECT device_id, max(timestamp) AS timestamp FROM " + table +
              " GROUP BY device_id) d, c",
          per_kind - 1);
      if (!r) std::abort();
    }
    // A first fill warms SQLite's page cache, so that the heap the second one adds is the
    // kept state alone.
    if (reports::NewestReports(home.reports).Fill()) std::abort();
    newest = std::make_shared<reports::NewestReports>(home.reports);
#ifdef __GLIBC__
    const size_t heap_before = mallinfo2().uordblks;
#endif
    if (newest->Fill()) std::abort();
#ifdef __GLIBC__
    kept_bytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
#endif
  }
  double kept_bytes = 0;  // the heap the kept reports hold
};

void BM_Listing232(benchmark::State& state) {
  History232 h(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = h.home.devices->FindAllBySite(*h.home.site);
    auto text = http::EncodeJSON(rest::JSONDeviceArray(*list, h.newest.get()));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["held_reports"] = static_cast<double>(h.newest->Held());
  state.counters["kept_kib"] = h.kept_bytes / 1024;
  state.counters["max_rss_kib"] = MaxRssKiB();
}
BENCHMARK(BM_Listing232)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The listing's text as the route writes it (DeviceArrayText, the records written straight
// out), with the kept answer the frame sends from (the copy and, 16 KiB or more, its file):
// what a request costs when the kept listing is out of date.
void BM_ListingText232(benchmark::State& state) {
  History232 h(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = h.home.devices->FindAllBySite(*h.home.site);
    auto kept =
        std::make_shared<const http::KeptBytes>(rest::DeviceArrayText(*list, h.newest.get()));
    bytes = kept->Text.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListingText232)->Arg(100)->Unit(benchmark::kMillisecond);

// The device logs route's read: the newest ten of a power meter, newest first.
void BM_DeviceLogs(benchmark::State& state) {
  History232 h(state.range(0));
  const core::Pagination page{0, 10, "timestamp DESC"};
  size_t i = 0;
  for (auto _ : state) {
    const auto& d = h.devices[(i++ * 3) % h.devices.size()];
    size_t n = 0;
    Error err = h.newest->Range(*d->Metadata, Time(), Time::Now(), reports::PowerMeterHandler(),
                                page, [&](const ostrelpb::DeviceReport&) {
                                  ++n;
                                  return Error();
                                });
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_DeviceLogs)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One temperature sensor's chart of today in hours.
void BM_DeviceChart(benchmark::State& state) {
  History232 h(state.range(0));
  rest::DeviceDataService data(h.newest);
  size_t i = 0;
  for (auto _ : state) {
    const auto& d = h.devices[(i++ * 3 + 1) % h.devices.size()];
    auto out = data.Find(2, std::chrono::minutes(60), "celsius", {"temperature"}, {d});
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DeviceChart)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
