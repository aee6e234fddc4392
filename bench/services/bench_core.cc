// The event and logging hot paths: one logfmt record, one event delivered to a few consumers,
// one device report through the report bus.
#include <benchmark/benchmark.h>

#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "util/log/logger.h"

namespace hubwarden {
namespace {

// Times each path in-process, with a writer that discards its line or callbacks that only count at
// the far end, so no file or terminal I/O enters the figures.
class NullWriter : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

void BM_LogRecord(benchmark::State& state) {
  // The logger and its component pair are built before the loop, so only Printf is timed.
  auto logger = log::NewLogfmt(std::make_shared<NullWriter>())->With({{"component", "zwave"}});
  for (auto _ : state) logger->Printf("report node={} value={}", 5, 21.5);
}
BENCHMARK(BM_LogRecord);

void BM_EventEmit(benchmark::State& state) {
  events::Bus bus(log::NewLogfmt(std::make_shared<NullWriter>()));
  // Declared after bus, so these handles are destroyed while bus still exists.
  std::vector<events::Unregister> uns;
  int64_t n = 0;
  for (int i = 0; i < state.range(0); ++i) {
    uns.push_back(bus.RegisterFunc([&](const events::EventPtr&) { ++n; }));
  }
  auto e = events::Make<events::MacroExecuted>(Time(), 7);
  for (auto _ : state) bus.Emit(Ctx(), e);
  benchmark::DoNotOptimize(n);
}
// The 8-consumer time minus the 1-consumer time, divided by 7, approximates the cost of one more
// consumer.
BENCHMARK(BM_EventEmit)->Arg(1)->Arg(8);

struct Report {
  int n = 0;
};

void BM_ReportEmit(benchmark::State& state) {
  bus::ReportBus<Report> b;
  std::vector<bus::Unregister> uns;
  int64_t n = 0;
  for (int i = 0; i < state.range(0); ++i) {
    uns.push_back(b.RegisterFunc([&](const std::shared_ptr<const Report>& r) { n += r->n; }));
  }
  // Made once with n = 1, so an emit reaching 8 consumers adds 8.
  auto r = std::make_shared<const Report>(Report{1});
  for (auto _ : state) b.Emit(r);
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ReportEmit)->Arg(1)->Arg(8);

}  // namespace
}  // namespace hubwarden
