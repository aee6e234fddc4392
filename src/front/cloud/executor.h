// The cloud command executor: receives the cloud's command requests from the NATS client,
// acknowledges each at once, and runs it through the command layer under a time limit.
//
// Two lanes without buffer: the regular lane runs one request at a time in arrival order;
// the priority lane carries only "ZWave/ZWaveAbort" (exactly that text), so that an abort
// runs while an inclusion still occupies the regular lane. Three tasks per run (receiver,
// regular worker, priority worker) form one group: the first that fails ends the others,
// and Run returns its error; the supervisor restarts the executor with fresh lanes. A
// command whose bytes do not decode ends nothing: it is logged ("cannot decode request")
// and skipped without reply, and the receiver takes the next.
//
// Every executed request adds one sample to ostrel_nats_request_duration_seconds {method,
// error="yes"|"no"}. Replies go to the request's reply subject: ACK first, then DATA,
// EOF or ERROR as the method table says.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/mutex.h"
#include "command/commands/handler.h"
#include "front/cloud/client.h"
#include "services/events/bus.h"
#include "util/log/logger.h"
#include "util/supervisor/service.h"

namespace hubwarden::cloud {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{240};

// The duration sample of one request: its method, and whether an error reply was tried.
class DurationObserver {
 public:
  explicit DurationObserver(std::string method) : method_(std::move(method)) {}
  void MarkError() { error_.store(true); }
  void Observe(double seconds) const;

 private:
  std::string method_;
  std::atomic<bool> error_{false};
};

// The reply channel of one request. Safe for concurrent use: the inclusion and exclusion
// streams reply from the event emitter's thread.
class Responder {
 public:
  Responder(log::LoggerPtr logger, const Request& req, std::shared_ptr<DurationObserver> obs)
      : logger_(std::move(logger)), req_(req), obs_(std::move(obs)) {}
  Error Data(const ostrelpb::CommandReplyData& data);
  Error Eof();
  // Logs msg="response error" err=<err>, sends ERROR with the error's text; a failure to
  // send is only logged.
  void Fail(const Error& err);

 private:
  Mutex mu_;
  log::LoggerPtr logger_;
  const Request& req_;
  std::shared_ptr<DurationObserver> obs_;
};

class Handler final : public supervisor::Service {
 public:
  // Registers the request-duration family in the default registry (once per process).
  Handler();

  log::LoggerPtr Logger = log::Silent();
  std::shared_ptr<cloud::Receiver> Receiver;
  std::shared_ptr<commands::Handler> Commands;
  std::shared_ptr<events::Bus> Events;
  std::chrono::nanoseconds Timeout = kDefaultRequestTimeout;

  Error Run() override;
  void Stop() override { run_stop_.Stop(); }

  void ExecuteRequest(const Ctx& ctx, const Request& req);
  void Execute(const Ctx& ctx, Responder& r, const Request& req);

 private:
  supervisor::RunStop run_stop_;
};

}  // namespace hubwarden::cloud
