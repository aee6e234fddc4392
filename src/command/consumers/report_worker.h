// The report path's worker: the consumers that read the main database or write the
// reports database (user activity, alerts, the security processor, the event websocket)
// take each device report from here, on this worker's thread, not on the emitter's (the
// Z/IP library's read or callback thread), so that a slow or full disk never holds up the radio.
//
// Consume puts the report on a queue of at most `capacity` reports and returns at once;
// the worker hands each report, in the order received, to every consumer in the order
// given, with one ReportLookup shared by all of them (the report's devices are looked up
// once). It takes the queue in runs of up to kRun reports, each run between every consumer's
// RunStarted and RunEnded (a consumer may write what a run made in one transaction). A full
// queue drops its oldest report: every drop is counted (Dropped), the first
// of a run of drops is logged at error level ("consumer queue full"), and the count when the
// queue has caught up again ("consumer queue caught up"). Consume never waits, also when it
// is called on the worker's own thread (a consumer's work that emits a report).
//
// Reports that come one by one closer together than `gather` (a stream: a meter every few
// milliseconds) are taken together: once the queue is empty after such a report's run, the
// worker waits up to `gather` for more before its next run, and Consume does not wake it
// meanwhile (nor while it is busy), so that it wakes once for a group rather than once a
// report. A report after a quiet spell is taken at once; one in a stream waits at most
// `gather`, less once a run (or half the queue) is queued, and no longer once Flush or Stop is
// called. A `gather` of zero takes each report as soon as it is queued.
//
// Stop lets the worker hand over what is queued and then end, and stops the consumers that
// are Stoppable, as the bus would; Stop returns when it has.
// After Stop, Consume hands the report over on the caller's thread. Flush waits until
// every report queued so far has been handed to every consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/drop_oldest_queue.h"
#include "base/mutex.h"
#include "command/consumers/lookup.h"
#include "core/services.h"
#include "services/bus/report_bus.h"
#include "util/log/logger.h"

namespace hubwarden::consumers {

class ReportWorker final : public bus::Consumer, public bus::Stoppable {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  static constexpr size_t kRun = 100;
  // Below what a person notices in an app and below a Z-Wave round trip; a wake a stream's
  // 50 ms is most of this worker's cost at 100 reports a second (20 ms woke it every second
  // report at that rate).
  static constexpr std::chrono::milliseconds kGather{50};

  ReportWorker(log::LoggerPtr logger, std::shared_ptr<core::DeviceService> devices,
               std::vector<std::shared_ptr<LookupConsumer>> consumers,
               size_t capacity = kDefaultCapacity, std::chrono::nanoseconds gather = kGather);
  ~ReportWorker() override;
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  void Consume(const bus::ReportPtr& report) override;
  void Stop() override;

  void Flush();
  // Reports dropped from a full queue since construction.
  uint64_t Dropped() const;

 private:
  void Loop();
  void Hand(const ostrelpb::DeviceReport& report);
  // A gathering has enough: a full run, or half the queue.
  bool Enough() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  log::LoggerPtr logger_;
  std::shared_ptr<core::DeviceService> devices_;
  const std::vector<std::shared_ptr<LookupConsumer>> consumers_;
  const std::chrono::nanoseconds gather_;
  mutable Mutex mu_;
  CondVar work_cv_;  // a report queued while idle_, a full run queued while gathering_, a
                     // flush, or done_
  CondVar idle_cv_;  // the queue emptied with no hand-over in progress
  DropOldestQueue<bus::ReportPtr> queue_ ABSL_GUARDED_BY(mu_);
  bool busy_ ABSL_GUARDED_BY(mu_) = false;  // a hand-over in progress
  bool idle_ ABSL_GUARDED_BY(mu_) = false;  // waiting for a report
  bool gathering_ ABSL_GUARDED_BY(mu_) = false;  // waiting for more of a stream
  int flushing_ ABSL_GUARDED_BY(mu_) = 0;        // callers in Flush
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id worker_id_ ABSL_GUARDED_BY(mu_);
  std::once_flag joined_;
  std::jthread worker_;  // last: started once the members above exist
};

}  // namespace hubwarden::consumers
