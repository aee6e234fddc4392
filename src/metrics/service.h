// The metrics endpoint (task "metrics"): a small HTTP server on `addr` with
//   /metrics                  the default registry in the text exposition format
//   /debug/pprof/             an index of the profiling routes
//   /debug/pprof/cmdline      the command line as the daemon hands it (secrets masked)
//   /debug/pprof/symbol       symbol lookup of hexadecimal addresses ("0x..+0x.."), dladdr
//   /debug/pprof/profile, /debug/pprof/trace   501: no such profiles in this run time
// One connection is served at a time; Stop lets the request in progress finish, then Run
// returns "http: Server closed".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "supervisor/service.h"

namespace hubwarden::metrics {

extern const Error kErrServerClosed;  // "http: Server closed"

class Service final : public supervisor::Service {
 public:
  // `cmdline`: the arguments joined by NUL bytes.
  Service(log::LoggerPtr logger, std::string addr, std::string cmdline);
  ~Service() override;

  Error Run() override;
  void Stop() override;
  // The bound port while a run serves (0 otherwise); for tests on port 0.
  int Port() const;

  struct Server;

 private:
  log::LoggerPtr logger_;
  std::string addr_;
  std::string cmdline_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
};

// The answer of the symbol route for the request body or query (addresses joined by '+').
std::string LookupSymbols(std::string_view request);

}  // namespace hubwarden::metrics
