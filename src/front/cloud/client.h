// The gateway's one connection to the cloud's NATS server (nats.c underneath).
//
// The client keeps the gateway's subjects (each word list joined with "." and lower-cased:
// "metrics.<mac>", "presence.<mac>", "reports.<mac>", "commands.<mac>"), queues the
// command messages for the executor (room for 16: a message that finds the queue full is
// dropped and logged as the client's asynchronous error), and publishes every kind of
// message the gateway sends. The tunnels subscribe their own subjects through it.
//
// The home works without the cloud: Connect returns at once and the library connects in
// the background (a failed first connect is retried like a lost connection); subscriptions
// made before the connection exists are sent to the server once it does. Subscriptions
// made before Connect is called at all (while the certificates are still being fetched)
// are kept and made by Connect.
//
// Delivery callbacks run on the library's one shared delivery thread and never block:
// each hands the message to a queue of its owner.
//
// Every call that uses the library's connection or a subscription holds `conn_mu_` shared;
// Close takes it exclusively before it takes the connection away, so a connection is never
// destroyed under a Publish. Token words of tunnel subjects are masked in the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ostrelpb/pubsub.pb.h"
#include "ostrelpb/reports.pb.h"
#include "util/log/logger.h"

struct __natsOptions;
struct __natsConnection;

namespace hubwarden::cloud {

// Room of the command queue.
inline constexpr size_t kCommandQueue = 16;
// Bytes the library keeps of what is published while the connection is down.
inline constexpr int kReconnectBuffer = 1 << 20;

std::string SubjectMetrics(std::string_view mac);
std::string SubjectPresence(std::string_view mac);
std::string SubjectReports(std::string_view mac);
std::string SubjectCommands(std::string_view mac);
inline constexpr std::string_view kSubjectMessaging = "messaging";

// "nats: message does not have a reply": a reply to a message without reply subject.
extern const Error kErrNoReply;

// Adds settings to the library's option list when the connection is made.
using DialOption = std::function<Error(__natsOptions*)>;
// The connection's time-out for the first handshake of each attempt.
DialOption Timeout(std::chrono::nanoseconds d);
// The TLS client certificate and key (PEM files).
DialOption ClientCert(std::string cert_file, std::string key_file);
// The CA certificates the server's certificate must chain to (PEM file).
DialOption RootCA(std::string ca_file);
// At most `n` reconnection attempts; a negative `n` means no limit.
DialOption MaxReconnects(int n);

// One received message, copied out of the library.
struct Message {
  std::string Subject, Reply, Data;
};

// Anything that publishes bytes on a subject (the client; a recorder in tests).
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Error Publish(std::string_view subject, std::string_view data) = 0;
};

// A subject for the log: the token word of a tunnel subject ("proxy.http.<token>",
// "proxy.ws.<token>.inbound") shortened to its first four characters.
std::string MaskTunnelSubject(std::string_view subject);

// Serialises `reply` and publishes it to the message's reply subject.
Error Respond(Publisher& out, const Message& msg, const ostrelpb::CommandReply& reply);
// The raw bytes to the message's reply subject (kErrNoReply without one).
Error RespondRaw(Publisher& out, const Message& msg, std::string_view data);

// One received command with its reply channel.
struct Request {
  ostrelpb::CommandRequest Req;
  Message Msg;
  std::shared_ptr<Publisher> Out;

  Error Ack() const;
  Error Data(const ostrelpb::CommandReplyData& data) const;
  Error Eof() const;
  Error SendError(std::string_view message) const;
  bool IsData() const { return Req.type() == ostrelpb::REQUEST_TYPE_DATA; }
  bool IsEOF() const { return Req.type() == ostrelpb::REQUEST_TYPE_EOF; }
};

// What the executor receives from.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The next command, or the context's error; a command that does not decode is the
  // decoder's error.
  virtual Result<Request> ReceiveRequest(const Ctx& ctx) = 0;
};

class Client;

// A subscription of the client; Unsubscribe may be called more than once.
class Subscription {
 public:
  ~Subscription();
  Error Unsubscribe();
  const std::string& subject() const { return subject_; }

  struct State;

 private:
  friend class Client;
  Subscription(std::weak_ptr<Client> owner, std::string subject, std::shared_ptr<State> state)
      : owner_(std::move(owner)), subject_(std::move(subject)), state_(std::move(state)) {}
  std::weak_ptr<Client> owner_;
  std::string subject_;
  std::shared_ptr<State> state_;
};

// The gateway's build, as the presence message carries it.
struct Info {
  std::string Version, GitCommit, BuildTime, FirmwareVersion;
};

class Client final : public Publisher,
                     public Receiver,
                     public std::enable_shared_from_this<Client> {
 public:
  // A client that is not connected yet: subjects, queue, logger.
  static std::shared_ptr<Client> New(log::LoggerPtr logger, std::string mac);
  // New, then Connect.
  static Result<std::shared_ptr<Client>> Dial(log::LoggerPtr logger, std::string mac,
                                              std::string url, std::vector<DialOption> options);
  ~Client() override;

  // Builds the options (the four callbacks, then `options` in order) and starts the
  // connection; subscribes the command subject and every subscription made so far. Fails
  // only for what retrying cannot mend (an unusable option, file or address).
  Error Connect(std::string url, std::vector<DialOption> options);
  bool Connected() const;

  Result<Request> ReceiveRequest(const Ctx& ctx) override;

  Error Publish(std::string_view subject, std::string_view data) override;
  Error PublishMetrics(const std::vector<std::string>& families);
  Error PublishPresence(const Info& info);
  Error PublishReport(const ostrelpb::DeviceReport& report);
  Error PublishStatus(std::string_view firmware_version, bool firmware_update, int32_t wifi_signal);
  Error PublishFirmwareUpdateProgress(std::string_view version, uint32_t progress);
  Error PublishFirmwareUpdateComplete(std::string_view version);
  Error PublishFirmwareUpdateFailure(std::string_view version);
  Error PublishFirmwareUpToDate(std::string_view version);
  Error PublishEmailRequest(std::string_view recipient, std::string_view subject,
                            std::string_view message);
  Error PublishPushRequest(std::string_view token, std::string_view message, int32_t badge,
                           uint64_t site_id, std::string_view site_name);

  // Delivers every message of `subject` to `deliver` (on the library's delivery thread; it
  // must not block). At most `pending` messages wait in the library beyond that.
  Result<std::shared_ptr<Subscription>> Subscribe(std::string subject,
                                                  std::function<void(Message)> deliver,
                                                  int pending = 1024);

  // Unsubscribes the commands, closes the queue (a later ReceiveRequest waits for its
  // context), then closes the connection. Not from a library callback.
  void Close();

  const std::string& mac() const { return mac_; }
  log::Logger& logger() { return *logger_; }

  struct Hooks;

 private:
  friend class Subscription;
  Client(log::LoggerPtr logger, std::string mac);
  Error SubscribeNow(const std::shared_ptr<Subscription::State>& s);
  Error Unsubscribe(Subscription::State& s);
  Error PublishMessage(std::string_view subject, const google::protobuf::MessageLite& m);
  void DeliverCommand(Message m);

  log::LoggerPtr logger_;
  std::string mac_;
  std::string metrics_subject_, presence_subject_, reports_subject_, commands_subject_;
  std::shared_ptr<Hooks> hooks_;

  // Held shared by every call that uses the library's connection or a subscription on it,
  // and exclusively to set conn_ or take it away: Close destroys the connection only once
  // no call uses it any more. Taken before mu_ and before a subscription's own lock.
  mutable SharedMutex conn_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Message> commands_ ABSL_GUARDED_BY(mu_);
  bool queue_closed_ ABSL_GUARDED_BY(mu_) = false;
  // Written with conn_mu_ and mu_ both held, read with either (no annotation says "either").
  __natsConnection* conn_ = nullptr;
  bool connect_called_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<Subscription> commands_sub_ ABSL_GUARDED_BY(mu_);
  std::list<std::shared_ptr<Subscription::State>> subs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::cloud
