// The status LED's timing in real time: the board's operator sends one LAN-offline
// sentence (V, then 1) at a 100 ms unit into a pin that stamps each level change on the
// monotonic clock. Reported: the largest deviation of an edge from the 100 ms grid.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "util/morse/morse.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct StampingPin : hubwarden::morse::Transmitter {
  std::vector<Steady::time_point> edges;
  hubwarden::Error SetHigh() override { return Stamp(); }
  hubwarden::Error SetLow() override { return Stamp(); }
  hubwarden::Error Stamp() {
    edges.push_back(Steady::now());
    return {};
  }
};

void BM_LanOfflineSentenceEdges(benchmark::State& state) {
  using namespace hubwarden::morse;
  // Units between the changes of V, word gap, 1.
  const std::vector<int> units = {1, 1, 1, 1, 1, 1, 3, 7, 1, 1, 3, 1, 3, 1, 3, 1, 3};
  double worst_us = 0;
  for (auto _ : state) {
    auto pin = std::make_shared<StampingPin>();
    pin->edges.reserve(units.size() + 1);
    Operator op(pin, RealSleep(100ms));
    if (op.Signal({{kV}, {kOne}})) state.SkipWithError("pin failed");
    auto want = pin->edges.front();
    for (size_t i = 1; i < pin->edges.size(); ++i) {
      want += 100ms * units[i - 1];
      double off = std::chrono::duration<double, std::micro>(pin->edges[i] - want).count();
      if (std::abs(off) > worst_us) worst_us = std::abs(off);
    }
  }
  state.counters["worst_edge_deviation_us"] = worst_us;
}
BENCHMARK(BM_LanOfflineSentenceEdges)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
