#include "cli/metadata/metadata.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/uuid.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::cmd::metadata {

const Error ErrMetadataRequired =
    Error::Sentinel("command requires metadata, but you provided none");

namespace {

Result<int32_t> ParseInt32(std::string_view text) {
  auto v = ParseInt(text, 10, 32);
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

}  // namespace

Error ZWaveMetadataConfig::Set(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return Error("specify zwave metadata");
  auto node = ParseInt32(text.substr(0, comma));
  if (!node) return node.error();
  auto endpoint = ParseInt32(text.substr(comma + 1));
  if (!endpoint) return endpoint.error();
  ostrelpb::DeviceMetadata md;
  md.mutable_zwave()->set_node_id(*node);
  md.mutable_zwave()->set_endpoint_id(*endpoint);
  md_ = std::move(md);
  return {};
}

std::string ZWaveMetadataConfig::String() const {
  if (!md_) return {};
  return fmt::format("[{},{}]", md_->zwave().node_id(), md_->zwave().endpoint_id());
}

Error ZigbeeMetadataConfig::Set(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return Error("specify zigbee metadata");
  auto endpoint = ParseInt32(text.substr(comma + 1));
  if (!endpoint) return endpoint.error();
  ostrelpb::DeviceMetadata md;
  md.mutable_zigbee()->set_eui64_addr(std::string(text.substr(0, comma)));
  md.mutable_zigbee()->set_endpoint(*endpoint);
  md_ = std::move(md);
  return {};
}

std::string ZigbeeMetadataConfig::String() const {
  if (!md_) return {};
  return fmt::format("[{},{}]", md_->zigbee().eui64_addr(), md_->zigbee().endpoint());
}

Error AddonMetadataConfig::Set(std::string_view text) {
  auto uuid = ParseUuid(text);
  if (!uuid) return uuid.error();
  ostrelpb::DeviceMetadata md;
  md.mutable_addon()->set_uuid(FormatUuid(*uuid));
  md_ = std::move(md);
  return {};
}

std::string AddonMetadataConfig::String() const { return md_ ? md_->addon().uuid() : ""; }

Error AliasMetadataConfig::Set(std::string_view text) {
  ostrelpb::DeviceMetadata md;
  md.mutable_alias()->set_name(std::string(text));
  md_ = std::move(md);
  return {};
}

std::string AliasMetadataConfig::String() const { return md_ ? md_->alias().name() : ""; }

Error MQTTMetadataConfig::Set(std::string_view text) {
  auto id = Base64Decode(text);
  if (!id) return id.error();
  ostrelpb::DeviceMetadata md;
  md.mutable_mqtt()->set_device_id(std::move(*id));
  md_ = std::move(md);
  return {};
}

std::string MQTTMetadataConfig::String() const {
  if (!md_) return {};
  return "[" + Base64Encode(md_->mqtt().device_id()) + "]";
}

std::vector<FlagSpec> MetadataConfig::Flags() {
  return {{"zwave", "zwave metadata", &ZWave},
          {"zigbee", "zigbee metadata", &Zigbee},
          {"addon", "addon metadata", &Addon},
          {"alias", "alias metadata", &Alias},
          {"mqtt", "mqtt metadata", &MQTT}};
}

std::optional<ostrelpb::DeviceMetadata> MetadataConfig::Metadata() const {
  for (const AddressValue* v :
       std::initializer_list<const AddressValue*>{&ZWave, &Zigbee, &Addon, &Alias, &MQTT}) {
    if (v->Address()) return v->Address();
  }
  return std::nullopt;
}

Result<ostrelpb::DeviceMetadata> MetadataConfig::RequireMetadata() const {
  auto md = Metadata();
  if (!md) return Fail(ErrMetadataRequired);
  return std::move(*md);
}

std::string ZWaveFilterCond::String() const {
  auto part = [](const std::optional<int32_t>& v) { return v ? std::to_string(*v) : ""; };
  return "[" + part(DeviceID) + "," + part(ChannelID) + "]";
}

bool ZWaveFilterCond::Match(const core::Metadata& md) const {
  if (!md.ZWave) return !DeviceID && !ChannelID;
  if (DeviceID && *DeviceID != md.ZWave->DeviceID) return false;
  if (ChannelID && *ChannelID != md.ZWave->ChannelID) return false;
  return true;
}

Error ZWaveFilter::Set(std::string_view text) {
  auto comma = text.find(',');
  std::string_view node = text.substr(0, comma);
  std::string_view endpoint = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  ZWaveFilterCond cond;
  if (!node.empty()) {
    auto v = ParseInt32(node);
    if (!v) return v.error();
    cond.DeviceID = *v;
  }
  if (!endpoint.empty()) {
    auto v = ParseInt32(endpoint);
    if (!v) return v.error();
    cond.ChannelID = *v;
  }
  conds_.push_back(cond);
  return {};
}

std::string ZWaveFilter::String() const {
  std::string out;
  for (size_t i = 0; i < conds_.size(); ++i) {
    if (i > 0) out += ",";
    out += conds_[i].String();
  }
  return out;
}

bool ZWaveFilter::Match(const core::Metadata& md) const {
  for (const auto& c : conds_) {
    if (!c.Match(md)) return false;
  }
  return true;
}

Error UnimplementedFilter::Set(std::string_view) { return Error("not implemented"); }

std::vector<FlagSpec> Filter::Flags() {
  return {{"zwave", "zwave metadata", &ZWave},
          {"zigbee", "zigbee metadata", &Zigbee},
          {"addon", "addon metadata", &Addon},
          {"alias", "alias metadata", &Alias}};
}

bool Filter::Match(const core::Metadata& md) const {
  if (!md.ZWave) return true;
  return ZWave.Match(md);
}

bool Filter::MatchAddress(const ostrelpb::DeviceMetadata* md) const {
  auto record = metadatapb::Metadata(md);
  return record && Match(*record);
}

}  // namespace hubwarden::cmd::metadata
