// What the report consumers share: the report's time and address in the agent core's
// terms, and the devices of this box's site that sent a report.
#pragma once

#include <memory>

#include "agent/services.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/context.h"
#include "ostrelpb/reports.pb.h"

namespace hubwarden::agent::consumers {

// The report's timestamp as a point in time; a report without one gives the Unix epoch.
Time ReportTime(const ostrelpb::DeviceReport& report);

// The report's address as a domain Metadata (only the Z-Wave kind converts).
Result<Metadata> ReportMetadata(const ostrelpb::DeviceReport& report);

// A device test: the device has that capability.
FilterCondition HasCapability(Capability capability);

// The devices that sent a report: the site's devices with the report's address that pass
// `filter`, in the store's order.
struct ReportDevices {
  Ref<Site> site;        // nullptr: the gateway's site is not known (yet)
  List<Device> devices;  // empty without a site
};

// Without a known site: no site, no devices, no error. A report address that does not
// convert, or a failing device query, is the error (unwrapped).
Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context, DeviceService& devices,
                                        const ostrelpb::DeviceReport& report,
                                        const FilterCondition& filter);

// The devices of `list` that pass `filter`, in order.
List<Device> Keep(const List<Device>& list, const FilterCondition& filter);

}  // namespace hubwarden::agent::consumers
