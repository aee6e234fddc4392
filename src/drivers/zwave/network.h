// The Z-Wave network of one driver run: it takes gateway addresses from the discovery,
// checks each against the allowed subnet, starts the library instance on the first good
// one and ends the instance at shutdown. Around that life cycle it is cut along its seams:
// - the node tree (NodeTree, node_tree.h, reached through Tree): the listed nodes;
// - the operation slot (OperationSlot, operation.h): the one running network operation,
//   which the management operations (net_ops.h) start;
// - the waiting reads (Subscriptions, subscriptions.h), which RetryGet waits on;
// - the receiver of the library's callbacks (LibraryEvents, library_events.h), private to
//   the network: the port holds it through Events;
// - the library's nodes read and set up (node_reads.cc), the report path (report.cc) and
//   the per-node visitors (VisitorCache, visitor.h), the provisioning lists (provisioning.h)
//   and the command classes' paths (one file per group of classes).
// The capability drivers see the network only as NodeCommands (node_commands.h), the
// command-class handlers and the awaited reads as LibraryCalls (below).
//
// Locks: `mu_` guards the life-cycle flags alone; the tree, the slot, the subscriptions and
// the visitor cache have a lock each, and none is held while waiting for a reader or calling a
// handler or an operation's Update. A start holds the slot's lock through its library call (so that
// starts never overlap), and reads `initialized_` and takes its hold under it. Every library call
// takes a hold (LibraryHold) that Shutdown drains after clearing `initialized_` and closing the
// slot and before ending the instance; once Shutdown began no hold is granted, so library callbacks
// that arrive during the exit make no library calls and the exit cannot wait on itself.
//
// Fresh reads (ReadNodes, ReadNode) take the status the tree recorded; a node the library
// holds down (the gateway's failed-node list at start-up, or no answer since) reads as down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/background.h"
#include "base/chan.h"
#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/ipnet.h"
#include "base/mutex.h"
#include "core/metadata.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/names.h"
#include "drivers/zwave/net_ops.h"
#include "drivers/zwave/node.h"
#include "drivers/zwave/node_commands.h"
#include "drivers/zwave/node_tree.h"
#include "drivers/zwave/operation.h"
#include "drivers/zwave/port.h"
#include "drivers/zwave/provisioning.h"
#include "drivers/zwave/subscriptions.h"
#include "drivers/zwave/visitor.h"
#include "services/bus/report_bus.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {

using Emitter = bus::ReportEmitter<ostrelpb::DeviceReport>;

// One gateway address offered by the discovery, with the queue for the verdict: one
// error then the close, or the close alone for success. The queue has room for the
// verdict, so answering never waits for a discovery that has gone.
struct Addr {
  int IPv4 = 0;
  std::vector<uint8_t> IP;
  Chan<Error> ErrChan{1};
};

// Library calls in flight; Close refuses new ones and waits for those running.
class LibraryHold {
 public:
  bool Acquire();
  void Release();
  void Close();

 private:
  Mutex mu_;
  CondVar cv_;
  int holders_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// The network as the command-class handlers (handler.h) and the awaited reads (RetryGet)
// see it: glue calls under the library hold, and waiting reads.
class LibraryCalls {
 public:
  virtual ~LibraryCalls() = default;
  // One glue call under a library hold: the call's code, or the "network not initialized"
  // code when the network is not (or no longer) initialised.
  virtual int Glue(const std::function<int(Port&)>& call) = 0;
  virtual SubscriptionPtr Subscribe(SubscriptionFilter filter) = 0;
  virtual void Unsubscribe(const SubscriptionPtr& sub) = 0;
};

class Network : public NodeCommands,
                public LibraryCalls,
                public std::enable_shared_from_this<Network> {
 public:
  struct Options {
    log::LoggerPtr Logger;
    std::string Dir;
    std::vector<uint8_t> PSK;
    std::optional<IPNet> Subnet;
    Chan<zwave::Addr> Addr;
    std::shared_ptr<zwave::Emitter> Emitter;
    Signal Done;
    std::shared_ptr<zwave::Port> Port;
    // Pause between home-id reads after the start.
    std::chrono::milliseconds HomeIDPoll{1000};
    // Report records and visitors (the backend's); none: reports are dropped.
    std::shared_ptr<zwave::Visitors> Visitors;
  };
  explicit Network(Options options);
  ~Network() override;

  // The network loop: handles offered addresses one at a time until Shutdown.
  Error Run();
  // Handles one address and answers on `err_chan` (closing it last).
  void Init(int ipv4, const std::vector<uint8_t>& ip, const Chan<Error>& err_chan);
  bool Initialized();
  // Ends the loop, then the library instance (when one was started).
  void Shutdown();

  const log::LoggerPtr& Logger() const { return logger_; }
  // The receiver of the library's callbacks, for the port (Port::SetNetworkEvents); it
  // shares the network's ownership.
  std::shared_ptr<NetworkEvents> Events();

  // ---- node tree
  // The listed nodes.
  NodeTree& Tree() { return tree_; }
  // The library's nodes with the status the tree recorded and each interface's metadata.
  Result<std::vector<Node>> ReadNodes(const Ctx& ctx);
  Result<Node> ReadNode(const Ctx& ctx, int id);
  // The library's node as it describes it: no recorded status, no metadata read.
  Result<Node> ReadLibraryNode(int id);
  // The tree lists the library's nodes afresh (no set-up, no metadata read; the cached
  // visitors dropped).
  Error ResetNodes();
  // Asks the library to update the node's information; asks the address's node for its
  // wake-up settings (driver::ErrDriverNotFound without the wake-up class there).
  Error UpdateNode(const Ctx& ctx, int id);
  Error WakeupGet(const Ctx& ctx, const core::Metadata& address);

  // ---- operation slot (its records go to the running operation; Abort ends it)
  // Starts the operation `start` makes in the slot (operation.h), under a library hold;
  // "network not initialized" before the start-up and from Shutdown on.
  using StartFunc = OperationSlot::StartFunc;
  Error StartOperation(const Ctx& ctx, const StartFunc& start);
  void UpdateOperation(const OpStatus& status);
  Error Abort(const Ctx& ctx);
  std::shared_ptr<NetworkOperation> CurrentOperation();

  // ---- network management (net_ops.h): each starts its operation in the slot; the
  // operations change the tree through the calls after them.
  Result<std::shared_ptr<OpAddNode>> Add(const Ctx& ctx, AddMode mode);
  Result<std::shared_ptr<OpRemoveNode>> Remove(const Ctx& ctx);
  Result<std::shared_ptr<OpRemoveFailedNode>> RemoveFailed(const Ctx& ctx, uint16_t id);
  Result<std::shared_future<Error>> Reset(const Ctx& ctx);
  Result<std::shared_ptr<OpNetworkUpdate>> Update(const Ctx& ctx);
  Result<std::shared_ptr<OpHealthCheck>> HealthCheck(const Ctx& ctx);
  Result<std::shared_ptr<OpProbe>> Probe(const Ctx& ctx);
  // Takes the first node with that id out of the list (and drops its visitor).
  NodePtr TakeNode(int id);
  // Appends a node to the list (and drops the visitor cached for its id).
  void AppendNode(Node node);
  // The node's API devices (the backend's mapping; none without visitors).
  std::vector<DevicePtr> NodeDevices(const Node& node);
  // Sets up a node's interfaces through their classes' handlers (reading their metadata
  // too when asked).
  Error SetupNode(Node& node, bool read_metadata);

  // ---- provisioning list (provisioning.cc)
  Result<std::vector<ProvisioningEntry>> ProvisioningEntries(const Ctx& ctx);
  Error AddProvisioningEntry(const Ctx& ctx, const std::string& dsk,
                             const std::vector<ProvisioningInfo>& items);
  Error RemoveProvisioningEntry(const Ctx& ctx, const std::string& dsk);

  // ---- reports
  // (Fill and TimePoint: NodeCommands)
  void ReportMetadata(const core::Metadata& address, TimePoint time, const Fill& fill) override;
  // The address's visitor: the node's cached one, a plain one for an address the tree
  // lacks (not cached); null when the node's product gives that endpoint none.
  VisitorPtr VisitorFor(const core::Metadata& address) ABSL_LOCKS_EXCLUDED(mu_);

  // ---- command operations (NodeCommands: the capability drivers' calls)
  Error SetSwitch(const Ctx& ctx, const core::Metadata& address, int value) override;
  Error SetLevel(const Ctx& ctx, const core::Metadata& address, int value) override;
  Error SetLockMode(const Ctx& ctx, const core::Metadata& address, LockMode mode) override;
  Error KeyUp(const Ctx& ctx, const core::Metadata& address, int key) override;
  Error KeyDown(const Ctx& ctx, const core::Metadata& address, int key) override;
  Error SetColor(const Ctx& ctx, const core::Metadata& address,
                 const std::vector<ColorEntry>& values) override;
  // Asks for a battery report (the level arrives on the report bus).
  Error GetBattery(const Ctx& ctx, const core::Metadata& address) override;
  // Sensor reads: the library's cached value (GetSensor) or the device's (RefreshSensor),
  // as the report path publishes it.
  Result<SensorValue> GetSensor(const Ctx& ctx, const core::Metadata& address, SensorType type,
                                SensorUnit unit) override;
  Result<SensorValue> RefreshSensor(const Ctx& ctx, const core::Metadata& address, SensorType type,
                                    SensorUnit unit) override;
  // The meter report of the asked API unit as published (the API's report, from the
  // backend's record; null for a record that holds none).
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> GetMeter(const Ctx& ctx,
                                                                 const core::Metadata& address,
                                                                 int api_unit) override;
  Error ResetMeter(const Ctx& ctx, const core::Metadata& address) override;
  // Thermostat mode, set-point and fan mode.
  Result<std::vector<ThermostatMode>> ThermostatGetModes(const Ctx& ctx,
                                                         const core::Metadata& address) override;
  Error ThermostatSetMode(const Ctx& ctx, const core::Metadata& address,
                          ThermostatMode mode) override;
  Error ThermostatSetSetpoint(const Ctx& ctx, const core::Metadata& address,
                              ThermostatSetpointType type, const SetpointValue& setpoint) override;
  Error ThermostatSetFanOff(const Ctx& ctx, const core::Metadata& address) override;
  Error ThermostatSetFanMode(const Ctx& ctx, const core::Metadata& address,
                             ThermostatFanMode mode) override;
  // Configuration parameters: the value bytes of parameter `number` (0-255).
  Result<std::vector<uint8_t>> GetConfig(const Ctx& ctx, const core::Metadata& address,
                                         int number) override;
  Error SetConfig(const Ctx& ctx, const core::Metadata& address, int number,
                  const std::vector<uint8_t>& value, bool use_default) override;

  // ---- LibraryCalls: one glue call under a library hold; the waiting reads
  int Glue(const std::function<int(Port&)>& call) override;
  SubscriptionPtr Subscribe(SubscriptionFilter filter) override;
  void Unsubscribe(const SubscriptionPtr& sub) override;

 private:
  class LibraryEvents;  // library_events.h

  // ---- node tree and set-up
  // The library's nodes as it describes them: no recorded status, no metadata read.
  Result<std::vector<Node>> ReadLibraryNodes();
  // Reads each interface's metadata until ctx ends.
  void UpdateMetadata(const Ctx& ctx, Node& node);
  void SetupNodes(const std::vector<Node>& nodes);
  Error SetupEndpoint(Node& node, Endpoint& endpoint, bool read_metadata);
  Error SetupInterface(Node& node, Endpoint& endpoint, Interface& intf, bool read_metadata);

  // ---- reports
  void ReportByID(int node_id, int ep_id, int64_t timestamp, const Fill& fill);
  void Report(const Node& node, const Endpoint& endpoint, TimePoint time, const Fill& fill);
  // The node's cached visitor (made and cached when the node has none yet).
  VisitorPtr VisitorForNode(const Node& node, const Endpoint& endpoint) ABSL_LOCKS_EXCLUDED(mu_);
  // Drops one node's cached visitor (a new product under that id), or all (-1).
  void DropVisitor(int node_id) ABSL_LOCKS_EXCLUDED(mu_);

  // ---- the command classes' own paths
  Error RefreshSwitch(const Node& node, const Endpoint& endpoint, const Interface& intf);
  void UnhandledSwitchCmd(int node_id, int ep_id, const std::vector<uint8_t>& frame);
  void UnhandledSceneCmd(int node_id, int ep_id, const std::vector<uint8_t>& frame);
  Result<SensorValue> ReadSensor(const Ctx& ctx, const core::Metadata& address, SensorType type,
                                 SensorUnit unit, bool refresh);
  Error RefreshMeter(const Node& node, const Endpoint& endpoint, const Interface& intf,
                     MeterUnit unit);
  void UnhandledMeterCmd(int node_id, int ep_id, const std::vector<uint8_t>& frame);
  // The meter's metadata: the tree's, else read now through the class's handler and kept in
  // the tree (nodes known at start carry none: their set-up ran on the callback thread,
  // which cannot wait for answers).
  std::optional<zwave::MeterMetadata> MeterMetadataOf(const Ctx& ctx, const InterfaceRef& ref);

  // ---- what the library's callbacks do (LibraryEvents calls them)
  void Notify(Operation op, OperationStatus status, const OpStatus& value);
  void HandleOperation(Operation op, OperationStatus status, const OpStatus& value);
  void HandleNodeStatus(int node_id, NodeStatus status);
  void SwitchReport(const core::Metadata& address, TimePoint time, int value);
  void LevelReport(const core::Metadata& address, TimePoint time, int current, int target,
                   std::chrono::seconds duration);
  void SensorReport(const core::Metadata& address, TimePoint time, SensorType type, SensorUnit unit,
                    const SetpointData& data);

  // ---- life cycle
  // Starts the library instance on one address (Init's work once the address is accepted).
  Error InitLibrary(int ipv4, const std::vector<uint8_t>& ip);
  Error StartInstance(int ipv4, const std::vector<uint8_t>& ip, const std::string& path);
  // The library's start-up is done: the network is initialised and the tree listed.
  void StartUp();
  Node NodeFromLibrary(const zl::_zwnoded& desc);

  // A hold on the library for one call sequence; false once Shutdown began.
  class Hold {
   public:
    explicit Hold(LibraryHold& h) : h_(h), ok_(h.Acquire()) {}
    ~Hold() {
      if (ok_) h_.Release();
    }
    explicit operator bool() const { return ok_; }

   private:
    LibraryHold& h_;
    bool ok_;
  };

  log::LoggerPtr logger_;
  std::string dir_;
  std::vector<uint8_t> psk_;
  std::optional<IPNet> subnet_;
  Chan<Addr> addr_;
  std::shared_ptr<Emitter> emitter_;
  Signal done_;
  std::shared_ptr<Port> port_;
  std::chrono::milliseconds home_id_poll_;
  LibraryHold hold_;
  OperationSlot slot_;

  Mutex mu_;
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
  // An instance exists (zwnet_init returned its handle).
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;

  std::shared_ptr<Visitors> visitors_;
  VisitorCache visitor_cache_;

  NodeTree tree_;
  Subscriptions subscriptions_;
  ProvisioningLists provisioning_;
  std::unique_ptr<LibraryEvents> events_;
  // The inclusion tasks' threads: one runs per inclusion, and one that ended may still be
  // on its way out when the next starts. Last, so that they are joined first.
  BackgroundThreads add_tasks_{8};
};

// Reads the awaited answer: subscribes with `filter`, sends `request`, and waits for a
// value that `match` accepts (false: the awaited value; true: keep waiting), for
// RETRY_GET_TIMEOUT (a duration, 5 s when unset or unreadable) per attempt, sending again
// after a time-out up to RETRY_GET_COUNT times (1 when unset or unreadable). A request
// error ends it at once; the last time-out is kDeadlineExceeded; the end of ctx ends the
// wait with ctx's error.
Error RetryGet(const Ctx& ctx, LibraryCalls& network, SubscriptionFilter filter,
               const std::function<Error()>& request,
               const std::function<bool(const Published&)>& match);

// RetryGet for the values of kind T (the filter's kind is set to T's): `match` sees each as
// a T.
template <typename T>
Error RetryGetOf(const Ctx& ctx, LibraryCalls& network, SubscriptionFilter filter,
                 const std::function<Error()>& request,
                 const std::function<bool(const T&)>& match) {
  filter.Kind = KindOf<T>();
  return RetryGet(ctx, network, std::move(filter), request, [&match](const Published& v) {
    const T* t = std::get_if<T>(&v.Value);
    return t == nullptr || match(*t);
  });
}

// The internal address of a node's endpoint.
core::Metadata ZWaveAddress(int node, int ep);

// A Z-Wave duration byte: 1-127 seconds, 128-253 minutes (value - 127), else none.
std::chrono::seconds DecodeDuration(uint8_t d);

// "address outside subnet ..." and the other texts are built where they are answered.
// The device-record file the library reads at start: a new file under TMPDIR (else /tmp),
// mode 0600, holding {"device_records": []}; its path.
Result<std::string> InitConfigFile();

// The address as text (dotted IPv4 or IPv6).
std::string IPText(const std::vector<uint8_t>& ip);

}  // namespace hubwarden::zwave
