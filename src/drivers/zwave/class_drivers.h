// The capability drivers of a Z-Wave address: each record holds the network and the
// address it was made for, is made per request, and checks the address only when an
// operation runs. A record made without a network answers "network not initialized".
#pragma once

#include <memory>

#include "core/metadata.h"
#include "drivers/zwave/node_commands.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

driver::Ptr<driver::Switch> NewSwitchDriver(NodeCommandsPtr network, core::Metadata address);
driver::Ptr<driver::Level> NewLevelDriver(NodeCommandsPtr network, core::Metadata address);
// The binary switch driver, then the level driver: a device with only a multilevel switch
// is switched through its level (255 on, 0 off).
driver::Ptr<driver::Switch> NewSwitchList(NodeCommandsPtr network, const core::Metadata& address);
driver::Ptr<driver::RollerShutter> NewRollerShutterDriver(NodeCommandsPtr network,
                                                          core::Metadata address);
driver::Ptr<driver::Lock> NewLockDriver(NodeCommandsPtr network, core::Metadata address);
driver::Ptr<driver::Remote> NewRemoteDriver(NodeCommandsPtr network, core::Metadata address);
driver::Ptr<driver::Nudgle> NewNudgleDriver(NodeCommandsPtr network, core::Metadata address);
// The gate pulse: on, the pause, off, then a gate report of the commanded state.
driver::Ptr<driver::Gate> NewGateDriver(NodeCommandsPtr network, core::Metadata address,
                                        std::chrono::milliseconds pause = std::chrono::seconds(1));

// Whether an API lock mode is one the lock class knows (0, 1, 16, 17, 32, 33, 254, 255).
bool KnownLockMode(int mode);

}  // namespace hubwarden::zwave
