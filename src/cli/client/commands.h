// The constructors of the command line's leaves and groups (each builds its own
// configuration record and flag set), and the tree of client commands in their order.
//
// The tree is made on demand (`agent -h` makes only the root): top-level leaves are
// flag::Lazy, groups make their subcommands when selected. `-addr` binds RootConfig::Addr
// through SharedStringVar, which never resets it, so `-addr` before a later-made command holds.
#pragma once

#include <memory>
#include <ostream>

#include "cli/client/leaf.h"
#include "cli/client/reports.h"

namespace hubwarden::cmd {

// Information, firmware, Wi-Fi, BLE and Zigbee.
flag::CommandPtr NewVersion(const ConfigPtr& root);
flag::CommandPtr NewInfo(const ConfigPtr& root);
flag::CommandPtr NewUpdate(const ConfigPtr& root);
flag::CommandPtr NewFirmware(const ConfigPtr& root);
flag::CommandPtr NewFirmwareCheck(const ConfigPtr& root);
flag::CommandPtr NewFirmwareUpdate(const ConfigPtr& root);
flag::CommandPtr NewWiFiQuery(const ConfigPtr& root);
flag::CommandPtr NewWiFiScan(const ConfigPtr& root);
flag::CommandPtr NewWiFiConnect(const ConfigPtr& root);
flag::CommandPtr NewBLE(const ConfigPtr& root);
flag::CommandPtr NewBLEAdvertising(const ConfigPtr& root);
flag::CommandPtr NewBLEAdvertisingOn(const ConfigPtr& root);
flag::CommandPtr NewBLEAdvertisingOff(const ConfigPtr& root);
flag::CommandPtr NewZigbeePrint(const ConfigPtr& root);
flag::CommandPtr NewZigbeeAdd(const ConfigPtr& root);
flag::CommandPtr NewZigbeeRemove(const ConfigPtr& root);

// Z-Wave network.
flag::CommandPtr NewZWavePrint(const ConfigPtr& root);
flag::CommandPtr NewZWaveInclude(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewZWaveExclude(const ConfigPtr& root);
flag::CommandPtr NewZWaveRemoveFailed(const ConfigPtr& root);
flag::CommandPtr NewZWaveAbort(const ConfigPtr& root);
flag::CommandPtr NewZWaveUpdate(const ConfigPtr& root);
flag::CommandPtr NewZWaveReset(const ConfigPtr& root);
flag::CommandPtr NewZWaveHealthCheck(const ConfigPtr& root);
flag::CommandPtr NewZWaveProvisioningList(const ConfigPtr& root);
flag::CommandPtr NewZWaveProvisioningAdd(const ConfigPtr& root);
flag::CommandPtr NewZWaveProvisioningRemove(const ConfigPtr& root);
flag::CommandPtr NewZWaveNotificationItems(const ConfigPtr& root);

// Users, add-ons, debug values, configuration parameters.
flag::CommandPtr NewUser(const ConfigPtr& root);
flag::CommandPtr NewUserList(const ConfigPtr& root);
flag::CommandPtr NewUserSetLogin(const ConfigPtr& root);
flag::CommandPtr NewUserSetPassword(const ConfigPtr& root);
flag::CommandPtr NewAddonList(const ConfigPtr& root);
flag::CommandPtr NewAddonThermostatAdd(const ConfigPtr& root);
flag::CommandPtr NewDebugSetMotionState(const ConfigPtr& root);
flag::CommandPtr NewDebugSetPowerMeterValue(const ConfigPtr& root);
flag::CommandPtr NewConfigurationList(const ConfigPtr& root);
flag::CommandPtr NewConfigurationGet(const ConfigPtr& root);
flag::CommandPtr NewConfigurationSet(const ConfigPtr& root);

// The twelve device-class groups, each with its leaves.
flag::CommandPtr NewSwitchGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewLevelGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewColorGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewThermostatGroup(const ConfigPtr& root);
flag::CommandPtr NewMeterGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewTemperatureGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewUltravioletGroup(const ConfigPtr& root, std::ostream& out);
flag::CommandPtr NewCOGroup(const ConfigPtr& root);
flag::CommandPtr NewSirenGroup(const ConfigPtr& root);
flag::CommandPtr NewBatteryGroup(const ConfigPtr& root);
flag::CommandPtr NewRollerShutterGroup(const ConfigPtr& root);
flag::CommandPtr NewRemoteGroup(const ConfigPtr& root);

// Appends the client's top-level commands to `root` in the tree's order, `fwup` (when
// given) at its place after `debug`; the caller appends `daemon` last.
void AddClientCommands(flag::Command& root, const ConfigPtr& config, std::ostream& out,
                       flag::CommandPtr fwup);
// A root with the client's commands only (no fwup, no daemon).
flag::CommandPtr BuildClientTree(std::ostream& out, ConfigPtr* config = nullptr);

}  // namespace hubwarden::cmd
