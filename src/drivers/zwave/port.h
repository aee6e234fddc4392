// The driver's port onto the Z/IP client library.
//
// Every call the driver makes into the library goes through a Port, under the name and
// with the arguments of its glue function (16-bit node ids, 8-bit end point ids, the
// library's int result codes); every callback of the library reaches the driver through
// the two event interfaces below, under the name of its exported callback. The real port
// (NewLibraryPort) sits on zwnet.h; tests use the recording fake of tests/support.
//
// Callback data is copied before a callback is called (addresses, names, frames, health
// reports), so the driver keeps nothing that belongs to the library. Callbacks arrive on
// library threads: discovery ones on the discovery thread, network ones one at a time on
// the library's callback thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {
// The Z/IP Gateway interface's destination set (declared with the library's report
// calls, which the driver does not include).
int zwif_gw_unsolicit_set(zwifd_p ifd, const uint8_t* ip, uint16_t port);
// The gateway's mode request (the probe); its callback's status: 0 answered, 1 no answer
// in time, 2 a follow-up request could not be sent.
struct zwgw_peer_t;
typedef void (*zwrep_gw_mode_fn)(zwifd_p ifd, int sts, uint8_t mode, zwgw_peer_t* peer);
int zwif_gw_mode_get(zwifd_p ifd, zwrep_gw_mode_fn cb);
}  // namespace hubwarden::zwave::lib

namespace hubwarden::zwave {

namespace zl = ::hubwarden::zwave::lib;

// The gateway discovery's side of the library callbacks.
class DiscoveryEvents {
 public:
  virtual ~DiscoveryEvents() = default;
  // One gateway address (4 or 16 bytes) and its instance name ("" without mDNS).
  virtual void discoveryCb(int ipv4, std::vector<uint8_t> addr, std::string name) = 0;
  // The report that closes a pass.
  virtual void discoveryCompleteCb() = 0;
};

// The provisioning entry record the glue hands to the library: up to 10 items {type,
// 64-byte payload} and their count. The appends of provisioning.h fill it.
struct ProvisioningRecord {
  zl::pl_info_ent items[zl::kZwPlInfoMax] = {};
  uint8_t count = 0;
};

struct HealthEntry {
  uint16_t node_id = 0;
  uint8_t category = 0;
  uint8_t value = 0;
};

// The library's coded-value record (sensor, meter and set-point values), copied.
struct CodedValue {
  uint8_t type = 0;
  uint8_t precision = 0;
  uint8_t unit = 0;  // the scale
  uint8_t size = 0;
  std::array<uint8_t, 4> data{};
  bool operator==(const CodedValue&) const = default;
};
// A set-point range entry: the minimum's record, then the maximum's.
struct CodedRange {
  CodedValue min, max;
};
// A meter's capabilities: its type, whether it can be reset, its supported-scale mask.
struct MeterCaps {
  uint8_t type = 0;
  uint8_t reset = 0;
  uint8_t rate = 0;
  uint16_t units = 0;
};
// The fields of a notification report the driver reads.
struct AlarmRecord {
  uint8_t vendor_type = 0;
  uint8_t vendor_level = 0;
  uint8_t ext = 0;  // non-zero: type and event are set
  uint8_t type = 0;
  uint8_t event = 0;
  uint8_t ended = 0;  // of an idle notification (event 0): the event it ends, 0 when unnamed
};
// A configuration parameter record: number, value size (1, 2 or 4) and bytes (most
// significant first, zero past the size), reset-to-default flag.
struct ConfigParam {
  uint8_t param_num = 0;
  uint8_t size = 0;
  std::array<uint8_t, 4> data{};
  uint8_t use_default = 0;
};

// The network's side of the library callbacks.
class NetworkEvents {
 public:
  virtual ~NetworkEvents() = default;
  virtual void networkNotifyCb(uint8_t op, uint32_t status) = 0;
  virtual void networkNotifyHealthCheckProgressCb(uint8_t op, uint32_t status, uint16_t count,
                                                  uint16_t total) = 0;
  virtual void networkNotifyHealthCheckCompletedCb(uint8_t op, uint32_t status,
                                                   std::vector<HealthEntry> nodes) = 0;
  virtual void networkNodeCb(uint16_t node_id, int status) = 0;
  virtual void networkApplTxCb(uint8_t status) = 0;
  virtual void networkUnhandledCmdCb(uint16_t node_id, uint8_t ep_id,
                                     std::vector<uint8_t> frame) = 0;

  // Report and support callbacks of the command classes (the port drops reports whose
  // time stamp is 0 and support answers that are not valid before calling these). Time
  // stamps are seconds since the epoch.
  virtual void switchReportCb(uint16_t node_id, uint8_t ep_id, uint8_t value, int64_t ts) = 0;
  virtual void levelReportCb(uint16_t node_id, uint8_t ep_id, uint8_t current, uint8_t target,
                             uint8_t duration, int64_t ts) = 0;
  virtual void levelSupCb(uint16_t node_id, uint8_t ep_id, uint8_t primary, uint8_t secondary) = 0;
  virtual void lockReportCb(uint16_t node_id, uint8_t ep_id, uint8_t mode, int64_t ts) = 0;

  // The other classes' callbacks; a target that does not serve a class ignores them.
  virtual void colorReportCb(uint16_t, uint8_t, uint8_t /*id*/, uint8_t /*value*/,
                             uint8_t /*target*/, uint8_t /*duration*/, int64_t /*ts*/) {}
  virtual void colorSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*ids*/) {}
  virtual void batteryReportCb(uint16_t, uint8_t, uint8_t /*level*/, int64_t /*ts*/) {}
  virtual void sceneReportCb(uint16_t, uint8_t, uint8_t /*seq*/, uint8_t /*attr*/,
                             uint8_t /*scene*/, uint8_t /*slow_refresh*/, int64_t /*ts*/) {}
  virtual void alarmReportCb(uint16_t, uint8_t, AlarmRecord, int64_t /*ts*/) {}
  virtual void alarmSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*types*/) {}
  virtual void alarmSupEvtCb(uint16_t, uint8_t, uint8_t /*type*/, std::vector<uint8_t> /*events*/) {
  }
  virtual void bsensorReportCb(uint16_t, uint8_t, uint8_t /*state*/, uint8_t /*type*/,
                               int64_t /*ts*/) {}
  virtual void bsensorSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*types*/) {}
  virtual void sensorReportCb(uint16_t, uint8_t, CodedValue, int64_t /*ts*/) {}
  virtual void sensorSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*types*/) {}
  virtual void sensorUnitCb(uint16_t, uint8_t, uint8_t /*type*/, uint8_t /*mask*/) {}
  virtual void meterReportCb(uint16_t, uint8_t, CodedValue, int64_t /*ts*/) {}
  virtual void meterSupCb(uint16_t, uint8_t, MeterCaps) {}
  virtual void thermostatModeCb(uint16_t, uint8_t, uint8_t /*mode*/, int64_t /*ts*/) {}
  virtual void thermostatModeSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*modes*/) {}
  virtual void thermostatSetpointRptCb(uint16_t, uint8_t, CodedValue, int64_t /*ts*/) {}
  virtual void thermostatSetpointSupCb(uint16_t, uint8_t, std::vector<uint8_t> /*types*/) {}
  virtual void thermostatSetpointSupRangeCb(uint16_t, uint8_t, uint8_t /*type*/,
                                            std::vector<CodedRange> /*entries*/) {}
  virtual void thermostatFanModeCb(uint16_t, uint8_t, uint8_t /*off*/, uint8_t /*mode*/,
                                   int64_t /*ts*/) {}
  virtual void configReportCb(uint16_t, uint8_t, ConfigParam) {}

  // The gateway probe's outcome: 0 answered, 1 no answer in time, 2 the request failed.
  virtual void networkProbeCb(uint8_t status) { (void)status; }
  // One item of a provisioning listing (its entry's DSK, the item type, the payload as
  // the library holds it), then the end of the list. Called on a library thread.
  virtual void provisioningInfoCb(std::string dsk, uint8_t type, std::array<uint8_t, 64> payload) {
    (void)dsk, (void)type, (void)payload;
  }
  virtual void provisioningCompleteCb() {}
};

class Port {
 public:
  virtual ~Port() = default;

  // Where the callbacks go (none: dropped). A driver run sets both before its actors start.
  virtual void SetDiscoveryEvents(std::shared_ptr<DiscoveryEvents> events) = 0;
  virtual void SetNetworkEvents(std::shared_ptr<NetworkEvents> events) = 0;

  // Starts a library instance on the gateway (4 or 16 address bytes) with `dir` as its
  // node-information and preference directory, the device-record file `path` and the
  // PSK; the library's code. The port keeps one instance: the one of the last success.
  virtual int network_init(int ipv4, const uint8_t* addr, const char* dir, const char* path,
                           const uint8_t* psk, uint8_t psk_len) = 0;
  // Ends the instance (and forgets it).
  virtual void network_exit() = 0;
  virtual zl::_zwnetd network_desc() = 0;
  virtual int network_abort() = 0;

  // The discovery context, or null when the library cannot start one.
  virtual void* discovery_start(int ipv4, int mdns) = 0;
  virtual int discovery_stop(void* ctx) = 0;

  virtual int node_get(zl::zwnoded_p node) = 0;
  virtual int node_next(zl::zwnoded_p node, zl::zwnoded_p next) = 0;
  virtual int node_get_by_id(uint16_t node_id, zl::zwnoded_p node) = 0;
  virtual int node_get_ep(zl::zwnoded_p node, zl::zwepd_p ep) = 0;
  virtual int ep_get_next(zl::zwepd_p ep, zl::zwepd_p next) = 0;
  virtual int ep_get_if(zl::zwepd_p ep, zl::zwifd_p ifd) = 0;
  virtual int if_get_next(zl::zwifd_p ifd, zl::zwifd_p next) = 0;
  // Asks the library to read the node's information again.
  virtual int node_update(uint16_t node_id) = 0;
  // Asks for the node's wake-up settings from the library's cache.
  virtual int wakeup_get(uint16_t node_id, uint8_t ep_id) = 0;

  // Command-class glue: each looks the interface of its class up at (node, endpoint)
  // (ErrorCodeIntfNotFound when there is none) and makes one library call with the glue's
  // fixed arguments (duration 0, no completion callback, cache flag 0, refresh flag 2).
  virtual int switch_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int switch_refresh(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int switch_set(uint16_t node_id, uint8_t ep_id, uint8_t value) = 0;
  virtual int level_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int level_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int level_set(uint16_t node_id, uint8_t ep_id, uint8_t value) = 0;
  virtual int lock_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int lock_set(uint16_t node_id, uint8_t ep_id, uint8_t mode) = 0;
  virtual int av_keyup(uint16_t node_id, uint8_t ep_id, uint16_t key) = 0;
  virtual int av_keydown(uint16_t node_id, uint8_t ep_id, uint16_t key) = 0;
  // Colour switch: one set of `count` (id, value) pairs.
  virtual int color_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int color_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int color_set(uint16_t node_id, uint8_t ep_id, uint8_t count, const uint8_t* ids,
                        const uint8_t* values) = 0;
  // Battery (battery_get asks the device) and central scene.
  virtual int battery_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int battery_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int scene_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  // Notification.
  virtual int alarm_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int alarm_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int alarm_sup_evt_get(uint16_t node_id, uint8_t ep_id, uint8_t type) = 0;
  // Binary and multilevel sensor; sensor_get's flag: 1 the library's cached value, 2 ask
  // the device (both answer through the report callback).
  virtual int bsensor_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int bsensor_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int sensor_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int sensor_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int sensor_unit_get(uint16_t node_id, uint8_t ep_id, uint8_t type) = 0;
  virtual int sensor_get(uint16_t node_id, uint8_t ep_id, uint8_t type, uint8_t unit, int flag) = 0;
  // Meter: meter_get answers from the library's cache, meter_refresh asks the device
  // (rate type 0 both).
  virtual int meter_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int meter_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int meter_get(uint16_t node_id, uint8_t ep_id, uint8_t unit) = 0;
  virtual int meter_refresh(uint16_t node_id, uint8_t ep_id, uint8_t unit) = 0;
  virtual int meter_reset(uint16_t node_id, uint8_t ep_id) = 0;
  // Thermostat mode, set-point and fan mode. The set-point record only has to live for
  // the call.
  virtual int thermostat_mode_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int thermostat_mode_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int thermostat_mode_set(uint16_t node_id, uint8_t ep_id, uint8_t mode) = 0;
  virtual int thermostat_setpoint_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int thermostat_setpoint_sup_get(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int thermostat_setpoint_sup_range_get(uint16_t node_id, uint8_t ep_id, uint8_t type) = 0;
  virtual int thermostat_setpoint_set(uint16_t node_id, uint8_t ep_id, const CodedValue& value) = 0;
  virtual int thermostat_fan_mode_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int thermostat_fan_mode_set(uint16_t node_id, uint8_t ep_id, uint8_t off,
                                      uint8_t mode) = 0;
  // Configuration: config_info_get reads the parameter information, prints its count and
  // frees it.
  virtual int config_rpt_set(uint16_t node_id, uint8_t ep_id) = 0;
  virtual int config_get(uint16_t node_id, uint8_t ep_id, uint8_t param) = 0;
  virtual int config_set(uint16_t node_id, uint8_t ep_id, const ConfigParam& param) = 0;
  virtual int config_info_get(uint16_t node_id, uint8_t ep_id) = 0;
  // Points the gateway's unsolicited destination at this client: the local address that
  // reaches the gateway (IPv4-mapped on an IPv4 network) and the library's listening port.
  virtual int gateway_setup(uint16_t node_id, uint8_t ep_id) = 0;

  // ---- network management glue (each the library's code; statuses arrive later through
  // the notify and node callbacks)
  virtual int network_add() = 0;     // classic inclusion
  virtual int network_add_s2() = 0;  // S2 inclusion (the security callback answers)
  virtual int network_remove() = 0;  // exclusion
  virtual int network_remove_failed(uint16_t node_id) = 0;
  virtual int network_reset() = 0;
  virtual int network_update() = 0;
  virtual int network_healthcheck() = 0;
  // Asks the gateway for its mode; networkProbeCb tells the outcome.
  virtual int network_probe() = 0;
  virtual int provision_add(const char* dsk, const ProvisioningRecord& record) = 0;
  virtual int provision_rm(const char* dsk) = 0;
  // The list arrives through provisioningInfoCb and provisioningCompleteCb.
  virtual int provision_list() = 0;
};

// Receives the glue's trace lines (each ending in '\n').
using TraceSink = std::function<void(std::string_view line)>;

// The library calls that take the port's callbacks; tests put recorders in their place
// to see what the port hands over and to call the callbacks themselves.
struct LibraryEntry {
  int (*init)(zl::zwnet_init_prm* init, zl::zwnet_p* net) = &zl::zwnet_init;
  void* (*discvr_start)(zl::gw_discvr_cb_t cb, void* usr_param, int ipv4,
                        int mdns) = &zl::zwnet_gw_discvr_start;
  int (*discvr_stop)(void* ctx) = &zl::zwnet_gw_discvr_stop;
  // The gateway set-up's calls.
  int (*local_addr_get)(zl::zwnet_p net, uint8_t* dest_ip, uint8_t* local_ip,
                        int use_ipv4) = &zl::zwnet_local_addr_get;
  uint16_t (*listen_port_get)(zl::zwnet_p net) = &zl::zwnet_listen_port_get;
  int (*get_if_by_id)(zl::zwnet_p net, uint16_t node_id, uint8_t ep_id, uint16_t cls,
                      zl::zwifd_p ifd) = &zl::zwnet_get_if_by_id;
  int (*unsolicit_set)(zl::zwifd_p ifd, const uint8_t* ip,
                       uint16_t port) = &zl::zwif_gw_unsolicit_set;
  // The S2 answers.
  int (*grant_key)(zl::zwnet_p net, uint8_t keys, uint8_t csa) = &zl::zwnet_add_sec2_grant_key;
  int (*accept)(zl::zwnet_p net, int accept, const char* dsk) = &zl::zwnet_add_sec2_accept;
  // The health check and the provisioning list.
  int (*health_chk)(zl::zwnet_p net) = &zl::zwnet_health_chk;
  int (*pl_add)(zl::zwnet_p net, const char* dsk, zl::pl_info_ent* info,
                uint8_t count) = &zl::zwnet_pl_add;
  int (*pl_del)(zl::zwnet_p net, const char* dsk) = &zl::zwnet_pl_del;
  int (*pl_list_get)(zl::zwnet_p net, zl::pl_list_fn cb, void* user) = &zl::zwnet_pl_list_get;
};

// Rewrites an IPv4 address held in the first four bytes as its IPv4-mapped IPv6 form.
void MapIPv4(uint8_t addr[16]);

// The port over the library. Trace lines go to `trace`, standard output when empty.
std::shared_ptr<Port> NewLibraryPort(TraceSink trace = {}, LibraryEntry entry = {});

}  // namespace hubwarden::zwave
