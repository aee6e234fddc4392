// Reading one node's capability data (ReadNode) when the library answers every support
// request from its cache on its callback thread: a multilevel sensor of four types, a
// meter, a thermostat mode interface, a set-point interface of three types and a
// notification interface of three types: 15 awaited answers per node. Time per node and
// per awaited answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "drivers/zwave/network.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakePort;

// Times repeated ReadNode calls against a fake port whose replies are scripted beforehand. Answers
// fills the port's table, keyed by request text, with callbacks that pass fixed capability data to
// the network's events. The benchmark describes node 5, initializes the network, installs the
// table and then reads the node in a loop. Request keys, callback arguments and the node's
// description must all agree on node 5, endpoint 0.
CodedValue BenchValue(uint8_t type, uint8_t v) { return CodedValue{type, 0, 0, 1, {v, 0, 0, 0}}; }

void Answers(FakePort& port) {
  port.answers["sensor_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.sensorSupCb(5, 0, {1, 3, 5, 7});
  }};
  for (uint8_t t : {1, 3, 5, 7}) {
    // Each type has its own request key, so this list must match the one passed to sensorSupCb.
    // The callback captures t by value because it runs after the loop variable is gone.
    port.answers[fmt::format("sensor_unit_get 5 0 {}", t)] = {
        [t](NetworkEvents& e) { e.sensorUnitCb(5, 0, t, 0x03); }};
  }
  port.answers["meter_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.meterSupCb(5, 0, MeterCaps{1, 1, 0, 0x45});
  }};
  port.answers["thermostat_mode_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.thermostatModeSupCb(5, 0, {0, 1, 2, 3});
  }};
  port.answers["thermostat_setpoint_sup_get 5 0"] = {[](NetworkEvents& e) {
    e.thermostatSetpointSupCb(5, 0, {1, 2, 10});
  }};
  for (uint8_t t : {1, 2, 10}) {
    port.answers[fmt::format("thermostat_setpoint_sup_range_get 5 0 {}", t)] = {
        [t](NetworkEvents& e) {
          e.thermostatSetpointSupRangeCb(5, 0, t, {{BenchValue(t, 5), BenchValue(t, 30)}});
        }};
  }
  port.answers["alarm_sup_get 5 0"] = {[](NetworkEvents& e) { e.alarmSupCb(5, 0, {1, 6, 7}); }};
  for (uint8_t t : {1, 6, 7}) {
    port.answers[fmt::format("alarm_sup_evt_get 5 0 {}", t)] = {[t](NetworkEvents& e) {
      e.alarmSupEvtCb(5, 0, t, {0, 1, 2, 3});
    }};
  }
}

void BM_ReadNodeFromTheCache(benchmark::State& state) {
  ::setenv("RETRY_GET_TIMEOUT", "5s", 1);
  auto port = std::make_shared<FakePort>();
  hubwarden::testing::FakeNode n = FakePort::MakeNode(5, 0x86, 3, 0x70);
  n.endpoints.push_back(FakePort::MakeEndpoint(
      5, 0, 0x08, 6, {{0x31, 11, 11}, {0x32, 5, 5}, {0x40, 3, 3}, {0x43, 3, 3}, {0x71, 8, 8}}));
  port->nodes = {n};
  auto net = std::make_shared<Network>(
      Network::Options{.Logger = log::Silent(), .Addr = Chan<Addr>(1), .Port = port});
  port->SetNetworkEvents(net->Events());
  port->StartInstance();
  port->Notify(hubwarden::testing::Notify(zl::OP_INITIALIZE, 0));
  port->Drain();
  Answers(*port);
  // One support request per class plus one per listed type: sensor 1 + 4, meter 1, mode 1,
  // set-point 1 + 3, notification 1 + 3. It must change with the lists in Answers.
  constexpr int kAnswers = 15;
  for (auto _ : state) {
    auto node = net->ReadNode(Ctx::Background(), 5);
    // The indices rely on the interfaces keeping the order given to MakeEndpoint: 3 is 0x43 and 4
    // is 0x71.
    if (!node || !node->Endpoints[0].Interfaces[4].AlarmMetadata() ||
        node->Endpoints[0].Interfaces[3].ThermostatSetpointMetadata()->TypeRange.size() != 3) {
      state.SkipWithError("a read went without its answer");
      break;
    }
  }
  // The rate divides by elapsed seconds and the invert flag flips it: 2000 iterations in 1 s give
  // 0.002, reported as 500 microseconds.
  state.counters["per_node_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_answer_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kAnswers * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  net->Shutdown();
  port->Drain();
  port->SetNetworkEvents(nullptr);
}
BENCHMARK(BM_ReadNodeFromTheCache)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace hubwarden::zwave
