/*
 * Answers the driver manager's Z-Wave calls by handing them to the shared Driver and turning its
 * results into API messages, clients and devices. Errors of the Driver are passed back unchanged.
 * Class factories take one of two paths: some ask the Driver for an object, others build a record
 * here on the network that is current at the time of the call. NewBackend ties the parts together
 * and has to install the visitors before the Backend takes over the Driver pointer.
 */
#include "drivers/zwave/backend.h"

#include "drivers/zwave/netmgmt_api.h"
#include "drivers/zwave/value_drivers.h"
#include "drivers/zwave/visitors.h"
#include "ostrelpb/zwave.pb.h"

namespace hubwarden::zwave {

// Builds a fresh message on each call by walking the end points and their interfaces in stored
// order. The pointers from the add_ calls belong to the message, so nothing here frees them. A
// node without end points gives a message with an empty list.
std::shared_ptr<ostrelpb::ZWaveNode> ApiNode(const Node& node) {
  auto out = std::make_shared<ostrelpb::ZWaveNode>();
  out->set_node_id(node.NodeID);
  out->set_vendor_id(node.VendorID);
  out->set_product_type(node.VendorProductType);
  out->set_product_id(node.ProductID);
  for (const Endpoint& ep : node.Endpoints) {
    auto* e = out->add_endpoints();
    e->set_ep_id(ep.EndpointID);
    e->set_generic_class(ep.Generic);
    e->set_specific_class(ep.Specific);
    for (const Interface& intf : ep.Interfaces) {
      auto* i = e->add_interfaces();
      i->set_command_class(intf.CommandClass);
      i->set_version(intf.Version);
      i->set_real_version(intf.RealVersion);
    }
  }
  // Matched case by case instead of cast, so the numbers of the two enums need not agree; a status
  // added later comes out as unspecified until it gets a case here.
  switch (node.Status) {
    case NodeStatusAlive:
      out->set_status(ostrelpb::NODE_STATUS_ALIVE);
      break;
    case NodeStatusDown:
      out->set_status(ostrelpb::NODE_STATUS_DOWN);
      break;
    case NodeStatusSleep:
      out->set_status(ostrelpb::NODE_STATUS_SLEEP);
      break;
    default:
      out->set_status(ostrelpb::NODE_STATUS_UNSPECIFIED);
  }
  return out;
}

namespace {

using driver::ErrDriverNotFound;
using driver::ErrUnsupportedOperation;
using driver::MetadataPtr;
using driver::Owned;
using driver::Ptr;

class Backend final : public driver::ZWave {
 public:
  // `mapping`: the visitors the devices are mapped over (the driver's, without the mapping
  // layer that hands the network shared devices).
  Backend(std::shared_ptr<Driver> d, std::shared_ptr<Visitors> mapping)
      : d_(std::move(d)), mapping_(std::move(mapping)) {}

  Error Abort(const Ctx& ctx) override { return d_->Abort(ctx); }
  Error AddEntry(const Ctx& ctx, std::string_view dsk,
                 const std::vector<Ptr<ostrelpb::ZWaveProvisioningInfo>>& info) override {
    return d_->AddEntry(ctx, std::string(dsk), DriverItems(info));
  }
  // The devices of every node, in node order, made for the caller alone.
  Result<std::vector<Owned<ostrelpb::Device>>> Devices(const Ctx& ctx) override {
    auto nodes = d_->ReadNodes(ctx);
    if (!nodes) return Fail(nodes.error());
    std::vector<Owned<ostrelpb::Device>> out;
    for (const Node& n : *nodes) {
      // The devices of all nodes end up in one flat list: nodes giving 2, 0 and 3 devices make a
      // list of 5. Each is moved, not copied, out of what MapNode returns.
      for (auto& dev : MapNode(n, *mapping_)) out.push_back(std::move(dev));
    }
    return out;
  }
  // An operation that cannot start fails here; one that starts is moved into a client for the
  // caller to follow, and the Backend keeps neither. HealthCheck, Include and Update work the same
  // way.
  Result<Ptr<driver::ZWaveExcludeClient>> Exclude(const Ctx& ctx) override {
    auto op = d_->Exclude(ctx);
    if (!op) return Fail(op.error());
    return NewExcludeClient(std::move(*op));
  }
  Result<Ptr<driver::ZWaveHealthCheckClient>> HealthCheck(const Ctx& ctx) override {
    auto op = d_->HealthCheck(ctx);
    if (!op) return Fail(op.error());
    return NewHealthCheckClient(std::move(*op));
  }
  Result<Ptr<driver::ZWaveIncludeClient>> Include(const Ctx& ctx, bool secure) override {
    auto op = d_->Include(ctx, secure);
    if (!op) return Fail(op.error());
    return NewIncludeClient(std::move(*op));
  }
  Result<std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>>> ListEntries(const Ctx& ctx) override {
    auto entries = d_->ListEntries(ctx);
    if (!entries) return Fail(entries.error());
    return ApiEntries(*entries);
  }
  Result<std::vector<int32_t>> NotificationItems(const Ctx& ctx, int32_t node, int32_t endpoint,
                                                 int32_t type) override {
    return d_->NotificationItems(ctx, node, endpoint, type);
  }
  Result<Ptr<ostrelpb::ZWaveNode>> ReadNode(const Ctx& ctx, int32_t node) override {
    auto n = d_->ReadNode(ctx, node);
    if (!n) return Fail(n.error());
    return ApiNode(*n);
  }
  Result<std::vector<Ptr<ostrelpb::ZWaveNode>>> ReadNodes(const Ctx& ctx) override {
    auto nodes = d_->ReadNodes(ctx);
    if (!nodes) return Fail(nodes.error());
    std::vector<Ptr<ostrelpb::ZWaveNode>> out;
    out.reserve(nodes->size());
    for (const Node& n : *nodes) out.push_back(ApiNode(n));
    return out;
  }
  Error RemoveEntry(const Ctx& ctx, std::string_view dsk) override {
    return d_->RemoveEntry(ctx, std::string(dsk));
  }
  Error RemoveFailed(const Ctx& ctx, int32_t node) override { return d_->RemoveFailed(ctx, node); }
  // Failure has two levels: an error in the Result means there is no future, while the Error
  // inside the future is the outcome of the reset itself.
  Result<std::shared_future<Error>> Reset(const Ctx& ctx) override { return d_->Reset(ctx); }
  Result<Ptr<driver::ZWaveUpdateClient>> Update(const Ctx& ctx) override {
    auto op = d_->Update(ctx);
    if (!op) return Fail(op.error());
    return NewUpdateClient(std::move(*op));
  }
  Error UpdateNode(const Ctx& ctx, int32_t node) override { return d_->UpdateNode(ctx, node); }

  // The class factories: the driver's, "driver not found" for no address.
  Result<Ptr<driver::Gate>> Gate(const MetadataPtr& md) override {
    // The address is tested first because the call below dereferences it. A null address therefore
    // gives "driver not found" even before the first run, unlike in the record factories further
    // down.
    if (!md) return Fail(ErrDriverNotFound);
    return d_->GateFor(*md);
  }
  Result<Ptr<driver::Level>> Level(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->LevelFor(*md);
  }
  Result<Ptr<driver::Lock>> Lock(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->LockFor(*md);
  }
  Result<Ptr<driver::Remote>> Remote(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->RemoteFor(*md);
  }
  Result<Ptr<driver::RollerShutter>> RollerShutter(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->RollerShutterFor(*md);
  }
  Result<Ptr<driver::Switch>> Switch(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->SwitchFor(*md);
  }
  Result<Ptr<driver::Nudgle>> Nudgle(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->NudgleFor(*md);
  }
  Result<Ptr<driver::Thermostat>> Thermostat(const MetadataPtr& md) override {
    if (!md) return Fail(ErrDriverNotFound);
    return d_->ThermostatFor(*md);
  }

  // Records of {network, address}; "network not initialized" before the first run.
  Result<Ptr<driver::Battery>> Battery(const MetadataPtr& md) override {
    auto n = RecordNetwork(md);
    if (!n) return Fail(n.error());
    return NewBatteryDriver(*n, *md);
  }
  Result<Ptr<driver::Color>> Color(const MetadataPtr& md) override {
    auto n = RecordNetwork(md);
    if (!n) return Fail(n.error());
    return NewColorDriver(*n, *md);
  }
  Result<Ptr<driver::Configuration>> Configuration(const MetadataPtr& md) override {
    auto n = RecordNetwork(md);
    if (!n) return Fail(n.error());
    return NewConfigurationDriver(*n, *md);
  }
  Result<Ptr<driver::Meter>> Meter(const MetadataPtr& md) override {
    auto n = RecordNetwork(md);
    if (!n) return Fail(n.error());
    return NewMeterDriver(*n, *md);
  }
  Result<Ptr<driver::Temperature>> Temperature(const MetadataPtr& md) override {
    auto n = RecordNetwork(md);
    if (!n) return Fail(n.error());
    return NewTemperatureDriver(*n, *md);
  }

  // Served by no Z-Wave driver: "network not initialized" before the first run, as every
  // factory.
  Result<Ptr<driver::CarbonMonoxide>> CarbonMonoxide(const MetadataPtr&) override {
    return Fail(NoDriver());
  }
  Result<Ptr<driver::Siren>> Siren(const MetadataPtr&) override { return Fail(NoDriver()); }
  Result<Ptr<driver::Ultraviolet>> Ultraviolet(const MetadataPtr&) override {
    return Fail(NoDriver());
  }

 private:
  // The network a record of {network, address} is made on.
  Result<std::shared_ptr<Network>> RecordNetwork(const MetadataPtr& md) {
    // The pointer is read once, and the one tested is the one returned, so a network change in
    // between cannot turn a passed test into null. The network goes before the address: with
    // neither present the answer is "network not initialized".
    auto n = d_->network();
    if (!n) return Fail(Error("network not initialized"));
    if (!md) return Fail(ErrDriverNotFound);
    return n;
  }
  // The answer of a factory that no Z-Wave driver serves.
  Error NoDriver() {
    // Same order of answers as RecordNetwork, so an unserved class looks like a record class until
    // a network exists.
    if (!d_->network()) return Error("network not initialized");
    return ErrDriverNotFound;
  }

  std::shared_ptr<Driver> d_;
  std::shared_ptr<Visitors> mapping_;
};

}  // namespace

std::shared_ptr<driver::ZWave> NewBackend(std::shared_ptr<Driver> driver) {
  auto mapping = NewVisitors();
  // The driver gets the wrapped visitors while the Backend keeps the bare ones, so Devices maps
  // nodes without passing through the mapping layer. This must come before the moves below, which
  // leave driver and mapping empty.
  driver->SetVisitors(WithMapping(mapping));
  return std::make_shared<Backend>(std::move(driver), std::move(mapping));
}

}  // namespace hubwarden::zwave
