// Network operations: the status records the library bridge hands to the running
// operation, the operation interface, the network's slot for the one that runs, and the
// result queue through which an operation hands results to its reader.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {

class Network;

struct OpStatusDone {};
struct OpStatusFailed {
  Error Err;
};
struct OpStatusAbort {};
struct OpStatusNode {
  int NodeID = 0;
};
struct OpStatusAddNodeProtocolDone {};
struct OpStatusAddNodeGetNodeInfo {};
struct OpStatusAddNodeProtocolStart {};
struct OpStatusNetworkTopologyUpdateStarted {};
struct OpStatusNodeNeighborUpdateStarted {};
struct OpStatusNodeInformationUpdateStarted {};
struct OpStatusHealthCheckStarted {};
struct OpStatusHealthCheckProgress {
  int Count = 0;
  int Total = 0;
};
enum HealthCategory : int32_t {};
struct NodeHealthStatus {
  int NodeID = 0;
  HealthCategory Category{};
  int Value = 0;
};
struct OpStatusHealthCheckCompleted {
  std::vector<NodeHealthStatus> Nodes;
};
enum NetworkStatus : int32_t {};
struct OpProbeDone {
  NetworkStatus Status{};
};

// One status record; monostate is the empty record.
using OpStatus =
    std::variant<std::monostate, OpStatusDone, OpStatusFailed, OpStatusAbort, OpStatusNode,
                 OpStatusAddNodeProtocolDone, OpStatusAddNodeGetNodeInfo,
                 OpStatusAddNodeProtocolStart, OpStatusNetworkTopologyUpdateStarted,
                 OpStatusNodeNeighborUpdateStarted, OpStatusNodeInformationUpdateStarted,
                 OpStatusHealthCheckStarted, OpStatusHealthCheckProgress,
                 OpStatusHealthCheckCompleted, OpProbeDone>;

// The record with its type and field names: zwave.OpStatusNode{NodeID:5}.
std::string GoString(const OpStatus& status);

enum OpState : int { OpStateComplete = 0, OpStateContinue = 1 };

class NetworkOperation {
 public:
  virtual ~NetworkOperation() = default;
  // Ends the operation's deliveries.
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  // Offers one status record; OpStateComplete clears the slot.
  virtual OpState Update(Network& network, const OpStatus& status) = 0;
};

// The one running operation of a network. An operation is started under the slot's lock, so
// that starts never overlap, and fed status records without it; the slot is closed once, at
// the network's shutdown.
class OperationSlot {
 public:
  using StartFunc = std::function<Result<std::shared_ptr<NetworkOperation>>()>;
  explicit OperationSlot(log::LoggerPtr logger) : logger_(std::move(logger)) {}

  // Runs `start` under the slot's lock and puts the operation it returns in the slot,
  // closing the one there; `start`'s error when it fails (the slot is left as it was).
  // Once the slot is closed the new operation is closed at once (ErrOperationClosed).
  Error Start(const StartFunc& start);
  // Offers the record to the running operation (none: dropped), outside the lock; the
  // operation's OpStateComplete clears the slot, unless another has started since.
  void Update(Network& network, const OpStatus& status);
  std::shared_ptr<NetworkOperation> Current();
  // Takes the running operation out (for its owner to close) and closes the slot.
  std::shared_ptr<NetworkOperation> Close();

 private:
  log::LoggerPtr logger_;
  Mutex mu_;
  std::shared_ptr<NetworkOperation> op_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// "operation closed": what a reader gets, once, when its operation was closed before it
// delivered its final result.
extern const Error ErrOperationClosed;

// The hand-over of an operation's results to its one reader. Deliver offers a value
// until the reader takes it, the operation's context ends or the queue is closed (then
// the value is dropped). Finish is the normal end after the last result; Close ends
// the queue early: a delivery under way is abandoned, and the reader gets
// ErrOperationClosed once and then the end.
template <typename T>
class ResultQueue {
 public:
  explicit ResultQueue(Ctx op_ctx) : ctx_(std::move(op_ctx)) {}

  bool Deliver(T value) { return ch_.Send(std::move(value), Until().Or(ctx_).Or(closed_)); }
  void Finish() {
    {
      MutexLock l(mu_);
      if (state_ == State::kOpen) state_ = State::kFinished;
    }
    ch_.Close();
  }
  void Close() {
    {
      MutexLock l(mu_);
      if (state_ == State::kOpen) state_ = State::kClosed;
    }
    closed_.Close();
    ch_.Close();
  }

  // The next result; none at the end; ErrOperationClosed once after an early close; the
  // reader's context error when it ends first.
  Result<std::optional<T>> Recv(const Ctx& ctx) {
    auto got = ch_.Recv(Until().Or(ctx));
    if (got.status == Chan<T>::Status::kValue) return std::optional<T>(std::move(*got.value));
    if (got.status == Chan<T>::Status::kEnded) return Fail(ctx.Err());
    MutexLock l(mu_);
    if (state_ == State::kClosed) {
      state_ = State::kReported;
      return Fail(ErrOperationClosed);
    }
    return std::optional<T>();
  }

 private:
  enum class State { kOpen, kFinished, kClosed, kReported };
  Ctx ctx_;
  Chan<T> ch_;
  Signal closed_;
  Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kOpen;
};

}  // namespace hubwarden::zwave
