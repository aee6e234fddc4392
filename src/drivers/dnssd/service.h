// The DNS-SD announcement of the gateway's HTTP API (task "dnssd"): the instance
// "<Service> <MAC upper-cased>" of "_kdswgw._tcp" in the local domain, on the port of
// the HTTP address, with the TXT entry "API=v1", until stopped.
//
// DNS-SD (task "dnssd"): `Service` ("<dnssd-service> <MAC>" of "_kdswgw._tcp" on the port of
// "http-addr", TXT "API=v1"), `ParsePort`, `Run`, `Respond` over our own mDNS responder
// (`responder.h`: three probes and a rename "<name> (2)" on a conflict, two announcements,
// PTR/SRV/TXT/A/AAAA/ANY answers with known-answer suppression, unicast for the QU bit, legacy
// unicast with the asker's id for queries from a port other than 5353, a goodbye with TTL 0 at
// stop; port 5353 shared; every multicast interface but loopback, looked at again every 30 s). Its
// parser (`message.h`) depends on nothing of ours and is fuzzed (`scripts/fuzz/dnssd`, CTest smoke
// pass `dnssd_fuzz_smoke`). Tests run the responder only inside namespace pairs 71 and 72 of
// `zipsim/netns_pair.h`; the daemon's tests run it in a namespace of their own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"
#include "util/supervisor/service.h"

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
  Mutex mu_;
  std::optional<Canceller> cancel_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::dnssd
