// The network self-check: once per period the LAN and then the WAN check run, their states
// go out as a NetcheckStatus event, and when either failed the neighbour tables are
// flushed. Runs as the task "netcheck"; checks never overlap (they run on its loop).
//
// The daemon's checkers: the LAN check refreshes the Wi-Fi driver and reads its cache
// ("no wifi stations" when no interface has a station; a board without wireless
// interfaces passes), the WAN check runs `ping -c3 <host>`, the repair `ip neigh flush
// all`; each ends the programs it starts when the check's context ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "services/driver/driver.h"
#include "services/events/bus.h"
#include "util/log/logger.h"
#include "util/supervisor/service.h"

namespace hubwarden::netcheck {

class Checker {
 public:
  virtual ~Checker() = default;
  virtual Error Check(const Ctx& ctx) = 0;  // none = healthy
};

class Networking {
 public:
  virtual ~Networking() = default;
  virtual Error FlushNeighbourTables(const Ctx& ctx) = 0;
};

class Thread final : public supervisor::Service {
 public:
  // The first check runs one period after construction. The logger is tagged
  // component=netcheck.
  Thread(const log::LoggerPtr& logger, std::chrono::nanoseconds period,
         std::shared_ptr<Checker> lan, std::shared_ptr<Checker> wan,
         std::shared_ptr<Networking> networking, std::shared_ptr<events::Emitter> emitter);

  // Set before Run.
  bool SkipCheck = false;
  bool SkipRepair = false;

  Error Run() override;
  // Ends the run in progress: its wait, and a check in progress through the check's
  // context.
  void Stop() override;

  // Both checks, the event; true when both are online.
  bool Check(const Ctx& ctx);
  bool CheckLAN(const Ctx& ctx);
  bool CheckWAN(const Ctx& ctx);
  void Repair(const Ctx& ctx);

 private:
  log::LoggerPtr logger_;
  std::chrono::nanoseconds period_;
  std::shared_ptr<Checker> lan_;
  std::shared_ptr<Checker> wan_;
  std::shared_ptr<Networking> networking_;
  std::shared_ptr<events::Emitter> emitter_;
  std::chrono::steady_clock::time_point next_;  // the ticker's next tick

  Mutex mu_;
  std::optional<Signal> run_done_ ABSL_GUARDED_BY(mu_);       // the run in progress
  std::optional<Canceller> run_cancel_ ABSL_GUARDED_BY(mu_);  // ends its checks' context
};

// The LAN check over the Wi-Fi driver (logger tagged component=lancheck).
std::shared_ptr<Checker> NewLANChecker(const log::LoggerPtr& logger,
                                       std::shared_ptr<driver::WiFi> wifi);
// ping -c3 <host> (component=wancheck).
std::shared_ptr<Checker> NewWANChecker(const log::LoggerPtr& logger, std::string host);
// ip neigh flush all (component=networking).
std::shared_ptr<Networking> NewNetworking(const log::LoggerPtr& logger);

// The daemon's self-check: the three objects above on `logger`, the thread, its switches.
std::shared_ptr<Thread> NewNetcheckThread(const log::LoggerPtr& logger,
                                          std::chrono::nanoseconds period, std::string host,
                                          bool skip_check, bool skip_repair,
                                          std::shared_ptr<driver::WiFi> wifi,
                                          std::shared_ptr<events::Emitter> emitter);

}  // namespace hubwarden::netcheck
