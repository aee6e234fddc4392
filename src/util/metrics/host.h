// Host metrics read from the proc file system at every collection, under the names that
// Prometheus' node exporter gives them, so that existing dashboards and alerts apply:
//
//   cpu         node_cpu_seconds_total{cpu,mode}, node_cpu_guest_seconds_total{cpu,mode}
//   stat        node_boot_time_seconds, node_context_switches_total, node_forks_total,
//               node_intr_total, node_procs_running, node_procs_blocked
//   loadavg     node_load1, node_load5, node_load15
//   meminfo     node_memory_<field>[_bytes] for every line of meminfo ("Active(anon)" becomes
//               Active_anon; values in kB are turned into bytes and get "_bytes")
//   filesystem  node_filesystem_{size,free,avail}_bytes, node_filesystem_files[_free],
//               node_filesystem_readonly, node_filesystem_device_error
//               {device,fstype,mountpoint} for every real mounted file system
//   netdev      node_network_{receive,transmit}_<counter>_total{device}
//   time        node_time_seconds
//
// and per collector node_scrape_collector_success / node_scrape_collector_duration_seconds
// {collector}. A collector whose file cannot be read reports success 0 and no samples; the
// others are unaffected. Everything is read on the caller's thread; nothing is cached.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "util/metrics/registry.h"

namespace hubwarden::metrics {

struct HostOptions {
  // Where the proc file system is mounted; tests point it at a directory tree of their own.
  std::string proc_root = "/proc";
  // Clock ticks per second of the cpu times in "stat"; 0 asks the system (USER_HZ).
  long clock_ticks = 0;
  // The wall clock of node_time_seconds.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class HostCollector final : public Collector {
 public:
  // Fails when the proc root is not a readable directory.
  static Result<std::shared_ptr<HostCollector>> New(HostOptions options = {});
  std::vector<Family> Collect() const override;

  explicit HostCollector(HostOptions options);

 private:
  HostOptions options_;
};

}  // namespace hubwarden::metrics
