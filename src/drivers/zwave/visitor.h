// Endpoint visitors: where Z-Wave vocabulary becomes the API's.
//
// A visitor collects an endpoint's capabilities (one visit per command-class interface,
// called by the mapping), puts one case into a device report under construction (one
// report visit per decoded value, called through a handler's fill function) and makes the
// capability drivers of an address. The driver core knows visitors and reports only
// through these interfaces: the API's messages live in the backend (zwave_api), which
// provides the plain visitor, the product quirks and the report records (`Visitors`).
//
// Visitors hold their network weakly (the network's per-node cache holds them); the cache is
// dropped when the tree is read anew and per node when a node is added; a product that gives
// an endpoint no visitor caches nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/metadata.h"
#include "drivers/zwave/names.h"
#include "drivers/zwave/node.h"
#include "services/bus/report_bus.h"
#include "services/driver/driver.h"

namespace ostrelpb {
class Capability;
class Device;
enum GateState : int;
}  // namespace ostrelpb

namespace hubwarden::zwave {

class NodeCommands;

// One device report being built: the address and time are set, the case is set by at most
// one report visit.
class ReportDraft {
 public:
  virtual ~ReportDraft() = default;
  // No case was set: the report is dropped.
  virtual bool Empty() const = 0;
  // The case's text for the log ("SWITCH=SWITCH_ON", "LEVEL=40", ...).
  virtual std::string Text() const = 0;
  // The case's name ("switch", "level", ...): what a waiting read filters on.
  virtual std::string Kind() const = 0;
  // Hands the finished report to the device-report bus.
  virtual void Emit(bus::ReportEmitter<ostrelpb::DeviceReport>& emitter) = 0;
  // The API's report of a finished draft (the backend's drafts hold one; null otherwise).
  virtual std::shared_ptr<const ostrelpb::DeviceReport> Value() const = 0;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual std::vector<std::shared_ptr<ostrelpb::Capability>> Capabilities() = 0;
  virtual driver::Ptr<driver::Level> Level(const core::Metadata& address) = 0;
  virtual driver::Ptr<driver::Remote> Remote(const core::Metadata& address) = 0;
  virtual driver::Ptr<driver::RollerShutter> RollerShutter(const core::Metadata& address) = 0;
  virtual driver::Ptr<driver::Switch> Switch(const core::Metadata& address) = 0;
  virtual driver::Ptr<driver::Nudgle> Nudgle(const core::Metadata& address) = 0;
  virtual driver::Ptr<driver::Thermostat> Thermostat(const core::Metadata& address) = 0;
  virtual void VisitAfterAll() = 0;
  virtual void VisitAlarm(AlarmEvent event) = 0;
  virtual void VisitAlarmReport(ReportDraft& r, AlarmType type, AlarmEvent event) = 0;
  virtual void VisitBattery() = 0;
  virtual void VisitBatteryReport(ReportDraft& r, int level) = 0;
  virtual void VisitBeforeAll() = 0;
  virtual void VisitBinarySensor(BinarySensorType type) = 0;
  virtual void VisitBinarySensorReport(ReportDraft& r, BinarySensorType type,
                                       BinarySensorState state) = 0;
  virtual void VisitColor(const std::vector<ColorComponent>& components) = 0;
  virtual void VisitColorReport(ReportDraft& r, ColorComponent component, int value) = 0;
  virtual void VisitGateReport(ReportDraft& r, ostrelpb::GateState state) = 0;
  virtual void VisitLevel() = 0;
  virtual void VisitLevelReport(ReportDraft& r, int value) = 0;
  virtual void VisitLock() = 0;
  virtual void VisitLockReport(ReportDraft& r, LockMode mode) = 0;
  virtual void VisitMeter(MeterType type, const std::vector<MeterUnit>& units, bool reset) = 0;
  virtual void VisitMeterReport(ReportDraft& r, MeterType type, MeterUnit unit, double value) = 0;
  virtual void VisitRollerShutter() = 0;
  virtual void VisitScene() = 0;
  virtual void VisitSceneReport(ReportDraft& r, SceneKeyAttribute attribute, int number) = 0;
  virtual void VisitSensor(SensorType type, const std::vector<SensorUnit>& units) = 0;
  virtual void VisitSensorReport(ReportDraft& r, SensorType type, SensorUnit unit,
                                 double value) = 0;
  virtual void VisitSimpleAvControl() = 0;
  virtual void VisitSwitch() = 0;
  virtual void VisitSwitchReport(ReportDraft& r, int value) = 0;
  virtual void VisitThermostatFanMode() = 0;
  virtual void VisitThermostatFanModeReport(ReportDraft& r, ThermostatFanMode mode) = 0;
  virtual void VisitThermostatMode() = 0;
  virtual void VisitThermostatModeReport(ReportDraft& r, ThermostatMode mode) = 0;
  virtual void VisitThermostatSetpoint(
      const std::map<ThermostatSetpointType, SetpointRange>& ranges) = 0;
  virtual void VisitThermostatSetpointReport(ReportDraft& r, double value,
                                             ThermostatSetpointUnit unit) = 0;
};

using VisitorPtr = std::shared_ptr<Visitor>;

// What the backend gives the network: report records and visitors.
class Visitors {
 public:
  virtual ~Visitors() = default;
  // An empty report of that node and endpoint at that time.
  virtual std::unique_ptr<ReportDraft> NewReport(int node, int endpoint, int64_t seconds,
                                                 int32_t nanos) = 0;
  // The plain visitor bound to `network` (may be empty: the mapping's visitors). Visitors
  // hold their network weakly: the network's cache holds them.
  virtual VisitorPtr Plain(std::weak_ptr<NodeCommands> network) = 0;
  // The node's visitor for this endpoint: a product quirk's or the plain one; null when
  // the quirk gives that endpoint none.
  virtual VisitorPtr Create(std::weak_ptr<NodeCommands> network, const Node& node,
                            const Endpoint& endpoint) = 0;
  // The node's API devices (the mapping); none by default.
  virtual std::vector<std::shared_ptr<ostrelpb::Device>> MapNode(const Node& node) {
    (void)node;
    return {};
  }
};

// The network's per-node visitors: a node's is made on its first use and kept until its id
// may name another product. The lock is held while a visitor is made.
class VisitorCache {
 public:
  // The node's cached visitor, else the one `visitors` makes for the endpoint; that one is
  // kept unless null (a product that gives this endpoint none leaves the node without an
  // entry, so that its other endpoints still get theirs).
  VisitorPtr Get(Visitors& visitors, const std::weak_ptr<NodeCommands>& network, const Node& node,
                 const Endpoint& endpoint);
  // Drops one node's visitor, or all (-1).
  void Drop(int node_id);

 private:
  Mutex mu_;
  std::map<int, VisitorPtr> cache_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::zwave
