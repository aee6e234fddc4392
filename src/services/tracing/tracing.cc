/*
 * Collects spans in memory and, as each ends, hands its record to the provider it started under;
 * BatchProvider queues the records and exports them from its own thread. Tracer::Start fills a
 * SpanData and puts the new span into the returned context, where the next Start finds it as the
 * parent. The queue, the flags and the last error are shared by callers and the export thread
 * under mu_. Shutdown sets stopping_, waits for flushed_ and then joins.
 */
#include "services/tracing/tracing.h"

#include <random>

#include "base/mutex.h"

namespace hubwarden::tracing {

namespace {

Mutex provider_mu;
// The reference may be used only while provider_mu is held; GetProvider hands out a shared_ptr
// copy for use after that.
std::shared_ptr<Provider>& ProviderSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(provider_mu) {
  static std::shared_ptr<Provider> p;
  return p;
}

uint64_t RandomId() {
  static Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  MutexLock lock(mu);
  // Zero is drawn again, because a parent_span_id of 0 marks a span without a parent.
  uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// Keeps its provider alive and reports to it even after SetProvider has installed another. A span
// destroyed without End is not exported.
class SdkSpan : public Span {
 public:
  SdkSpan(std::shared_ptr<Provider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  ~SdkSpan() override = default;
  void AddEvent(std::string_view name, const Attributes& attributes) override {
    MutexLock lock(mu_);
    if (!ended_)
      data_.events.push_back({std::string(name), std::chrono::system_clock::now(), attributes});
  }
  void SetAttribute(std::string_view key, std::string_view value) override {
    MutexLock lock(mu_);
    if (!ended_) data_.attributes.emplace_back(std::string(key), std::string(value));
  }
  void RecordError(const Error& err) override {
    if (!err) return;
    MutexLock lock(mu_);
    if (ended_) return;
    data_.error = err.Message();
    data_.events.push_back(
        {"exception", std::chrono::system_clock::now(), {{"exception.message", err.Message()}}});
  }
  void End() override {
    SpanData done;
    {
      MutexLock lock(mu_);
      if (ended_) return;
      // Set before the hand-over, so a second End returns early and the record goes out once.
      ended_ = true;
      data_.end = std::chrono::system_clock::now();
      done = data_;
    }
    // Called with mu_ released, so the provider's lock is not taken while the span's is held.
    provider_->OnEnd(std::move(done));
  }
  uint64_t TraceHigh() const {
    MutexLock lock(mu_);
    return data_.trace_id_high;
  }
  uint64_t TraceLow() const {
    MutexLock lock(mu_);
    return data_.trace_id_low;
  }
  uint64_t Id() const {
    MutexLock lock(mu_);
    return data_.span_id;
  }

 private:
  std::shared_ptr<Provider> provider_;
  mutable Mutex mu_;
  SpanData data_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

void SetProvider(std::shared_ptr<Provider> provider) {
  MutexLock lock(provider_mu);
  ProviderSlot() = std::move(provider);
}

std::shared_ptr<Provider> GetProvider() {
  MutexLock lock(provider_mu);
  return ProviderSlot();
}

Tracer GetTracer(std::string name) { return Tracer(std::move(name)); }

std::pair<Ctx, std::shared_ptr<Span>> Tracer::Start(const Ctx& ctx, std::string_view name,
                                                    const Attributes& attributes) const {
  auto provider = GetProvider();
  if (!provider || !provider->Recording()) return {ctx, NoopSpan()};
  SpanData d;
  d.name = std::string(name);
  d.scope = name_;
  d.start = std::chrono::system_clock::now();
  d.attributes = attributes;
  d.span_id = RandomId();
  // Null when the context has no span or one of another type; the new span then starts its own
  // trace and its parent ID stays 0.
  if (auto* parent = dynamic_cast<SdkSpan*>(ctx.GetSpan().get())) {
    d.trace_id_high = parent->TraceHigh();
    d.trace_id_low = parent->TraceLow();
    d.parent_span_id = parent->Id();
  } else {
    d.trace_id_high = RandomId();
    d.trace_id_low = RandomId();
  }
  auto span = std::make_shared<SdkSpan>(provider, std::move(d));
  return {ctx.WithSpan(span), span};
}

BatchProvider::BatchProvider(Resource resource, std::unique_ptr<Exporter> exporter,
                             std::chrono::milliseconds interval)
    : resource_(std::move(resource)), exporter_(std::move(exporter)), interval_(interval) {
  // Started in the body, once the members that Loop uses are initialized.
  thread_ = std::thread([this] { Loop(); });
}

BatchProvider::~BatchProvider() { (void)Shutdown(std::chrono::seconds(5)); }

void BatchProvider::OnEnd(SpanData span) {
  MutexLock lock(mu_);
  // Refusing spans from here on lets the drain in Loop come to an end.
  if (stopping_) return;
  if (!queue_.TryPush(span)) return;  // full: the span is dropped
  if (queue_.Size() >= kBatch) cv_.notify_all();
}

void BatchProvider::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    cv_.wait_for(lock.Native(), interval_, [this] {
      mu_.AssertHeld();
      return stopping_ || queue_.Size() >= kBatch;
    });
    // Empties the queue on each wake-up, partial batches included: 1200 queued spans go out as
    // 512, 512 and 176.
    while (!queue_.Empty()) {
      std::vector<SpanData> batch;
      (void)queue_.PopUpTo(kBatch, batch);  // its size is the vector's
      // The export runs unlocked so that OnEnd need not wait for it; spans queued meanwhile are
      // picked up by the next Empty test.
      lock.Unlock();
      Error err = exporter_->Export(resource_, batch);
      lock.Lock();
      last_error_ = err;
    }
    if (stopping_) {
      flushed_ = true;
      cv_.notify_all();
      return;
    }
  }
}

Error BatchProvider::Shutdown(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Already joined, as when the destructor follows an explicit Shutdown.
  if (!thread_.joinable()) return last_error_;
  stopping_ = true;
  cv_.notify_all();
  bool done = cv_.wait_for(lock.Native(), timeout, [this] {
    mu_.AssertHeld();
    return flushed_;
  });
  // Loop has to take mu_ again to finish, so joining with it held would deadlock.
  lock.Unlock();
  // A hanging export ends by the exporter's own request time-out.
  thread_.join();
  lock.Lock();
  return done ? last_error_ : Error("tracing shutdown: deadline exceeded");
}

}  // namespace hubwarden::tracing
