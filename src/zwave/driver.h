// The Z-Wave driver service: one per process. Each Run discovers the gateway and runs the
// network side by side (stop wait, discovery, network loop in a run group); the backend
// operations act on the network of the current or last run.
//
// The Z-Wave driver (`internal/fmt` becomes `zwfmt`: `fmt` is the formatting library's include
// root). Target `zwave` (no schema, so its tests also run under ThreadSanitizer): `names.h` (every
// named enumeration: result codes, operations, statuses, vocabulary; sorted `constexpr` name
// tables, `String()`, fmt prints names), `error_code.h` (`CodeError`: a code as an error in
// `CodeDomain::kZip`), `port.h` (the library port), `discovery`, `network` (start-up, node tree,
// operation slot), `driver` (`NewDriver`, the service). Target `zwave_api` (with the schema):
// `NewBackend`, the `driver::ZWave` the manager holds, over the `Driver`. Target `strconv`
// (namespace `strconv`): unit display names and `ParseUnit` (ASCII case folding plus KELVIN SIGN
// and LONG S, the only characters whose simple fold is an ASCII letter; unknown texts go to the
// error-tracking client), command-class names (the driver's table plus SoundSwitch), report times,
// power-source events. Target `zwfmt`: `FprintNode`, the node text dump (sorts each endpoint's
// interfaces in the message).
//
// The driver reaches the library only through `Port` (glue names and arguments: `network_init`,
// `discovery_start`, `node_get`, ..., `node_update`, `wakeup_get`), and the library reaches the
// driver only through `DiscoveryEvents` and `NetworkEvents` (the exported callbacks' names:
// `discoveryCb`, `networkNotifyCb`, ...). The real port (`NewLibraryPort`) passes itself as the
// library's user context (`user` of the start record, the discovery's user parameter), copies
// callback data before it calls on, and prints the glue's trace lines through one sink (standard
// output by default). Each `Driver.Run` sets its discovery and network as the port's event targets
// and clears them at its end. Tests of the port replace the library's start and discovery calls
// (`LibraryEntry`).
//
// `Network.mu` guards `initialized`, the instance flag, the node list and the operation slot; it is
// never held while an operation's `Update` runs or a reader is awaited. Every library call takes a
// `LibraryHold`; `Shutdown` clears `initialized`, then closes the hold (refusing new calls, waiting
// for running ones), then ends the instance, so callbacks that arrive during the exit make no
// library calls. Every instance `zwnet_init` returned is ended at shutdown; an address offered
// while one exists starts none.
//
// Node records in the list are shared and never edited: a status change replaces the node. Fresh
// reads (`ReadNodes`, `ReadNode`) take the status the list recorded; a node the library holds down
// (`_zwnoded::down`: the gateway's failed node list at start-up, or no answer since) reads as down,
// so the tree the start-up stores shows it down although its status change came before the tree.
//
// An operation hands results to its reader through `ResultQueue<T>`: a delivery waits for the
// reader, the operation's context or `Close`; a reader whose operation was closed early gets
// `ErrOperationClosed` ("operation closed") once, then the end.
//
// Waiting reads (`RetryGet`): each has its own subscription with a filter (node, endpoint, kind);
// `Publish` queues on the publisher's thread and never waits (16 values per subscription, the
// oldest dropped), so concurrent reads do not displace each other and no read holds the callback
// thread.
//
// The daemon: `StartZWave` makes the driver (`NewDriver`), adds it as the task "zwave"
// (`RestartAlways`, 1 s, auto-start from `zwave-autostart`) and installs `NewBackend(driver)` as
// `manager->ZWave`. Tests that run the daemon outside a namespace pass `-zwave-autostart=false`
// (the gateway discovery would reach the host's networks).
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
#include "log/logger.h"
#include "supervisor/service.h"
#include "zwave/discovery.h"
#include "zwave/network.h"
#include "zwave/port.h"

namespace hubwarden::zwave {

struct ProbeOptions {
  std::chrono::nanoseconds Period{0};
  int Limit = 0;
};

class Driver : public supervisor::Service {
 public:
  struct Options {
    log::LoggerPtr logger;
    std::string dir;
    std::vector<uint8_t> psk;
    bool ipv4 = true;
    bool mdns = true;
    std::optional<IPNet> subnet;
    std::optional<ProbeOptions> probe;  // kept; nothing reads it
    std::shared_ptr<Emitter> emitter;
    std::shared_ptr<Port> port;
    std::chrono::milliseconds home_id_poll{1000};
    std::shared_ptr<Visitors> visitors{};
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
  const log::LoggerPtr& logger() const { return o_.logger; }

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
  Error AddEntry(const Ctx& ctx, const std::string& dsk, const std::vector<ProvisioningInfo>& items);
  Error RemoveEntry(const Ctx& ctx, const std::string& dsk);
  // Not served: no list and ErrorCodeNotApplicable, whatever the arguments.
  Result<std::vector<int32_t>> NotificationItems(const Ctx& ctx, int32_t node, int32_t endpoint,
                                                 int32_t type);
  // Placeholders that nothing calls: each answers "implement me" and touches nothing.
  Error TestNetwork(const Ctx& ctx, int count);
  Error TestNode(const Ctx& ctx, int node, int count);
  Error HealNetwork(const Ctx& ctx, bool force);
  Error HealNode(const Ctx& ctx, int node, bool force);
  Error ReplaceFailedNode(const Ctx& ctx, int node);
  Error RemoveFailedNode(const Ctx& ctx, int node);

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
  std::mutex mu_;
  std::optional<Signal> done_;
  std::shared_ptr<Network> network_;
};

std::shared_ptr<Driver> NewDriver(log::LoggerPtr logger, std::string dir,
                                  std::vector<uint8_t> psk, bool ipv4, bool mdns,
                                  std::optional<IPNet> subnet, std::optional<ProbeOptions> probe,
                                  std::shared_ptr<Emitter> emitter,
                                  std::shared_ptr<Port> port = nullptr);

}  // namespace hubwarden::zwave
