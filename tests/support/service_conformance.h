// The checks every supervised service passes: it runs until stopped, stops when asked
// (Stop is re-sent until Run returns, as the supervisor does), runs again after a stop, a
// Stop while no Run is in progress does not end the next Run, and Stop may be repeated.
//
// Use in a service's test:
//   hubwarden::testing::ExpectServiceConformance([] { return std::make_shared<MyService>(...); });
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "util/supervisor/service.h"

namespace hubwarden::testing {

// Stops `service` until `run` is ready (Stop re-sent every 20 ms, as the supervisor's
// stop-wait does); false when it did not return within `bound`.
inline bool StopUntilReturned(supervisor::Service& service, std::future<Error>& run,
                              std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    service.Stop();
    if (run.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
  }
  return false;
}

inline void ExpectServiceConformance(
    const std::function<std::shared_ptr<supervisor::Service>()>& make) {
  // Start, stop, restart.
  {
    auto service = make();
    for (int round = 0; round < 2; ++round) {
      auto run = std::async(std::launch::async, [&] { return service->Run(); });
      ASSERT_TRUE(StopUntilReturned(*service, run)) << "round " << round;
      (void)run.get();
    }
    service->Stop();  // after Run returned: harmless
    service->Stop();
  }
  // A Stop before Run does not end that Run.
  {
    auto service = make();
    service->Stop();
    service->Stop();
    auto run = std::async(std::launch::async, [&] { return service->Run(); });
    // A correct service is still running; a poisoned one has returned by now.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a Stop before Run ended the next Run";
    ASSERT_TRUE(StopUntilReturned(*service, run));
    (void)run.get();
  }
}

}  // namespace hubwarden::testing
