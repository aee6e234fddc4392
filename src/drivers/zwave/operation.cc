// The operation slot (OperationSlot) and the network's use of it: at most one running
// network operation, started under the slot's lock, fed the library's status records
// without it; the status records' printed form.
#include "drivers/zwave/operation.h"

#include <fmt/format.h>

#include "drivers/zwave/error_code.h"
#include "drivers/zwave/network.h"

namespace hubwarden::zwave {

const Error ErrOperationClosed = Error::Sentinel("operation closed");

namespace {
// Left undefined on purpose of the look-up: GoString does not compile for a status type that has
// no HW_OP_STATUS_NAME line below.
template <typename T>
struct GoName;
#define HW_OP_STATUS_NAME(T)                 \
  template <>                                \
  struct GoName<T> {                         \
    static constexpr const char* kName = #T; \
  };
HW_OP_STATUS_NAME(OpStatusDone)
HW_OP_STATUS_NAME(OpStatusFailed)
HW_OP_STATUS_NAME(OpStatusAbort)
HW_OP_STATUS_NAME(OpStatusNode)
HW_OP_STATUS_NAME(OpStatusAddNodeProtocolDone)
HW_OP_STATUS_NAME(OpStatusAddNodeGetNodeInfo)
HW_OP_STATUS_NAME(OpStatusAddNodeProtocolStart)
HW_OP_STATUS_NAME(OpStatusNetworkTopologyUpdateStarted)
HW_OP_STATUS_NAME(OpStatusNodeNeighborUpdateStarted)
HW_OP_STATUS_NAME(OpStatusNodeInformationUpdateStarted)
HW_OP_STATUS_NAME(OpStatusHealthCheckStarted)
HW_OP_STATUS_NAME(OpStatusHealthCheckProgress)
HW_OP_STATUS_NAME(OpStatusHealthCheckCompleted)
HW_OP_STATUS_NAME(OpProbeDone)
#undef HW_OP_STATUS_NAME

std::string Fields(const OpStatusFailed& s) {
  // The `:?` format puts the message in quotes and escapes it, so a message of busy prints as
  // Err:"busy".
  return s.Err ? fmt::format("Err:{:?}", s.Err.Message()) : "Err:error(nil)";
}
std::string Fields(const OpStatusNode& s) { return fmt::format("NodeID:{}", s.NodeID); }
std::string Fields(const OpStatusHealthCheckProgress& s) {
  return fmt::format("Count:{}, Total:{}", s.Count, s.Total);
}
std::string Fields(const OpStatusHealthCheckCompleted& s) {
  std::vector<std::string> nodes;
  for (const NodeHealthStatus& n : s.Nodes) {
    nodes.push_back(fmt::format("zwave.NodeHealthStatus{{NodeID:{}, Category:{}, Value:{}}}",
                                n.NodeID, static_cast<int>(n.Category), n.Value));
  }
  return fmt::format("Nodes:[]zwave.NodeHealthStatus{{{}}}", fmt::join(nodes, ", "));
}
std::string Fields(const OpProbeDone& s) {
  return fmt::format("Status:{}", static_cast<int>(s.Status));
}
// Chosen only when no overload above fits the type, so a status prints with empty braces. A status
// that gains fields needs its own overload, or they are left out of the log.
template <typename T>
std::string Fields(const T&) {
  return "";
}
}  // namespace

// An OpStatusNode with NodeID 7 gives zwave.OpStatusNode{NodeID:7}, and an OpStatusDone gives
// zwave.OpStatusDone{}.
std::string GoString(const OpStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else {
          return fmt::format("zwave.{}{{{}}}", GoName<T>::kName, Fields(s));
        }
      },
      status);
}

Error OperationSlot::Start(const StartFunc& start) {
  MutexLock l(mu_);
  // `start` runs with the lock held, so two starts cannot overlap, and it must not call back into
  // this slot. If it fails, the operation already in the slot stays there and keeps running.
  auto op = start();
  if (!op) return op.error();
  if (closed_) {
    (*op)->Close();
    return ErrOperationClosed;
  }
  // The earlier operation is closed only now, after its successor has started.
  if (op_) op_->Close();
  op_ = std::move(*op);
  return {};
}

void OperationSlot::Update(Network& network, const OpStatus& status) {
  std::shared_ptr<NetworkOperation> op;
  {
    MutexLock l(mu_);
    // The shared pointer is copied so that the operation outlives the lock: it stays alive through
    // its Update even if another thread replaces it or closes the slot meanwhile.
    op = op_;
  }
  if (!op) return;
  const std::string name = op->Name();
  logger_->Debugf("update operation, name={},value={}", name, GoString(status));
  OpState st = op->Update(network, status);
  if (st == OpStateComplete) {
    logger_->Debugf("operation complete, name={}", name);
    MutexLock l(mu_);
    // Another operation may have been started while Update ran without the lock. The comparison
    // keeps a finished operation from clearing its successor out of the slot.
    if (op_ == op) op_.reset();
  } else {
    logger_->Debugf("operation continue, name={}", name);
  }
}

std::shared_ptr<NetworkOperation> OperationSlot::Current() {
  MutexLock l(mu_);
  return op_;
}

std::shared_ptr<NetworkOperation> OperationSlot::Close() {
  MutexLock l(mu_);
  closed_ = true;
  // The move leaves the slot empty. The operation is handed over without its own Close having been
  // called, so that is left to the caller. From here on Start refuses with ErrOperationClosed.
  return std::move(op_);
}

// ---- the network's slot

Error Network::StartOperation(const Ctx&, const StartFunc& start) {
  // The library hold is taken under the slot's lock: Shutdown closes the slot before it
  // drains the holds, so an operation started here is one Shutdown closes.
  return slot_.Start([&]() -> Result<std::shared_ptr<NetworkOperation>> {
    if (!Initialized()) return Fail(Error("network not initialized"));
    Hold hold(hold_);
    if (!hold) return Fail(Error("network not initialized"));
    // `hold` lives until this returns, so the library stays held for the whole of `start`.
    return start();
  });
}

void Network::UpdateOperation(const OpStatus& status) { slot_.Update(*this, status); }

std::shared_ptr<NetworkOperation> Network::CurrentOperation() { return slot_.Current(); }

Error Network::Abort(const Ctx&) {
  logger_->Debugf("network abort");
  int rc;
  {
    Hold hold(hold_);
    if (!hold || !Initialized()) return Error("network not initialized");
    logger_->Debugf("network abort");
    // The hold ends with this block, so the operation gets its abort status below without it.
    rc = port_->network_abort();
  }
  Error err = CodeError(rc);
  logger_->Debugf("network abort, err={}", err ? err.Message() : std::string());
  // The running operation is told of the abort even when the library call failed; the error goes
  // to the caller only afterwards.
  UpdateOperation(OpStatusAbort{});
  logger_->Debugf("network abort, updated");
  if (err) return Wrap(err, "network_abort");
  return {};
}

}  // namespace hubwarden::zwave
