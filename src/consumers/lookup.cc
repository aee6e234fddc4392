/*
 * Turns a report into the devices that sent it: its address becomes domain metadata, the store is
 * queried by site and address, and the result is narrowed by a caller's filter. The helpers keep
 * no state between calls.
 */
#include "agent/consumers/lookup.h"

#include "metadatapb/metadata.h"
#include "schemautil/zero_time.h"

namespace hubwarden::agent::consumers {

Time ReportTime(const ostrelpb::DeviceReport& report) {
  return schemautil::FromTimestamp(report.timestamp());
}

// Absent metadata is passed on as a null pointer, not as an empty message.
Result<Metadata> ReportMetadata(const ostrelpb::DeviceReport& report) {
  return metadatapb::Metadata(report.has_metadata() ? &report.metadata() : nullptr);
}

FilterCondition HasCapability(Capability capability) {
  return [capability = std::move(capability)](const Device& d) {
    return d.Capabilities.contains(capability);
  };
}

List<Device> Keep(const List<Device>& list, const FilterCondition& filter) {
  List<Device> out;
  for (const auto& d : list) {
    // Null entries are dropped before the filter, which takes a reference.
    if (d && filter(*d)) out.push_back(d);
  }
  return out;
}

Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context, DeviceService& devices,
                                        const ostrelpb::DeviceReport& report,
                                        const FilterCondition& filter) {
  ReportDevices out;
  out.site = context.Site();
  // Returning before the address is converted keeps a bad address from failing while the site is
  // unknown.
  if (!out.site) return out;
  auto md = ReportMetadata(report);
  if (!md) return Fail(md.error());
  auto found = devices.FindBySiteAndMetadata(*out.site, *md);
  if (!found) return Fail(found.error());
  out.devices = Keep(*found, filter);
  return out;
}

}  // namespace hubwarden::agent::consumers
