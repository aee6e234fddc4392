// The Z-Wave driver's network management: the device listing (a fresh read of every node,
// each interface's capability data read through the library, then the mapping) over 50
// and 100 nodes whose answers come at once from the recording port, and with two nodes
// among 50 that never answer (each of their reads waits RETRY_GET_TIMEOUT, here 100 ms);
// and an inclusion from its start to the added devices of a node with three endpoints.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "drivers/zwave/netmgmt_api.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/visitors.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;

// A dimmer with a binary switch on every endpoint.
FakeNode BenchNode(uint16_t id, int endpoints) {
  FakeNode n = FakePort::MakeNode(id, 0x86, 3, 0x63);
  for (int ep = 0; ep < endpoints; ++ep) {
    n.endpoints.push_back(FakePort::MakeEndpoint(id, static_cast<uint8_t>(ep), 0x11, 1,
                                                 {{0x26, 4, 4}, {0x25, 1, 1}}));
  }
  return n;
}

struct BenchNet {
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<Visitors> visitors = WithMapping(NewVisitors());
  std::shared_ptr<Network> net;
  std::set<int> silent;  // nodes that never answer
  std::map<std::string, std::vector<FakePort::NetworkStep>> script;

  BenchNet(int nodes, std::set<int> silent_nodes) : silent(std::move(silent_nodes)) {
    ::setenv("RETRY_GET_TIMEOUT", "100ms", 1);
    ::setenv("RETRY_GET_COUNT", "0", 1);
    FakeNode gw = FakePort::MakeNode(1, 0, 3, 1);
    gw.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x86, 2, 2}}));
    port->nodes = {gw};
    for (int i = 0; i < nodes; ++i)
      port->nodes.push_back(BenchNode(static_cast<uint16_t>(10 + i), 1));
    // Support requests are answered at once on the callback thread, as from the
    // library's cache.
    port->on_glue = [this](const std::string& call) {
      unsigned node = 0, ep = 0;
      if (std::sscanf(call.c_str(), "level_sup_get %u %u", &node, &ep) == 2) {
        if (!silent.count(static_cast<int>(node))) {
          port->Notify([node, ep](NetworkEvents& e) {
            e.levelSupCb(static_cast<uint16_t>(node), static_cast<uint8_t>(ep), 2, 0);
          });
        }
        return;
      }
      auto it = script.find(call);
      if (it != script.end()) {
        for (auto& s : it->second) port->Notify(s);
      }
    };
    net = std::make_shared<Network>(Network::Options{
        .Logger = log::Silent(), .Addr = Chan<Addr>(1), .Port = port, .Visitors = visitors});
    port->SetNetworkEvents(net->Events());
    port->StartInstance();
    port->Notify(hubwarden::testing::Notify(zl::OP_INITIALIZE, 0));
    port->Drain();
  }
  ~BenchNet() {
    net->Shutdown();
    port->Drain();
    port->SetNetworkEvents(nullptr);
  }
};

void BM_Devices(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::set<int> silent;
  if (state.range(1)) silent = {20, 30};
  BenchNet b(nodes, silent);
  size_t devices = 0;
  for (auto _ : state) {
    auto read = b.net->ReadNodes(Ctx::Background());
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    devices = 0;
    for (const Node& n : *read) devices += b.visitors->MapNode(n).size();
  }
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_Devices)
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IncludeThreeEndpoints(benchmark::State& state) {
  BenchNet b(0, {});
  {
    auto l = b.port->Lock();
    b.port->nodes.push_back(BenchNode(9, 3));
  }
  b.script["network_add"] = {hubwarden::testing::Notify(zl::OP_ADD_NODE, 3),
                             [](NetworkEvents& e) { e.networkNodeCb(9, 0); },
                             hubwarden::testing::Notify(zl::OP_ADD_NODE, 0)};
  size_t devices = 0;
  for (auto _ : state) {
    auto op = b.net->Add(Ctx::Background(), AddModeClassic);
    if (!op) {
      state.SkipWithError(op.error().Message().c_str());
      return;
    }
    while (true) {
      auto r = (*op)->Recv(Ctx::Background());
      if (!r || !*r) break;
      if ((*r)->Err) {
        state.SkipWithError((*r)->Err.Message().c_str());
        return;
      }
      devices = (*r)->Devices.size();
    }
    (*op)->Ended().Wait();
    b.port->Drain();
    b.net->TakeNode(9);  // the next round adds it again
  }
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_IncludeThreeEndpoints)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace hubwarden::zwave
