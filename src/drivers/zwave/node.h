// The driver's picture of the Z-Wave network: nodes, their end points (end point 0 is the
// node itself) and each end point's command-class interfaces, in the library's order.
//
// Records in the network's node list are shared and never edited once listed: a change
// (a status, a new read) replaces the whole node. Fresh reads belong to their caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "drivers/zwave/metadata.h"
#include "drivers/zwave/names.h"

namespace hubwarden::zwave {

struct Interface {
  zwave::CommandClass CommandClass = CommandClassNoOperation;
  int Version = 0;
  int RealVersion = 0;
  // The capability data the class's handler read, or none.
  std::optional<InterfaceMetadata> Metadata;

  // The metadata when it is a record of that class, else null.
  const zwave::LevelMetadata* LevelMetadata() const { return As<zwave::LevelMetadata>(); }
  const zwave::MeterMetadata* MeterMetadata() const { return As<zwave::MeterMetadata>(); }
  const zwave::BinarySensorMetadata* BinarySensorMetadata() const {
    return As<zwave::BinarySensorMetadata>();
  }
  const zwave::ThermostatSetpointMetadata* ThermostatSetpointMetadata() const {
    return As<zwave::ThermostatSetpointMetadata>();
  }
  const zwave::ThermostatModeMetadata* ThermostatModeMetadata() const {
    return As<zwave::ThermostatModeMetadata>();
  }
  const zwave::ColorMetadata* ColorMetadata() const { return As<zwave::ColorMetadata>(); }
  const zwave::SensorMetadata* SensorMetadata() const { return As<zwave::SensorMetadata>(); }
  const zwave::AlarmMetadata* AlarmMetadata() const { return As<zwave::AlarmMetadata>(); }

 private:
  template <typename T>
  const T* As() const {
    return Metadata ? std::get_if<T>(&*Metadata) : nullptr;
  }
};

struct Endpoint {
  int EndpointID = 0;
  GenericType Generic = static_cast<GenericType>(0);
  int Specific = 0;
  std::vector<Interface> Interfaces;
};

struct EndpointInterface {
  const Endpoint* endpoint = nullptr;
  const Interface* interface = nullptr;
};

struct Node {
  int NodeID = 0;
  int VendorID = 0;
  int VendorProductType = 0;
  int ProductID = 0;
  std::vector<Endpoint> Endpoints;
  NodeStatus Status = NodeStatusAdded;  // 0 in a fresh read, or down when the library holds it down

  // The {end point, interface} pairs on which `test` answers true, in order.
  std::vector<EndpointInterface> Filter(
      const std::function<bool(const Endpoint&, const Interface&)>& test) const;
};

using NodePtr = std::shared_ptr<const Node>;

}  // namespace hubwarden::zwave
