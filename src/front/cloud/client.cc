/*
 * Keeps one NATS connection for the gateway and moves bytes both ways over it. Outgoing calls
 * build a protobuf message, serialise it and pass it to Publish, which uses the connection under a
 * shared lock. Incoming messages arrive on the library's delivery thread, are copied out and go to
 * a subscription's function; for commands that function fills a bounded queue, which
 * ReceiveRequest empties. Subscriptions live in a list of their own, so they can be made before
 * Connect, which then creates them on the connection. Close reverses this: it stops the commands,
 * takes the connection away under the exclusive lock and only then destroys it. Locks nest in one
 * order: conn_mu_ first, then mu_ or a subscription's lock.
 */
#include "front/cloud/client.h"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/mutex.h"
#include "base/text.h"
#include "front/cloud/envelope.h"
#include "ostrelpb/firmware.pb.h"
#include "ostrelpb/messaging.pb.h"
#include "ostrelpb/status.pb.h"

namespace hubwarden::cloud {

const Error kErrNoReply = Error::Sentinel("nats: message does not have a reply");

namespace {

// The whole result is lower-cased, so the letter case of the mac does not change the subject:
// "metrics" with "AA01" gives "metrics.aa01".
std::string Join(std::string_view a, std::string_view mac) {
  return AsciiLower(std::string(a) + "." + std::string(mac));
}

// The library's error: its last error text when it has one, else the status text.
Error StatusError(natsStatus s) {
  // The library keeps this text per thread, so it has to be read on the thread of the failed call
  // and before another library call replaces it.
  const char* text = nats_GetLastError(nullptr);
  if (text != nullptr && *text != '\0') return Error(text);
  return Error(natsStatus_GetText(s));
}

Error Check(natsStatus s) { return s == NATS_OK ? Error() : StatusError(s); }

}  // namespace

std::string SubjectMetrics(std::string_view mac) { return Join("metrics", mac); }
std::string SubjectPresence(std::string_view mac) { return Join("presence", mac); }
std::string SubjectReports(std::string_view mac) { return Join("reports", mac); }
std::string SubjectCommands(std::string_view mac) { return Join("commands", mac); }

// The library takes whole milliseconds and the cast cuts the rest off: 1.9 ms becomes 1, and
// anything below 1 ms becomes 0.
DialOption Timeout(std::chrono::nanoseconds d) {
  return [d](natsOptions* o) {
    return Check(natsOptions_SetTimeout(
        o, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
}

// The lambda owns copies of the file names, because it runs only when Connect builds its options.
// Both this option and RootCA switch TLS on, so either one works without the other and their order
// does not matter.
DialOption ClientCert(std::string cert_file, std::string key_file) {
  return [cert_file, key_file](natsOptions* o) {
    if (Error err = Check(natsOptions_SetSecure(o, true))) return err;
    return Check(natsOptions_LoadCertificatesChain(o, cert_file.c_str(), key_file.c_str()));
  };
}

DialOption RootCA(std::string ca_file) {
  return [ca_file](natsOptions* o) {
    if (Error err = Check(natsOptions_SetSecure(o, true))) return err;
    return Check(natsOptions_LoadCATrustedCertificates(o, ca_file.c_str()));
  };
}

DialOption MaxReconnects(int n) {
  // The library counts attempts; "no limit" is the largest count it can hold.
  return [n](natsOptions* o) { return Check(natsOptions_SetMaxReconnect(o, n < 0 ? INT_MAX : n)); };
}

// --- replies ---

Error RespondRaw(Publisher& out, const Message& msg, std::string_view data) {
  if (msg.Reply.empty()) return kErrNoReply;
  return out.Publish(msg.Reply, data);
}

Error Respond(Publisher& out, const Message& msg, const ostrelpb::CommandReply& reply) {
  std::string bytes;
  if (!reply.SerializeToString(&bytes)) return Error("proto: cannot marshal reply");
  return RespondRaw(out, msg, bytes);
}

namespace {
ostrelpb::CommandReply Reply(ostrelpb::CommandReplyType t) {
  ostrelpb::CommandReply r;
  r.set_type(t);
  return r;
}
}  // namespace

// The replies dereference Out, so a Request must have it set before one of them is called;
// ReceiveRequest does that. Without a reply subject in Msg each of them ends in kErrNoReply.
Error Request::Ack() const { return Respond(*Out, Msg, Reply(ostrelpb::REPLY_TYPE_ACK)); }
Error Request::Eof() const { return Respond(*Out, Msg, Reply(ostrelpb::REPLY_TYPE_EOF)); }
Error Request::Data(const ostrelpb::CommandReplyData& data) const {
  auto r = Reply(ostrelpb::REPLY_TYPE_DATA);
  *r.mutable_data() = data;
  return Respond(*Out, Msg, r);
}
Error Request::SendError(std::string_view message) const {
  auto r = Reply(ostrelpb::REPLY_TYPE_ERROR);
  r.mutable_error()->set_message(std::string(message));
  return Respond(*Out, Msg, r);
}

// --- library callbacks ---

// What the library's callbacks reach. It outlives every connection that names it: the
// library may call a callback late, so each one is kept for the life of the process (a
// few bytes per client) and told when its client is gone.
struct Client::Hooks {
  // Guards the client pointer, which the destructor clears while library threads may be reading
  // it.
  Mutex mu;
  log::LoggerPtr logger;
  std::string mac;
  Client* client ABSL_GUARDED_BY(mu) = nullptr;  // null once the client is gone
};

namespace {

// Guards the list returned by Kept, to which clients may add from different threads.
Mutex kept_mu;
std::vector<std::shared_ptr<Client::Hooks>>& Kept() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kept_mu) {
  // Allocated and never deleted, so no static destructor frees the hooks at process exit while a
  // library thread may still call back.
  static auto* kept = new std::vector<std::shared_ptr<Client::Hooks>>();
  return *kept;
}

// Gives callbacks a shared copy of the logger, or null once the client is gone. The lock covers
// only the lookup, so a slow log write does not hold up the client's destructor, and the copy
// keeps the logger alive meanwhile.
log::LoggerPtr HookLogger(void* closure) {
  auto* h = static_cast<Client::Hooks*>(closure);
  MutexLock l(h->mu);
  return h->client ? h->logger : nullptr;
}

void OnDisconnected(natsConnection* nc, void* closure) {
  auto logger = HookLogger(closure);
  if (!logger) return;
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  // A disconnect without a recorded error is logged as "<nil>"; otherwise the connection's own
  // text is preferred and the general status text fills in when that is null or empty.
  std::string err = s == NATS_OK ? "<nil>" : (text && *text ? text : natsStatus_GetText(s));
  logger->Infof("nats disconnect: {}", err);
}

void OnReconnected(natsConnection*, void* closure) {
  if (auto logger = HookLogger(closure)) logger->Info("nats reconnect");
}

void OnConnected(natsConnection*, void* closure) {
  if (auto logger = HookLogger(closure)) logger->Info("nats connected");
}

void OnClosed(natsConnection*, void* closure) {
  if (auto logger = HookLogger(closure)) logger->Info("nats closed");
}

// Token texts in tunnel subjects ("proxy.http.<token>", "proxy.ws.<token>.inbound") are
// secrets: the log shows their first characters only.
std::string MaskSubject(std::string_view subject) {
  std::string out;
  size_t start = 0;
  int word = 0;
  bool proxy = subject.substr(0, 6) == "proxy.";
  // The comparison includes the end position, so a trailing dot still yields its empty last word:
  // for "a." the second round starts at 2, the size, and the result keeps the dot.
  while (start <= subject.size()) {
    size_t dot = subject.find('.', start);
    std::string_view w = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (word) out.push_back('.');
    if (proxy && word == 2 && w.size() > 4) {
      out.append(w.substr(0, 4)).append("...");
    } else {
      out.append(w);
    }
    ++word;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  auto logger = HookLogger(closure);
  if (!logger) return;
  // Errors that concern the connection as a whole come without a subscription; the subject is then
  // logged empty.
  std::string subject = sub ? MaskSubject(natsSubscription_GetSubject(sub)) : "";
  logger->Errorf("nats error, subj={}: {}", subject, natsStatus_GetText(err));
}

}  // namespace

std::string MaskTunnelSubject(std::string_view subject) { return MaskSubject(subject); }

// --- subscriptions ---

struct Subscription::State {
  // The first three fields are filled in before the state is shared and not changed afterwards,
  // which is why they are read without the lock. Under the lock, `ended` goes from false to true
  // once and never back, and whoever sets `sub` back to null takes over destroying it.
  std::string subject;
  std::function<void(Message)> deliver;
  int pending = 1024;
  Mutex mu;
  bool ended ABSL_GUARDED_BY(mu) = false;
  natsSubscription* sub ABSL_GUARDED_BY(mu) = nullptr;  // once made on a connection
};

namespace {

// The closure of one library subscription: the state, kept until the library says the
// subscription is complete.
struct SubClosure {
  // A counted reference: the state stays valid for OnMessage even if the Subscription and the
  // client's list have both let go of it.
  std::shared_ptr<Subscription::State> state;
};

// The callback owns the library's message, so it copies what it needs and destroys it before
// anything can return early. Messages that arrive after the subscription has ended are dropped
// here.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& state = *static_cast<SubClosure*>(closure)->state;
  Message m;
  m.Subject = natsMsg_GetSubject(msg);
  if (const char* r = natsMsg_GetReply(msg)) m.Reply = r;
  // An empty payload leaves Data empty. The length is passed explicitly because the payload is
  // binary and may contain zero bytes.
  if (natsMsg_GetDataLength(msg) > 0)
    m.Data.assign(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  std::function<void(Message)> deliver;
  {
    MutexLock l(state.mu);
    if (state.ended) return;
    // The function is copied and called after the lock is released, so it may itself end this
    // subscription without deadlocking. It also means that a delivery already past the check can
    // still run after Unsubscribe has returned.
    deliver = state.deliver;
  }
  deliver(std::move(m));
}

// Runs after the last OnMessage of the subscription, which makes it the one point where the
// closure can be freed once subscribing has succeeded.
void OnComplete(void* closure) { delete static_cast<SubClosure*>(closure); }

}  // namespace

Subscription::~Subscription() = default;

Error Subscription::Unsubscribe() {
  // The owner is already expired when the client's destructor calls Close, so the command
  // subscription takes the short path then: it is only marked as ended, and Close's loop over the
  // remaining list destroys the library's subscription.
  auto owner = owner_.lock();
  if (!owner) {
    MutexLock l(state_->mu);
    state_->ended = true;
    return {};
  }
  return owner->Unsubscribe(*state_);
}

// --- the client ---

Client::Client(log::LoggerPtr logger, std::string mac)
    : logger_(std::move(logger)),
      mac_(std::move(mac)),
      metrics_subject_(SubjectMetrics(mac_)),
      presence_subject_(SubjectPresence(mac_)),
      reports_subject_(SubjectReports(mac_)),
      commands_subject_(SubjectCommands(mac_)) {
  // The hooks hold a plain pointer to this client, which the destructor must clear, and a second
  // reference goes into the kept list so that they outlive the client.
  hooks_ = std::make_shared<Hooks>();
  hooks_->logger = logger_;
  hooks_->mac = mac_;
  hooks_->client = this;
  MutexLock l(kept_mu);
  Kept().push_back(hooks_);
}

// Clients are created only here, so each one is owned by a shared_ptr, as shared_from_this and the
// weak references need. The command subscription is registered like any other, and first, so
// Connect also makes it first.
std::shared_ptr<Client> Client::New(log::LoggerPtr logger, std::string mac) {
  auto c = std::shared_ptr<Client>(new Client(std::move(logger), std::move(mac)));
  auto weak = std::weak_ptr<Client>(c);
  auto state = std::make_shared<Subscription::State>();
  state->subject = c->commands_subject_;
  state->pending = 1024;
  // The capture is weak because the client owns the state and the state owns this function; a
  // strong reference would form a cycle and the client would never be destroyed.
  state->deliver = [weak](Message m) {
    if (auto self = weak.lock()) self->DeliverCommand(std::move(m));
  };
  {
    MutexLock l(c->mu_);  // not shared yet: for the analysis
    c->subs_.push_back(state);
    c->commands_sub_ = std::shared_ptr<Subscription>(new Subscription(c, state->subject, state));
  }
  return c;
}

Result<std::shared_ptr<Client>> Client::Dial(log::LoggerPtr logger, std::string mac,
                                             std::string url, std::vector<DialOption> options) {
  auto c = New(std::move(logger), std::move(mac));
  if (Error err = c->Connect(std::move(url), std::move(options))) {
    // Connect can fail after it has stored the connection, when a subscription cannot be made, so
    // the client is closed and not merely dropped.
    c->Close();
    return Fail(err);
  }
  return c;
}

Client::~Client() {
  // Close comes before the pointer is cleared, so events during the shutdown can still be logged.
  // Callbacks that run later find null and stay silent.
  Close();
  MutexLock l(hooks_->mu);
  hooks_->client = nullptr;
}

Error Client::Connect(std::string url, std::vector<DialOption> options) {
  natsOptions* opts = nullptr;
  if (Error err = Check(natsOptions_Create(&opts))) return err;
  auto free_opts = [&] { natsOptions_Destroy(opts); };
  void* h = hooks_.get();
  // From here the first error makes all later steps skip themselves, so the options are freed in
  // one place on failure.
  Error err = Check(natsOptions_SetURL(opts, url.c_str()));
  if (!err) err = Check(natsOptions_SetDisconnectedCB(opts, OnDisconnected, h));
  if (!err) err = Check(natsOptions_SetReconnectedCB(opts, OnReconnected, h));
  if (!err) err = Check(natsOptions_SetClosedCB(opts, OnClosed, h));
  if (!err) err = Check(natsOptions_SetErrorHandler(opts, OnError, h));
  for (const auto& o : options) {
    if (!err) err = o(opts);
  }
  // These three settings follow the caller's options and therefore override them. With retry on
  // and a connected callback given, a failed first attempt gives NATS_NOT_YET_CONNECTED and the
  // library goes on trying in the background.
  if (!err) err = Check(natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, h));
  if (!err) err = Check(natsOptions_SetReconnectBufSize(opts, kReconnectBuffer));
  // One delivery thread for every subscription (their callbacks only queue).
  if (!err) err = Check(natsOptions_UseGlobalMessageDelivery(opts, true));
  if (err) {
    free_opts();
    return err;
  }
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  // The library works on its own copy of the options, so they can be freed whatever the result
  // was.
  free_opts();
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return StatusError(s);
  if (s == NATS_NOT_YET_CONNECTED)
    logger_->Info("nats not connected yet, connecting in the background");

  std::vector<std::shared_ptr<Subscription::State>> wanted;
  {
    WriterMutexLock own(conn_mu_);
    MutexLock l(mu_);
    // Close may have run while the connection was being made. It found nothing to destroy, so the
    // new connection is destroyed here instead of being stored.
    if (closed_) {
      natsConnection_Destroy(nc);
      return Error("nats: connection closed");
    }
    conn_ = nc;
    // Set under the same lock as the list is copied. A subscription added earlier is in `wanted`;
    // one added later sees the flag and subscribes itself, so none is missed.
    connect_called_ = true;
    wanted.assign(subs_.begin(), subs_.end());
  }
  // Done after both locks are released, because SubscribeNow takes conn_mu_ itself. The first
  // failure ends the loop and leaves the connection in place, for the caller to close.
  for (const auto& st : wanted) {
    if (Error e = SubscribeNow(st)) return e;
  }
  return {};
}

bool Client::Connected() const {
  // mu_ alone is enough here: Close sets conn_ to null under it before destroying the connection,
  // so a pointer that is not null stays valid while the lock is held.
  MutexLock l(mu_);
  return conn_ != nullptr && natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

// Makes the library's subscription for a state at most once. A state that has ended or is already
// subscribed, or a client without a connection, counts as success, so callers need not check
// first.
Error Client::SubscribeNow(const std::shared_ptr<Subscription::State>& self) {
  ReaderMutexLock use(conn_mu_);
  natsConnection* nc = conn_;
  auto& st = *self;
  MutexLock l(st.mu);
  if (st.ended || st.sub != nullptr || nc == nullptr) return {};
  // The closure holds the state until the library reports the subscription complete.
  auto* closure = new SubClosure{self};
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, nc, st.subject.c_str(), OnMessage, closure);
  if (s != NATS_OK) {
    // The library did not take the subscription, so OnComplete will not run and the closure is
    // freed here.
    delete closure;
    return StatusError(s);
  }
  natsSubscription_SetOnCompleteCB(sub, OnComplete, closure);
  // Explicit limits: beyond them the library drops and reports a slow consumer.
  natsSubscription_SetPendingLimits(sub, st.pending, 64 << 20);
  st.sub = sub;
  return {};
}

Error Client::Unsubscribe(Subscription::State& st) {
  // The subscription is used below: Close must not destroy its connection meanwhile.
  ReaderMutexLock use(conn_mu_);
  natsSubscription* sub;
  {
    MutexLock l(st.mu);
    if (st.ended) return {};
    // Marking the end and taking the pointer happen in one locked step, so of several callers just
    // one gets to destroy the subscription; the others return success.
    st.ended = true;
    sub = st.sub;
    st.sub = nullptr;
  }
  {
    MutexLock l(mu_);
    // This may drop the list's reference to the state. `st` stays valid because the Subscription
    // that called still holds its own.
    subs_.remove_if([&](const auto& p) { return p.get() == &st; });
  }
  if (sub == nullptr) return {};
  Error err = Check(natsSubscription_Unsubscribe(sub));
  natsSubscription_Destroy(sub);
  return err;
}

// Registers the subscription first and makes it on the connection only if Connect has stored one;
// before that it just waits in the list. If making it fails, the entry is removed again, so a
// failed call leaves nothing behind.
Result<std::shared_ptr<Subscription>> Client::Subscribe(std::string subject,
                                                        std::function<void(Message)> deliver,
                                                        int pending) {
  auto st = std::make_shared<Subscription::State>();
  st->subject = subject;
  st->deliver = std::move(deliver);
  st->pending = pending;
  bool now;
  {
    MutexLock l(mu_);
    if (closed_) return Fail(Error("nats: connection closed"));
    subs_.push_back(st);
    now = connect_called_;
  }
  if (now) {
    if (Error err = SubscribeNow(st)) {
      MutexLock l(mu_);
      subs_.remove(st);
      return Fail(err);
    }
  }
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), std::move(subject), st));
}

// Runs on the delivery thread shared by all subscriptions, so it never waits for room: with 16
// commands queued, the next one is logged and dropped, and the queued ones stay.
void Client::DeliverCommand(Message m) {
  {
    MutexLock l(mu_);
    if (queue_closed_) return;
    if (commands_.size() >= kCommandQueue) {
      logger_->Errorf("nats error, subj={}: {}", m.Subject, natsStatus_GetText(NATS_SLOW_CONSUMER));
      return;
    }
    commands_.push_back(std::move(m));
  }
  cv_.notify_all();
}

Result<Request> Client::ReceiveRequest(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    { MutexLock l(mu_); }
    cv_.notify_all();
  });
  Message m;
  {
    MutexLock l(mu_);
    // A closed queue yields nothing: the wait goes on until the context ends.
    cv_.wait(l.Native(), [&] {
      mu_.AssertHeld();
      return ctx.Done() || (!queue_closed_ && !commands_.empty());
    });
    // An ended context wins over a waiting command, which stays queued for the next call.
    if (ctx.Done()) return Fail(ctx.Err());
    m = std::move(commands_.front());
    commands_.pop_front();
  }
  Request r;
  // The command has already left the queue, so one that does not decode is gone and is not
  // answered here; the next call goes on with the one after it.
  if (!r.Req.ParseFromString(m.Data)) return Fail(envelope::kErrDecode);
  r.Msg = std::move(m);
  // A shared reference, so the client object exists for as long as a request can still be
  // answered. After Close such a reply fails with "nats: not connected".
  r.Out = shared_from_this();
  return r;
}

// Success means that the library accepted the bytes, not that the server has them; while the
// connection is down they wait in the library's reconnect buffer.
Error Client::Publish(std::string_view subject, std::string_view data) {
  // Held while the connection is used: Close waits for it before destroying it.
  ReaderMutexLock use(conn_mu_);
  natsConnection* nc = conn_;
  if (nc == nullptr) return Error("nats: not connected");
  // The subject is copied because a string_view need not end in a zero byte, which the library
  // expects. The data goes with its length and needs no such copy.
  return Check(natsConnection_Publish(nc, std::string(subject).c_str(), data.data(),
                                      static_cast<int>(data.size())));
}

Error Client::PublishMessage(std::string_view subject, const google::protobuf::MessageLite& m) {
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return Error("proto: cannot marshal message");
  return Publish(subject, bytes);
}

Error Client::PublishMetrics(const std::vector<std::string>& families) {
  ostrelpb::MetricsNotification n;
  // The metrics body carries the mac in upper case, unlike the other messages, which carry it as
  // it was given to the client; the subject is lower case in either case.
  n.set_mac(AsciiUpper(mac_));
  for (const auto& f : families) n.add_data(f);
  return PublishMessage(metrics_subject_, n);
}

Error Client::PublishPresence(const Info& info) {
  ostrelpb::PresenceNotification n;
  n.set_mac(mac_);
  n.set_version(info.Version);
  n.set_git_commit(info.GitCommit);
  n.set_build_time(info.BuildTime);
  n.set_firmware_version(info.FirmwareVersion);
  return PublishMessage(presence_subject_, n);
}

Error Client::PublishReport(const ostrelpb::DeviceReport& report) {
  ostrelpb::GatewayReport g;
  g.set_mac(mac_);
  *g.mutable_device() = report;
  return PublishMessage(reports_subject_, g);
}

Error Client::PublishStatus(std::string_view firmware_version, bool firmware_update,
                            int32_t wifi_signal) {
  // The mac is written twice, in the report around the status and in the status itself. Status,
  // device and firmware reports share one subject and differ in which part of the GatewayReport is
  // set.
  ostrelpb::GatewayReport g;
  g.set_mac(mac_);
  auto* s = g.mutable_status_check()->mutable_status();
  s->set_mac(mac_);
  s->set_firmware_version(std::string(firmware_version));
  s->set_firmware_update(firmware_update);
  s->set_wifi_rssi(wifi_signal);
  return PublishMessage(reports_subject_, g);
}

namespace {
// Builds the report for all four firmware states. Only the in-progress one passes a real progress;
// the others send 0, even on completion, so the outcome has to be read from the status.
ostrelpb::GatewayReport FirmwareReport(const std::string& mac, ostrelpb::FirmwareUpdateStatus st,
                                       std::string_view version, uint32_t progress) {
  ostrelpb::GatewayReport g;
  g.set_mac(mac);
  auto* r = g.mutable_firmware_update_status();
  r->set_status(st);
  r->set_progress(progress);
  r->set_version(std::string(version));
  return g;
}
}  // namespace

Error Client::PublishFirmwareUpdateProgress(std::string_view version, uint32_t progress) {
  return PublishMessage(
      reports_subject_,
      FirmwareReport(mac_, ostrelpb::FIRMWARE_UPDATE_STATUS_IN_PROGRESS, version, progress));
}
Error Client::PublishFirmwareUpdateComplete(std::string_view version) {
  return PublishMessage(
      reports_subject_,
      FirmwareReport(mac_, ostrelpb::FIRMWARE_UPDATE_STATUS_COMPLETE, version, 0));
}
Error Client::PublishFirmwareUpdateFailure(std::string_view version) {
  return PublishMessage(reports_subject_,
                        FirmwareReport(mac_, ostrelpb::FIRMWARE_UPDATE_STATUS_FAILED, version, 0));
}
Error Client::PublishFirmwareUpToDate(std::string_view version) {
  return PublishMessage(
      reports_subject_,
      FirmwareReport(mac_, ostrelpb::FIRMWARE_UPDATE_STATUS_UP_TO_DATE, version, 0));
}

Error Client::PublishEmailRequest(std::string_view recipient, std::string_view subject,
                                  std::string_view message) {
  ostrelpb::MessagingRequest r;
  auto* e = r.mutable_email();
  e->set_recipient(std::string(recipient));
  e->set_subject(std::string(subject));
  e->set_message(std::string(message));
  // Messaging requests go to one fixed subject without the mac, and the body built here does not
  // name the gateway either.
  return PublishMessage(kSubjectMessaging, r);
}

Error Client::PublishPushRequest(std::string_view token, std::string_view message, int32_t badge,
                                 uint64_t site_id, std::string_view site_name) {
  ostrelpb::MessagingRequest r;
  auto* p = r.mutable_push();
  p->set_token(std::string(token));
  p->set_message(std::string(message));
  p->set_badge(badge);
  // The id travels as lower-case hexadecimal text without prefix or padding: 255 becomes "ff" and
  // 0 becomes "0".
  p->set_site_id(fmt::format("{:x}", site_id));
  p->set_site_name(std::string(site_name));
  return PublishMessage(kSubjectMessaging, r);
}

// The flag is set first, so a second call returns at once, possibly before the first has finished,
// and Subscribe refuses new work. The command subscription is copied out and ended without mu_
// held, because Unsubscribe takes that lock itself.
void Client::Close() {
  std::shared_ptr<Subscription> commands;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    commands = commands_sub_;
  }
  if (commands) {
    if (Error err = commands->Unsubscribe()) {
      logger_->Infof("cannot unsubscribe from commands subject: {}", err);
    }
  }
  natsConnection* nc;
  std::list<std::shared_ptr<Subscription::State>> rest;
  {
    // Once no call uses the connection, it is taken away; later calls find none.
    WriterMutexLock own(conn_mu_);
    MutexLock l(mu_);
    queue_closed_ = true;
    commands_.clear();
    nc = conn_;
    conn_ = nullptr;
    // The list is emptied by a swap, so the states can be locked one by one below without holding
    // mu_.
    rest.swap(subs_);
  }
  cv_.notify_all();
  // The subscriptions go before the connection they belong to. Marking them as ended makes a later
  // Unsubscribe return at once instead of touching a destroyed subscription.
  for (const auto& st : rest) {
    MutexLock l(st->mu);
    st->ended = true;
    if (st->sub) natsSubscription_Destroy(st->sub);
    st->sub = nullptr;
  }
  if (nc != nullptr) {
    // No lock is held here and conn_ is already null, so this function alone still has the
    // pointer.
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
}

}  // namespace hubwarden::cloud
