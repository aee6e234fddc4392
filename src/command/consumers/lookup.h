// What the report consumers share: the report's time and address in the core's
// terms, and the devices of this box's site that sent a report.
#pragma once

#include <memory>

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

// Without a known site: no site, no devices, no error. A report address that does not
// convert, or a failing device query, is the error (unwrapped).
Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context,
                                        core::DeviceService& devices,
                                        const ostrelpb::DeviceReport& report,
                                        const core::FilterCondition& filter);

// The devices of `list` that pass `filter`, in order.
core::List<core::Device> Keep(const core::List<core::Device>& list,
                              const core::FilterCondition& filter);

}  // namespace hubwarden::consumers
