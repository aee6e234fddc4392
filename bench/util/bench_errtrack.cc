// The caller's cost of handing a report to the HTTP error-tracking sink (the sender posts
// to a local stub meanwhile), and of gathering the registry as protobuf families.
#include <benchmark/benchmark.h>

#include "support/http_stub.h"
#include "util/errtrack/http_sink.h"
#include "util/metrics/proto_families.h"

namespace {

using hubwarden::testing::HttpRequest;
using hubwarden::testing::HttpStub;

void BM_HttpSinkCapture(benchmark::State& state) {
  HttpStub stub([](const HttpRequest&) { return HttpStub::Response(200, "OK", ""); });
  hubwarden::errtrack::HttpSinkOptions opts;
  opts.Endpoint = stub.URL("/r");
  opts.QueueCapacity = static_cast<size_t>(state.range(0));
  auto sink = *hubwarden::errtrack::HttpSink::New(opts);
  std::FILE* saved = stderr;
  stderr = std::fopen("/dev/null", "w");  // a full queue falls back to standard error
  for (auto _ : state) sink->Capture("cannot create report alert: database is locked");
  std::fclose(stderr);
  stderr = saved;
  state.counters["sent"] = static_cast<double>(sink->Sent());
  state.counters["dropped"] = static_cast<double>(sink->Dropped());
}
BENCHMARK(BM_HttpSinkCapture)->Arg(64);

void BM_GatherProto(benchmark::State& state) {
  using namespace hubwarden::metrics;
  Registry registry;
  auto gauges = std::make_shared<GaugeVec>(Opts{"ostrel", "zwave", "value", "Values.", {}},
                                           std::vector<std::string>{"node"});
  for (int i = 0; i < state.range(0); ++i) gauges->With({std::to_string(i)})->Set(i);
  auto hist = std::make_shared<Histogram>(Opts{"ostrel", "", "seconds", "Times.", {}});
  for (int i = 0; i < 1000; ++i) hist->Observe(i / 100.0);
  registry.MustRegister(gauges);
  registry.MustRegister(hist);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& f : GatherProto(registry)) bytes += f.SerializeAsString().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherProto)->Arg(10)->Arg(200);

}  // namespace
