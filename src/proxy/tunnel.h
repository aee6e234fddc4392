// What the two tunnels share: one subscription per personal access token, changed only by
// the tunnel's own loop (Run), which also handles the tunnelled messages one at a time.
// Token events from the bus are queued for the loop and the emitter never waits for it:
// the request the loop is replaying may be the one whose handler emits the event (a token
// created or deleted through the tunnel). Changes are applied in their order before the
// next message; a change of a token replaces one of the same token still queued, so the
// queue holds at most one change per token. Messages wait in a queue of 16 (a further one
// is dropped and logged). Stop ends the run in progress only: its subscriptions end, the
// tokens are kept, and the next Run subscribes them again; changes queued while no run is
// in progress are applied by the next one. After Close, token events are ignored.
//
// The cloud's tunnels to the local HTTP API (plain HTTP on 127.0.0.1:8080, whatever "http-addr"
// says). ignored after `Close`); per-run stop state: a stop ends the subscriptions and keeps the
// tokens, the next `Run` subscribes them again; a second subscription of a token ends the first.
// `HTTPProxy` (task "nats-http"; `http_message.cc` is the one file with Beast's HTTP: requests
// parsed with either body framing, replayed with every header but Host and the framing, redirects
// followed at most 10 times, Authorization, Proxy-Authorization, Cookie and Cookie2 left out from
// the first redirect to another host or port on, answers re-framed with Content-Length, a client
// span "HTTP <method>" on tracer "hubwarden/proxy"; every connect, write and read has a deadline,
// `Deadlines` in `http_message.h` (10 s to connect, 240 s for the answer's head, 60 s without
// progress otherwise), through `io_step.h`: a stalled local server gets its request answered
// 504 and the tunnel serves on; a Stop ends a replay in progress). `WSProxy` (task "nats-ws": tagged frames, dial
// retries 1 s ×1.5 up to 30 s with random waits, 10 attempts, each within the deadlines, an open
// connection pinged and closed when it answers nothing; the waits and attempts ended at once by a `Stop`
// of the run (the run's stop token, `TokenTunnel::RunToken`) and by destruction; one reader thread
// per connection, closed through the connection's own executor; a deleted token and a stop close
// its connection; finished readers joined at the next frame and at destruction).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cond_var.h"
#include "cloud/client.h"
#include "core/history.h"
#include "events/bus.h"
#include "log/logger.h"
#include "supervisor/service.h"

namespace hubwarden::proxy {

inline constexpr size_t kTunnelQueue = 16;

class TokenTunnel : public supervisor::Service, public events::Consumer {
 public:
  TokenTunnel(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client)
      : logger_(std::move(logger)), client_(std::move(client)) {}
  ~TokenTunnel() override;

  // Subscribes the token's subject (a token already subscribed: the old subscription ends
  // first). From the loop, or before the first Run.
  Error Subscribe(const core::AccessToken& token);
  Error Unsubscribe(const core::AccessToken& token);

  // Queues the token change of an access-token event and returns at once.
  void ConsumeEvent(const events::EventPtr& event) override;
  Error Run() override;
  void Stop() override { run_stop_.Stop(); }
  // Ignores token events from now on (the daemon calls it before it unregisters).
  void Close();

  // The subjects subscribed now (for tests).
  size_t Subscribed();
  // Whether the token is known (subscribed, or kept for the next run).
  bool Subscribed(const std::string& token);

 protected:
  virtual std::string Subject(const std::string& token) const = 0;
  // One tunnelled message; an error ends Run.
  virtual Error Handle(const cloud::Message& msg) = 0;
  // The token's subscription was ended (Unsubscribe, a replacement, the end of a run).
  virtual void Ended(const std::string&, bool /*deleted*/) {}
  // The end of a run (after the subscriptions ended).
  virtual void RunEnded() {}
  // The stop state of the run in progress (a token never stopped outside a run): what a
  // handler waits on, so that Stop ends its waits too.
  std::stop_token RunToken();

  log::LoggerPtr logger_;
  std::shared_ptr<cloud::Client> client_;
  bool log_subscriptions_ = false;  // "subscribe"/"unsubscribe" records with the token's id

 private:
  struct Op {
    bool subscribe;
    core::AccessToken token;
  };
  struct Entry {
    core::AccessToken token;
    std::shared_ptr<cloud::Subscription> sub;
  };
  Error SubscribeEntry(Entry& e);
  void Deliver(cloud::Message m);

  std::mutex mu_;  // guards the queues and run_token_; subs_ is the loop's own
  CondVar cv_;
  std::deque<cloud::Message> msgs_;
  std::deque<Op> ops_;
  bool closed_ = false;
  std::stop_token run_token_;
  std::map<std::string, Entry> subs_;
  supervisor::RunStop run_stop_;
};

}  // namespace hubwarden::proxy
