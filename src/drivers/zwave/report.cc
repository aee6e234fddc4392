// The report pipeline (address, time, visitor, log, bus, waiting reads), the awaited reads
// (RetryGet) and the per-node visitor cache.

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/text.h"
#include "drivers/zwave/network.h"

namespace hubwarden::zwave {

namespace {

// Turns a reading into one report and hands it on: the Network methods find a visitor for the
// address, and Send lets it fill a draft, then logs, emits and publishes the result. RetryGet
// works at the receiving end: it subscribes, sends a request and waits until a published value
// satisfies its caller, asking again after a timeout. Timeout and repeat count come from the
// environment, read anew at each call. Visitors are cached by node ID until DropVisitor removes
// them.
std::chrono::nanoseconds RetryTimeout() {
  const char* v = std::getenv("RETRY_GET_TIMEOUT");
  if (v && *v) {
    if (auto d = ParseDuration(v)) return *d;
  }
  return std::chrono::seconds(5);
}

int64_t RetryCount() {
  const char* v = std::getenv("RETRY_GET_COUNT");
  if (v && *v) {
    if (auto n = ParseInt(v, 10, 64)) return *n;
  }
  return 1;
}

}  // namespace

// The sense of match is easily turned round: true means go on waiting, false means the value was
// taken and the read is done. The value itself leaves only through what match captures.
Error RetryGet(const Ctx& ctx, LibraryCalls& network, SubscriptionFilter filter,
               const std::function<Error()>& request,
               const std::function<bool(const Published&)>& match) {
  // Subscribing comes before the request, because the answer may be published before request()
  // returns and would then be missed.
  SubscriptionPtr sub = network.Subscribe(std::move(filter));
  struct Leave {
    LibraryCalls& n;
    const SubscriptionPtr& s;
    ~Leave() { n.Unsubscribe(s); }
  } leave{network, sub};
  const auto timeout = RetryTimeout();
  const int64_t count = RetryCount();
  for (int64_t attempt = 0;; ++attempt) {
    if (Error err = ctx.Err()) return err;
    if (Error err = request()) return err;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    Error wait_err;
    while (true) {
      auto v = sub->Get(deadline, ctx);
      if (!v) {
        wait_err = v.error();
        break;
      }
      if (!match(*v)) return {};
    }
    // Only a timeout is retried, and count is the number of repeats, not of requests: with 5 s and
    // a count of 1, attempts 0 and 1 both run, and the second timeout is returned after about 10
    // s.
    if (!Is(wait_err, kDeadlineExceeded) || attempt >= count) return wait_err;
  }
}

// ---- waiting reads

SubscriptionPtr Network::Subscribe(SubscriptionFilter filter) {
  return subscriptions_.Subscribe(std::move(filter));
}

void Network::Unsubscribe(const SubscriptionPtr& sub) { subscriptions_.Unsubscribe(sub); }

// ---- visitors

VisitorPtr VisitorCache::Get(Visitors& visitors, const std::weak_ptr<NodeCommands>& network,
                             const Node& node, const Endpoint& endpoint) {
  // The lock is held across Create, so two threads asking for the same node cannot both build a
  // visitor. A null result is not kept.
  MutexLock l(mu_);
  auto it = cache_.find(node.NodeID);
  if (it != cache_.end()) return it->second;
  VisitorPtr v = visitors.Create(network, node, endpoint);
  if (v) cache_.emplace(node.NodeID, v);
  return v;
}

void VisitorCache::Drop(int node_id) {
  MutexLock l(mu_);
  if (node_id < 0) {
    cache_.clear();
  } else {
    cache_.erase(node_id);
  }
}

VisitorPtr Network::VisitorForNode(const Node& node, const Endpoint& endpoint) {
  if (!visitors_) return nullptr;
  return visitor_cache_.Get(*visitors_, weak_from_this(), node, endpoint);
}

VisitorPtr Network::VisitorFor(const core::Metadata& address) {
  if (!visitors_) return nullptr;
  auto ref = tree_.GetEndpoint(address);
  if (!ref) {
    logger_->Errorf("cannot get endpoint: {}", ref.error());
    // An address the tree does not know still gets a visitor, so its report can go out. This one
    // is not cached, so a later lookup that succeeds gets the node's own.
    return visitors_->Plain(weak_from_this());
  }
  return VisitorForNode(*ref->node, *ref->endpoint);
}

void Network::DropVisitor(int node_id) { visitor_cache_.Drop(node_id); }

// ---- reports

namespace {

struct Stamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

Stamp StampOf(Network::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down keeps nanos at 0 or above even before the epoch: -0.25 s becomes seconds -1 and
  // nanos 750,000,000.
  auto s = std::chrono::floor<std::chrono::seconds>(ns);
  return {s.count(), static_cast<int32_t>((ns - s).count())};
}

// The RFC 3339 text of a time in whole seconds, valid until the thread's next call: reports
// come many a second, so each thread keeps the text of the last second it was asked for.
std::string_view RFC3339(int64_t seconds) {
  thread_local int64_t last = 0;
  thread_local size_t len = 0;
  thread_local char text[32];
  // The len test marks a text not yet made; without it, second 0 would match the initial last and
  // give an empty text.
  if (len == 0 || seconds != last) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    len = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    last = seconds;
  }
  return {text, len};
}

// Builds, fills and sends one report.
void Send(log::Logger& logger, Subscriptions& subscriptions,
          const std::shared_ptr<Visitors>& visitors, const std::shared_ptr<Emitter>& emitter,
          const VisitorPtr& visitor, int node, int ep, Stamp stamp, const Network::Fill& fill) {
  if (!visitors || !visitor) return;
  std::unique_ptr<ReportDraft> r = visitors->NewReport(node, ep, stamp.seconds, stamp.nanos);
  fill(*r, *visitor);
  if (r->Empty()) return;
  // Room for the longest case: 11 characters for a signed int, the slash and 11 more make 23.
  char address[24];  // "node/endpoint"
  char* end = std::to_chars(address, address + 11, node).ptr;
  *end++ = '/';
  end = std::to_chars(end, address + sizeof address, ep).ptr;
  logger.Log({{"report", r->Text()},
              {"timestamp", RFC3339(stamp.seconds)},
              {"zwave", std::string_view(address, end - address)}});
  if (emitter) r->Emit(*emitter);
  // Kind and Emit need the draft while r still owns it; the publication takes it over as a shared
  // const object.
  std::string report_case = r->Kind();
  subscriptions.Publish(Published{
      node, ep,
      PublishedReport{std::move(report_case), std::shared_ptr<const ReportDraft>(std::move(r))}});
}

}  // namespace

void Network::ReportByID(int node_id, int ep_id, int64_t timestamp, const Fill& fill) {
  Send(*logger_, subscriptions_, visitors_, emitter_, VisitorFor(ZWaveAddress(node_id, ep_id)),
       node_id, ep_id, Stamp{static_cast<int64_t>(timestamp), 0}, fill);
}

void Network::ReportMetadata(const core::Metadata& address, TimePoint time, const Fill& fill) {
  const int node = address.ZWave ? address.ZWave->DeviceID : 0;
  const int ep = address.ZWave ? address.ZWave->ChannelID : 0;
  Send(*logger_, subscriptions_, visitors_, emitter_, VisitorFor(address), node, ep, StampOf(time),
       fill);
}

void Network::Report(const Node& node, const Endpoint& endpoint, TimePoint time, const Fill& fill) {
  Send(*logger_, subscriptions_, visitors_, emitter_, VisitorForNode(node, endpoint), node.NodeID,
       endpoint.EndpointID, StampOf(time), fill);
}

core::Metadata ZWaveAddress(int node, int ep) {
  core::Metadata md;
  md.ZWave = std::make_shared<core::ZWaveMetadata>();
  md.ZWave->DeviceID = node;
  md.ZWave->ChannelID = ep;
  return md;
}

// Values 128 to 253 are minutes counted from 1, so 130 gives 3 minutes; 0, 254 and 255 give zero.
std::chrono::seconds DecodeDuration(uint8_t d) {
  if (d >= 1 && d <= 127) return std::chrono::seconds(d);
  if (d >= 128 && d <= 253) return std::chrono::minutes(d - 127);
  return std::chrono::seconds(0);
}

}  // namespace hubwarden::zwave
