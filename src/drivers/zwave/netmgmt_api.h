// Network management in the API's messages: the status streams of inclusion, exclusion,
// network update and health check over the driver's operations, the provisioning items'
// conversion, and the mapping of a node to API devices.
#pragma once

#include <memory>
#include <vector>

#include "drivers/zwave/net_ops.h"
#include "drivers/zwave/node.h"
#include "drivers/zwave/provisioning.h"
#include "drivers/zwave/visitor.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

// `ready` first; one `found` per progress status; then `added` with the devices and the
// end of the stream, or an error ("operation closed" once when a new operation replaced
// it first, then the end).
std::shared_ptr<driver::ZWaveIncludeClient> NewIncludeClient(std::shared_ptr<OpAddNode> op);
// `ready`; then one `removed` per endpoint of the node in order, or `not_found`; then the
// end; or an error.
std::shared_ptr<driver::ZWaveExcludeClient> NewExcludeClient(std::shared_ptr<OpRemoveNode> op);
// `topology`, `neighbor`, `node_info` as the library reports them, the end after done.
std::shared_ptr<driver::ZWaveUpdateClient> NewUpdateClient(std::shared_ptr<OpNetworkUpdate> op);
// `started`, `progress` per node, `completed` (categories + 1), then the end for ever.
std::shared_ptr<driver::ZWaveHealthCheckClient> NewHealthCheckClient(
    std::shared_ptr<OpHealthCheck> op);

// The driver's items of the API's, in order; an item without a case gives nothing.
std::vector<ProvisioningInfo> DriverItems(
    const std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningInfo>>& infos);
// The API's entries of the driver's, in order.
std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningEntry>> ApiEntries(
    const std::vector<ProvisioningEntry>& entries);

// The node's API devices: one fresh visitor per endpoint (none: the endpoint is left
// out), the root's common capabilities shared, what other endpoints offer removed from
// the root, then the rule table per endpoint (an exclusive device is the node's only one).
std::vector<std::unique_ptr<ostrelpb::Device>> MapNode(const Node& node, Visitors& visitors);

// The visitors of `inner` whose mapping is MapNode over them.
std::shared_ptr<Visitors> WithMapping(std::shared_ptr<Visitors> inner);

}  // namespace hubwarden::zwave
