// A node of the tree as API devices: capabilities per endpoint through fresh visitors,
// the root's common capabilities, the root without what other endpoints offer, then the
// rule table per endpoint.

#include "drivers/zwave/mapping.h"
#include "drivers/zwave/metadata.h"
#include "drivers/zwave/netmgmt_api.h"
#include "ostrelpb/devices.pb.h"
#include "util/capability/capability.h"

namespace hubwarden::zwave {

namespace {

using capability::CapabilityPtr;

// Holds one endpoint between its visit and its devices: the metadata is copied onto each device
// made from it, while MapNode may still move or remove entries of the first mapping's
// capabilities.
struct EndpointMapping {
  ostrelpb::DeviceMetadata Metadata;
  std::vector<CapabilityPtr> Capabilities;
};

// The capability visit of one interface, by its command class, with the capability data
// its handler read at set-up.
void mapInterface(const Interface& intf, Visitor& v) {
  switch (intf.CommandClass) {
    case CommandClassSwitchBinary:
      v.VisitSwitch();
      break;
    case CommandClassSwitchMultilevel:
      v.VisitLevel();
      break;
    case CommandClassSensorBinary:
      // Without metadata a binary sensor adds nothing; with it, two types make two visits.
      if (const auto* md = intf.BinarySensorMetadata()) {
        for (BinarySensorType t : md->Types) v.VisitBinarySensor(t);
      }
      break;
    case CommandClassSensorMultilevel:
      if (const auto* md = intf.SensorMetadata()) {
        for (const auto& [type, units] : md->Types) v.VisitSensor(type, units);
      }
      break;
    case CommandClassMeter:
      if (const auto* md = intf.MeterMetadata()) v.VisitMeter(md->Type, md->Units, md->Reset);
      break;
    case CommandClassSwitchColor: {
      const auto* md = intf.ColorMetadata();
      // Unlike the sensors, a color switch is visited even without metadata, with an empty
      // component list, so the visitor still learns of it.
      v.VisitColor(md ? md->Components : std::vector<ColorComponent>{});
      break;
    }
    case CommandClassThermostatMode:
      v.VisitThermostatMode();
      break;
    case CommandClassThermostatSetpoint: {
      const auto* md = intf.ThermostatSetpointMetadata();
      v.VisitThermostatSetpoint(md ? md->TypeRange
                                   : std::map<ThermostatSetpointType, SetpointRange>{});
      break;
    }
    case CommandClassAlarmNotification:
      if (const auto* md = intf.AlarmMetadata()) {
        // Only the event is passed on, not its alarm type: one type with two events and another
        // with one make three visits.
        for (const auto& [type, events] : md->Types) {
          for (AlarmEvent e : events) v.VisitAlarm(e);
        }
      }
      break;
    case CommandClassThermostatFanMode:
      v.VisitThermostatFanMode();
      break;
    case CommandClassCentralScene:
      v.VisitScene();
      break;
    case CommandClassDoorLock:
      v.VisitLock();
      break;
    case CommandClassBattery:
      v.VisitBattery();
      break;
    case CommandClassSimpleAvControl:
      v.VisitSimpleAvControl();
      break;
    default:
      break;
  }
}

std::optional<EndpointMapping> mapEndpoint(const Node& node, const Endpoint& ep,
                                           Visitors& visitors) {
  // The commands pointer is empty, so locking it during a visit yields null. An endpoint without a
  // visitor gets no mapping at all.
  VisitorPtr v = visitors.Create(std::weak_ptr<NodeCommands>(), node, ep);
  if (!v) return std::nullopt;
  v->VisitBeforeAll();
  for (const Interface& intf : ep.Interfaces) mapInterface(intf, *v);
  v->VisitAfterAll();
  EndpointMapping m;
  auto* zw = m.Metadata.mutable_zwave();
  zw->set_node_id(node.NodeID);
  zw->set_endpoint_id(ep.EndpointID);
  // Read after VisitAfterAll, so that whatever this last hook adds or changes is included.
  m.Capabilities = v->Capabilities();
  return m;
}

// These are the same four kinds that CreateDevices puts on each device. A kind added only here
// would reach the rules of each endpoint as an ordinary capability and could end up in a device of
// its own.
bool IsCommon(const ostrelpb::Capability& c) {
  return capability::IsPowerSource(c) || capability::IsBattery(c) ||
         capability::IsConfiguration(c) || capability::IsTamper(c);
}

}  // namespace

std::vector<std::unique_ptr<ostrelpb::Device>> MapNode(const Node& node, Visitors& visitors) {
  std::vector<EndpointMapping> mappings;
  for (const Endpoint& ep : node.Endpoints) {
    if (auto m = mapEndpoint(node, ep, visitors)) mappings.push_back(std::move(*m));
  }
  // Guards the uses of mappings[0] below, which is treated as the root. That relies on the root
  // being first in node.Endpoints and having got a visitor.
  if (mappings.empty()) return {};
  // The root's common capabilities go to every endpoint's devices.
  std::vector<CapabilityPtr> common, rest;
  // Split before the removal below, so that a battery which another endpoint also offers is not
  // lost from the common ones.
  for (CapabilityPtr& c : mappings[0].Capabilities)
    (IsCommon(*c) ? common : rest).push_back(std::move(c));
  mappings[0].Capabilities = std::move(rest);
  // The root keeps only what no other endpoint offers (equal in case and content).
  for (size_t i = 1; i < mappings.size(); ++i) {
    for (const CapabilityPtr& c : mappings[i].Capabilities) {
      // If the root has a switch and a temperature and endpoint 1 an equal switch, the root keeps
      // the temperature and the switch becomes a device of endpoint 1 only.
      mappings[0].Capabilities = capability::Remove(mappings[0].Capabilities, *c);
    }
  }
  std::vector<std::unique_ptr<ostrelpb::Device>> devices;
  for (const EndpointMapping& m : mappings) {
    std::vector<mapping::Capability> list;
    list.reserve(m.Capabilities.size() + common.size());
    for (const CapabilityPtr& c : m.Capabilities) list.push_back({c, ""});
    for (const CapabilityPtr& c : common) list.push_back({c, ""});
    auto [made, exclusive] = mapping::CreateDevices(m.Metadata, std::move(list));
    // An exclusive result stands for the whole node: devices gathered from earlier endpoints are
    // discarded and later endpoints are not tried. The move is needed because `made` is a
    // structured binding and its unique_ptr elements cannot be copied.
    if (exclusive) return std::move(made);
    for (auto& d : made) devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace hubwarden::zwave
