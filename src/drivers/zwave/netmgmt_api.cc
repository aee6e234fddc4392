/*
 * Presents the driver's network management operations as the streaming clients of the driver API.
 * Each client wraps one operation, and its Recv waits for the next result and turns it into one
 * protobuf status, an error, or ErrEOF once the stream is over. The inclusion and exclusion
 * clients first answer ready without asking the operation, and flags under a mutex record how far
 * a stream has come. Closing a client does not touch its operation. The rest converts provisioning
 * data between the API and driver forms and adds device mapping to an existing set of visitors.
 */
#include "drivers/zwave/netmgmt_api.h"

#include <mutex>

#include "base/io.h"
#include "base/mutex.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/zwave.pb.h"

namespace hubwarden::zwave {

namespace {

using driver::Ptr;

// A successful stream is ready once, found for each progress status, added with the devices, then
// ErrEOF. An error is returned in place of a status and does not set added_, so a further call
// asks the operation again.
class IncludeClient final : public driver::ZWaveIncludeClient {
 public:
  explicit IncludeClient(std::shared_ptr<OpAddNode> op) : op_(std::move(op)) {}
  Error Close() override { return {}; }
  Result<Ptr<ostrelpb::ZWaveIncludeStatus>> Recv(const Ctx& ctx) override {
    auto out = std::make_shared<ostrelpb::ZWaveIncludeStatus>();
    {
      // The lock covers only the flags. It is released before the wait on the operation, so a
      // waiting reader does not keep another call from checking them.
      MutexLock l(mu_);
      if (ready_) {
        ready_ = false;
        // Calling the mutable accessor is enough to mark the submessage as present; it has no
        // content to fill in.
        out->mutable_ready();
        return out;
      }
      if (added_) return Fail(ErrEOF);
    }
    auto r = op_->Recv(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(ErrEOF);
    AddResult& res = **r;
    if (res.Err) return Fail(res.Err);
    // The kind of progress is not passed on: protocol start, get node info and protocol done give
    // three found statuses in a row.
    if (!std::holds_alternative<std::monostate>(res.Status)) {
      out->mutable_found();
      return out;
    }
    {
      MutexLock l(mu_);
      // Neither an error nor a progress status, so this is the final result. Later calls end with
      // ErrEOF and do not wait on the operation again.
      added_ = true;
    }
    auto* added = out->mutable_added();
    for (const auto& d : res.Devices) {
      // The message owns its devices, so each one is copied; null pointers are left out.
      if (d) *added->add_devices() = *d;
    }
    return out;
  }

 private:
  std::shared_ptr<OpAddNode> op_;
  Mutex mu_;
  bool ready_ ABSL_GUARDED_BY(mu_) = true;
  bool added_ ABSL_GUARDED_BY(mu_) = false;
};

// The operation yields one result with all removed devices, and this client hands them out one per
// call. For node 7 with endpoints 0 and 1 the stream is ready, removed 7/0, removed 7/1, then
// ErrEOF.
class ExcludeClient final : public driver::ZWaveExcludeClient {
 public:
  explicit ExcludeClient(std::shared_ptr<OpRemoveNode> op) : op_(std::move(op)) {}
  Error Close() override { return {}; }
  // Holds its lock for the whole call (one reader).
  Result<Ptr<ostrelpb::ZWaveExcludeStatus>> Recv(const Ctx& ctx) override {
    MutexLock l(mu_);
    if (ready_) {
      ready_ = false;
      auto out = std::make_shared<ostrelpb::ZWaveExcludeStatus>();
      out->mutable_ready();
      return out;
    }
    // The result has already been fetched, so the remaining devices are served without another
    // wait.
    if (removed_) return popRemovedDevice(false);
    auto r = op_->Recv(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(ErrEOF);
    if ((*r)->Err) return Fail((*r)->Err);
    // Set only once a result without an error is in hand. After a failed call the next one
    // therefore waits on the operation again.
    removed_ = true;
    devices_ = std::move((*r)->Devices);
    return popRemovedDevice(true);
  }

 private:
  // `first` tells an empty result from a list that is used up: on the first call an empty list
  // means that nothing was found, later it means the end of the stream. After not found the next
  // call gives ErrEOF.
  Result<Ptr<ostrelpb::ZWaveExcludeStatus>> popRemovedDevice(bool first)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto out = std::make_shared<ostrelpb::ZWaveExcludeStatus>();
    if (first && devices_.empty()) {
      out->mutable_not_found();
      return out;
    }
    if (devices_.empty()) return Fail(ErrEOF);
    const RemovedDevice d = devices_.front();
    // Taking from the front keeps the endpoint order of RemovedDevices.
    devices_.erase(devices_.begin());
    auto* md = out->mutable_removed()->mutable_metadata();
    md->set_node_id(d.NodeID);
    md->set_endpoint_id(d.EndpointID);
    return out;
  }

  std::shared_ptr<OpRemoveNode> op_;
  Mutex mu_;
  bool ready_ ABSL_GUARDED_BY(mu_) = true;
  bool removed_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<RemovedDevice> devices_ ABSL_GUARDED_BY(mu_);
};

// Needs no flags, because each call depends only on the next result of the operation.
class UpdateClient final : public driver::ZWaveUpdateClient {
 public:
  explicit UpdateClient(std::shared_ptr<OpNetworkUpdate> op) : op_(std::move(op)) {}
  Error Close() override { return {}; }
  Result<Ptr<ostrelpb::ZWaveUpdateStatus>> Recv(const Ctx& ctx) override {
    auto r = op_->Recv(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(ErrEOF);
    const NetworkUpdateResult& res = **r;
    // Completion has no status of its own in the stream, so a successful update shows as ErrEOF.
    if (res.Complete) return Fail(ErrEOF);
    if (res.Err) return Fail(res.Err);
    auto out = std::make_shared<ostrelpb::ZWaveUpdateStatus>();
    if (res.Topology) {
      out->mutable_topology();
    } else if (res.Neighbor) {
      out->mutable_neighbor();
    } else if (res.NodeInfo) {
      out->mutable_node_info();
    } else {
      return Fail(Error("unsupported update status"));
    }
    return out;
  }

 private:
  std::shared_ptr<OpNetworkUpdate> op_;
};

// Passes on started, progress and completed statuses. The completed one carries the health of the
// nodes and is the last; the flag makes later calls return ErrEOF without waiting on the
// operation.
class HealthCheckClient final : public driver::ZWaveHealthCheckClient {
 public:
  explicit HealthCheckClient(std::shared_ptr<OpHealthCheck> op) : op_(std::move(op)) {}
  Error Close() override { return {}; }
  Result<Ptr<ostrelpb::ZWaveHealthCheckStatus>> Recv(const Ctx& ctx) override {
    {
      MutexLock l(mu_);
      if (completed_) return Fail(ErrEOF);
    }
    auto r = op_->Recv(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(ErrEOF);
    const HealthCheckResult& res = **r;
    if (res.Err) return Fail(res.Err);
    auto out = std::make_shared<ostrelpb::ZWaveHealthCheckStatus>();
    if (res.Started) {
      out->mutable_started();
    } else if (res.Progress) {
      out->mutable_progress()->set_count(res.Progress->Count);
      out->mutable_progress()->set_total(res.Progress->Total);
    } else if (res.Completed) {
      {
        MutexLock l(mu_);
        completed_ = true;
      }
      auto* c = out->mutable_completed();
      for (const NodeHealthStatus& n : res.Completed->Nodes) {
        auto* node = c->add_nodes();
        node->set_node_id(n.NodeID);
        // The API's category numbers lie one above the driver's, so a driver category of 0 is sent
        // as 1. The cast relies on both enumerations keeping the same order.
        node->set_category(
            static_cast<ostrelpb::ZWaveHealthCategory>(static_cast<int>(n.Category) + 1));
        node->set_value(n.Value);
      }
    } else {
      return Fail(Error("unsupported health check result"));
    }
    return out;
  }

 private:
  std::shared_ptr<OpHealthCheck> op_;
  Mutex mu_;
  bool completed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

// The client classes are local to this source file, so callers create them through these functions
// and see only the interface. Each client shares ownership of its operation.
std::shared_ptr<driver::ZWaveIncludeClient> NewIncludeClient(std::shared_ptr<OpAddNode> op) {
  return std::make_shared<IncludeClient>(std::move(op));
}
std::shared_ptr<driver::ZWaveExcludeClient> NewExcludeClient(std::shared_ptr<OpRemoveNode> op) {
  return std::make_shared<ExcludeClient>(std::move(op));
}
std::shared_ptr<driver::ZWaveUpdateClient> NewUpdateClient(std::shared_ptr<OpNetworkUpdate> op) {
  return std::make_shared<UpdateClient>(std::move(op));
}
std::shared_ptr<driver::ZWaveHealthCheckClient> NewHealthCheckClient(
    std::shared_ptr<OpHealthCheck> op) {
  return std::make_shared<HealthCheckClient>(std::move(op));
}

// Converts the items in input order. Null pointers and items of an unset or unlisted kind add
// nothing, so the result can be shorter than the input: a name, a null and a location give two
// items.
std::vector<ProvisioningInfo> DriverItems(
    const std::vector<Ptr<ostrelpb::ZWaveProvisioningInfo>>& infos) {
  using I = ostrelpb::ZWaveProvisioningInfo;
  std::vector<ProvisioningInfo> out;
  for (const auto& p : infos) {
    if (!p) continue;
    const I& i = *p;
    switch (i.info_case()) {
      case I::kProductType:
        out.push_back(ProvisioningInfoProductType{i.product_type().generic_class(),
                                                  i.product_type().specific_class(),
                                                  i.product_type().icon_type()});
        break;
      case I::kProductId:
        out.push_back(ProvisioningInfoProductID{
            i.product_id().manufacturer_id(), i.product_id().product_type(),
            i.product_id().product_id(), i.product_id().application_version(),
            i.product_id().application_sub_version()});
        break;
      case I::kInclusionInterval:
        out.push_back(ProvisioningInfoInclusionInterval{i.inclusion_interval()});
        break;
      case I::kUuid:
        out.push_back(ProvisioningInfoUUID{i.uuid()});
        break;
      case I::kName:
        out.push_back(ProvisioningInfoName{i.name()});
        break;
      case I::kLocation:
        out.push_back(ProvisioningInfoLocation{i.location()});
        break;
      case I::kInclusionStatus:
        out.push_back(ProvisioningInfoInclusionStatus{i.inclusion_status()});
        break;
      case I::kGrantedKeys:
        out.push_back(ProvisioningInfoGrantedKeys{i.granted_keys()});
        break;
      case I::kBootstrappingMode:
        out.push_back(ProvisioningInfoBootstrappingMode{i.bootstrapping_mode()});
        break;
      case I::kNetworkStatus:
        out.push_back(ProvisioningInfoNetworkStatus{i.network_status().node_id(),
                                                    i.network_status().status()});
        break;
      default:
        break;
    }
  }
  return out;
}

// Goes the other way for whole entries: one message per entry, in order, with its DSK and one info
// item for each item of the driver's entry.
std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>> ApiEntries(
    const std::vector<ProvisioningEntry>& entries) {
  std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>> out;
  out.reserve(entries.size());
  for (const ProvisioningEntry& e : entries) {
    auto api = std::make_shared<ostrelpb::ZWaveProvisioningEntry>();
    api->set_dsk(e.DSK);
    for (const ProvisioningInfo& item : e.Info) {
      auto* i = api->add_info();
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The alternatives have different fields, so the choice is made at compile time; with
            // a plain `if`, every branch would have to compile for every type.
            if constexpr (std::is_same_v<T, ProvisioningInfoProductType>) {
              i->mutable_product_type()->set_generic_class(v.GenericClass);
              i->mutable_product_type()->set_specific_class(v.SpecificClass);
              i->mutable_product_type()->set_icon_type(v.IconType);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoProductID>) {
              auto* p = i->mutable_product_id();
              p->set_manufacturer_id(v.ManufacturerID);
              p->set_product_type(v.ProductType);
              p->set_product_id(v.ProductID);
              p->set_application_version(v.ApplicationVersion);
              p->set_application_sub_version(v.ApplicationSubVersion);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionInterval>) {
              i->set_inclusion_interval(v.Value);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoUUID>) {
              i->set_uuid(v.Text);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoName>) {
              i->set_name(v.Text);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoLocation>) {
              i->set_location(v.Text);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoInclusionStatus>) {
              i->set_inclusion_status(v.Value);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoGrantedKeys>) {
              i->set_granted_keys(v.Value);
            } else if constexpr (std::is_same_v<T, ProvisioningInfoBootstrappingMode>) {
              i->set_bootstrapping_mode(v.Value);
            } else {
              // The last branch takes whatever the tests above leave, which is the network status.
              // A new alternative in ProvisioningInfo needs a branch of its own, or it ends up
              // here and compiles only if it has NodeID and Status.
              i->mutable_network_status()->set_node_id(v.NodeID);
              i->mutable_network_status()->set_status(v.Status);
            }
          },
          item);
    }
    out.push_back(std::move(api));
  }
  return out;
}

namespace {
// Forwards report and visitor creation unchanged to the wrapped visitors and answers only MapNode
// itself.
class MappingVisitors final : public Visitors {
 public:
  explicit MappingVisitors(std::shared_ptr<Visitors> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ReportDraft> NewReport(int node, int endpoint, int64_t seconds,
                                         int32_t nanos) override {
    return inner_->NewReport(node, endpoint, seconds, nanos);
  }
  VisitorPtr Plain(std::weak_ptr<NodeCommands> network) override {
    return inner_->Plain(std::move(network));
  }
  VisitorPtr Create(std::weak_ptr<NodeCommands> network, const Node& node,
                    const Endpoint& endpoint) override {
    return inner_->Create(std::move(network), node, endpoint);
  }
  std::vector<std::shared_ptr<ostrelpb::Device>> MapNode(const Node& node) override {
    std::vector<std::shared_ptr<ostrelpb::Device>> out;
    // The qualifier is needed because a plain MapNode would find this member function instead of
    // the free one. The mapping is given the wrapped visitors, not this wrapper.
    for (auto& d : zwave::MapNode(node, *inner_)) out.push_back(std::move(d));
    return out;
  }

 private:
  std::shared_ptr<Visitors> inner_;
};
}  // namespace

// `inner` must not be null: the wrapper uses it in each call without a check. The wrapper shares
// ownership, so the inner visitors live at least as long as it does.
std::shared_ptr<Visitors> WithMapping(std::shared_ptr<Visitors> inner) {
  return std::make_shared<MappingVisitors>(std::move(inner));
}

}  // namespace hubwarden::zwave
