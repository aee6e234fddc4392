/*
 * Turns reports into JSON documents and POSTs them from one background thread. Capturing puts an
 * item in the bounded queue under mu_ and wakes Loop, which pops it, builds the document and sends
 * it with the lock released, then updates the counters. A report that finds the queue full or
 * cannot be sent is written to standard error. Flushing waits on idle_cv_ for Loop to signal that
 * the queue has run empty. New checks the endpoint before any thread starts, and the destructor
 * joins that thread.
 */
#include "util/errtrack/http_sink.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "base/mutex.h"
#include "lazy/curl/request.h"

namespace hubwarden::errtrack {
namespace {

// The parts of a URL, or nothing when it does not parse.
struct UrlParts {
  std::string scheme, host, port, path;
};

// A part the URL lacks, such as a port that was not written out, comes back as an empty string.
// curl allocates the text, so it is copied and then released with curl_free.
std::string Part(CURLU* h, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(h, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

bool ParseUrl(const std::string& url, UrlParts& out) {
  CURLU* h = curl_url();
  if (h == nullptr) return false;
  bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    out.scheme = Part(h, CURLUPART_SCHEME);
    out.host = Part(h, CURLUPART_HOST);
    out.port = Part(h, CURLUPART_PORT);
    out.path = Part(h, CURLUPART_PATH);
  }
  curl_url_cleanup(h);
  return ok;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  // Whole seconds go through gmtime_r and the remainder becomes the fraction: 1500 ms gives
  // 1970-01-01T00:00:01.500Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string EventID() {
  // One generator per thread needs no lock. Each 64-bit draw is zero-padded to 16 hex digits, so
  // two draws always make 32.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the name stays terminated even if
  // gethostname truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void WriteStderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

std::string ReportDocument(const HttpSinkOptions& opts, std::string_view level,
                           std::string_view message) {
  nlohmann::json doc = {
      {"event_id", EventID()}, {"timestamp", Timestamp(std::chrono::system_clock::now())},
      {"level", level},        {"logger", "hubwarden"},
      {"platform", "native"},  {"message", message},
  };
  if (!opts.Release.empty()) doc["release"] = opts.Release;
  if (!opts.Environment.empty()) doc["environment"] = opts.Environment;
  doc["server_name"] = opts.ServerName.empty() ? HostName() : opts.ServerName;
  // A message is not necessarily valid UTF-8 (it may quote a device's bytes).
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RedactedEndpoint(const std::string& url) {
  UrlParts p;
  if (!ParseUrl(url, p)) return "<invalid url>";
  std::string out = p.scheme + "://" + p.host;
  if (!p.port.empty()) out += ":" + p.port;
  return out + p.path;
}

Result<std::shared_ptr<HttpSink>> HttpSink::New(HttpSinkOptions opts) {
  UrlParts p;
  if (!ParseUrl(opts.Endpoint, p) || (p.scheme != "http" && p.scheme != "https") ||
      p.host.empty()) {
    return Fail(Errorf("error tracking: invalid endpoint {}", RedactedEndpoint(opts.Endpoint)));
  }
  // With room for nothing, every report would be refused, so zero becomes one.
  if (opts.QueueCapacity == 0) opts.QueueCapacity = 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<HttpSink>(new HttpSink(std::move(opts)));
}

// redacted_ must read opts_ because opts has already been moved from; this relies on opts_ being
// declared first.
HttpSink::HttpSink(HttpSinkOptions opts)
    : opts_(std::move(opts)),
      redacted_(RedactedEndpoint(opts_.Endpoint)),
      queue_(opts_.QueueCapacity),
      sender_([this](std::stop_token stop) { Loop(stop); }) {}

// abort_ is set before the join, which would otherwise wait for a running transfer to finish or
// time out.
HttpSink::~HttpSink() {
  // What is still queued is given up; a transfer in progress is cut short.
  abort_ = true;
  sender_.request_stop();
  sender_.join();
}

void HttpSink::Capture(std::string_view message) { Enqueue("error", message); }

void HttpSink::CaptureFatal(std::string_view message) { Enqueue("fatal", message); }

void HttpSink::Enqueue(std::string_view level, std::string_view message) {
  try {
    {
      MutexLock lock(mu_);
      Item item{std::string(level), std::string(message)};
      if (queue_.TryPush(item)) {
        cv_.notify_one();
        return;
      }
    }
    // Reached after the inner block has released mu_, so writing to standard error does not hold
    // up the sender or other callers.
    WriteStderr(fmt::format("error-tracking: {} (not sent: queue full)\n", message));
  } catch (...) {
    // Out of memory: the report is lost, the caller goes on.
  }
}

bool HttpSink::Flush() { return FlushFor(opts_.FlushTimeout); }

bool HttpSink::FlushFor(std::chrono::milliseconds timeout) {
  // The sender cannot wait for itself (a failure on its own thread).
  if (std::this_thread::get_id() == sender_.get_id()) return false;
  MutexLock lock(mu_);
  // An empty queue is not enough: Loop pops an item before sending it, so in_flight_ covers the
  // report that is in neither the queue nor the counters.
  return idle_cv_.wait_for(lock.Native(), timeout, [&] {
    mu_.AssertHeld();
    return queue_.Empty() && !in_flight_;
  });
}

uint64_t HttpSink::Sent() const {
  MutexLock lock(mu_);
  return sent_;
}
uint64_t HttpSink::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}
uint64_t HttpSink::Dropped() const {
  MutexLock lock(mu_);
  return queue_.Dropped();
}

void HttpSink::Loop(std::stop_token stop) {
  MutexLock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock.Native(), stop, [&] {
          mu_.AssertHeld();
          return !queue_.Empty();
        }))
      return;
    Item item = queue_.Pop();
    // Set under the same lock as the Pop, so a flush cannot see an empty queue while this report
    // is still unsent. The lock is then dropped for the transfer, letting Enqueue go on during
    // slow network work.
    in_flight_ = true;
    lock.Unlock();
    std::string reason;
    try {
      reason = Send(ReportDocument(opts_, item.level, item.message));
    } catch (...) {
      // An exception leaving the thread function would end the process, so it becomes an ordinary
      // failed send.
      reason = "cannot build report";
    }
    if (!reason.empty()) {
      WriteStderr(fmt::format("error-tracking: {} (not sent to {}: {})\n", item.message, redacted_,
                              reason));
    }
    lock.Lock();
    in_flight_ = false;
    ++(reason.empty() ? sent_ : failed_);
    // Waiters need the queue empty as well as nothing in flight, so waking them after every report
    // would be pointless.
    if (queue_.Empty()) idle_cv_.notify_all();
  }
}

std::string HttpSink::Send(const std::string& body) {
  lazycurl::Request r(opts_.Endpoint);
  if (!r) return "cannot create request";
  r.AddHeader("Content-Type: application/json");
  r.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  r.Set(CURLOPT_FOLLOWLOCATION, 0L);
  r.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  r.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  r.SendBody(body);
  r.Set(CURLOPT_USERAGENT, "hubwarden-errtrack");
  r.DiscardBody();
  r.SetLimits({.Connect = opts_.Timeout, .Total = opts_.Timeout});
  r.CancelWith(abort_);
  CURLcode rc = r.Perform();
  long status = r.Status();
  // curl_easy_strerror names the failure only, never the URL.
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  // Success means 200 to 299. Since redirects are not followed, a 302 ends up here as "endpoint
  // answered 302".
  if (status < 200 || status >= 300) return fmt::format("endpoint answered {}", status);
  return {};
}

}  // namespace hubwarden::errtrack
