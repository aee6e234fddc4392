// What the report consumers share: the report's time and address in the core's
// terms, and the devices of this box's site that sent a report, looked up once per report
// for all of them (ReportLookup).
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "services/gateway/context.h"

namespace hubwarden::consumers {

// The report's timestamp as a point in time; a report without one gives the Unix epoch.
Time ReportTime(const ostrelpb::DeviceReport& report);

// The report's address as a domain Metadata (only the Z-Wave kind converts).
Result<core::Metadata> ReportMetadata(const ostrelpb::DeviceReport& report);

// A device test: the device has that capability.
core::FilterCondition HasCapability(core::Capability capability);

// The devices that sent a report: the site's devices with the report's address that pass
// `filter`, in the store's order.
struct ReportDevices {
  core::Ref<core::Site> site;        // nullptr: the gateway's site is not known (yet)
  core::List<core::Device> devices;  // empty without a site
};

// A report's address and devices, converted and asked of the device store at most once
// (once per site) whoever asks: the consumers of one report share one. Not for concurrent
// use; the report and the store must outlive it.
class ReportLookup {
 public:
  ReportLookup(core::DeviceService& devices, const ostrelpb::DeviceReport& report)
      : devices_(devices), report_(report) {}
  ReportLookup(const ReportLookup&) = delete;
  ReportLookup& operator=(const ReportLookup&) = delete;

  const ostrelpb::DeviceReport& Report() const { return report_; }
  // The report's address (ReportMetadata).
  const Result<core::Metadata>& Metadata();
  // The site's devices with the report's address, all of them in the store's order
  // (DeviceService::FindBySiteAndMetadata), or the query's error; an address that does not
  // convert gives its conversion error.
  const Result<core::List<core::Device>>& Devices(const core::Site& site);

 private:
  core::DeviceService& devices_;
  const ostrelpb::DeviceReport& report_;
  std::optional<Result<core::Metadata>> metadata_;
  std::vector<std::pair<int64_t, Result<core::List<core::Device>>>> by_site_;
};

// A consumer of the report worker (report_worker.h): the report with the look-up it shares
// with the other consumers of that report.
class LookupConsumer {
 public:
  virtual ~LookupConsumer() = default;
  virtual void ConsumeLooked(const ostrelpb::DeviceReport& report, ReportLookup& lookup) = 0;
  // Around a run of reports the worker takes from its queue together, on its thread: a
  // consumer may keep what the run's reports make and write it at RunEnded, in one go.
  virtual void RunStarted() {}
  virtual void RunEnded() {}
};

// Without a known site: no site, no devices, no error. A report address that does not
// convert, or a failing device query, is the error (unwrapped).
Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context,
                                        core::DeviceService& devices,
                                        const ostrelpb::DeviceReport& report,
                                        const core::FilterCondition& filter);
// The same through a shared look-up.
Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context, ReportLookup& lookup,
                                        const core::FilterCondition& filter);

// The devices of `list` that pass `filter`, in order.
core::List<core::Device> Keep(const core::List<core::Device>& list,
                              const core::FilterCondition& filter);

}  // namespace hubwarden::consumers
