// Gateway discovery: runs the library's discovery in passes, offers each address a pass
// reports to the network (one at a time, waiting for the verdict), and ends after the
// first pass in which the network accepted one. Between unsuccessful passes it rests for
// ZWAVE_DISCOVERY_DELAY (a duration text; 60 s when absent or not one).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {

struct ReportAddr {
  int IPv4 = 0;
  std::vector<uint8_t> IP;
};
struct ReportComplete {};
using DiscoveryReport = std::variant<std::monostate, ReportAddr, ReportComplete>;

// The rest between passes from the variable's text (nullptr: absent).
std::chrono::nanoseconds DiscoveryDelay(const char* text);

class Discovery : public DiscoveryEvents {
 public:
  struct Options {
    log::LoggerPtr Logger;
    bool IPv4 = true;
    bool MDNS = true;
    Chan<zwave::Addr> Addr;
    Chan<DiscoveryReport> Reports;
    Signal Done;
    std::shared_ptr<zwave::Port> Port;
  };
  explicit Discovery(Options o);

  // Passes until one succeeds or Stop.
  void Run();
  // One pass: true when an address was accepted or the pass was stopped.
  bool run(bool ipv4, bool mdns);
  void Stop();

  void reportAddr(int ipv4, std::vector<uint8_t> ip, const std::string& name);
  void reportComplete();

  void discoveryCb(int ipv4, std::vector<uint8_t> addr, std::string name) override;
  void discoveryCompleteCb() override;

 private:
  void stopStep(void* ctx);
  // Ends the running pass's hand-overs: a library callback still waiting to hand over
  // returns (its item dropped), so that the library's stop, which waits for its thread,
  // cannot wait for a callback that waits for the pass.
  void endPass();
  Until HandOver();
  log::LoggerPtr logger_;
  bool ipv4_;
  bool mdns_;
  Chan<Addr> addr_;
  Chan<DiscoveryReport> reports_;
  Signal done_;
  std::shared_ptr<Port> port_;
  Mutex pass_mu_;
  Signal pass_over_ ABSL_GUARDED_BY(pass_mu_);
};

}  // namespace hubwarden::zwave
