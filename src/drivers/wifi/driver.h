// The Wi-Fi station driver: joins a network through the router's configuration tools,
// scans with `iw`, and keeps the wireless interfaces' state, refreshed from the kernel
// (nl80211) every query period and on request, which also feeds the signal gauge
// "ostrel_wifi_signal_dbm" {ssid, iface, station}.
//
// Runs as the task "wifi": Run is the only caller of Update, so refreshes never overlap.
// Connect and Scan touch no shared state and run on the caller's thread, until the
// caller's context ends. A Query once the task has ended returns at once (before the first
// run it waits for that run, or for the caller's end).
//
// Connect runs latched steps (steps.h): the first failed step's error, the later steps
// skipped. Stop state is per run, so a restart after a stop runs again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "drivers/wifi/nl80211.h"
#include "services/driver/driver.h"
#include "util/log/logger.h"
#include "util/metrics/registry.h"
#include "util/supervisor/service.h"

namespace hubwarden::wifi {

// Where the router keeps its wireless settings.
inline constexpr const char* kWirelessFile = "/etc/config/wireless";

// The gauge family, registered once in the default registry (at first use).
std::shared_ptr<metrics::GaugeVec> SignalGauge();

// The network names of `iw dev IFACE scan` output: the text after the first "SSID:" of
// each line, trimmed; empty names left out, each name once, in the order first seen. A
// line over 64 KiB is an error.
Result<std::vector<std::string>> ParseScan(std::string_view output);

// A network name or key as the router's configuration may take it: a control character
// (below 0x20, or 0x7F) is refused with transport code 3.
Error CheckSetting(std::string_view what, std::string_view value);

// "aa:bb:cc:dd:ee:ff" of the bytes.
std::string FormatMAC(std::string_view bytes);

struct DriverOptions {
  std::string iface = "wlan0";
  std::chrono::nanoseconds query_period = std::chrono::seconds(60);
  int connect_retry_limit = 10;
  std::chrono::nanoseconds connect_retry_delay = std::chrono::seconds(3);
  std::string wireless_file = kWirelessFile;
};

class Driver final : public driver::WiFi, public supervisor::Service {
 public:
  Driver(log::LoggerPtr logger, DriverOptions options, std::shared_ptr<Backend> backend,
         std::shared_ptr<metrics::GaugeVec> gauge = SignalGauge());

  // Ends when ctx ends (the running tool is killed; its end is the error).
  Error Connect(const Ctx& ctx, std::string_view ssid, std::string_view key,
                driver::WiFiEncryption encryption) override;
  Result<std::vector<driver::Ptr<ostrelpb::WiFiBSS>>> Scan(const Ctx& ctx) override;
  driver::WiFiReading Get() override;
  void Query(const Ctx& ctx) override;

  // Refreshes every query period and on each Query until Stop; returns the last
  // refresh's error.
  Error Run() override;
  void Stop() override;
  Error Err();
  // One refresh, stored with `now` as its time on success; a failure empties the list and
  // keeps the previous time.
  void Update(Time now);

 private:
  log::LoggerPtr logger_;
  DriverOptions options_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<metrics::GaugeVec> gauge_;
  Chan<Signal> requests_;  // hand-over: each request carries its completion

  Mutex run_mu_;
  std::optional<Signal> run_done_
      ABSL_GUARDED_BY(run_mu_);  // the run in progress; closed by Stop and at its end
  bool ended_ ABSL_GUARDED_BY(run_mu_) = false;  // a run has ended and no other has begun

  Mutex mu_;
  std::vector<driver::Ptr<ostrelpb::WiFiInterface>> ifs_ ABSL_GUARDED_BY(mu_);
  Time timestamp_ ABSL_GUARDED_BY(mu_);
  Error err_ ABSL_GUARDED_BY(mu_);
};

// The driver as the daemon builds it: the logger tagged component=wifi, the kernel's
// nl80211 interface, the router's wireless file.
std::shared_ptr<Driver> NewWiFiDriver(const log::LoggerPtr& logger, std::string iface,
                                      std::chrono::nanoseconds query_period,
                                      int connect_retry_limit,
                                      std::chrono::nanoseconds connect_retry_delay);

}  // namespace hubwarden::wifi
