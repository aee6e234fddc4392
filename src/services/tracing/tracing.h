// Tracing: spans on a process-wide tracer provider, batched and exported to a Jaeger
// collector over HTTP (Thrift binary batches POSTed to the collector's /api/traces URL).
//
// Until a provider is installed every span records nothing. A Tracer asks the current
// provider at each Start, so tracers obtained before SetProvider record into it too.
//
//   auto [ctx2, span] = tracing::GetTracer("sqlite").Start(ctx, "UserService/FindAllBySite");
//   span->SetAttribute("site", "42");
//   span->End();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/drop_oldest_queue.h"
#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::tracing {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One finished span as the exporter sees it.
struct SpanData {
  std::string name;
  std::string scope;  // the tracer's name
  uint64_t trace_id_high = 0, trace_id_low = 0;
  uint64_t span_id = 0, parent_span_id = 0;
  std::chrono::system_clock::time_point start, end;
  Attributes attributes;
  struct Event {
    std::string name;
    std::chrono::system_clock::time_point time;
    Attributes attributes;
  };
  std::vector<Event> events;
  std::string error;  // the recorded error's text, "" for none
};

struct Resource {
  std::string schema_url;
  Attributes attributes;  // "service.name" among them
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Error Export(const Resource& resource, const std::vector<SpanData>& spans) = 0;
};

// Sends batches to the Jaeger collector at `url` (e.g. http://host:14268/api/traces).
Result<std::unique_ptr<Exporter>> NewJaegerExporter(const std::string& url);

// The Thrift binary form of one batch (exposed for tests).
std::string EncodeJaegerBatch(const Resource& resource, const std::vector<SpanData>& spans);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual bool Recording() const = 0;
};

// Batches finished spans (queue of 2048, batches of 512, every 5 s) on its own thread.
class BatchProvider : public Provider {
 public:
  BatchProvider(Resource resource, std::unique_ptr<Exporter> exporter,
                std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~BatchProvider() override;
  void OnEnd(SpanData span) override;
  bool Recording() const override { return true; }
  // Exports what is queued and stops, within `timeout`; the error of the last export.
  Error Shutdown(std::chrono::milliseconds timeout);

 private:
  static constexpr size_t kQueue = 2048;
  static constexpr size_t kBatch = 512;
  void Loop();
  Resource resource_;
  std::unique_ptr<Exporter> exporter_;
  std::chrono::milliseconds interval_;
  Mutex mu_;
  CondVar cv_;
  DropOldestQueue<SpanData> queue_ ABSL_GUARDED_BY(mu_){kQueue};  // refuses when full (TryPush)
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool flushed_ ABSL_GUARDED_BY(mu_) = false;
  Error last_error_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// The process-wide provider (none: spans record nothing).
void SetProvider(std::shared_ptr<Provider> provider);
std::shared_ptr<Provider> GetProvider();

class Tracer {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}
  // A span that is a child of ctx's span, and ctx carrying it.
  std::pair<Ctx, std::shared_ptr<Span>> Start(const Ctx& ctx, std::string_view name,
                                              const Attributes& attributes = {}) const;

 private:
  std::string name_;
};

Tracer GetTracer(std::string name);

}  // namespace hubwarden::tracing
