// The Z-Wave network of one driver run: it takes gateway addresses from the discovery,
// checks each against the allowed subnet, starts the library instance on the first good
// one, keeps the node tree and the one running network operation, and ends the instance
// at shutdown.
//
// Locks: `mu_` guards the flags, the node list and the operation slot; it is never held
// while waiting for a reader or calling a handler. Every library call takes a hold
// (LibraryHold) that Shutdown drains after clearing `initialized_` and before ending the
// instance; once Shutdown began no hold is granted, so library callbacks that arrive
// during the exit make no library calls and the exit cannot wait on itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/metadata.h"
#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/ipnet.h"
#include "bus/report_bus.h"
#include "log/logger.h"
#include "zwave/names.h"
#include "zwave/node.h"
#include "zwave/operation.h"
#include "zwave/port.h"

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
  std::mutex mu_;
  std::condition_variable cv_;
  int holders_ = 0;
  bool closed_ = false;
};

class Network : public NetworkEvents {
 public:
  struct Options {
    log::LoggerPtr logger;
    std::string dir;
    std::vector<uint8_t> psk;
    std::optional<IPNet> subnet;
    Chan<Addr> addr;
    std::shared_ptr<Emitter> emitter;
    Signal done;
    std::shared_ptr<Port> port;
    // Pause between home-id reads after the start.
    std::chrono::milliseconds home_id_poll{1000};
  };
  explicit Network(Options options);

  // The network loop: handles offered addresses one at a time until Shutdown.
  Error Run();
  // Handles one address and answers on `err_chan` (closing it last).
  void Init(int ipv4, const std::vector<uint8_t>& ip, const Chan<Error>& err_chan);
  bool Initialized();
  // Ends the loop, then the library instance (when one was started).
  void Shutdown();

  const log::LoggerPtr& logger() const { return logger_; }
  Port& port() { return *port_; }

  // ---- node tree
  Result<std::vector<Node>> ReadNodes(const Ctx& ctx);
  Result<Node> ReadNode(const Ctx& ctx, int id);
  Error UpdateNode(const Ctx& ctx, int id);
  Error WakeupGet(const Ctx& ctx, const agent::Metadata& address);
  struct EndpointRef {
    NodePtr node;
    const Endpoint* endpoint = nullptr;
  };
  Result<EndpointRef> GetEndpoint(const Ctx& ctx, const agent::Metadata& address);
  NodePtr getNode(int id);
  struct InterfaceRef {
    NodePtr node;
    const Endpoint* endpoint = nullptr;
    const Interface* interface = nullptr;
  };
  std::optional<InterfaceRef> getInterface(int id, int ep, CommandClass cc);
  // The node list as it is now.
  std::vector<NodePtr> Nodes();
  Result<std::vector<Node>> readNodes();
  Result<Node> readNode(int id);
  void updateMetadata(Node& node);
  void updateNodeStatus(int id, NodeStatus status);
  Error resetNodes();

  // ---- operation slot
  using StartFunc = std::function<Result<std::shared_ptr<NetworkOperation>>()>;
  Error startOperation(const Ctx& ctx, const StartFunc& start);
  void updateOperation(const OpStatus& status);
  Error Abort(const Ctx& ctx);
  std::shared_ptr<NetworkOperation> CurrentOperation();

  // ---- library callbacks
  void networkNotifyCb(uint8_t op, uint32_t status) override;
  void networkNotifyHealthCheckProgressCb(uint8_t op, uint32_t status, uint16_t count,
                                          uint16_t total) override;
  void networkNotifyHealthCheckCompletedCb(uint8_t op, uint32_t status,
                                           std::vector<HealthEntry> nodes) override;
  void networkNodeCb(uint16_t node_id, int status) override;
  void networkApplTxCb(uint8_t status) override;
  void networkUnhandledCmdCb(uint16_t node_id, uint8_t ep_id,
                             std::vector<uint8_t> frame) override;

  void notifyCb(Operation op, OperationStatus status, const OpStatus& value);
  void handleOperation(Operation op, OperationStatus status, const OpStatus& value);
  void handleNodeStatus(int node_id, NodeStatus status);

 private:
  Error init(int ipv4, const std::vector<uint8_t>& ip);
  Error networkInitFunc(int ipv4, const std::vector<uint8_t>& ip, const std::string& path);
  void startUp();
  Node createNode(const zl::_zwnoded& desc);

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

  std::mutex mu_;
  bool initialized_ = false;
  bool started_ = false;   // an instance exists (zwnet_init returned its handle)
  bool shut_down_ = false;
  std::vector<NodePtr> nodes_;
  std::shared_ptr<NetworkOperation> op_;
};

// "address outside subnet ..." and the other texts are built where they are answered.
// The device-record file the library reads at start: a new file under TMPDIR (else /tmp),
// mode 0600, holding {"device_records": []}; its path.
Result<std::string> initConfigFile();

// The address as text (dotted IPv4 or IPv6).
std::string IPText(const std::vector<uint8_t>& ip);

}  // namespace hubwarden::zwave
