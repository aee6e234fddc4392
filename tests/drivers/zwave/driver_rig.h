// The driver run to its initialised network over the recording port, with the backend, a
// manager holding it, and a real report bus with one consumer that keeps what it gets.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/zwave/backend.h"
#include "drivers/zwave/driver.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/driver/manager.h"
#include "support/fake_port.h"
#include "support/service_conformance.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {

struct DriverRig {
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  std::shared_ptr<bus::Bus> bus = std::make_shared<bus::Bus>();
  std::mutex mu;
  std::vector<bus::ReportPtr> reports;
  bus::Unregister unregister;
  std::shared_ptr<Driver> driver;
  driver::Manager manager;
  std::future<Error> run;

  explicit DriverRig(std::vector<testing::FakeNode> tree) {
    using namespace std::chrono_literals;
    ::setenv("ZWAVE_DISCOVERY_DELAY", "0", 1);
    unregister = bus->RegisterFunc([this](const bus::ReportPtr& r) {
      std::lock_guard l(mu);
      reports.push_back(r);
    });
    const size_t nodes = tree.size();
    port->nodes = std::move(tree);
    port->passes = {{testing::Offer({10, 0, 0, 9}), testing::PassComplete()}};
    port->on_init = {testing::Notify(lib::OP_INITIALIZE, 0)};
    driver = std::make_shared<Driver>(
        Driver::Options{.Logger = log::Silent(), .Emitter = bus, .Port = port, .HomeIDPoll = 1ms});
    manager.ZWave = NewBackend(driver);
    run = std::async(std::launch::async, [d = driver] { return d->Run(); });
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (auto n = driver->network(); n && n->Tree().Nodes().size() == nodes) break;
    }
    // The discovery pass ends with its own stop call, which may come after the nodes are
    // known: a test's record of calls starts after it.
    EXPECT_TRUE(port->WaitCall("discovery_stop"));
    port->Drain();
  }
  ~DriverRig() {
    EXPECT_TRUE(testing::StopUntilReturned(*driver, run));
    port->Drain();
    ::unsetenv("ZWAVE_DISCOVERY_DELAY");
  }
  Network& net() { return *driver->network(); }
  // The reports the consumer got since the last call, once the callbacks so far ran.
  std::vector<std::string> Taken() {
    port->Drain();
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r->ShortDebugString());
    reports.clear();
    return out;
  }
  // The sets and key commands recorded from the `from`-th one on.
  std::vector<std::string> Sent(size_t from) {
    std::vector<std::string> got;
    for (const auto& c : port->Calls()) {
      if (c.find("_set ") != std::string::npos || c.rfind("av_", 0) == 0) got.push_back(c);
    }
    if (from > got.size()) return {};
    return std::vector<std::string>(got.begin() + static_cast<long>(from), got.end());
  }
  size_t SentCount() { return Sent(0).size(); }
  // Every call recorded from the `from`-th one on.
  std::vector<std::string> Since(size_t from) {
    auto calls = port->Calls();
    if (from > calls.size()) return {};
    return std::vector<std::string>(calls.begin() + static_cast<long>(from), calls.end());
  }
  size_t Mark() { return port->Calls().size(); }
};

}  // namespace hubwarden::zwave
