/*
 * Takes requests from the receiver, acknowledges them and runs them on one of two worker threads,
 * timing each run. In Run the receiver thread hands a request to a Lane and waits until that
 * lane's worker has taken it; the worker calls ExecuteRequest, which sets the time limit and calls
 * Execute to look up the method, decode the request and run it. Answers go out through the
 * Responder, whose lock keeps concurrent replies apart. The three threads share one context, and
 * the first to end cancels it for the others.
 */
#include "front/cloud/executor.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/text.h"
#include "front/cloud/methods.h"
#include "util/metrics/registry.h"

namespace hubwarden::cloud {

namespace {

// The family is registered at the first call, which Handler's constructor makes, and the pointer
// is never freed, so it stays usable during process exit.
metrics::HistogramVec& RequestDuration() {
  static auto* vec = [] {
    auto v = std::make_shared<metrics::HistogramVec>(
        metrics::Opts{"ostrel",
                      "nats",
                      "request_duration_seconds",
                      "Time (in seconds) spent executing request.",
                      {}},
        std::vector<std::string>{"method", "error"});
    metrics::Default().MustRegister(v);
    return new std::shared_ptr<metrics::HistogramVec>(v);
  }();
  return **vec;
}

std::string TypeText(const Request& r) { return ostrelpb::CommandRequestType_Name(r.Req.type()); }

// A queue without buffer: Send returns once a worker has taken the request.
class Lane {
 public:
  // Each Send draws a ticket from sent_, and Take copies sent_ to taken_: the third request has
  // ticket 3 and returns once taken_ is 3. On cancellation an untaken request is removed and does
  // not run. There is one slot, so a lane needs a single sender; in Run that is the receiver.
  Error Send(const Ctx& ctx, Request req) {
    // Locking mu_ before notifying keeps a cancellation from falling between the waiter's test of
    // ctx and its sleep, where the wakeup would be lost.
    auto wake = ctx.OnDone([this] {
      { MutexLock l(mu_); }
      cv_.notify_all();
    });
    MutexLock l(mu_);
    slot_ = std::move(req);
    uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(l.Native(), [&] {
      mu_.AssertHeld();
      return taken_ >= mine || ctx.Done();
    });
    if (taken_ >= mine) return {};
    slot_.reset();
    return ctx.Err();
  }
  Result<Request> Take(const Ctx& ctx) {
    auto wake = ctx.OnDone([this] {
      { MutexLock l(mu_); }
      cv_.notify_all();
    });
    MutexLock l(mu_);
    cv_.wait(l.Native(), [&] {
      mu_.AssertHeld();
      return slot_.has_value() || ctx.Done();
    });
    // Cancellation wins over a filled slot; Send then takes the request back.
    if (ctx.Done()) return Fail(ctx.Err());
    Request r = std::move(*slot_);
    slot_.reset();
    taken_ = sent_;
    cv_.notify_all();
    return r;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<Request> slot_ ABSL_GUARDED_BY(mu_);
  uint64_t sent_ ABSL_GUARDED_BY(mu_) = 0, taken_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

void DurationObserver::Observe(double seconds) const {
  RequestDuration().With({method_, error_.load() ? "yes" : "no"})->Observe(seconds);
}

Error Responder::Data(const ostrelpb::CommandReplyData& data) {
  MutexLock l(mu_);
  logger_->With({{"response", "data"}})->Debug("reply");
  return req_.Data(data);
}

Error Responder::Eof() {
  MutexLock l(mu_);
  logger_->With({{"response", "eof"}})->Debug("reply");
  return req_.Eof();
}

void Responder::Fail(const Error& err) {
  MutexLock l(mu_);
  logger_->Log({{"msg", "response error"}, {"err", err}});
  // Marked before sending, so the sample counts as an error even when the reply cannot be sent.
  obs_->MarkError();
  if (Error e = req_.SendError(err.Message())) {
    logger_->Log({{"msg", "cannot respond"}, {"err", e}});
  }
}

Error Call::SendData(const google::protobuf::Message& m) {
  ostrelpb::CommandReplyData d;
  if (Error err = envelope::SetReplyData(op, m, d)) return err;
  return r.Data(d);
}

Handler::Handler() { RequestDuration(); }

Error Handler::Run() {
  std::stop_token stop = run_stop_.Begin();
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::stop_callback on_stop(stop, [c = cancel] { c(); });

  Lane regular, priority;
  Mutex mu;
  Error first;
  auto end = [&](Error err) {
    {
      MutexLock l(mu);
      // Threads ended by the cancel also come here; keeping the first error leaves theirs out.
      if (!first) first = err ? err : ctx.Err();
    }
    cancel();
  };
  auto& log = *Logger;

  auto receiver = [&] {
    for (;;) {
      log.Log({{"msg", "receive request"}});
      auto req = Receiver->ReceiveRequest(ctx);
      if (!req && !ctx.Done() && Is(req.error(), envelope::kErrDecode)) {
        // One bad message from the cloud: it has no method and no reply to trust, so it
        // is left out; the executor goes on with the next.
        log.Log({{"msg", "cannot decode request"}, {"err", req.error()}});
        continue;
      }
      if (!req) return req.error();
      log.Log({{"msg", "ack request"}});
      // A request whose ack fails is not run.
      if (Error err = req->Ack()) {
        log.Log({{"msg", "cannot confirm request"}, {"err", err}});
        continue;
      }
      bool prio = req->Req.method() == "ZWave/ZWaveAbort";
      log.Log({{"msg", "process request"},
               {"priority", prio},
               {"method", req->Req.method()},
               {"type", TypeText(*req)}});
      // Blocks until the lane's worker is free, so requests do not pile up here.
      if (Error err = (prio ? priority : regular).Send(ctx, std::move(*req))) return err;
    }
  };
  auto worker = [&](Lane& lane, bool prio) {
    const char* what = prio ? "priority" : "regular";
    for (;;) {
      auto req = lane.Take(ctx);
      if (!req) return req.error();
      std::string method = req->Req.method(), type = TypeText(*req);
      if (prio) {
        log.With({{"method", method}, {"type", type}})->Debug("execute priority request");
      } else {
        log.Log({{"msg", "execute regular request"}, {"method", method}, {"type", type}});
      }
      ExecuteRequest(ctx, *req);
      log.With({{"method", method}, {"type", type}})->Debugf("finished {} request", what);
    }
  };
  {
    // The threads join at the end of this block, before first is read without the lock and before
    // the lanes they use are destroyed.
    std::jthread t1([&] { end(receiver()); });
    std::jthread t2([&] { end(worker(regular, false)); });
    std::jthread t3([&] { end(worker(priority, true)); });
  }
  run_stop_.End();
  return first;
}

void Handler::ExecuteRequest(const Ctx& ctx, const Request& req) {
  auto obs = std::make_shared<DurationObserver>(req.Req.method());
  auto start = std::chrono::steady_clock::now();
  // Derived from the run's context, so stopping the executor also cancels the request.
  auto [rctx, rcancel] = WithTimeout(ctx, Timeout);
  Responder r(Logger, req, obs);
  Execute(rctx, r, req);
  rcancel();
  obs->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Handler::Execute(const Ctx& ctx, Responder& r, const Request& req) {
  const std::string& method = req.Req.method();
  const envelope::Operation* op = envelope::Table::Get().Find(method);
  const MethodRow* row = op ? FindMethod(method) : nullptr;
  if (row == nullptr) {
    r.Fail(Errorf("unknown method {}", Quote(method)));
    return;
  }
  auto msg = envelope::RequestMessage(*op, req.Req);
  if (!msg) {
    Logger->Errorf("cannot unmarshal payload, method={}: {}", method, msg.error());
    r.Fail(msg.error());
    return;
  }
  Call c{ctx, *Commands, Events.get(), *op, **msg, r, nullptr};
  // An EOF request for FirmwareUpload runs its EndOfStream handler; an EOF for a method without
  // one goes to Run.
  MethodFn fn = row->EndOfStream && req.IsEOF() ? row->EndOfStream : row->Run;
  if (Error err = fn(c)) {
    r.Fail(err);
    return;
  }
  // Relay and EndOfStream have sent their replies themselves and leave none here.
  if (!c.reply) return;
  if (Error err = c.SendData(*c.reply)) r.Fail(err);
}

}  // namespace hubwarden::cloud
