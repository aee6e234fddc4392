// Network management operations: inclusion, exclusion, failed-node removal, reset,
// network update, health check and the gateway probe. Each runs in the network's
// operation slot; the library's statuses reach it through Update on the callback thread
// and its results reach one reader through a result queue (a promise for the reset).
//
// Inclusion hands every status to a task of its own (the hand-over makes the callback
// thread wait until the task takes it), so that the set-up reads of the new node, which
// wait for answers on the callback thread, run after the final status has freed it. Once
// the task has ended, further statuses are refused at once and the operation leaves the
// slot.
//
// Shutdown closes the running operation and joins the inclusion tasks. The reset answers
// a std::shared_future<Error> (no error: success; "operation closed" when replaced).
// Exclusion, failed-node removal and inclusion drop the node id's cached visitor.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "drivers/zwave/node.h"
#include "drivers/zwave/operation.h"
#include "util/log/logger.h"

namespace ostrelpb {
class Device;
}

namespace hubwarden::zwave {

using DevicePtr = std::shared_ptr<ostrelpb::Device>;

enum AddMode : int { AddModeClassic = 0, AddModeS2 = 1 };

// One inclusion result: an error, a progress status, or (neither) the new devices.
struct AddResult {
  std::vector<DevicePtr> Devices;
  OpStatus Status;  // monostate: none
  Error Err;
  bool Wakeup = false;
};

// The address of a device that left with its node.
struct RemovedDevice {
  int NodeID = 0;
  int EndpointID = 0;
};
struct RemoveResult {
  std::vector<RemovedDevice> Devices;
  Error Err;
};
using RemoveFailedResult = RemoveResult;

struct NetworkUpdateResult {
  std::optional<OpStatusNetworkTopologyUpdateStarted> Topology;
  std::optional<OpStatusNodeNeighborUpdateStarted> Neighbor;
  std::optional<OpStatusNodeInformationUpdateStarted> NodeInfo;
  bool Complete = false;
  Error Err;
};

struct HealthCheckResult {
  std::optional<OpStatusHealthCheckStarted> Started;
  std::optional<OpStatusHealthCheckProgress> Progress;
  std::optional<OpStatusHealthCheckCompleted> Completed;
  Error Err;
};

// "aborted": an exclusion or a reset ended by Abort.
extern const Error ErrAborted;

class OpAddNode final : public NetworkOperation, public std::enable_shared_from_this<OpAddNode> {
 public:
  OpAddNode(Ctx ctx, log::LoggerPtr logger);
  void Close() override;
  std::string Name() const override { return "include"; }
  OpState Update(Network& network, const OpStatus& status) override;
  // Starts the inclusion task on a thread of `owner` that holds the operation until it ends;
  // the owner's stop closes the operation, which ends the task.
  Error Start(BackgroundThreads& owner);
  Result<std::optional<AddResult>> Recv(const Ctx& ctx) { return result_.Recv(ctx); }
  // Raised when the inclusion task has ended.
  const Signal& Ended() const { return ended_; }

 private:
  struct operationUpdate {
    std::shared_ptr<Network> n;
    OpStatus x;
  };
  void Run();
  Result<Node> addNode(Network& network);

  Ctx ctx_;
  log::LoggerPtr logger_;
  Chan<operationUpdate> update_{0};
  ResultQueue<AddResult> result_;
  Signal done_;
  Signal ended_;
  std::atomic<int> node_id_{0};
};

class OpRemoveNode final : public NetworkOperation {
 public:
  OpRemoveNode(Ctx ctx, log::LoggerPtr logger) : ctx_(ctx), logger_(std::move(logger)), ch_(ctx) {}
  void Close() override { ch_.Close(); }
  std::string Name() const override { return "exclude"; }
  OpState Update(Network& network, const OpStatus& status) override;
  Result<std::optional<RemoveResult>> Recv(const Ctx& ctx) { return ch_.Recv(ctx); }

 private:
  Ctx ctx_;
  log::LoggerPtr logger_;
  ResultQueue<RemoveResult> ch_;
  int node_id_ = 0;  // the callback thread's only
};

class OpRemoveFailedNode final : public NetworkOperation {
 public:
  OpRemoveFailedNode(Ctx ctx, log::LoggerPtr logger, uint16_t node_id)
      : logger_(std::move(logger)), ch_(ctx), node_id_(node_id) {}
  void Close() override { ch_.Close(); }
  std::string Name() const override { return "remove-failed"; }
  OpState Update(Network& network, const OpStatus& status) override;
  Result<std::optional<RemoveFailedResult>> Recv(const Ctx& ctx) { return ch_.Recv(ctx); }

 private:
  log::LoggerPtr logger_;
  ResultQueue<RemoveFailedResult> ch_;
  uint16_t node_id_;
};

// The reset's one result: no error is success. Closed early or dropped without a final
// status, it answers ErrOperationClosed.
class OpReset final : public NetworkOperation {
 public:
  OpReset(Ctx, log::LoggerPtr logger);
  ~OpReset() override { Set(ErrOperationClosed); }
  void Close() override { Set(ErrOperationClosed); }
  std::string Name() const override { return "reset"; }
  OpState Update(Network& network, const OpStatus& status) override;
  std::shared_future<Error> Future() const { return future_; }

 private:
  void Set(Error err);
  log::LoggerPtr logger_;
  Mutex mu_;
  bool set_ ABSL_GUARDED_BY(mu_) = false;
  std::promise<Error> promise_;
  std::shared_future<Error> future_;
};

class OpNetworkUpdate final : public NetworkOperation {
 public:
  explicit OpNetworkUpdate(Ctx ctx) : ch_(ctx) {}
  void Close() override { ch_.Close(); }
  std::string Name() const override { return "network update"; }
  OpState Update(Network& network, const OpStatus& status) override;
  Result<std::optional<NetworkUpdateResult>> Recv(const Ctx& ctx) { return ch_.Recv(ctx); }

 private:
  ResultQueue<NetworkUpdateResult> ch_;
};

class OpHealthCheck final : public NetworkOperation {
 public:
  explicit OpHealthCheck(Ctx ctx) : ch_(ctx) {}
  void Close() override { ch_.Close(); }
  std::string Name() const override { return "healthcheck"; }
  OpState Update(Network& network, const OpStatus& status) override;
  Result<std::optional<HealthCheckResult>> Recv(const Ctx& ctx) { return ch_.Recv(ctx); }

 private:
  ResultQueue<HealthCheckResult> ch_;
};

class OpProbe final : public NetworkOperation {
 public:
  explicit OpProbe(Ctx ctx) : ch_(ctx) {}
  void Close() override { ch_.Close(); }
  std::string Name() const override { return "probe"; }
  OpState Update(Network& network, const OpStatus& status) override;
  Result<std::optional<NetworkStatus>> Recv(const Ctx& ctx) { return ch_.Recv(ctx); }

 private:
  ResultQueue<NetworkStatus> ch_;
};

// One removed device per endpoint of the node, in endpoint order.
std::vector<RemovedDevice> RemovedDevices(const Node& node);

}  // namespace hubwarden::zwave
