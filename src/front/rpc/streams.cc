// The streaming methods: report subscription, inclusion and exclusion progress, network
// update and health check, node walk and logs, firmware upload and upgrade, heartbeat;
// and the unary methods of the Z-Wave service, which shares its object with its streams.
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "front/rpc/runtime.h"
#include "ostrelpb/admin.grpc.pb.h"
#include "ostrelpb/firmware.grpc.pb.h"
#include "ostrelpb/heartbeat.grpc.pb.h"
#include "ostrelpb/reports.grpc.pb.h"
#include "ostrelpb/zwave.grpc.pb.h"
#include "services/events/events.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::rpc {

namespace {

// A stream call as the producers on other threads see it: they may end it (an overflow)
// until the call's own thread has returned.
class StreamCall {
 public:
  // Holds the context without owning it. gRPC destroys the context once the handler has returned,
  // so the handler has to call Detach before it leaves.
  explicit StreamCall(grpc::ServerContext* sc) : sc_(sc) {}
  // Only the first overflow of an attached call reaches CancelCall. A producer that keeps pushing
  // into the full queue, or that is late and finds the context detached, returns without effect.
  void Overflow() {
    MutexLock l(mu_);
    if (!sc_ || overflowed_) return;
    overflowed_ = true;
    // Runs with mu_ held, so Detach cannot finish while the context is in use here. Cancelling
    // also fails a Write on which the call's own thread may be stuck behind a slow client.
    CancelCall(sc_, grpc::StatusCode::RESOURCE_EXHAUSTED, ErrStreamOverflow.Message());
  }
  // Once this returns, no producer can touch the context, even one that still holds the shared
  // StreamCall.
  void Detach() {
    MutexLock l(mu_);
    sc_ = nullptr;
  }

 private:
  // Guards the use of the context as well as the pointer to it; the cancel and the detach exclude
  // each other.
  Mutex mu_;
  grpc::ServerContext* sc_ ABSL_GUARDED_BY(mu_);
  bool overflowed_ ABSL_GUARDED_BY(mu_) = false;
};

// Pushes into the call's queue; an overflow ends the call.
template <typename T>
bool Offer(CallQueue<T>& q, StreamCall& call, T item) {
  // A false from Push is taken as an overflow. The item is then lost, which is acceptable because
  // the whole call ends with it.
  if (q.Push(std::move(item))) return true;
  call.Overflow();
  return false;
}

// --- reports ---

class ReportsConsumer final : public bus::Consumer {
 public:
  // Shares ownership of the queue and the call, so a report delivered while the handler is leaving
  // still finds both alive.
  ReportsConsumer(std::shared_ptr<CallQueue<bus::ReportPtr>> q, std::shared_ptr<StreamCall> call)
      : q_(std::move(q)), call_(std::move(call)) {}
  // Runs on the publisher's thread and writes nothing to the client itself; a slow client shows up
  // as a full queue and not as a publisher waiting on the network.
  void Consume(const bus::ReportPtr& report) override { Offer(*q_, *call_, report); }

 private:
  std::shared_ptr<CallQueue<bus::ReportPtr>> q_;
  std::shared_ptr<StreamCall> call_;
};

// Serves each subscriber with its own queue: the report bus fills it through a ReportsConsumer,
// and the handler's thread drains it into the writer. Because only that thread writes, the writer
// needs no lock.
class ReportsServer final : public ostrelpb::Reports::Service {
 public:
  explicit ReportsServer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  grpc::Status Subscribe(grpc::ServerContext* sc, const ostrelpb::ReportRequest*,
                         grpc::ServerWriter<ostrelpb::DeviceReport>* w) override {
    // The lambda's Error becomes the call's status through Runtime::Call. Each way out of the loop
    // sets result and falls through to the common cleanup, so the consumer is unregistered on
    // errors too.
    return rt_->Call(sc, "/ostrelpb.Reports/Subscribe", true, [&](const Ctx& ctx) -> Error {
      auto q = std::make_shared<CallQueue<bus::ReportPtr>>(kStreamQueue);
      auto call = std::make_shared<StreamCall>(sc);
      // The bus gets the consumer, while the handler keeps the queue and the call. From here on
      // reports queue up even before the first Pop.
      auto unregister = rt_->Reports->Register(std::make_shared<ReportsConsumer>(q, call));
      Error result;
      for (bool more = true; more;) {
        bus::ReportPtr report;
        Error end;
        // Waits on the call's context as well as on the queue, so a subscriber that leaves while
        // no reports arrive still ends the loop with kCtxDone.
        switch (q->Pop(ctx, report, end)) {
          case CallQueue<bus::ReportPtr>::Next::kItem:
            // Write returns false once the stream is broken, which can be the client's doing or
            // the effect of StreamCall::Overflow. The two are told apart after the loop.
            if (!w->Write(*report)) {
              result = ErrSendFailed;
              more = false;
            }
            break;
          case CallQueue<bus::ReportPtr>::Next::kOverflow:
            result = ErrStreamOverflow;
            more = false;
            break;
          case CallQueue<bus::ReportPtr>::Next::kClosed:
            result = end;
            more = false;
            break;
          case CallQueue<bus::ReportPtr>::Next::kCtxDone:
            result = ctx.Err();
            more = false;
            break;
        }
      }
      // Unregister first to stop new deliveries, then detach, so that a delivery already under way
      // can no longer cancel a call that is finishing.
      unregister();
      call->Detach();
      // A failed send after an overflow is the overflow.
      if (Is(result, ErrSendFailed) && q->Overflowed()) result = ErrStreamOverflow;
      result = SendEnd(sc, result);
      // A client that cancels or runs into its deadline is a normal end of a subscription, so only
      // other errors are logged.
      if (result && !Is(result, kCanceled) && !Is(result, kDeadlineExceeded)) {
        rt_->Logger->Errorf("report send failed, err: {}", result);
      }
      return result;
    });
  }

 private:
  std::shared_ptr<Runtime> rt_;
};

// --- heartbeat ---

}  // namespace

// Echoes each message back to the client and resets the runtime's watchdog after each echo. It
// stands outside the unnamed namespace because NewHeartbeatServer names it in its signature.
class HeartbeatServer final : public ostrelpb::Heartbeat::Service {
 public:
  explicit HeartbeatServer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  grpc::Status HeartbeatStart(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<ostrelpb::HeartbeatMsg, ostrelpb::HeartbeatMsg>* s) override {
    return rt_->Call(sc, "/ostrelpb.Heartbeat/HeartbeatStart", true, [&](const Ctx& ctx) -> Error {
      auto& log = *rt_->Logger;
      log.Debugf("heartbeat, start");
      for (;;) {
        log.Debugf("heartbeat, recv");
        ostrelpb::HeartbeatMsg msg;
        // Read returns false both when the client has finished sending and when the call has
        // broken off. The context decides: if it is done, its error is returned, otherwise the end
        // counts as success.
        if (!s->Read(&msg)) {
          if (ctx.Done()) {
            log.Debugf("heartbeat, recv: {}", ctx.Err());
            return ctx.Err();
          }
          log.Debugf("heartbeat, eof");
          return {};
        }
        log.Debugf("heartbeat, send");
        if (!s->Write(msg)) {
          log.Debugf("heartbeat, send: {}", ErrSendFailed);
          return ErrSendFailed;
        }
        log.Debugf("heartbeat, reset");
        // Reached only when the echo was accepted by Write. A message that was read but could not
        // be answered ends the call and leaves the watchdog as it was.
        rt_->ResetWatchdog();
      }
    });
  }

 private:
  std::shared_ptr<Runtime> rt_;
};

namespace {

// --- relayed streams ---

// Sends every status of a command-layer stream until its end.
template <typename Stream, typename Msg>
Error Relay(const Ctx& ctx, Stream& stream, grpc::ServerWriter<Msg>* w) {
  // Leaves the stream open on every return; the caller closes it. The end of the stream becomes an
  // empty Error, so the client sees success, while any other error passes through unchanged.
  for (;;) {
    auto next = stream.Recv(ctx);
    if (!next) return Is(next.error(), ErrEOF) ? Error() : next.error();
    if (!w->Write(**next)) return ErrSendFailed;
  }
}

// Sends every chunk of a log or node-walk stream until its end; closes the stream.
template <typename Stream, typename Msg>
Error RelayChunks(const Ctx& ctx, Stream& stream, grpc::ServerWriter<Msg>* w) {
  // Every exit of the loop goes through break, so that the Close below it runs after an end, a
  // failed receive and a failed send alike. The result of Close is dropped in favour of this one.
  Error result;
  for (;;) {
    auto chunk = stream.Recv(ctx);
    if (!chunk) {
      if (!Is(chunk.error(), ErrEOF)) result = chunk.error();
      break;
    }
    Msg m;
    // Passing pointer and length copies the chunk as raw bytes, so a zero byte inside it does not
    // cut it short.
    m.set_data(chunk->data(), chunk->size());
    if (!w->Write(m)) {
      result = ErrSendFailed;
      break;
    }
  }
  (void)stream.Close();
  return result;
}

// Opens a chunk stream from the command layer for each call and leaves the sending and closing to
// RelayChunks. When opening fails there is nothing to close, and the error is returned directly.
class AdminServer final : public ostrelpb::Admin::Service {
 public:
  explicit AdminServer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  grpc::Status WalkNodes(grpc::ServerContext* sc, const ostrelpb::WalkNodesRequest*,
                         grpc::ServerWriter<ostrelpb::WalkNodesResponse>* w) override {
    return rt_->Call(sc, "/ostrelpb.Admin/WalkNodes", true, [&](const Ctx& ctx) -> Error {
      auto s = h().WalkNodes(ctx);
      if (!s) return s.error();
      return RelayChunks(ctx, **s, w);
    });
  }
  grpc::Status ReadLogs(grpc::ServerContext* sc, const ostrelpb::LogsRequest* req,
                        grpc::ServerWriter<ostrelpb::LogsChunk>* w) override {
    return rt_->Call(sc, "/ostrelpb.Admin/ReadLogs", true, [&](const Ctx& ctx) -> Error {
      auto s = h().ReadLogs(ctx, req->filter(), req->count());
      if (!s) return s.error();
      return RelayChunks(ctx, **s, w);
    });
  }
  // Differs from ReadLogs only in the stream it asks the handler for; how long the call lasts
  // depends on when that stream reports its end.
  grpc::Status FollowLogs(grpc::ServerContext* sc, const ostrelpb::LogsRequest* req,
                          grpc::ServerWriter<ostrelpb::LogsChunk>* w) override {
    return rt_->Call(sc, "/ostrelpb.Admin/FollowLogs", true, [&](const Ctx& ctx) -> Error {
      auto s = h().FollowLogs(ctx, req->filter(), req->count());
      if (!s) return s.error();
      return RelayChunks(ctx, **s, w);
    });
  }

 private:
  // Hands out the shared handler as its gateway interface. It is dereferenced unchecked, so the
  // runtime needs its handler before the first call arrives.
  const commands::GatewayCommands& h() const { return *rt_->Handler; }
  std::shared_ptr<Runtime> rt_;
};

// --- firmware ---

class FirmwareServer final : public ostrelpb::Firmware::Service {
 public:
  explicit FirmwareServer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  grpc::Status FirmwareUpload(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<ostrelpb::FirmwareChunkAck, ostrelpb::FirmwareChunk>* s) override {
    // Works in lockstep: read a chunk, pass it on, send its ack, read the next. A handler error
    // ends the call at once, without an ack for that chunk and without FirmwareUploadEOF.
    return rt_->Call(sc, "/ostrelpb.Firmware/FirmwareUpload", true, [&](const Ctx& ctx) -> Error {
      for (;;) {
        ostrelpb::FirmwareChunk chunk;
        if (!s->Read(&chunk)) {
          // A cancelled or expired call must not be taken for the end of the upload, so the
          // context is checked before FirmwareUploadEOF is reached.
          if (ctx.Done()) return ctx.Err();
          // The client has sent its last chunk. The outcome of this final step is the status of
          // the whole call, so a client learns of a failure here only from the status and not from
          // an ack.
          return h().FirmwareUploadEOF(ctx);
        }
        auto ack = h().FirmwareUpload(ctx, chunk.data(), chunk.index());
        if (!ack) return ack.error();
        if (!s->Write(*ack)) return ErrSendFailed;
      }
    });
  }
  grpc::Status FirmwareUpgrade(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<ostrelpb::FirmwareUpgradeAck, ostrelpb::FirmwareUpgradeRequest>* s)
      override {
    // Follows the same pattern as FirmwareUpload: one ack per request, and the end step only if
    // the client finished sending while the context was still live.
    return rt_->Call(sc, "/ostrelpb.Firmware/FirmwareUpgrade", true, [&](const Ctx& ctx) -> Error {
      for (;;) {
        ostrelpb::FirmwareUpgradeRequest req;
        if (!s->Read(&req)) {
          if (ctx.Done()) return ctx.Err();
          return h().FirmwareUpgradeEOF(ctx);
        }
        auto ack = h().FirmwareUpgrade(ctx, req.filename(), req.sha256());
        if (!ack) return ack.error();
        if (!s->Write(*ack)) return ErrSendFailed;
      }
    });
  }

 private:
  const commands::GatewayCommands& h() const { return *rt_->Handler; }
  std::shared_ptr<Runtime> rt_;
};

// --- inclusion and exclusion ---

// Turns the events of one inclusion or exclusion into stream messages on the call's queue;
// a conversion failure is kept as the call's answer.
template <typename Status>
class OperationConsumer : public events::Consumer {
 public:
  // Derived consumers inherit this constructor, which lets RunOperation build either of them from
  // a queue and a call.
  OperationConsumer(std::shared_ptr<CallQueue<Status>> q, std::shared_ptr<StreamCall> call)
      : q_(std::move(q)), call_(std::move(call)) {}
  Error Err() {
    MutexLock l(mu_);
    return err_;
  }
  // A later failure replaces an earlier one. Recording does not stop the operation; RunOperation
  // looks at the error after the operation has ended.
  void Record(Error err) {
    MutexLock l(mu_);
    err_ = std::move(err);
  }

 protected:
  // An overflow is handled inside Offer by cancelling the call, so its return value is not needed
  // here.
  void Send(Status s) { Offer(*q_, *call_, std::move(s)); }

 private:
  std::shared_ptr<CallQueue<Status>> q_;
  std::shared_ptr<StreamCall> call_;
  Mutex mu_;
  // Stays empty as long as every event could be converted.
  Error err_ ABSL_GUARDED_BY(mu_);
};

// Maps the inclusion events to their status messages, testing the event's dynamic type case by
// case. Other event types on the same bus are ignored.
class IncludeConsumer final : public OperationConsumer<ostrelpb::ZWaveIncludeStatus> {
 public:
  using OperationConsumer::OperationConsumer;
  void ConsumeEvent(const events::EventPtr& e) override {
    ostrelpb::ZWaveIncludeStatus s;
    if (dynamic_cast<const events::DeviceIncludeStarted*>(e.get())) {
      // Calling the mutable accessor is enough to mark the field as present; the message itself
      // carries no further data here.
      s.mutable_ready();
    } else if (dynamic_cast<const events::DeviceIncludeFound*>(e.get())) {
      s.mutable_found();
    } else if (dynamic_cast<const events::DeviceIncludeProgress*>(e.get())) {
      s.mutable_progress();
    } else if (auto* ok = dynamic_cast<const events::DeviceIncludeSuccess*>(e.get())) {
      auto* added = s.mutable_added();
      for (const auto& d : ok->Devices) {
        // Null entries are skipped, so the message may list fewer devices than the event holds.
        if (!d) continue;
        auto api = metadatapb::DeviceProto(*d);
        if (!api) {
          // Returning here drops the half-filled message. With three devices of which the second
          // fails, the client receives none of them in this status, and the error becomes the
          // call's answer if the operation itself succeeds.
          Record(api.error());
          return;
        }
        *added->add_devices() = std::move(*api);
      }
    } else {
      return;
    }
    Send(std::move(s));
  }
};

// The exclusion counterpart of IncludeConsumer. A removal is reported by its node and endpoint
// numbers alone, taken from the device's Z-Wave metadata.
class ExcludeConsumer final : public OperationConsumer<ostrelpb::ZWaveExcludeStatus> {
 public:
  using OperationConsumer::OperationConsumer;
  void ConsumeEvent(const events::EventPtr& e) override {
    ostrelpb::ZWaveExcludeStatus s;
    if (dynamic_cast<const events::DeviceExcludeStarted*>(e.get())) {
      s.mutable_ready();
    } else if (dynamic_cast<const events::DeviceExcludeProgress*>(e.get())) {
      s.mutable_progress();
    } else if (dynamic_cast<const events::DeviceExcludeNotFound*>(e.get())) {
      s.mutable_not_found();
    } else if (auto* rm = dynamic_cast<const events::DeviceRemoved*>(e.get())) {
      // A device without a Z-Wave address (one deleted elsewhere) has nothing to show.
      if (!rm->Device || !rm->Device->Metadata || !rm->Device->Metadata->ZWave) return;
      auto* md = s.mutable_removed()->mutable_metadata();
      md->set_node_id(rm->Device->Metadata->ZWave->DeviceID);
      md->set_endpoint_id(rm->Device->Metadata->ZWave->ChannelID);
    } else {
      return;
    }
    Send(std::move(s));
  }
};

// Runs the operation on a second thread while the call's thread sends its messages.
template <typename Status, typename Consumer, typename Op>
Error RunOperation(Runtime& rt, grpc::ServerContext* sc, const Ctx& ctx,
                   grpc::ServerWriter<Status>* w, Op op) {
  // Queue, call and consumer are shared, since the event bus may still hold the consumer while
  // this function is cleaning up.
  auto q = std::make_shared<CallQueue<Status>>(kStreamQueue);
  auto call = std::make_shared<StreamCall>(sc);
  auto consumer = std::make_shared<Consumer>(q, call);
  // Has to come before the worker starts, or the operation's first events could pass unseen.
  auto unregister = rt.Events->Register(consumer);
  // The child context ends with the call's own, so a client that cancels also cancels the
  // operation. Its separate cancel function lets an overflow stop the operation from this side.
  auto [op_ctx, op_cancel] = WithCancel(ctx);
  // Closing the queue with the operation's Error is what ends the loop below. Apart from the
  // copied op_ctx, the thread uses this function's locals by reference, so no path may return
  // before the join.
  std::thread worker([&, op_ctx = op_ctx] { q->Close(op(op_ctx)); });
  Error op_err, send_err;
  bool overflow = false;
  for (bool more = true; more;) {
    Status s;
    // Waits on the background context on purpose: when the client cancels, the loop goes on until
    // the operation has noticed and closed the queue, and op_err then holds the operation's own
    // result.
    switch (q->Pop(Ctx::Background(), s, op_err)) {
      case CallQueue<Status>::Next::kItem:
        // After the first failed send the loop keeps taking messages without writing them. The
        // operation runs to its end and the queue does not fill up merely because the client is
        // gone.
        if (!send_err && !w->Write(s)) send_err = ErrSendFailed;
        break;
      case CallQueue<Status>::Next::kOverflow:
        overflow = true;
        // Must precede the join. The join waits for the operation to return, and without the
        // cancel that would take until the operation ended by itself.
        op_cancel();
        more = false;
        break;
      default:
        more = false;
        break;
    }
  }
  // The worker closes the queue and calls op through references, so it has to be finished before
  // anything is torn down.
  worker.join();
  // Releases the child context on the normal path; after an overflow this is the second call.
  op_cancel();
  unregister();
  call->Detach();
  // The most telling cause wins. An overflow comes first, as the loop then stopped without reading
  // the cancelled operation's result; next the operation's error, then a conversion failure, and a
  // failed send last. If the operation fails after a send has failed, the call answers with the
  // operation's error.
  if (overflow) return ErrStreamOverflow;
  if (op_err) return op_err;
  if (Error err = consumer->Err()) return err;
  return send_err;
}

// Puts streams and unary calls in one class because gRPC registers a service as one object.
// Inclusion and exclusion go through RunOperation, update and health check through Relay, and the
// unary methods call the handler directly.
class ZWaveServer final : public ostrelpb::ZWave::Service {
 public:
  explicit ZWaveServer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  const commands::ZWaveCommands& h() const { return *rt_->Handler; }

  grpc::Status ZWaveInclude(grpc::ServerContext* sc, const ostrelpb::ZWaveIncludeRequest* req,
                            grpc::ServerWriter<ostrelpb::ZWaveIncludeStatus>* w) override {
    bool secure = req->secure();
    return rt_->Call(sc, "/ostrelpb.ZWave/ZWaveInclude", true, [&](const Ctx& ctx) {
      // The consumer type given here selects which events reach the client; the lambda is the
      // operation that runs on the second thread and receives the cancellable child context.
      return RunOperation<ostrelpb::ZWaveIncludeStatus, IncludeConsumer>(
          *rt_, sc, ctx, w, [&](const Ctx& op_ctx) { return h().ZWaveInclude(op_ctx, secure); });
    });
  }
  grpc::Status ZWaveExclude(grpc::ServerContext* sc, const ostrelpb::ZWaveExcludeRequest*,
                            grpc::ServerWriter<ostrelpb::ZWaveExcludeStatus>* w) override {
    return rt_->Call(sc, "/ostrelpb.ZWave/ZWaveExclude", true, [&](const Ctx& ctx) {
      return RunOperation<ostrelpb::ZWaveExcludeStatus, ExcludeConsumer>(
          *rt_, sc, ctx, w, [&](const Ctx& op_ctx) { return h().ZWaveExclude(op_ctx); });
    });
  }
  grpc::Status ZWaveUpdate(grpc::ServerContext* sc, const ostrelpb::ZWaveUpdateRequest*,
                           grpc::ServerWriter<ostrelpb::ZWaveUpdateStatus>* w) override {
    return rt_->Call(sc, "/ostrelpb.ZWave/ZWaveUpdate", true, [&](const Ctx& ctx) -> Error {
      auto s = h().ZWaveUpdate(ctx);
      if (!s) return s.error();
      // The outcome is kept before the stream is closed, so that a failing Close cannot replace
      // it.
      Error err = Relay(ctx, **s, w);
      (void)(*s)->Close();
      return err;
    });
  }
  grpc::Status ZWaveHealthCheck(grpc::ServerContext* sc, const ostrelpb::ZWaveHealthCheckRequest*,
                                grpc::ServerWriter<ostrelpb::ZWaveHealthCheckStatus>* w) override {
    return rt_->Call(sc, "/ostrelpb.ZWave/ZWaveHealthCheck", true, [&](const Ctx& ctx) -> Error {
      auto s = h().ZWaveHealthCheck(ctx);
      if (!s) return s.error();
      Error err = Relay(ctx, **s, w);
      (void)(*s)->Close();
      return err;
    });
  }

  // The macro supplies the method's head; the body finds ctx, req and resp in scope, fills resp
  // and returns an Error, where an empty one means success.
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveAbort, ostrelpb::ZWaveAbortRequest,
               ostrelpb::ZWaveAbortResponse) {
    return h().ZWaveAbort(ctx);
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveReadNodes, ostrelpb::ZWaveNodesRequest,
               ostrelpb::ZWaveNodesResponse) {
    auto r = h().ZWaveReadNodes(ctx);
    if (!r) return r.error();
    for (const auto& n : *r) {
      // Null nodes are left out, so the response can be shorter than the handler's list.
      if (n) *resp.add_nodes() = *n;
    }
    return {};
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveReadNode, ostrelpb::ZWaveNodeRequest,
               ostrelpb::ZWaveNodeResponse) {
    auto r = h().ZWaveReadNode(ctx, req.node_id());
    if (!r) return r.error();
    // A null node without an error still answers with success and leaves the field unset; a client
    // has to test for its presence.
    if (*r) *resp.mutable_node() = **r;
    return {};
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveUpdateNode, ostrelpb::ZWaveUpdateNodeRequest,
               ostrelpb::ZWaveUpdateNodeResponse) {
    // Logged before and after, so that an update which hangs can be recognised by a start line
    // without an end line.
    rt_->Logger->Printf("zwave update node, id={}", req.node_id());
    if (Error err = h().ZWaveUpdateNode(ctx, req.node_id())) {
      rt_->Logger->Printf("zwave update node failed: {}", err);
      return err;
    }
    rt_->Logger->Print("zwave update node complete");
    return {};
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveReset, ostrelpb::ZWaveResetRequest,
               ostrelpb::ZWaveResetResponse) {
    rt_->Logger->Printf("zwave reset");
    if (Error err = h().ZWaveReset(ctx)) {
      rt_->Logger->Printf("zwave reset failed, err: {}", err);
      return err;
    }
    rt_->Logger->Printf("zwave reset complete");
    return {};
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveListEntries, ostrelpb::ZWaveListEntriesRequest,
               ostrelpb::ZWaveListEntriesResponse) {
    auto r = h().ZWaveListEntries(ctx);
    if (!r) return r.error();
    for (const auto& e : *r) {
      if (e) *resp.add_entries() = *e;
    }
    return {};
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveAddEntry, ostrelpb::ZWaveAddEntryRequest,
               ostrelpb::ZWaveAddEntryResponse) {
    std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningInfo>> infos;
    for (const auto& i : req.info()) {
      // Each entry is copied into its own shared object, which keeps it independent of the
      // request's lifetime.
      infos.push_back(std::make_shared<ostrelpb::ZWaveProvisioningInfo>(i));
    }
    return h().ZWaveAddEntry(ctx, req.dsk(), infos);
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveRemoveEntry, ostrelpb::ZWaveRemoveEntryRequest,
               ostrelpb::ZWaveRemoveEntryResponse) {
    return h().ZWaveRemoveEntry(ctx, req.dsk());
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveNotificationItems, ostrelpb::ZWaveNotificationItemsRequest,
               ostrelpb::ZWaveNotificationItemsResponse) {
    auto r = h().ZWaveNotificationItems(ctx, req.node_id(), req.ep_id(), req.index());
    if (!r) return r.error();
    for (int32_t i : *r) resp.add_items(i);
    return {};
  }
  // The service definition still contains this method, so it answers with a fixed error and never
  // reaches the handler. ZWaveHeal and ZWaveReplaceFailed do the same.
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveTest, ostrelpb::ZWaveTestRequest,
               ostrelpb::ZWaveTestResponse) {
    return commands::ErrDeprecated;
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveHeal, ostrelpb::ZWaveHealRequest,
               ostrelpb::ZWaveHealResponse) {
    return commands::ErrDeprecated;
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveReplaceFailed, ostrelpb::ZWaveReplaceFailedRequest,
               ostrelpb::ZWaveReplaceFailedResponse) {
    return commands::ErrDeprecated;
  }
  HW_RPC_UNARY("ostrelpb.ZWave", ZWaveRemoveFailed, ostrelpb::ZWaveRemoveFailedRequest,
               ostrelpb::ZWaveRemoveFailedResponse) {
    return h().ZWaveRemoveFailed(ctx, req.node_id());
  }

 private:
  std::shared_ptr<Runtime> rt_;
};

}  // namespace

// Returns the service as its base type and also hands out a typed pointer to the same object. That
// pointer does not own it and is valid only while the returned service lives.
std::unique_ptr<grpc::Service> NewHeartbeatServer(const std::shared_ptr<Runtime>& rt,
                                                  HeartbeatServer*& heartbeat) {
  auto s = std::make_unique<HeartbeatServer>(rt);
  // Must be taken before the return, which moves the ownership out of s.
  heartbeat = s.get();
  return s;
}
// This factory and those below return the base type, which keeps the concrete classes private to
// the unnamed namespace. Each service holds its own share of the runtime and so keeps it alive.
std::unique_ptr<grpc::Service> NewReportsServer(const std::shared_ptr<Runtime>& rt) {
  return std::make_unique<ReportsServer>(rt);
}
std::unique_ptr<grpc::Service> NewAdminServer(const std::shared_ptr<Runtime>& rt) {
  return std::make_unique<AdminServer>(rt);
}
std::unique_ptr<grpc::Service> NewFirmwareServer(const std::shared_ptr<Runtime>& rt) {
  return std::make_unique<FirmwareServer>(rt);
}
std::unique_ptr<grpc::Service> NewZWaveServer(const std::shared_ptr<Runtime>& rt) {
  return std::make_unique<ZWaveServer>(rt);
}

}  // namespace hubwarden::rpc
