#pragma once
// The error-tracking client's network transport: each report becomes one JSON document
// POSTed to an HTTP(S) endpoint by one background sender thread.
//
//   auto sink = errtrack::HttpSink::New({.Endpoint = "https://errors.example/api/report"});
//   if (sink) errtrack::SetSink(*sink);
//
// Capture never blocks on the network: reports wait in a bounded queue; when the queue is
// full (or a send fails) the report goes to standard error instead, so nothing handed
// over is lost silently. Flush waits, within the flush timeout, until the queue is empty.
// TLS peers are verified; only http and https are spoken; redirects are not followed.
// The endpoint may carry a credential (user information or a query); texts this sink
// writes name the endpoint without either.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/cond_var.h"
#include "base/drop_oldest_queue.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/errtrack/errtrack.h"

namespace hubwarden::errtrack {

struct HttpSinkOptions {
  std::string Endpoint;                          // http:// or https:// URL
  size_t QueueCapacity = 64;                     // reports waiting to be sent
  std::chrono::milliseconds Timeout{5000};       // one request, connection included
  std::chrono::milliseconds FlushTimeout{2000};  // the longest Flush waits
  std::string Release;                           // "release" of every report when set
  std::string Environment;                       // "environment" when set
  std::string ServerName;                        // "server_name"; empty: the host name
};

// One report as a JSON document: event_id (32 hex digits), timestamp (RFC 3339, UTC, ms),
// level ("error" or "fatal"), logger, platform, message, and the options' names.
std::string ReportDocument(const HttpSinkOptions& opts, std::string_view level,
                           std::string_view message);

// The endpoint without user information, query or fragment: safe to print.
std::string RedactedEndpoint(const std::string& url);

class HttpSink : public Sink {
 public:
  // Refuses an endpoint that is not an http or https URL with a host.
  static Result<std::shared_ptr<HttpSink>> New(HttpSinkOptions opts);
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  void Capture(std::string_view message) override;
  void CaptureFatal(std::string_view message) override;
  bool Flush() override;  // FlushFor(the options' flush timeout)
  // True once every queued report has been sent or given up, within `timeout`.
  bool FlushFor(std::chrono::milliseconds timeout);

  uint64_t Sent() const;
  uint64_t Failed() const;   // sends that failed (the report went to standard error)
  uint64_t Dropped() const;  // reports that found the queue full

 private:
  struct Item {
    std::string level, message;
  };
  explicit HttpSink(HttpSinkOptions opts);
  void Enqueue(std::string_view level, std::string_view message);
  void Loop(std::stop_token stop);
  // The reason a send failed, or an empty text.
  std::string Send(const std::string& body);

  HttpSinkOptions opts_;
  std::string redacted_;
  mutable Mutex mu_;
  CondVar cv_;       // the sender: work or stop
  CondVar idle_cv_;  // Flush: queue empty and nothing in flight
  DropOldestQueue<Item> queue_ ABSL_GUARDED_BY(mu_);  // refuses when full (TryPush)
  bool in_flight_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t sent_ ABSL_GUARDED_BY(mu_) = 0, failed_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<bool> abort_{false};  // cuts a transfer short when the sink is destroyed
  std::jthread sender_;             // last: started after every member above exists
};

}  // namespace hubwarden::errtrack
