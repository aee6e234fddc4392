// The Z-Wave driver as the driver manager's Z-Wave backend: the operations of the
// service's current network in the API's messages. Operations that are not built yet
// answer driver::ErrUnsupportedOperation; the class factories driver::ErrDriverNotFound.
#pragma once

#include <memory>

#include "drivers/zwave/driver.h"
#include "drivers/zwave/node.h"
#include "services/driver/driver.h"

namespace ostrelpb {
class ZWaveNode;
}

namespace hubwarden::zwave {

// The API form of a node: its ids, end points and interfaces in order, and its status
// (alive, down, sleeping; any other unspecified).
std::shared_ptr<ostrelpb::ZWaveNode> ApiNode(const Node& node);

std::shared_ptr<driver::ZWave> NewBackend(std::shared_ptr<Driver> driver);

}  // namespace hubwarden::zwave
