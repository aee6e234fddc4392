#include "util/errtrack/client.h"

#include <cstdlib>

#include "util/errtrack/errtrack.h"
#include "util/errtrack/http_sink.h"

namespace hubwarden::errtrack {

Error Configure(const Config& config) {
  HttpSinkOptions opts;
  opts.Endpoint = config.Endpoint;
  if (opts.Endpoint.empty()) {
    const char* env = std::getenv(kEndpointVariable);
    if (env != nullptr) opts.Endpoint = env;
  }
  if (opts.Endpoint.empty()) {
    SetSink(nullptr);
    return {};
  }
  opts.Release = config.Release;
  opts.Environment = config.Environment;
  if (config.QueueCapacity > 0) opts.QueueCapacity = config.QueueCapacity;
  if (config.Timeout.count() > 0) opts.Timeout = config.Timeout;
  if (config.FlushTimeout.count() > 0) opts.FlushTimeout = config.FlushTimeout;
  auto sink = HttpSink::New(std::move(opts));
  if (!sink) {
    SetSink(nullptr);
    return sink.error();
  }
  SetSink(*sink);
  // A command that ends the process with exit() (the option parser's usage exits) still
  // sends what is queued; this runs before the sink itself is destroyed.
  static const bool flush_at_exit = [] {
    std::atexit([] { Flush(); });
    return true;
  }();
  (void)flush_at_exit;
  return {};
}

bool Shutdown() {
  bool flushed = Flush();
  SetSink(nullptr);
  return flushed;
}

}  // namespace hubwarden::errtrack
