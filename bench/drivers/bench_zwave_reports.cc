// The Z-Wave report road inside the daemon: a binary switch report as the library's
// callback delivers it (through the recording port's network events) to the last of three
// bus consumers, the first being the report store on a real reports database. One
// callback gives two reports (switch, then level). Reports per second and the p99 of the
// time from the callback's entry to the last consumer's receipt of its second report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "drivers/zwave/network.h"
#include "drivers/zwave/visitors.h"
#include "ostrelpb/reports.pb.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "support/fake_port.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using Clock = std::chrono::steady_clock;

void BM_SwitchReportToLastConsumer(benchmark::State& state) {
  hubwarden::testing::TempDir dir{hubwarden::testing::TempDir::Backing::kMemory};
  auto driver = reports::Register("sqlite3_zwave_bench");
  auto db = *driver->Open(dir.File("reports.db"));
  if (Error err = reports::Migrate(*db)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto bus = std::make_shared<bus::Bus>();
  auto service = std::make_shared<reports::ReportService>(db);
  auto u1 = bus->Register(
      std::make_shared<reports::ReportStore>(log::Silent(), service, reports::RetryStrategy{}));
  int64_t seen = 0;
  auto u2 = bus->RegisterFunc([&](const bus::ReportPtr& r) { seen += r->has_switch_(); });
  Clock::time_point last{};
  auto u3 = bus->RegisterFunc([&](const bus::ReportPtr& r) {
    if (r->has_level()) last = Clock::now();
  });

  auto port = std::make_shared<hubwarden::testing::FakePort>();
  hubwarden::testing::FakeNode n = hubwarden::testing::FakePort::MakeNode(5, 0x86, 3, 0x62);
  n.endpoints.push_back(hubwarden::testing::FakePort::MakeEndpoint(5, 0, 0x10, 1, {{0x25, 1, 1}}));
  port->nodes = {n};
  auto net = std::make_shared<Network>(Network::Options{.Logger = log::Silent(),
                                                        .Addr = Chan<Addr>(1),
                                                        .Emitter = bus,
                                                        .Port = port,
                                                        .Visitors = NewVisitors()});
  port->SetNetworkEvents(net->Events());
  port->StartInstance();
  net->Events()->networkNotifyCb(zl::OP_INITIALIZE, 0);

  std::vector<double> latency_us;
  latency_us.reserve(static_cast<size_t>(state.max_iterations));
  int32_t ts = 1700000000;
  uint8_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    net->Events()->switchReportCb(5, 0, v ^= 0xFF, ++ts);
    latency_us.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latency_us.begin(), latency_us.end());
  state.counters["reports_per_s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()) / secs);
  state.counters["p99_us"] = latency_us.empty() ? 0 : latency_us[latency_us.size() * 99 / 100];
  state.counters["p50_us"] = latency_us.empty() ? 0 : latency_us[latency_us.size() / 2];
  if (seen != state.iterations()) state.SkipWithError("a switch report went missing");
  net->Shutdown();
  port->Drain();
  port->SetNetworkEvents(nullptr);
  u3();
  u2();
  u1();
}
BENCHMARK(BM_SwitchReportToLastConsumer)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
}  // namespace hubwarden::zwave
