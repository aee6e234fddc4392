#include "command/consumers/lookup.h"

#include "services/metadatapb/metadata.h"
#include "util/schemautil/zero_time.h"

namespace hubwarden::consumers {

Time ReportTime(const ostrelpb::DeviceReport& report) {
  return schemautil::FromTimestamp(report.timestamp());
}

Result<core::Metadata> ReportMetadata(const ostrelpb::DeviceReport& report) {
  return metadatapb::Metadata(report.has_metadata() ? &report.metadata() : nullptr);
}

core::FilterCondition HasCapability(core::Capability capability) {
  return [capability = std::move(capability)](const core::Device& d) {
    return d.Capabilities.contains(capability);
  };
}

core::List<core::Device> Keep(const core::List<core::Device>& list,
                              const core::FilterCondition& filter) {
  core::List<core::Device> out;
  for (const auto& d : list) {
    if (d && filter(*d)) out.push_back(d);
  }
  return out;
}

Result<ReportDevices> FindReportDevices(gateway::GatewayContext& context,
                                        core::DeviceService& devices,
                                        const ostrelpb::DeviceReport& report,
                                        const core::FilterCondition& filter) {
  ReportDevices out;
  out.site = context.Site();
  if (!out.site) return out;
  auto md = ReportMetadata(report);
  if (!md) return Fail(md.error());
  auto found = devices.FindBySiteAndMetadata(*out.site, *md);
  if (!found) return Fail(found.error());
  out.devices = Keep(*found, filter);
  return out;
}

}  // namespace hubwarden::consumers
