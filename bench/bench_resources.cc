// The home's REST resources without the network: the work of GET devices for 50 devices
// with 2 to 4 mapped capabilities each (store read, one newest-report query per mapped
// capability, JSON text), and the device data series over a year of one sensor reporting
// every 10 minutes, cut into hourly windows. Peak memory is the process's maximum
// resident set after each benchmark (counter "max_rss_kib").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "agent/http/device_data.h"
#include "agent/http/device_json.h"
#include "agent/reports/handlers.h"
#include "agent/reports/report_store.h"
#include "agent/reports/reports_db.h"
#include "agent/sqlite/device_store.h"
#include "agent/sqlite/gateway_store.h"
#include "agent/sqlite/open.h"
#include "metadatapb/metadata.h"
#include "ostrelpb/reports.pb.h"
#include "support/temp_dir.h"

namespace {

using namespace hubwarden;  // NOLINT

// On Linux ru_maxrss is in KiB. It is a high-water mark that does not fall, so a benchmark run
// later in the same process shows at least the peak of those before it.
double MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

// A registered home with two databases in one temporary directory, one for devices and one for
// reports. Add must come before Report, which takes its metadata from the device that Add returns.
struct Home {
  testing::TempDir dir;
  std::shared_ptr<agent::DeviceService> devices;
  std::shared_ptr<agent::reports::ReportService> reports;
  agent::Ref<agent::Site> site;

  Home() {
    auto db = *agent::sqlite::Open(*log::Silent(), dir.File("main.db"));
    devices = agent::sqlite::NewDeviceService(log::Silent(), db);
    auto reg = agent::sqlite::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF");
    auto r = reg->Register({"Home", "owner", "owner-pass"});
    if (!r) std::abort();
    site = r->Site;
    auto driver = agent::reports::Register("sqlite3_reports_bench");
    auto rdb = *driver->Open(dir.File("reports.db"));
    if (agent::reports::Migrate(*rdb)) std::abort();
    reports = std::make_shared<agent::reports::ReportService>(rdb);
  }
  agent::Ref<agent::Device> Add(int node, std::vector<std::string> caps) {
    auto d = std::make_shared<agent::Device>();
    d->Name = "Device " + std::to_string(node);
    d->Site = site;
    d->Metadata = std::make_shared<agent::Metadata>();
    d->Metadata->ZWave = std::make_shared<agent::ZWaveMetadata>();
    d->Metadata->ZWave->DeviceID = node;
    d->Capabilities = {caps.begin(), caps.end()};
    d->Groups = {"lights"};
    if (devices->Create(*d)) std::abort();
    return d;
  }
  // Stores one report of the device at second `at`. The handler is picked from the report itself,
  // so fill has to set the value first.
  void Report(const agent::Device& d, int64_t at, const std::function<void(ostrelpb::DeviceReport&)>& fill) {
    ostrelpb::DeviceReport r;
    *r.mutable_metadata() = **metadatapb::MetadataProto(*d.Metadata);
    r.mutable_timestamp()->set_seconds(at);
    fill(r);
    if (reports->Create(r, *agent::reports::Handler(r))) std::abort();
  }
};

void BM_GetDevices50(benchmark::State& state) {
  Home home;
  const std::vector<std::vector<std::string>> kinds = {
      {"switch", "powerMeter"}, {"temperature", "humidity", "battery"}, {"switch", "powerMeter", "colorControl", "remote"}};
  // Nodes 10 to 59 take the three kinds in turn: 17 devices with two capabilities, 17 with three
  // and 16 with four, 149 in all.
  for (int i = 0; i < 50; ++i) {
    auto d = home.Add(10 + i, kinds[static_cast<size_t>(i) % kinds.size()]);
    // Each device gets a switch and a temperature report whatever its kind, so capabilities such
    // as humidity or battery have no report of their own.
    home.Report(*d, 1000, [](auto& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); });
    home.Report(*d, 1000, [](auto& r) {
      r.mutable_temperature()->set_value(21);
      r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
    });
  }
  // Declared outside the loop so that the counter can show the size of the last answer.
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = home.devices->FindAllBySite(*home.site);
    auto text = agent::http::EncodeJSON(agent::http::JSONDeviceArray(*list, home.reports.get()));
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
  // Midnight of 1 January of the current year in the local zone.
  const int64_t start = Time::Date(now.Year(), 1, 1, 0, 0, 0, 0, now.Zone()).UnixSeconds();
  // One report every 600 s for 365 days makes 52,560. The range does not depend on today's date,
  // so it also holds reports later than now.
  for (int64_t t = start; t < start + 365 * 86400; t += 600) {
    home.Report(*sensor, t, [t](auto& r) {
      r.mutable_temperature()->set_value(static_cast<double>(t % 40));
      r.mutable_temperature()->set_unit(ostrelpb::CELSIUS);
    });
  }
  agent::http::DeviceDataService data(home.reports);
  size_t windows = 0;
  for (auto _ : state) {
    // Each window of 60 minutes spans six of the 600 s steps.
    auto out = data.Find(5, std::chrono::minutes(60), "celsius", {"temperature"}, {sensor}, now);
    if (!out) std::abort();
    windows = out->front().results.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["windows"] = static_cast<double>(windows);
  // 86,400 / 600 = 144 reports a day; the counter is worked out from the setup, not measured.
  state.counters["reports"] = 365.0 * 144;
  state.counters["max_rss_kib"] = MaxRssKiB();
}
// With a fixed count the library does not call the function again to find a suitable number of
// iterations, which would store the whole year anew each time.
BENCHMARK(BM_FindYearHourly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
