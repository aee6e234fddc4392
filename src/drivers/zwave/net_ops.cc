// Network management operations and their start functions on the network.
#include "drivers/zwave/net_ops.h"

#include <type_traits>

#include "base/mutex.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/library_events.h"
#include "drivers/zwave/network.h"

namespace hubwarden::zwave {

const Error ErrAborted = Error::Sentinel("aborted");

namespace {
// Used where the kind of a status is all that matters; where a field of the record is needed, the
// code calls std::get_if instead.
template <typename T>
bool IsA(const OpStatus& s) {
  return std::holds_alternative<T>(s);
}
// Without an error the text is empty, so the log line of such a call ends at "err=".
std::string ErrText(const Error& e) { return e ? e.Message() : std::string(); }
// A result record with one field set.
template <typename T, typename F>
T Make(F set) {
  // The fields that `set` leaves alone keep their defaults, and readers rely on that to tell
  // results apart: an AddResult with neither Status nor Err counts as the final device list.
  T r;
  set(r);
  return r;
}
// The start function of the operations whose glue call is logged at debug level:
// "<what>" before the call, "<what>, err=<code>" after it; a nonzero code is the error.
template <typename Op>
Network::StartFunc DebugStart(log::Logger& logger, const std::string& what, std::shared_ptr<Op> op,
                              std::function<int()> call) {
  // The logger is captured by reference, so the returned function must not outlive it. The
  // operation and the text are owned by the closure.
  return [&logger, what, op = std::move(op),
          call = std::move(call)]() -> Result<std::shared_ptr<NetworkOperation>> {
    logger.Debugf("{}", what);
    const int rc = call();
    Error e = CodeError(rc);
    logger.Debugf("{}, err={}", what, ErrText(e));
    // The raw code decides, and the operation is returned only for 0. With any other code the
    // caller gets the error and no operation.
    if (rc != 0) return Fail(e);
    return op;
  };
}
}  // namespace

std::vector<RemovedDevice> RemovedDevices(const Node& node) {
  std::vector<RemovedDevice> out;
  out.reserve(node.Endpoints.size());
  // A node 7 with endpoints 0 and 1 gives {7, 0} and {7, 1}; a node without endpoints gives an
  // empty list.
  for (const Endpoint& ep : node.Endpoints) out.push_back({node.NodeID, ep.EndpointID});
  return out;
}

// ---- inclusion

OpAddNode::OpAddNode(Ctx ctx, log::LoggerPtr logger)
    : ctx_(ctx), logger_(logger->With({{"operation", "add node"}})), result_(ctx) {}

void OpAddNode::Close() {
  // The queue first: the task's own end (Finish) must not come before it.
  result_.Close();
  // Both waits include done_, so this releases a callback thread that is blocked in Send as well
  // as a task that is blocked in Recv.
  done_.Close();
}

OpState OpAddNode::Update(Network& network, const OpStatus& status) {
  // Refused at once once the task has ended: a later node-added status (SmartStart,
  // another controller) must not hold the callback thread.
  operationUpdate u{network.shared_from_this(), status};
  // Success only means that the task took the status. Judging it is left to Run, so even a failed
  // or done status is answered with continue here. The operation reports complete when the
  // hand-over is cut short by Close, by its context or by the end of the task.
  if (update_.Send(std::move(u), Until().Or(done_).Or(ctx_).Or(ended_))) return OpStateContinue;
  return OpStateComplete;
}

Error OpAddNode::Start(BackgroundThreads& owner) {
  return owner.Start([self = shared_from_this()](std::stop_token stop) {
    // Registered before Run so that no stop is missed: if the stop was requested earlier, the
    // constructor calls Close at once. The destructor waits for a callback still running on
    // another thread, and the closure releases `self` only after that, so Close does not run on a
    // destroyed operation.
    std::stop_callback close(stop, [&self] { self->Close(); });
    self->Run();
  });
}

// Handles one status at a time until a failed or done status, or until Close or the context ends
// the wait. Protocol steps are passed on to the reader, a node status only records the id, and a
// record of any other kind is skipped.
void OpAddNode::Run() {
  while (true) {
    auto got = update_.Recv(Until().Or(done_).Or(ctx_));
    if (got.status != decltype(update_)::Status::kValue) break;
    const OpStatus x = std::move(got.value->x);
    // The task holds its own reference, which keeps the network alive during the reads in addNode,
    // when the callback thread has long left Update.
    std::shared_ptr<Network> n = std::move(got.value->n);
    bool final = false;
    if (const auto* node = std::get_if<OpStatusNode>(&x)) {
      logger_->Log({{"status", "node"}, {"id", node->NodeID}});
      // Kept for addNode, because the done status is not asked for an id. A later node status
      // replaces the value.
      node_id_ = node->NodeID;
    } else if (IsA<OpStatusAddNodeProtocolStart>(x)) {
      logger_->Log({{"status", "node protocol start"}});
      result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Status = x; }));
    } else if (IsA<OpStatusAddNodeGetNodeInfo>(x)) {
      logger_->Log({{"status", "get node info"}});
      result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Status = x; }));
    } else if (IsA<OpStatusAddNodeProtocolDone>(x)) {
      logger_->Log({{"status", "node protocol done"}});
      result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Status = x; }));
    } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
      logger_->Log({{"status", "failed"}, {"err", f->Err}});
      result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Err = f->Err; }));
      final = true;
    } else if (IsA<OpStatusDone>(x)) {
      logger_->Log({{"status", "done"}});
      auto node = addNode(*n);
      if (!node) {
        // A node that cannot be read or set up still ends the inclusion; the reader gets the error
        // in place of the devices.
        result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Err = node.error(); }));
      } else {
        // The mapping uses the node that addNode returned, after its set-up. If the network has no
        // visitors the list is empty, and the reader still gets a final result.
        std::vector<DevicePtr> devices = n->NodeDevices(*node);
        logger_->Log({{"status", "done"}, {"id", node->NodeID}, {"devices", devices.size()}});
        result_.Deliver(Make<AddResult>([&](AddResult& r) { r.Devices = std::move(devices); }));
      }
      final = true;
    }
    if (final) break;
  }
  // Also reached when the loop ended without a final status. The queue is finished before ended_
  // is raised, so whoever waits on Ended() comes after the last delivery.
  result_.Finish();
  ended_.Close();
}

// Works in a fixed order: read the node from the library, set it up, then put it in the network's
// list. An error in either of the first two steps returns early, so a node that could not be read
// or walked is not listed.
Result<Node> OpAddNode::addNode(Network& network) {
  const int id = node_id_;
  logger_->Log({{"msg", "read node"}, {"id", id}});
  auto node = network.ReadLibraryNode(id);
  if (!node) {
    logger_->Log({{"msg", "cannot read node"}, {"err", node.error()}});
    return node;
  }
  logger_->Log({{"msg", "walk node"}, {"id", node->NodeID}});
  // The set-up fills this local node, which the rest of the network cannot see until AppendNode
  // stores a copy of it.
  if (Error err = network.SetupNode(*node, true)) {
    logger_->Log({{"msg", "cannot walk node"}, {"id", node->NodeID}, {"err", err}});
    return Fail(err);
  }
  network.AppendNode(*node);
  return node;
}

Result<std::shared_ptr<OpAddNode>> Network::Add(const Ctx& ctx, AddMode mode) {
  logger_->Log({{"msg", "network add"}, {"mode", static_cast<int>(mode)}});
  auto op = std::make_shared<OpAddNode>(ctx, logger_);
  Error err = StartOperation(ctx, [&]() -> Result<std::shared_ptr<NetworkOperation>> {
    logger_->Log({{"msg", "network add"}});
    // S2 has to be asked for; every other mode value takes the classic call.
    const int rc = mode == AddModeS2 ? port_->network_add_s2() : port_->network_add();
    if (rc != 0) {
      Error e = CodeError(rc);
      logger_->Log({{"msg", "network add"}, {"err", e}});
      return Fail(e);
    }
    return op;
  });
  if (err) return Fail(Wrap(err, "network_add"));
  // The library may report a status before this task runs. It is not lost: the channel has no
  // buffer, so Update waits until the task receives.
  if (Error started = op->Start(add_tasks_)) {
    // Without a task nobody would receive, so closing releases a callback thread that may already
    // be waiting in Update.
    op->Close();
    return Fail(Wrap(started, "network_add"));
  }
  return op;
}

// ---- exclusion

OpState OpRemoveNode::Update(Network& network, const OpStatus& x) {
  if (IsA<std::monostate>(x)) return OpStateContinue;
  if (const auto* node = std::get_if<OpStatusNode>(&x)) {
    logger_->Log({{"status", "node"}, {"id", node->NodeID}});
    node_id_ = node->NodeID;
    return OpStateContinue;
  }
  if (IsA<OpStatusAbort>(x)) {
    logger_->Log({{"status", "abort"}});
    ch_.Deliver(Make<RemoveResult>([&](RemoveResult& r) { r.Err = ErrAborted; }));
  } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
    logger_->Log({{"status", "failed"}, {"err", f->Err}});
    ch_.Deliver(Make<RemoveResult>([&](RemoveResult& r) { r.Err = f->Err; }));
  } else if (IsA<OpStatusDone>(x)) {
    logger_->Log({{"status", "done"}, {"id", node_id_}});
    RemoveResult r;
    // An id of 0 means that no node status came before done, so there is nothing to take from the
    // tree. The device list then stays empty, as it does when the tree does not hold the node, and
    // ExcludeClient reports an empty list as not found.
    if (node_id_ != 0) {
      if (NodePtr gone = network.TakeNode(node_id_)) r.Devices = RemovedDevices(*gone);
    }
    ch_.Deliver(std::move(r));
  } else {
    return OpStateContinue;
  }
  // Reached after abort, failed and done, each of which has delivered one result. Finish has to
  // follow that delivery, because it marks the end for the reader.
  ch_.Finish();
  return OpStateComplete;
}

// Unlike the inclusion this needs no task of its own: Update only takes the node out of the tree,
// without reading from the device, and can do so on the callback thread.
Result<std::shared_ptr<OpRemoveNode>> Network::Remove(const Ctx& ctx) {
  logger_->Log({{"msg", "network remove"}});
  auto op = std::make_shared<OpRemoveNode>(ctx, logger_->With({{"operation", "remove node"}}));
  Error err = StartOperation(ctx, [&]() -> Result<std::shared_ptr<NetworkOperation>> {
    logger_->Log({{"msg", "network remove"}});
    if (int rc = port_->network_remove(); rc != 0) {
      Error e = CodeError(rc);
      logger_->Log({{"msg", "network remove"}, {"err", e}});
      return Fail(e);
    }
    return op;
  });
  if (err) return Fail(Wrap(err, "network_remove"));
  return op;
}

// ---- failed-node removal

OpState OpRemoveFailedNode::Update(Network& network, const OpStatus& x) {
  if (IsA<OpStatusDone>(x)) {
    logger_->Log({{"status", "done"}, {"id", node_id_}});
    RemoveFailedResult r;
    // The caller named the id at the start, so no node status is needed to learn it. If the tree
    // has no such node, the result is a success with no devices.
    if (NodePtr gone = network.TakeNode(node_id_)) r.Devices = RemovedDevices(*gone);
    ch_.Deliver(std::move(r));
  } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
    logger_->Log({{"status", "failed"}, {"err", f->Err}});
    ch_.Deliver(Make<RemoveFailedResult>([&](RemoveFailedResult& r) { r.Err = f->Err; }));
  } else {
    return OpStateContinue;
  }
  ch_.Finish();
  return OpStateComplete;
}

Result<std::shared_ptr<OpRemoveFailedNode>> Network::RemoveFailed(const Ctx& ctx, uint16_t id) {
  logger_->Debugf("network remove failed, id={}", id);
  auto op = std::make_shared<OpRemoveFailedNode>(
      ctx, logger_->With({{"operation", "remove failed node"}}), id);
  Error err = StartOperation(ctx, DebugStart(*logger_, "network remove failed", op, [this, id] {
                               return port_->network_remove_failed(id);
                             }));
  if (err) return Fail(Wrap(err, "network_remove_failed"));
  return op;
}

// ---- reset

OpReset::OpReset(Ctx, log::LoggerPtr logger)
    : logger_(std::move(logger)), future_(promise_.get_future().share()) {}

// The first outcome wins. Update, Close and the destructor all end here, possibly on different
// threads, and a second set_value on a std::promise would throw. A Close after a finished reset
// therefore leaves its answer as it was.
void OpReset::Set(Error err) {
  MutexLock l(mu_);
  if (set_) return;
  set_ = true;
  promise_.set_value(std::move(err));
}

OpState OpReset::Update(Network& network, const OpStatus& x) {
  if (IsA<OpStatusAbort>(x)) {
    logger_->Log({{"status", "abort"}});
    Set(ErrAborted);
  } else if (IsA<OpStatusDone>(x)) {
    logger_->Log({{"status", "done"}});
    // The library's done is not yet success: the caller gets whatever ResetNodes returns, which
    // may be an error.
    Set(network.ResetNodes());
  } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
    logger_->Log({{"status", "failed"}, {"err", f->Err}});
    Set(f->Err);
  } else {
    return OpStateContinue;
  }
  return OpStateComplete;
}

Result<std::shared_future<Error>> Network::Reset(const Ctx& ctx) {
  logger_->Debugf("network reset");
  auto op = std::make_shared<OpReset>(ctx, logger_->With({{"operation", "reset"}}));
  Error err = StartOperation(
      ctx, DebugStart(*logger_, "network reset", op, [this] { return port_->network_reset(); }));
  if (err) return Fail(Wrap(err, "network_reset"));
  // The caller holds only the future, not the operation. If the operation is released with no
  // outcome, its destructor stores ErrOperationClosed, so a waiter is still answered.
  return op->Future();
}

// ---- network update

OpState OpNetworkUpdate::Update(Network&, const OpStatus& x) {
  if (const auto* t = std::get_if<OpStatusNetworkTopologyUpdateStarted>(&x)) {
    // Each kind of started record fills its own optional field, and the reader tells the stage by
    // which field is set.
    ch_.Deliver(Make<NetworkUpdateResult>([&](NetworkUpdateResult& r) { r.Topology = *t; }));
    return OpStateContinue;
  }
  if (const auto* nb = std::get_if<OpStatusNodeNeighborUpdateStarted>(&x)) {
    ch_.Deliver(Make<NetworkUpdateResult>([&](NetworkUpdateResult& r) { r.Neighbor = *nb; }));
    return OpStateContinue;
  }
  if (const auto* ni = std::get_if<OpStatusNodeInformationUpdateStarted>(&x)) {
    ch_.Deliver(Make<NetworkUpdateResult>([&](NetworkUpdateResult& r) { r.NodeInfo = *ni; }));
    return OpStateContinue;
  }
  if (IsA<OpStatusDone>(x)) {
    // Success is delivered as a result of its own ahead of Finish; UpdateClient turns it into the
    // end of the stream.
    ch_.Deliver(Make<NetworkUpdateResult>([&](NetworkUpdateResult& r) { r.Complete = true; }));
    ch_.Finish();
  } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
    ch_.Deliver(Make<NetworkUpdateResult>([&](NetworkUpdateResult& r) { r.Err = f->Err; }));
    ch_.Finish();
  }
  // Any other record completes the operation without a delivery.
  return OpStateComplete;
}

Result<std::shared_ptr<OpNetworkUpdate>> Network::Update(const Ctx& ctx) {
  logger_->Debugf("network update");
  auto op = std::make_shared<OpNetworkUpdate>(ctx);
  Error err = StartOperation(
      ctx, DebugStart(*logger_, "network update", op, [this] { return port_->network_update(); }));
  if (err) return Fail(Wrap(err, "network update"));
  return op;
}

// ---- health check

OpState OpHealthCheck::Update(Network&, const OpStatus& x) {
  if (const auto* s = std::get_if<OpStatusHealthCheckStarted>(&x)) {
    ch_.Deliver(Make<HealthCheckResult>([&](HealthCheckResult& r) { r.Started = *s; }));
    return OpStateContinue;
  }
  if (const auto* p = std::get_if<OpStatusHealthCheckProgress>(&x)) {
    ch_.Deliver(Make<HealthCheckResult>([&](HealthCheckResult& r) { r.Progress = *p; }));
    return OpStateContinue;
  }
  if (const auto* c = std::get_if<OpStatusHealthCheckCompleted>(&x)) {
    ch_.Deliver(Make<HealthCheckResult>([&](HealthCheckResult& r) { r.Completed = *c; }));
    ch_.Finish();
  } else if (const auto* f = std::get_if<OpStatusFailed>(&x)) {
    ch_.Deliver(Make<HealthCheckResult>(
        [&](HealthCheckResult& r) { r.Err = Wrap(f->Err, "healthcheck failed"); }));
    ch_.Finish();
  }
  // Only the started and progress records keep the operation running; any other record ends it.
  return OpStateComplete;
}

Result<std::shared_ptr<OpHealthCheck>> Network::HealthCheck(const Ctx& ctx) {
  logger_->Debugf("network healthcheck");
  auto op = std::make_shared<OpHealthCheck>(ctx);
  Error err = StartOperation(ctx, DebugStart(*logger_, "network healthcheck", op,
                                             [this] { return port_->network_healthcheck(); }));
  if (err) return Fail(Wrap(err, "network healthcheck"));
  return op;
}

// ---- probe

OpState OpProbe::Update(Network&, const OpStatus& x) {
  // Waits for the record that networkProbeCb posts; other statuses leave the probe running.
  const auto* done = std::get_if<OpProbeDone>(&x);
  if (!done) return OpStateContinue;
  ch_.Deliver(done->Status);
  ch_.Finish();
  return OpStateComplete;
}

Result<std::shared_ptr<OpProbe>> Network::Probe(const Ctx& ctx) {
  auto op = std::make_shared<OpProbe>(ctx);
  Error err = StartOperation(ctx, [&]() -> Result<std::shared_ptr<NetworkOperation>> {
    logger_->Log({{"msg", "network probe"}});
    const int rc = port_->network_probe();
    logger_->Log({{"msg", "network probe"}, {"err", CodeError(rc)}});
    if (rc != 0) return Fail(Wrap(CodeError(rc), "network probe"));
    return op;
  });
  // Passed on as it is, because the start function has already wrapped a failed library call.
  // Wrapping here too would repeat the "network probe" text.
  if (err) return Fail(err);
  return op;
}

void Network::LibraryEvents::networkProbeCb(uint8_t status) {
  n_.logger_->Debugf("probe cb, status: {}", unsigned{status});
  // Maps the callback's byte to a NetworkStatus: 0 gives the value 1 and any other byte the value
  // 2, so a status of 5 gives 2. The record reaches the reader through OpProbe::Update.
  n_.UpdateOperation(OpProbeDone{static_cast<NetworkStatus>(status == 0 ? 1 : 2)});
}

// ---- node list changes of the operations

NodePtr Network::TakeNode(int id) {
  // The tree changes first and the visitor goes after it, so a visitor cached from the old node up
  // to that moment is dropped too. This happens even if the tree had no such node, in which case
  // the result is null.
  NodePtr gone = tree_.Take(id);
  DropVisitor(id);
  return gone;
}

void Network::AppendNode(Node node) {
  // Read before the move below, after which `node` must not be relied on.
  const int id = node.NodeID;
  tree_.Append(std::move(node));
  // The id may have belonged to an earlier node, whose cached visitor must not serve the new one.
  DropVisitor(id);
}

std::vector<DevicePtr> Network::NodeDevices(const Node& node) {
  return visitors_ ? visitors_->MapNode(node) : std::vector<DevicePtr>{};
}

}  // namespace hubwarden::zwave
