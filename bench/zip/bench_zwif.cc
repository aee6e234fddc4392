// Command-class interfaces against the simulator's device models on loopback (plain UDP):
// the latency from a report datagram leaving the simulated node to the application's
// report callback (p50 and p99 as counters), and sequential switch sets per second, plain
// (each waits for its transmit completion) and supervised (each waits for the device's
// Supervision Report).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "zip/zwif.h"
#include "zipsim/lib_net.h"

namespace {

using namespace hubwarden::zwave::lib;
using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::condition_variable g_cv;
int g_events = 0;
Clock::time_point g_at;

void Bump() {
  std::lock_guard l(g_mu);
  g_events++;
  g_at = Clock::now();
  g_cv.notify_all();
}
void OnRpt(zwifd_p, zwlevel_dat_p, time_t, uint16_t) { Bump(); }
void OnTx(void*, uint8_t) { Bump(); }
void OnPostset(zwnet_p, uint16_t, uint8_t, uint16_t, void*, int) { Bump(); }

bool WaitEvents(int n) {
  std::unique_lock l(g_mu);
  return g_cv.wait_for(l, std::chrono::seconds(10), [&] { return g_events >= n; });
}

bool Start(hubwarden::zipsim::LibNet& lib, benchmark::State& state) {
  plt_stdout_sink_enable(0);
  zwnet_init_prm init{};
  init.appl_tx = OnTx;
  if (!lib.Start(init).empty()) {
    state.SkipWithError("network");
    return false;
  }
  g_events = 0;
  return true;
}

_zwifd Ifd(hubwarden::zipsim::LibNet& lib, uint16_t node) {
  _zwifd d{};
  zwnet_get_if_by_id(lib.net, node, 0, 0x25, &d);
  return d;
}

void BM_ReportLatency(benchmark::State& state) {
  hubwarden::zipsim::LibNet lib("127.0.250.", 20);
  if (!Start(lib, state)) return;
  _zwifd d = Ifd(lib, 5);
  zwif_switch_rpt_set(&d, OnRpt);
  std::vector<double> us;
  uint8_t v = 0;
  for (auto _ : state) {
    v = v ? 0 : 0xFF;  // every report is a change
    const int want = g_events + 1;
    const auto sent = Clock::now();
    lib.dev->Push(lib.Addr(5), {0x25, 0x03, v});
    if (!WaitEvents(want)) {
      state.SkipWithError("no callback");
      break;
    }
    std::lock_guard l(g_mu);
    us.push_back(std::chrono::duration<double, std::micro>(g_at - sent).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

void Sets(benchmark::State& state, uint16_t node) {
  hubwarden::zipsim::LibNet lib("127.0.250.", node == 5 ? 40 : 60);
  if (!Start(lib, state)) return;
  _zwifd d = Ifd(lib, node);
  uint8_t on = 0;
  for (auto _ : state) {
    on ^= 1;
    const int want = g_events + 1;
    // Plain: the transmit completion; supervised: the device's final report.
    const int rc = zwif_switch_set(&d, on, 0, node == 6 ? OnPostset : nullptr, nullptr);
    if (rc < 0 || !WaitEvents(want)) {
      state.SkipWithError("set");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SwitchSetPlain(benchmark::State& state) { Sets(state, 5); }
void BM_SwitchSetSupervised(benchmark::State& state) { Sets(state, 6); }

}  // namespace

BENCHMARK(BM_ReportLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_SwitchSetPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwitchSetSupervised)->Unit(benchmark::kMicrosecond)->UseRealTime();
