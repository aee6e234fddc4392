// The Z-Wave driver service, one per process. Each Run discovers the Z/IP gateway and runs
// the network beside it (stop wait, discovery, network loop in one run group) until Stop or
// the first of them ends. The backend operations below act on the network of the current or
// last run, and fail as on an uninitialised network before the first.
//
// Each Run sets its discovery and network as the port's event targets and clears them at its
// end; the driver reaches the library only through its Port (port.h). The network's locks,
// node tree and operation slot: network.h; the management operations: net_ops.h.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/ipnet.h"
#include "base/mutex.h"
#include "drivers/zwave/discovery.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/port.h"
#include "util/log/logger.h"
#include "util/supervisor/service.h"

namespace hubwarden::zwave {

struct ProbeOptions {
  std::chrono::nanoseconds Period{0};
  int Limit = 0;
};

class Driver : public supervisor::Service {
 public:
  struct Options {
    log::LoggerPtr Logger;
    std::string Dir;
    std::vector<uint8_t> PSK;
    bool IPv4 = true;
    bool MDNS = true;
    std::optional<IPNet> Subnet;
    std::optional<ProbeOptions> Probe;  // kept; nothing reads it
    std::shared_ptr<zwave::Emitter> Emitter;
    std::shared_ptr<zwave::Port> Port;
    std::chrono::milliseconds HomeIDPoll{1000};
    std::shared_ptr<zwave::Visitors> Visitors{};
  };
  explicit Driver(Options o);

  // The report records and visitors of the networks of later runs (the backend's).
  void SetVisitors(std::shared_ptr<Visitors> visitors);

  // Blocks until Stop; the result of the first actor that ended.
  Error Run() override;
  // Asks a running Run to end; returns at once.
  void Stop() override;

  // The network of the current or last run; null before the first.
  std::shared_ptr<Network> network();
  const log::LoggerPtr& logger() const { return o_.Logger; }

  // Backend operations on the current network (failing as on an uninitialised one before
  // the first run).
  Result<std::vector<Node>> ReadNodes(const Ctx& ctx);
  Result<Node> ReadNode(const Ctx& ctx, int id);
  Error UpdateNode(const Ctx& ctx, int id);
  Error Abort(const Ctx& ctx);

  // Network management on the current network (net_ops.h, provisioning.h).
  Result<std::shared_ptr<OpAddNode>> Include(const Ctx& ctx, bool s2);
  Result<std::shared_ptr<OpRemoveNode>> Exclude(const Ctx& ctx);
  // Waits for the removal's result (success when the node was not listed either).
  Error RemoveFailed(const Ctx& ctx, int node);
  Result<std::shared_future<Error>> Reset(const Ctx& ctx);
  Result<std::shared_ptr<OpNetworkUpdate>> Update(const Ctx& ctx);
  Result<std::shared_ptr<OpHealthCheck>> HealthCheck(const Ctx& ctx);
  Result<std::vector<ProvisioningEntry>> ListEntries(const Ctx& ctx);
  Error AddEntry(const Ctx& ctx, const std::string& dsk,
                 const std::vector<ProvisioningInfo>& items);
  Error RemoveEntry(const Ctx& ctx, const std::string& dsk);
  // Not served: no list and ErrorCodeNotApplicable, whatever the arguments.
  Result<std::vector<int32_t>> NotificationItems(const Ctx& ctx, int32_t node, int32_t endpoint,
                                                 int32_t type);

  // Capability drivers of an address: "network not initialized" before the first run;
  // the visitor-made ones "driver not found" when the node's product gives that endpoint
  // no visitor.
  Result<driver::Ptr<driver::Switch>> SwitchFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Level>> LevelFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Remote>> RemoteFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Nudgle>> NudgleFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Thermostat>> ThermostatFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Lock>> LockFor(const core::Metadata& address);
  Result<driver::Ptr<driver::RollerShutter>> RollerShutterFor(const core::Metadata& address);
  Result<driver::Ptr<driver::Gate>> GateFor(const core::Metadata& address);

 private:
  Options o_;
  Mutex mu_;
  std::optional<Signal> done_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Network> network_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Driver> NewDriver(log::LoggerPtr logger, std::string dir, std::vector<uint8_t> psk,
                                  bool ipv4, bool mdns, std::optional<IPNet> subnet,
                                  std::optional<ProbeOptions> probe,
                                  std::shared_ptr<Emitter> emitter,
                                  std::shared_ptr<Port> port = nullptr);

}  // namespace hubwarden::zwave
