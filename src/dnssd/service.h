// The DNS-SD announcement of the gateway's HTTP API (task "dnssd"): the instance
// "<Service> <MAC upper-cased>" of "_kdswgw._tcp" in the local domain, on the port of
// the HTTP address, with the TXT entry "API=v1", until stopped.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "log/logger.h"
#include "supervisor/service.h"

namespace hubwarden::dnssd {

inline constexpr const char* kServiceType = "_kdswgw._tcp";

// The port of "host:port": "split host/port: ..." or "convert port to int: ...".
Result<int> ParsePort(std::string_view addr);

// Announces `name` on `port` until ctx ends: "new responder: ...", "create service: ...",
// "add service: ..." on failure.
Error Respond(const Ctx& ctx, const log::LoggerPtr& logger, const std::string& name, int port);

// ParsePort ("parse port: ..."), then Respond.
Error Run(const Ctx& ctx, const log::LoggerPtr& logger, const std::string& addr,
          const std::string& name);

class Service final : public supervisor::Service {
 public:
  Service(log::LoggerPtr logger, std::string service, std::string mac, std::string addr)
      : logger_(std::move(logger)),
        service_(std::move(service)),
        mac_(std::move(mac)),
        addr_(std::move(addr)) {}
  Error Run() override;
  // Ends the run in progress (the responder says goodbye and returns).
  void Stop() override;

 private:
  log::LoggerPtr logger_;
  std::string service_;
  std::string mac_;
  std::string addr_;
  std::mutex mu_;
  std::optional<Canceller> cancel_;
};

}  // namespace hubwarden::dnssd
