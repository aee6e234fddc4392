/*
 * Two triggers that judge a report by where it came from, not by what it measures. Both first
 * convert the report's protobuf metadata; one then compares it with a stored address, the other
 * asks the device store which devices sit behind it and where they are. A failed conversion or
 * lookup is written out and answered with Idle, so the caller cannot tell it from a plain
 * mismatch.
 */
#include <fmt/format.h>

#include <cstdio>

#include "command/automation/triggers.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::automation {

TriggerResult MetadataTrigger::Answer(const Input& input) {
  auto md =
      metadatapb::Metadata(input.report->has_metadata() ? &input.report->metadata() : nullptr);
  if (!md) {
    fmt::print(stderr, "metadata trigger: {}\n", md.error());
    return TriggerResult::Idle;
  }
  // With a resolver set, both sides go through it, so like is compared with like; resolving one
  // side only could make equal addresses differ.
  auto mine = resolver_ ? resolver_(metadata_) : metadata_;
  auto theirs = std::make_shared<core::Metadata>(std::move(*md));
  if (resolver_) theirs = resolver_(theirs);
  if (!mine || !theirs) return TriggerResult::Idle;
  // A gateway on either side settles the answer here: gateway against Z-Wave is Idle, and the
  // Z-Wave numbers are not looked at.
  if (mine->Gateway || theirs->Gateway) {
    return mine->Gateway && theirs->Gateway && mine->Gateway->Mac == theirs->Gateway->Mac
               ? TriggerResult::Fire
               : TriggerResult::Idle;
  }
  if (mine->ZWave && theirs->ZWave) {
    return mine->ZWave->DeviceID == theirs->ZWave->DeviceID &&
                   mine->ZWave->ChannelID == theirs->ZWave->ChannelID
               ? TriggerResult::Fire
               : TriggerResult::Idle;
  }
  return TriggerResult::Idle;
}

std::string MetadataTrigger::Describe() const {
  return fmt::format("MetadataTrigger({})", metadata_ ? metadata_->String() : "<nil>");
}

TriggerResult LocationTrigger::Answer(const Input& input) {
  const auto* address = input.report->has_metadata() ? &input.report->metadata() : nullptr;
  auto md = metadatapb::Metadata(address);
  if (!md) {
    logger_->LogAt(log::Level::kError,
                   {{"msg", "cannot convert metadata"},
                    {"metadata", address ? address->ShortDebugString() : std::string("<nil>")},
                    {"err", md.error()}});
    return TriggerResult::Idle;
  }
  auto found = devices_->FindBySiteAndMetadata(site_, *md);
  if (!found) {
    logger_->LogAt(log::Level::kError, {{"msg", "cannot find devices"},
                                        {"site", site_.ID},
                                        {"metadata", md->String()},
                                        {"err", found.error()}});
    return TriggerResult::Idle;
  }
  // Needed before the loop, which would run zero times on an empty list and fall through to Fire.
  if (found->empty()) return TriggerResult::Idle;
  // One device elsewhere, or with no location, is enough for Idle: devices in locations 7 and 8 do
  // not fire a trigger for 7.
  for (const auto& d : *found) {
    if (!d || !d->Location || d->Location->ID != location_.ID) return TriggerResult::Idle;
  }
  return TriggerResult::Fire;
}

std::string LocationTrigger::Describe() const {
  return fmt::format("LocationTrigger(site={},location={})", site_.ID, location_.ID);
}

}  // namespace hubwarden::automation
