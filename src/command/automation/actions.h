// The actions of scene components: each resolves its device's class driver through the
// driver manager and makes one call. A resolver error is returned unchanged; no driver is
// "driver not found".
#pragma once

#include <memory>
#include <string>

#include "command/automation/automation.h"
#include "core/macro.h"
#include "ostrelpb/lock.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "services/driver/manager.h"

namespace hubwarden::automation {

using ManagerPtr = std::shared_ptr<const driver::Manager>;
using MetadataPtr = std::shared_ptr<core::Metadata>;

ActionPtr NewSwitchOnAction(ManagerPtr m, MetadataPtr md);
ActionPtr NewSwitchOffAction(ManagerPtr m, MetadataPtr md);
ActionPtr NewLevelAction(ManagerPtr m, MetadataPtr md, int32_t level);
// Red, green, blue and warm white, in this order, with duration 0; intensity is not sent.
ActionPtr NewColorSetAction(ManagerPtr m, MetadataPtr md, core::Color color);
// "off": mode off. "heat"/"cool": the set-point of that type first, then the mode; a
// failing set-point leaves the mode alone.
ActionPtr NewThermostatAction(ManagerPtr m, MetadataPtr md, std::string mode, double value,
                              ostrelpb::Unit unit);
enum class ShutterOp { kOpen, kClose, kSet };
ActionPtr NewRollerShutterAction(ManagerPtr m, MetadataPtr md, ShutterOp op, int32_t level = 0);
ActionPtr NewLockAction(ManagerPtr m, MetadataPtr md, ostrelpb::LockMode mode);
enum class SirenOp { kPlayTone, kPlayDefaultTone, kSetDefaultTone, kSetVolume };
// The tone is passed as the SirenTone with that index.
ActionPtr NewSirenAction(ManagerPtr m, MetadataPtr md, SirenOp op, int32_t value = 0);

}  // namespace hubwarden::automation
