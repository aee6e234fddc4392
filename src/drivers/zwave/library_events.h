// The network's receiver of the library's callbacks (the port's NetworkEvents): each turns
// one callback into the network's work (a report, a waiting read's value, a status for the
// operation slot or the node tree). Private to the network: the port holds it through
// Network::Events, which shares the network's ownership; the callbacks run on the library's
// threads and only hand their values over.
#pragma once

#include "drivers/zwave/network.h"

namespace hubwarden::zwave {

// As a nested class it can reach Network's private members. The port makes each call after
// releasing its own lock, so a method here may call the port again. Arrays arrive as vectors by
// value, already copied out of the library's memory, so they can be moved on or kept.
class Network::LibraryEvents final : public NetworkEvents {
 public:
  explicit LibraryEvents(Network& n) : n_(n) {}

  void networkNotifyCb(uint8_t op, uint32_t status) override;
  // For one library notification the port makes one of three calls: networkNotifyCb, this one or
  // the completed one, chosen by the type of the notification's extra record. A health check's
  // progress therefore doesn't show up in networkNotifyCb.
  void networkNotifyHealthCheckProgressCb(uint8_t op, uint32_t status, uint16_t count,
                                          uint16_t total) override;
  void networkNotifyHealthCheckCompletedCb(uint8_t op, uint32_t status,
                                           std::vector<HealthEntry> nodes) override;
  // The port passes node_id 0 when the library reports a change without a node.
  void networkNodeCb(uint16_t node_id, int status) override;
  void networkApplTxCb(uint8_t status) override;
  void networkUnhandledCmdCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> frame) override;
  // The port drops reports whose time stamp is 0, so ts is nonzero here and in the other calls
  // that take it.
  void switchReportCb(uint16_t node_id, uint8_t ep_id, uint8_t value, int64_t ts) override;
  void levelReportCb(uint16_t node_id, uint8_t ep_id, uint8_t current, uint8_t target,
                     uint8_t duration, int64_t ts) override;
  void levelSupCb(uint16_t node_id, uint8_t ep_id, uint8_t primary, uint8_t secondary) override;
  void lockReportCb(uint16_t node_id, uint8_t ep_id, uint8_t mode, int64_t ts) override;
  void colorReportCb(uint16_t node_id, uint8_t ep_id, uint8_t id, uint8_t value, uint8_t target,
                     uint8_t duration, int64_t ts) override;
  void colorSupCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> ids) override;
  void batteryReportCb(uint16_t node_id, uint8_t ep_id, uint8_t level, int64_t ts) override;
  void sceneReportCb(uint16_t node_id, uint8_t ep_id, uint8_t seq, uint8_t attr, uint8_t scene,
                     uint8_t slow_refresh, int64_t ts) override;
  // The port fills record.ended only when the event is 0 and an event parameter came with it.
  void alarmReportCb(uint16_t node_id, uint8_t ep_id, AlarmRecord record, int64_t ts) override;
  void alarmSupCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> types) override;
  void alarmSupEvtCb(uint16_t node_id, uint8_t ep_id, uint8_t type,
                     std::vector<uint8_t> events) override;
  void bsensorReportCb(uint16_t node_id, uint8_t ep_id, uint8_t state, uint8_t type,
                       int64_t ts) override;
  void bsensorSupCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> types) override;
  // The value comes as raw bytes with its type, precision, unit and size; the port does no
  // decoding.
  void sensorReportCb(uint16_t node_id, uint8_t ep_id, CodedValue value, int64_t ts) override;
  void sensorSupCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> types) override;
  void sensorUnitCb(uint16_t node_id, uint8_t ep_id, uint8_t type, uint8_t mask) override;
  void meterReportCb(uint16_t node_id, uint8_t ep_id, CodedValue value, int64_t ts) override;
  void meterSupCb(uint16_t node_id, uint8_t ep_id, MeterCaps caps) override;
  void thermostatModeCb(uint16_t node_id, uint8_t ep_id, uint8_t mode, int64_t ts) override;
  void thermostatModeSupCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> modes) override;
  void thermostatSetpointRptCb(uint16_t node_id, uint8_t ep_id, CodedValue value,
                               int64_t ts) override;
  void thermostatSetpointSupCb(uint16_t node_id, uint8_t ep_id,
                               std::vector<uint8_t> types) override;
  void thermostatSetpointSupRangeCb(uint16_t node_id, uint8_t ep_id, uint8_t type,
                                    std::vector<CodedRange> entries) override;
  void thermostatFanModeCb(uint16_t node_id, uint8_t ep_id, uint8_t off, uint8_t mode,
                           int64_t ts) override;
  // Carries no time stamp, as the library's configuration callback has none.
  void configReportCb(uint16_t node_id, uint8_t ep_id, ConfigParam param) override;
  void networkProbeCb(uint8_t status) override;
  // Called once per information item, so an entry with three items gives three calls with the same
  // dsk; provisioningCompleteCb follows when the library marks the list complete.
  void provisioningInfoCb(std::string dsk, uint8_t type, std::array<uint8_t, 64> payload) override;
  void provisioningCompleteCb() override;

 private:
  // A plain reference: this object must not be used after its network is gone.
  Network& n_;
};

}  // namespace hubwarden::zwave
