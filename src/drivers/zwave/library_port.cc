// The port over the Z/IP client library: the glue functions and the library callbacks.
//
// The library hands every callback the initialisation record's `user` (the discovery its
// user parameter); both are this port, so the callbacks find their port without any
// process-wide state, and the port finds the run's discovery and network through the
// event targets set on it.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "drivers/zwave/port.h"
#include "zip/node/node_tree.h"

namespace hubwarden::zwave {
namespace {

// WithNet and WithIf turn a missing network into kZwErrNetNotFound for the requests that use them;
// callbacks come back as static functions that recover the port, trace, copy the library's data
// and call the current event target. mu_ is not held during a library call, a trace or an event
// call, so these may come back into the port. The library gets a raw pointer to this object, so it
// must stay alive until network_exit and discovery_stop are done.
class LibraryPort final : public Port {
 public:
  LibraryPort(TraceSink trace, LibraryEntry entry) : trace_(std::move(trace)), entry_(entry) {}

  // The new target takes effect for callbacks that fetch it from now on; one already running keeps
  // the target it copied out. Null clears the target, and callbacks then only trace.
  void SetDiscoveryEvents(std::shared_ptr<DiscoveryEvents> events) override {
    MutexLock l(mu_);
    discovery_ = std::move(events);
  }
  void SetNetworkEvents(std::shared_ptr<NetworkEvents> events) override {
    MutexLock l(mu_);
    network_ = std::move(events);
  }

  // Fills the library's start-up record, starts the network and, only on success, keeps the handle
  // and the gateway address. network_exit must come before a second call, because the new handle
  // replaces the old one without closing it. On failure the handle, address and family kept from
  // before stay as they were.
  int network_init(int ipv4, const uint8_t* addr, const char* dir, const char* path,
                   const uint8_t* psk, uint8_t psk_len) override {
    // The record holds at most kZwPskMax key bytes: a longer key is refused, not cut.
    if (psk_len > zl::kZwPskMax) return zl::kZwErrValue;
    zl::zwnet_init_prm p{};
    p.instance = 0;
    // The library gives this pointer back to callbacks as user, and through zwnet_get_user to
    // those that get only an interface. From and FromIf cast it back, so it must stay a
    // LibraryPort pointer.
    p.user = this;
    p.host_port = 0;
    p.use_ipv4 = ipv4;
    // addr holds 4 bytes for IPv4 and 16 for IPv6; a fixed 16 could read past an IPv4 caller's
    // array.
    std::memcpy(p.zip_router, addr, ipv4 ? 4 : 16);
    p.notify = &NotifyCb;
    p.node = &NodeCb;
    p.appl_tx = &ApplTxCb;
    p.inif_cb = &InifCb;
    p.unhandled_cmd = &UnhandledCmdCb;
    p.net_info_dir = dir;
    p.pref_dir = dir;
    p.dev_cfg_file = path;
    p.s2_unsolicited_cb = &AddNodeSec2Cb;
    if (psk_len) std::memcpy(p.dtls_psk, psk, psk_len);
    p.dtls_psk_len = psk_len;
    zl::zwnet_p handle = nullptr;
    int rc = entry_.init(&p, &handle);
    if (rc == 0) {
      // Address and family change together under mu_, so gateway_setup can't read the address of
      // one run with the family of another. Clearing gw_ first leaves the 12 bytes after an IPv4
      // address zero.
      MutexLock l(mu_);
      ipv4_ = ipv4;
      std::memset(gw_, 0, sizeof gw_);
      std::memcpy(gw_, addr, ipv4 ? 4 : 16);
      net_ = handle;
    }
    return rc;
  }

  void network_exit() override {
    // The exchange clears net_ before the library closes the network, so two calls can't close the
    // same handle, and a request that starts meanwhile gets kZwErrNetNotFound rather than a handle
    // being torn down. With no network this does nothing.
    zl::zwnet_p net = net_.exchange(nullptr);
    if (!net) return;
    Trace("zwnet_exit\n");
    zl::zwnet_exit(net);
    Trace("zwnet_exit complete\n");
  }

  // Gives a copy, all zero when there is no network or the library has no descriptor, so the
  // caller holds no pointer into the library.
  zl::_zwnetd network_desc() override {
    zl::zwnet_p net = net_;
    if (!net) return zl::_zwnetd{};
    zl::zwnetd_p d = zl::zwnet_get_desc(net);
    return d ? *d : zl::_zwnetd{};
  }

  int network_abort() override {
    zl::zwnet_p net = net_;
    return net ? zl::zwnet_abort(net) : zl::kZwErrNetNotFound;
  }

  void* discovery_start(int ipv4, int mdns) override {
    return entry_.discvr_start(&DiscoveryCb, this, ipv4, mdns);
  }
  int discovery_stop(void* ctx) override { return entry_.discvr_stop(ctx); }

  int node_get(zl::zwnoded_p node) override {
    zl::zwnet_p net = net_;
    return net ? zl::zwnet_get_node(net, node) : zl::kZwErrNetNotFound;
  }
  int node_next(zl::zwnoded_p node, zl::zwnoded_p next) override {
    return zl::zwnode_get_next(node, next);
  }
  int node_get_by_id(uint16_t node_id, zl::zwnoded_p node) override {
    zl::zwnet_p net = net_;
    return net ? zl::zwnet_get_node_by_id(net, node_id, node) : zl::kZwErrNetNotFound;
  }
  int node_get_ep(zl::zwnoded_p node, zl::zwepd_p ep) override {
    return zl::zwnode_get_ep(node, ep);
  }
  int ep_get_next(zl::zwepd_p ep, zl::zwepd_p next) override { return zl::zwep_get_next(ep, next); }
  int ep_get_if(zl::zwepd_p ep, zl::zwifd_p ifd) override { return zl::zwep_get_if(ep, ifd); }
  int if_get_next(zl::zwifd_p ifd, zl::zwifd_p next) override {
    return zl::zwif_get_next(ifd, next);
  }

  // Reads the node's descriptor by number first, since the library's update call takes a
  // descriptor; a failed lookup ends here with its own code.
  int node_update(uint16_t node_id) override {
    Trace(fmt::format("update node: {}\n", node_id));
    zl::_zwnoded node{};
    int rc = node_get_by_id(node_id, &node);
    if (rc != 0) return rc;
    return zl::zwnode_update(&node);
  }

  int wakeup_get(uint16_t node_id, uint8_t ep_id) override {
    zl::zwnet_p net = net_;
    if (!net) return zl::kZwErrNetNotFound;
    zl::_zwifd ifd{};
    int rc = zl::zwnet_get_if_by_id(net, node_id, ep_id, 0x84, &ifd);
    if (rc != 0) return rc;
    // The Wake Up interface's request is not part of the library yet.
    return zl::kZwErrUnsupported;
  }

  // ---- command-class glue
  int switch_rpt_set(uint16_t node, uint8_t ep) override {
    // The result says only whether the lookup and the registration worked; reports come later
    // through SwitchRptCb. The other _rpt_set calls work the same way with their own callbacks.
    return WithIf(node, ep, 0x25,
                  [](zl::zwifd_p d) { return zl::zwif_switch_rpt_set(d, &SwitchRptCb); });
  }
  int switch_refresh(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x25, [](zl::zwifd_p d) { return zl::zwif_switch_get(d, 2); });
  }
  int switch_set(uint16_t node, uint8_t ep, uint8_t value) override {
    return WithIf(node, ep, 0x25, [&](zl::zwifd_p d) {
      return zl::zwif_switch_set(d, value, 0, nullptr, nullptr);
    });
  }
  int level_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x26,
                  [](zl::zwifd_p d) { return zl::zwif_level_rpt_set(d, &LevelRptCb); });
  }
  int level_sup_get(uint16_t node, uint8_t ep) override {
    // The answer does not come back from this call: LevelSupCb receives it and hands it to the
    // network's levelSupCb. The other _sup_get calls follow the same pattern.
    return WithIf(node, ep, 0x26,
                  [](zl::zwifd_p d) { return zl::zwif_level_sup_get(d, &LevelSupCb, 0); });
  }
  int level_set(uint16_t node, uint8_t ep, uint8_t value) override {
    return WithIf(node, ep, 0x26,
                  [&](zl::zwifd_p d) { return zl::zwif_level_set(d, value, 0, nullptr, nullptr); });
  }
  int lock_rpt_set(uint16_t node, uint8_t ep) override {
    // The library's setter takes the general zwrep_fn type, so the compiler can't check LockRptCb
    // against the signature the library calls it with; changing its parameters would break the
    // call without a compile error. The same holds for the other callbacks cast this way.
    return WithIf(node, ep, 0x62, [](zl::zwifd_p d) {
      return zl::zwif_dlck_op_rpt_set(d, reinterpret_cast<zl::zwrep_fn>(&LockRptCb));
    });
  }
  int lock_set(uint16_t node, uint8_t ep, uint8_t mode) override {
    return WithIf(node, ep, 0x62,
                  [&](zl::zwifd_p d) { return zl::zwif_dlck_op_set(d, mode, nullptr, nullptr); });
  }
  int av_keyup(uint16_t node, uint8_t ep, uint16_t key) override {
    // av_keyup and av_keydown make the same library call; only the last argument differs, 0 here
    // and 1 for key down.
    return WithIf(node, ep, 0x94, [&](zl::zwifd_p d) { return zl::zwif_av_set(d, key, 0); });
  }
  int av_keydown(uint16_t node, uint8_t ep, uint16_t key) override {
    return WithIf(node, ep, 0x94, [&](zl::zwifd_p d) { return zl::zwif_av_set(d, key, 1); });
  }
  // Colour switch.
  int color_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x33,
                  [](zl::zwifd_p d) { return zl::zwif_color_sw_rpt_set(d, &ColorRptCb); });
  }
  int color_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x33,
                  [](zl::zwifd_p d) { return zl::zwif_color_sw_sup_get(d, &ColorSupCb, 0); });
  }
  int color_set(uint16_t node, uint8_t ep, uint8_t count, const uint8_t* ids,
                const uint8_t* values) override {
    return WithIf(node, ep, 0x33,
                  [&](zl::zwifd_p d) { return zl::zwif_color_sw_set(d, count, ids, values, 0); });
  }
  // Battery and central scene.
  int battery_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x80,
                  [](zl::zwifd_p d) { return zl::zwif_battery_rpt_set(d, &BatteryCb); });
  }
  int battery_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x80, [](zl::zwifd_p d) { return zl::zwif_battery_get(d, 2); });
  }
  int scene_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x5B,
                  [](zl::zwifd_p d) { return zl::zwif_csc_rpt_set(d, &SceneRptCb); });
  }
  // Notification.
  int alarm_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x71,
                  [](zl::zwifd_p d) { return zl::zwif_alrm_rpt_set(d, &AlarmRptCb); });
  }
  int alarm_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x71,
                  [](zl::zwifd_p d) { return zl::zwif_alrm_sup_get(d, &AlarmSupCb, 0); });
  }
  int alarm_sup_evt_get(uint16_t node, uint8_t ep, uint8_t type) override {
    return WithIf(node, ep, 0x71, [&](zl::zwifd_p d) {
      return zl::zwif_alrm_sup_evt_get(d, type, &AlarmSupEvtCb, 0);
    });
  }
  // Binary and multilevel sensor.
  int bsensor_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x30, [](zl::zwifd_p d) {
      return zl::zwif_bsensor_rpt_set(d, reinterpret_cast<zl::zwrep_fn>(&BsensorRptCb));
    });
  }
  int bsensor_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x30,
                  [](zl::zwifd_p d) { return zl::zwif_bsensor_sup_get(d, &BsensorSupCb, 0); });
  }
  int sensor_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x31, [](zl::zwifd_p d) {
      return zl::zwif_sensor_rpt_set(d, reinterpret_cast<zl::zwrep_fn>(&SensorRptCb));
    });
  }
  int sensor_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x31,
                  [](zl::zwifd_p d) { return zl::zwif_sensor_sup_get(d, &SensorSupCb, 0); });
  }
  int sensor_unit_get(uint16_t node, uint8_t ep, uint8_t type) override {
    return WithIf(node, ep, 0x31, [&](zl::zwifd_p d) {
      return zl::zwif_sensor_unit_get(d, type, &SensorUnitCb, 0);
    });
  }
  int sensor_get(uint16_t node, uint8_t ep, uint8_t type, uint8_t unit, int flag) override {
    Trace(fmt::format("sensor_get, node={},ep={},type={},unit={}\n", node, unsigned{ep},
                      unsigned{type}, unsigned{unit}));
    // The second trace line appears only when the request was made; with no network or no such
    // interface the method returns before it.
    zl::zwnet_p net = net_;
    if (!net) return zl::kZwErrNetNotFound;
    zl::_zwifd d{};
    if (int rc = zl::zwnet_get_if_by_id(net, node, ep, 0x31, &d); rc != 0) return rc;
    const int rc = zl::zwif_sensor_get(&d, type, unit, static_cast<uint8_t>(flag));
    Trace(fmt::format("sensor_get, res={}\n", rc));
    return rc;
  }
  // Meter.
  int meter_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x32, [](zl::zwifd_p d) {
      return zl::zwif_meter_rpt_set(d, reinterpret_cast<zl::zwrep_fn>(&MeterRptCb));
    });
  }
  int meter_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x32,
                  [](zl::zwifd_p d) { return zl::zwif_meter_sup_get(d, &MeterSupCb, 0); });
  }
  int meter_get(uint16_t node, uint8_t ep, uint8_t unit) override {
    // Differs from meter_refresh only in the last argument, 1 here and 2 there.
    return WithIf(node, ep, 0x32, [&](zl::zwifd_p d) { return zl::zwif_meter_get(d, unit, 0, 1); });
  }
  int meter_refresh(uint16_t node, uint8_t ep, uint8_t unit) override {
    return WithIf(node, ep, 0x32, [&](zl::zwifd_p d) { return zl::zwif_meter_get(d, unit, 0, 2); });
  }
  int meter_reset(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x32, [](zl::zwifd_p d) { return zl::zwif_meter_reset(d); });
  }
  // Thermostat mode, set-point, fan mode.
  int thermostat_mode_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x40,
                  [](zl::zwifd_p d) { return zl::zwif_thrmo_md_rpt_set(d, &ThermostatModeRptCb); });
  }
  int thermostat_mode_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x40, [](zl::zwifd_p d) {
      return zl::zwif_thrmo_md_sup_get(d, &ThermostatModeSupCb, 0);
    });
  }
  int thermostat_mode_set(uint16_t node, uint8_t ep, uint8_t mode) override {
    return WithIf(node, ep, 0x40,
                  [&](zl::zwifd_p d) { return zl::zwif_thrmo_md_set(d, mode, nullptr, 0); });
  }
  int thermostat_setpoint_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x43, [](zl::zwifd_p d) {
      return zl::zwif_thrmo_setp_rpt_set(d, &ThermostatSetpointRptCb);
    });
  }
  int thermostat_setpoint_sup_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x43, [](zl::zwifd_p d) {
      return zl::zwif_thrmo_setp_sup_get(d, &ThermostatSetpointSupCb, 0);
    });
  }
  int thermostat_setpoint_sup_range_get(uint16_t node, uint8_t ep, uint8_t type) override {
    return WithIf(node, ep, 0x43, [&](zl::zwifd_p d) {
      return zl::zwif_thrmo_setp_sup_range_get(d, type, &ThermostatSetpointSupRangeCb, 0);
    });
  }
  int thermostat_setpoint_set(uint16_t node, uint8_t ep, const CodedValue& v) override {
    // Repacks the value into the library's record field by field; nothing is scaled or checked, so
    // size and data must already agree.
    zl::zwsetp_t rec{};
    rec._type = v.type;
    rec.precision = v.precision;
    rec.unit = v.unit;
    rec.size = v.size;
    std::memcpy(rec.data, v.data.data(), sizeof rec.data);
    return WithIf(node, ep, 0x43, [&](zl::zwifd_p d) { return zl::zwif_thrmo_setp_set(d, &rec); });
  }
  int thermostat_fan_mode_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x44, [](zl::zwifd_p d) {
      return zl::zwif_thrmo_fan_md_rpt_set(d, &ThermostatFanModeRptCb);
    });
  }
  int thermostat_fan_mode_set(uint16_t node, uint8_t ep, uint8_t off, uint8_t mode) override {
    return WithIf(node, ep, 0x44,
                  [&](zl::zwifd_p d) { return zl::zwif_thrmo_fan_md_set(d, off, mode); });
  }
  // Configuration.
  int config_rpt_set(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x70, [](zl::zwifd_p d) {
      return zl::zwif_config_rpt_set(d, reinterpret_cast<zl::zwrep_fn>(&ConfigCb));
    });
  }
  int config_get(uint16_t node, uint8_t ep, uint8_t param) override {
    return WithIf(node, ep, 0x70, [&](zl::zwifd_p d) { return zl::zwif_config_get(d, param); });
  }
  int config_set(uint16_t node, uint8_t ep, const ConfigParam& p) override {
    zl::zwconfig_t rec{};
    rec.param_num = p.param_num;
    rec.size = p.size;
    std::memcpy(rec.data, p.data.data(), sizeof rec.data);
    rec.use_default = p.use_default;
    return WithIf(node, ep, 0x70, [&](zl::zwifd_p d) { return zl::zwif_config_set(d, &rec); });
  }
  // Reads the parameter information, prints its count and frees the list it was given.
  int config_info_get(uint16_t node, uint8_t ep) override {
    return WithIf(node, ep, 0x70, [&](zl::zwifd_p d) {
      // The library allocates the list, so a path that gets one must free it; a zero code with no
      // list counts as a failure. The contents are not passed on, only the count is traced.
      zl::zwcfg_info_lst* list = nullptr;
      if (int rc = zl::zwif_config_info_get(d, &list); rc != 0) return rc;
      if (!list) return zl::kZwErrFailed;
      Trace(fmt::format("config, count: {}\n", list->cnt));
      zl::zwif_config_info_free(list);
      return 0;
    });
  }
  // Tells the gateway where to send unsolicited reports: asks the library for the local address
  // and listening port, then sets both on the node's 0x5F interface. Each step needs the one
  // before, and the first nonzero code ends the method; a failed interface lookup does so without
  // a trace line.
  int gateway_setup(uint16_t node, uint8_t ep) override {
    zl::zwnet_p net = net_;
    if (!net) return zl::kZwErrNetNotFound;
    uint8_t gw[16];
    int ipv4;
    {
      MutexLock l(mu_);
      std::memcpy(gw, gw_, sizeof gw);
      ipv4 = ipv4_;
    }
    uint8_t addr[16] = {};
    if (int rc = entry_.local_addr_get(net, gw, addr, ipv4); rc != 0) {
      Trace(fmt::format("error: couldn't get local Z/IP client listening address: {}\n", rc));
      return rc;
    }
    const uint16_t port = entry_.listen_port_get(net);
    // The address is handed on as 16 bytes without its family, so an IPv4 result is first
    // rewritten in its IPv4-mapped IPv6 form.
    if (ipv4) MapIPv4(addr);
    zl::_zwifd d{};
    if (int rc = entry_.get_if_by_id(net, node, ep, 0x5F, &d); rc != 0) return rc;
    if (int rc = entry_.unsolicit_set(&d, addr, port); rc != 0) {
      Trace(fmt::format("error: couldn't set unsolicited address: {}\n", rc));
      return rc;
    }
    return 0;
  }

  // ---- network management glue
  int network_add() override {
    Trace("add\n");
    // network_add and network_remove share zwnet_add: the second argument is 1 to add and 0 to
    // remove. The null security record is what sets this call apart from network_add_s2.
    return WithNet([](zl::zwnet_p net) { return zl::zwnet_add(net, 1, nullptr, 0); });
  }
  int network_add_s2() override {
    Trace("add_s2\n");
    return WithNet([this](zl::zwnet_p net) {
      // The library keeps the record for the inclusion; it carries no known DSK.
      s2_prm_ = zl::zwnet_sec2_add_prm{this, &AddNodeSec2Cb, nullptr};
      return zl::zwnet_add(net, 1, &s2_prm_, 0);
    });
  }
  int network_remove() override {
    Trace("remove\n");
    return WithNet([](zl::zwnet_p net) { return zl::zwnet_add(net, 0, nullptr, 0); });
  }
  int network_remove_failed(uint16_t node_id) override {
    Trace(fmt::format("remove failed: {}\n", node_id));
    return WithNet([&](zl::zwnet_p net) { return zl::zwnet_fail(net, node_id, 0, nullptr, 0); });
  }
  int network_reset() override {
    return WithNet([](zl::zwnet_p net) { return zl::zwnet_reset(net); });
  }
  int network_update() override {
    Trace("update\n");
    return WithNet([](zl::zwnet_p net) { return zl::zwnet_update(net); });
  }
  int network_healthcheck() override {
    return WithNet([this](zl::zwnet_p net) { return entry_.health_chk(net); });
  }
  int network_probe() override {
    // Asks endpoint 0 of node 1. A zero result means only that the library took the request;
    // GwModeCb gets the answer and hands its status to networkProbeCb.
    return WithIf(1, 0, 0x5F, [](zl::zwifd_p d) { return zl::zwif_gw_mode_get(d, &GwModeCb); });
  }
  int provision_add(const char* dsk, const ProvisioningRecord& record) override {
    Trace(
        fmt::format("provision add, dsk: {}, count: {}\n", dsk ? dsk : "", unsigned{record.count}));
    // The library gets the items of a local copy, so the call can't change the caller's record. A
    // count above kZwPlInfoMax is sent as that maximum.
    ProvisioningRecord copy = record;
    const uint8_t count = std::min<uint8_t>(copy.count, zl::kZwPlInfoMax);
    return WithNet([&](zl::zwnet_p net) { return entry_.pl_add(net, dsk, copy.items, count); });
  }
  int provision_rm(const char* dsk) override {
    Trace(fmt::format("provision remove, dsk: {}\n", dsk ? dsk : ""));
    return WithNet([&](zl::zwnet_p net) { return entry_.pl_del(net, dsk); });
  }
  int provision_list() override {
    return WithNet(
        [this](zl::zwnet_p net) { return entry_.pl_list_get(net, &ProvisionListCb, this); });
  }

 private:
  template <typename F>
  int WithNet(F call) {
    // net_ is read once into a local, so the null check and the call see the same handle even if
    // network_exit clears net_ between them.
    zl::zwnet_p net = net_;
    if (!net) return zl::kZwErrNetNotFound;
    return call(net);
  }

  // The gateway's mode answer (or its absence) to a probe.
  static void GwModeCb(zl::zwifd_p ifd, int sts, uint8_t, zl::zwgw_peer_t*) {
    LibraryPort* port = FromIf(ifd);
    if (!port) return;
    port->Trace(fmt::format("network_probe_cb, status: {}\n", sts));
    // The status is cut to one byte: an sts of -1 arrives as 255.
    if (auto events = port->Network()) events->networkProbeCb(static_cast<uint8_t>(sts));
  }

  // The library's list: one item at a time to the network, each copied out of the
  // library's record before the call, then the end mark.
  static void ProvisionListCb(void* user, zl::pl_lst_ent* lst, uint16_t cnt, int complete) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("provision list, count: {}, complete: {}\n", cnt, complete));
    // Fetched once, so the whole batch goes to one target even if the network is replaced
    // meanwhile. A call with complete at 0 leaves the list open for further calls.
    auto events = port->Network();
    for (uint16_t i = 0; lst && i < cnt; ++i) {
      const zl::pl_lst_ent& ent = lst[i];
      // strnlen limits the read to the field's size, as a DSK that fills the field has no
      // terminating null.
      std::string dsk(ent.dsk, strnlen(ent.dsk, sizeof ent.dsk));
      const int items = std::min<int>(ent.info_cnt, zl::kZwPlInfoMax);
      port->Trace(fmt::format("prov, dsk: {}, cnt: {}\n", dsk, items));
      for (int k = 0; k < items; ++k) {
        std::array<uint8_t, 64> payload{};
        std::memcpy(payload.data(), ent.info[k].info, payload.size());
        port->Trace(fmt::format("info, type: {}\n", unsigned{ent.info[k].type}));
        if (events) events->provisioningInfoCb(dsk, ent.info[k].type, payload);
      }
    }
    if (complete && events) events->provisioningCompleteCb();
  }

  // Looks the interface up and makes the call on it.
  template <typename F>
  int WithIf(uint16_t node, uint8_t ep, uint16_t cls, F call) {
    // Returns the lookup's code when it fails, and otherwise whatever call returns. cls is the
    // Z-Wave command class, such as 0x25 for a binary switch. d lives in this stack frame, so its
    // address is good only while call runs. call runs before WithIf returns, which lets the
    // lambdas capture by reference.
    zl::zwnet_p net = net_;
    if (!net) return zl::kZwErrNetNotFound;
    zl::_zwifd d{};
    if (int rc = zl::zwnet_get_if_by_id(net, node, ep, cls, &d); rc != 0) return rc;
    return call(&d);
  }

  // Reaches the port through the interface's own network handle rather than net_, so it doesn't
  // depend on net_, which is still null until network_init has stored the handle.
  static LibraryPort* FromIf(zl::zwifd_p ifd) {
    return ifd ? static_cast<LibraryPort*>(zl::zwnet_get_user(ifd->net)) : nullptr;
  }

  // Traces, drops a report whose time stamp is 0, and forwards the rest. Only the current value
  // goes on; the record's target and duration, which LevelRptCb passes along, are left out here.
  static void SwitchRptCb(zl::zwifd_p ifd, zl::zwlevel_dat_p dat, time_t ts, uint16_t) {
    LibraryPort* port = FromIf(ifd);
    if (!port || !dat) return;
    port->Trace(TsLine("switch_rpt_cb", ts));
    if (ts == 0) return;
    if (auto events = port->Network()) {
      events->switchReportCb(ifd->nodeid, ifd->epid, dat->curr_val, static_cast<int64_t>(ts));
    }
    port->Trace("switch_rpt_cb, complete\n");
  }
  static void LevelRptCb(zl::zwifd_p ifd, zl::zwlevel_dat_p dat, time_t ts, uint16_t) {
    LibraryPort* port = FromIf(ifd);
    if (!port || !dat) return;
    port->Trace(TsLine("level_rpt_cb", ts));
    if (ts == 0) return;
    if (auto events = port->Network()) {
      events->levelReportCb(ifd->nodeid, ifd->epid, dat->curr_val, dat->tgt_val, dat->dur,
                            static_cast<int64_t>(ts));
    }
    port->Trace("level_rpt_cb, complete\n");
  }
  // With valid at 0 the two types are not forwarded, so a caller waiting for the support record
  // gets nothing from this callback.
  static void LevelSupCb(zl::zwifd_p ifd, uint8_t pri, uint8_t sec, int valid) {
    LibraryPort* port = FromIf(ifd);
    if (!port) return;
    port->Trace(fmt::format("level_sup_cb, valid: {}\n", valid));
    if (!valid) return;
    if (auto events = port->Network()) events->levelSupCb(ifd->nodeid, ifd->epid, pri, sec);
    port->Trace("level_sup_cb, complete\n");
  }

  static void LockRptCb(zl::zwifd_p ifd, zl::zwdlck_op_p op, time_t ts, uint16_t) {
    LibraryPort* port = FromIf(ifd);
    if (!port || !op) return;
    port->Trace(TsLine("lock_open_rpt_cb", ts));
    if (ts == 0) return;
    if (auto events = port->Network()) {
      events->lockReportCb(ifd->nodeid, ifd->epid, op->mode, static_cast<int64_t>(ts));
    }
    port->Trace("lock_open_rpt_cb, complete\n");
  }

  template <typename R>
  static CodedValue Coded(const R& r) {
    // The sensor, meter and set-point records are different types, so their first four bytes are
    // copied out by position. A type whose layout starts otherwise would compile and give wrong
    // fields. For example, leading bytes 1, 2, 0, 4 give type 1, precision 2, unit 0 and size 4.
    uint8_t head[4];
    std::memcpy(head, &r, 4);  // type, precision, unit, size: the records' first four bytes
    CodedValue v{.type = head[0], .precision = head[1], .unit = head[2], .size = head[3]};
    std::memcpy(v.data.data(), r.data, 4);
    return v;
  }
  // A report callback's first line, "<name>, ts: <seconds>\n": appended, not formatted, as
  // it is made for every report.
  static std::string TsLine(const char* name, time_t ts) {
    // For the name battery_cb and a ts of 17 the line is "battery_cb, ts: 17" with its line end.
    std::string line(name);
    line += ", ts: ";
    AppendInt(line, static_cast<int64_t>(ts));
    line += '\n';
    return line;
  }
  // A C callback's first line; false (after it) when the report carries no time stamp.
  template <typename F>
  static void Report(zl::zwifd_p ifd, const char* name, time_t ts, F forward) {
    // Finds the port, traces, drops ts 0, then runs forward on the network's target. forward may
    // use ifd unchecked, because a null ifd has already ended the call. It runs at most once and
    // before Report returns, so it may capture by reference.
    LibraryPort* port = FromIf(ifd);
    if (!port) return;
    port->Trace(TsLine(name, ts));
    if (ts == 0) return;
    if (auto events = port->Network()) forward(*events);
    port->Trace(std::string(name) + ", complete\n");
  }
  template <typename F>
  static void Support(zl::zwifd_p ifd, const char* name, int valid, F forward) {
    // The counterpart of Report for support answers, with valid in place of the time stamp: an
    // invalid answer is traced and dropped, so no empty list is published for it.
    LibraryPort* port = FromIf(ifd);
    if (!port) return;
    port->Trace(fmt::format("{}, valid: {}\n", name, valid));
    if (!valid) return;
    if (auto events = port->Network()) forward(*events);
    port->Trace(fmt::format("{}, complete\n", name));
  }
  static std::vector<uint8_t> Bytes(const uint8_t* p, uint8_t n) {
    // A null pointer gives an empty vector whatever n says; otherwise the n bytes are copied, so
    // the result doesn't depend on the library's array after the callback.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

  static void ColorRptCb(zl::zwifd_p ifd, zl::zwcolor_p dat, time_t ts, uint16_t) {
    if (!dat) return;
    const zl::zwcolor_t c = *dat;
    Report(ifd, "color_rpt_cb", ts, [&](NetworkEvents& e) {
      e.colorReportCb(ifd->nodeid, ifd->epid, c.id, c.value, c.tgt_value, c.dur,
                      static_cast<int64_t>(ts));
    });
  }
  static void ColorSupCb(zl::zwifd_p ifd, uint8_t cnt, uint8_t* ids, int valid) {
    Support(ifd, "color_sup_cb", valid,
            [&](NetworkEvents& e) { e.colorSupCb(ifd->nodeid, ifd->epid, Bytes(ids, cnt)); });
  }
  // Written out rather than passed through Report, as it traces a second line with the record's
  // fields once the time stamp has passed. Only the level goes on to the network.
  static void BatteryCb(zl::zwifd_p ifd, zl::zwbatt_dat_p dat, time_t ts) {
    LibraryPort* port = FromIf(ifd);
    if (!port || !dat) return;
    const zl::zwbatt_dat_t b = *dat;  // the 10-byte record, copied
    port->Trace(TsLine("battery_cb", ts));
    if (ts == 0) return;
    port->Trace(fmt::format(
        "battery_cb, level: {}, sts_valid: {}, rechargeable: {}, charge_sts: {}, bkup_batt: {}, "
        "overheat: {}, low_fluid: {}, rechg_req: {}, disconnect: {}, low_temp_sts: {}\n",
        b.level, b.sts_valid, b.rechargeable, b.charge_sts, b.bkup_batt, b.overheat, b.low_fluid,
        b.rechg_req, b.disconnect, b.low_temp_sts));
    if (auto events = port->Network()) {
      events->batteryReportCb(ifd->nodeid, ifd->epid, b.level, static_cast<int64_t>(ts));
    }
    port->Trace("battery_cb, complete\n");
  }
  static void SceneRptCb(zl::zwifd_p ifd, zl::zwcsc_notif_p dat, time_t ts) {
    if (!dat) return;
    uint8_t rec[4];
    // Takes the record's first four bytes by position and passes them on as seq, attr, scene and
    // slow_refresh, so this relies on the library's record keeping that order.
    std::memcpy(rec, dat, sizeof rec);
    Report(ifd, "scene_rpt_cb", ts, [&](NetworkEvents& e) {
      e.sceneReportCb(ifd->nodeid, ifd->epid, rec[0], rec[1], rec[2], rec[3],
                      static_cast<int64_t>(ts));
    });
  }
  static void AlarmRptCb(zl::zwifd_p ifd, zl::zwalrm_p dat, time_t ts) {
    if (!dat) return;
    AlarmRecord r{dat->ex_type, dat->ex_level, dat->ex_info, dat->type, dat->event};
    // Event 0 says that an earlier event is over, and its first parameter byte then names which
    // one: event 0 with the single parameter byte 8 gives ended = 8. In other cases ended keeps
    // its default. The length test keeps an empty parameter from being read.
    if (dat->event == 0 && dat->ex_evt_type == zl::kZwAlrmPrmEvt && dat->ex_evt_len >= 1)
      r.ended = dat->ex_evt_prm[0];
    Report(ifd, "alarm_rpt_cb", ts, [&](NetworkEvents& e) {
      e.alarmReportCb(ifd->nodeid, ifd->epid, r, static_cast<int64_t>(ts));
    });
  }
  static void AlarmSupCb(zl::zwifd_p ifd, uint8_t, uint8_t cnt, uint8_t* types, int valid) {
    Support(ifd, "alarm_sup_cb", valid,
            [&](NetworkEvents& e) { e.alarmSupCb(ifd->nodeid, ifd->epid, Bytes(types, cnt)); });
  }
  static void AlarmSupEvtCb(zl::zwifd_p ifd, uint8_t type, uint8_t cnt, uint8_t* evts, int valid) {
    Support(ifd, "alarm_sup_evt_cb", valid, [&](NetworkEvents& e) {
      e.alarmSupEvtCb(ifd->nodeid, ifd->epid, type, Bytes(evts, cnt));
    });
  }
  static void BsensorRptCb(zl::zwifd_p ifd, uint8_t state, uint8_t type, time_t ts) {
    Report(ifd, "bsensor_rpt_cb", ts, [&](NetworkEvents& e) {
      e.bsensorReportCb(ifd->nodeid, ifd->epid, state, type, static_cast<int64_t>(ts));
    });
  }
  static void BsensorSupCb(zl::zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid) {
    Support(ifd, "bsensor_sup_cb", valid,
            [&](NetworkEvents& e) { e.bsensorSupCb(ifd->nodeid, ifd->epid, Bytes(types, cnt)); });
  }
  static void SensorRptCb(zl::zwifd_p ifd, zl::zwsensor_p dat, time_t ts) {
    if (!dat) return;
    const CodedValue v = Coded(*dat);
    Report(ifd, "sensor_rpt_cb", ts, [&](NetworkEvents& e) {
      e.sensorReportCb(ifd->nodeid, ifd->epid, v, static_cast<int64_t>(ts));
    });
  }
  static void SensorSupCb(zl::zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid) {
    Support(ifd, "sensor_sup_cb", valid,
            [&](NetworkEvents& e) { e.sensorSupCb(ifd->nodeid, ifd->epid, Bytes(types, cnt)); });
  }
  static void SensorUnitCb(zl::zwifd_p ifd, uint8_t type, uint8_t mask, int valid) {
    Support(ifd, "sensor_unit_cb", valid,
            [&](NetworkEvents& e) { e.sensorUnitCb(ifd->nodeid, ifd->epid, type, mask); });
  }
  static void MeterRptCb(zl::zwifd_p ifd, zl::zwmeter_dat_p dat, time_t ts) {
    if (!dat) return;
    const CodedValue v = Coded(*dat);
    Report(ifd, "meter_rpt_cb", ts, [&](NetworkEvents& e) {
      e.meterReportCb(ifd->nodeid, ifd->epid, v, static_cast<int64_t>(ts));
    });
  }
  static void MeterSupCb(zl::zwifd_p ifd, zl::zwmeter_cap_p cap, int valid) {
    if (!cap) return;
    // Copied before Support checks valid, which is why cap must be tested for null first; an
    // answer with no record leaves no trace line.
    const MeterCaps c{cap->type, cap->reset_cap, cap->rate_type, cap->unit_sup};
    Support(ifd, "meter_sup_cb", valid,
            [&](NetworkEvents& e) { e.meterSupCb(ifd->nodeid, ifd->epid, c); });
  }
  static void ThermostatModeRptCb(zl::zwifd_p ifd, uint8_t mode, uint8_t*, uint8_t, time_t ts,
                                  uint16_t) {
    Report(ifd, "thermostat_mode_rpt_cb", ts, [&](NetworkEvents& e) {
      e.thermostatModeCb(ifd->nodeid, ifd->epid, mode, static_cast<int64_t>(ts));
    });
  }
  static void ThermostatModeSupCb(zl::zwifd_p ifd, uint8_t cnt, uint8_t* modes, int valid) {
    Support(ifd, "thermostat_mode_sup_cb", valid, [&](NetworkEvents& e) {
      e.thermostatModeSupCb(ifd->nodeid, ifd->epid, Bytes(modes, cnt));
    });
  }
  static void ThermostatSetpointRptCb(zl::zwifd_p ifd, zl::zwsetp_p dat, time_t ts, uint16_t) {
    if (!dat) return;
    const CodedValue v = Coded(*dat);
    Report(ifd, "thermostat_setpoint_rpt_cb", ts, [&](NetworkEvents& e) {
      e.thermostatSetpointRptCb(ifd->nodeid, ifd->epid, v, static_cast<int64_t>(ts));
    });
  }
  static void ThermostatSetpointSupCb(zl::zwifd_p ifd, uint8_t cnt, uint8_t* types, int valid) {
    Support(ifd, "thermostat_setpoint_sup_cb", valid, [&](NetworkEvents& e) {
      e.thermostatSetpointSupCb(ifd->nodeid, ifd->epid, Bytes(types, cnt));
    });
  }
  static void ThermostatSetpointSupRangeCb(zl::zwifd_p ifd, uint8_t type,
                                           zl::zwsetp_range_t* ranges, uint8_t cnt, int valid) {
    // The 16-byte entries are copied before the callback returns.
    std::vector<CodedRange> entries;
    // A null array gives no entries. Each range becomes a pair of coded values, minimum first.
    // Moving entries into the event below is allowed because Support runs the lambda at most once.
    for (int i = 0; ranges && i < cnt; ++i)
      entries.push_back({Coded(ranges[i].min), Coded(ranges[i].max)});
    Support(ifd, "thermostat_setpoint_sup_range_cb", valid, [&](NetworkEvents& e) {
      e.thermostatSetpointSupRangeCb(ifd->nodeid, ifd->epid, type, std::move(entries));
    });
  }
  static void ThermostatFanModeRptCb(zl::zwifd_p ifd, uint8_t off, uint8_t mode, time_t ts,
                                     uint16_t) {
    Report(ifd, "thermostat_fan_mode_rpt_cb", ts, [&](NetworkEvents& e) {
      e.thermostatFanModeCb(ifd->nodeid, ifd->epid, off, mode, static_cast<int64_t>(ts));
    });
  }
  static void ConfigCb(zl::zwifd_p ifd, zl::zwconfig_p rec) {
    LibraryPort* port = FromIf(ifd);
    if (!port || !rec) return;
    // There is no time stamp to check here, so a record that isn't null goes on to the network
    // whenever one is set.
    ConfigParam p;
    p.param_num = rec->param_num;
    p.size = rec->size;
    std::memcpy(p.data.data(), rec->data, sizeof rec->data);
    p.use_default = rec->use_default;
    port->Trace(fmt::format("config_cb, num: {}\n", p.param_num));
    if (auto events = port->Network()) events->configReportCb(ifd->nodeid, ifd->epid, p);
    port->Trace("config_cb, complete\n");
  }

  // With a sink set, nothing is written to standard output. Otherwise fwrite takes the length from
  // the view, which need not end in a null, and the flush pushes each line out at once. Requests
  // and library callbacks both trace and no lock is taken here, so a sink must accept calls from
  // several threads at once.
  void Trace(std::string_view line) {
    if (trace_) {
      trace_(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // Returns a shared copy, so the target stays alive for the callback that holds it even when the
  // setter replaces it meanwhile, and mu_ is free before the target runs. Network works the same
  // way.
  std::shared_ptr<DiscoveryEvents> Discovery() {
    MutexLock l(mu_);
    return discovery_;
  }
  std::shared_ptr<NetworkEvents> Network() {
    MutexLock l(mu_);
    return network_;
  }
  static LibraryPort* From(void* user) { return static_cast<LibraryPort*>(user); }

  static void DiscoveryCb(uint8_t* gw_addr, uint8_t gw_cnt, int ipv4, void* user, int rpt_num,
                          int total_rpt, char** gw_name) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("discovery_cb, report: {}/{}, count: {}\n", rpt_num, total_rpt,
                            unsigned{gw_cnt}));
    auto events = port->Discovery();
    // The last report also ends the discovery: with a total of 3, reports 1 and 2 return early and
    // report 3 goes on to discoveryCompleteCb. With a total of 0 no address is read and completion
    // follows at once.
    if (total_rpt != 0) {
      const size_t len = ipv4 ? 4 : 16;
      for (int i = 0; i < gw_cnt; ++i) {
        port->Trace(fmt::format("discovery_cb, index: {}\n", i));
        // Addresses are packed one after the other, len bytes each: for IPv4, index 1 covers bytes
        // 4 to 7.
        std::vector<uint8_t> addr(gw_addr + i * len, gw_addr + (i + 1) * len);
        std::string name = (gw_name && gw_name[i]) ? std::string(gw_name[i]) : std::string();
        if (events) events->discoveryCb(ipv4, std::move(addr), std::move(name));
      }
      if (rpt_num != total_rpt) return;
    }
    port->Trace("discovery_complete_cb\n");
    if (events) events->discoveryCompleteCb();
  }

  static void NotifyCb(void* user, uint8_t op, uint32_t sts, zl::zwnet_notify_info* info) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("network_notify_cb, op: {}, status: {}\n", unsigned{op}, sts));
    auto events = port->Network();
    // info adds a typed payload. The two health-check types have their own events and return, so
    // they don't reach networkNotifyCb; another type, or no info, falls through to it with op and
    // sts alone.
    if (info) {
      port->Trace(fmt::format("network_notify_cb, type: {}\n", static_cast<int>(info->type)));
      if (info->type == zl::kZwNotifyHealthPrg) {
        const auto& prg = info->payload.health_prg;
        port->Trace(fmt::format("network_notify_cb, healthcheck progress, count={}, total={}\n",
                                prg.done, prg.total));
        if (events) events->networkNotifyHealthCheckProgressCb(op, sts, prg.done, prg.total);
        return;
      }
      if (info->type == zl::kZwNotifyHealthRpt) {
        const auto& rpt = info->payload.health_rpt;
        // Limits the loop to kZwHealthEntMax entries, whatever count the library gives.
        const int cnt = std::min<int>(rpt.cnt, zl::kZwHealthEntMax);
        std::vector<HealthEntry> nodes;
        nodes.reserve(cnt);
        for (int i = 0; i < cnt; ++i) {
          nodes.push_back({rpt.ent[i].node_id, rpt.ent[i].sts, rpt.ent[i].val});
        }
        port->Trace(fmt::format("network_notify_cb, healthcheck completed, count={}\n", cnt));
        if (events) events->networkNotifyHealthCheckCompletedCb(op, sts, std::move(nodes));
        return;
      }
    }
    if (events) events->networkNotifyCb(op, sts);
    port->Trace("network_notify_cb, complete\n");
  }

  static void NodeCb(void* user, zl::zwnoded_p node, int mode) {
    LibraryPort* port = From(user);
    // A null node is reported as node 0.
    const int id = node ? node->nodeid : 0;
    port->Trace(fmt::format("network_node_cb, node:{}, status:{}\n", id, mode));
    if (auto events = port->Network()) events->networkNodeCb(static_cast<uint16_t>(id), mode);
    port->Trace("network_node_cb, complete\n");
  }

  static void ApplTxCb(void* user, uint8_t tx_sts) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("network_appl_tx_cb, status:{}\n", unsigned{tx_sts}));
    if (auto events = port->Network()) events->networkApplTxCb(tx_sts);
    port->Trace("network_appl_tx_cb, complete\n");
  }

  static void InifCb(void* user, zl::pl_lst_ent*) { From(user)->Trace("inif_cb\n"); }

  static void UnhandledCmdCb(void* user, uint16_t node_id, uint8_t ep_id, uint8_t* cmd,
                             uint16_t len) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("unhandled_cmd_cb, node: {}, ep: {}, len: {}\n", node_id,
                            unsigned{ep_id}, len));
    std::vector<uint8_t> frame;
    // A null or zero-length command still reaches the network, as an empty frame.
    if (cmd && len) frame.assign(cmd, cmd + len);
    if (auto events = port->Network()) {
      events->networkUnhandledCmdCb(node_id, ep_id, std::move(frame));
    }
    port->Trace("unhandled_cmd_cb, complete\n");
  }

  // S2 requests of a joining node: grant exactly the keys asked for and never client-side
  // authentication; accept a DSK that needs no PIN, reject one that does.
  static void AddNodeSec2Cb(void* user, zl::sec2_add_req* req) {
    LibraryPort* port = From(user);
    port->Trace(fmt::format("add_node_sec2_cb, type: {}\n", unsigned{req->kind}));
    // Read once for the whole request. When it is null, the library is not called and
    // kZwErrNetNotFound is only traced.
    zl::zwnet_p net = port->net_;
    if (req->kind == zl::kSec2ReqKeys) {
      // One byte longer than the field and zero-filled, so the copy still ends in a null when the
      // pin fills its field.
      char pin[sizeof req->u.key.csa_pin + 1] = {};
      std::memcpy(pin, req->u.key.csa_pin, sizeof req->u.key.csa_pin);
      port->Trace(fmt::format("add_node_sec2_cb, req keys: 0x{:02x}, req csa: {}, csa pin: {}\n",
                              unsigned{req->u.key.req_keys}, unsigned{req->u.key.csa}, pin));
      int rc = net ? port->entry_.grant_key(net, req->u.key.req_keys, 0) : zl::kZwErrNetNotFound;
      port->Trace(fmt::format("zwnet_add_sec2_grant_key, res: {}\n", rc));
    } else if (req->kind == zl::kSec2ReqDsk) {
      const char* dsk = req->u.dsk.dsk ? req->u.dsk.dsk : "";
      port->Trace(fmt::format("zwnet_add_sec2_accept, dsk: {}, pin req: {}\n", dsk,
                              unsigned{req->u.dsk.pin_required}));
      // Nothing in this callback can supply a PIN, so a node that needs one is turned down, with a
      // null DSK in the call.
      const bool accept = !req->u.dsk.pin_required;
      int rc = net ? port->entry_.accept(net, accept ? 1 : 0, accept ? req->u.dsk.dsk : nullptr)
                   : zl::kZwErrNetNotFound;
      port->Trace(fmt::format("zwnet_add_sec2_accept, res: {}\n", rc));
    }
    port->Trace("add_node_sec2_cb, complete\n");
  }

  TraceSink trace_;
  LibraryEntry entry_;
  // Guards the two event targets, and also ipv4_ and gw_.
  Mutex mu_;
  std::shared_ptr<DiscoveryEvents> discovery_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<NetworkEvents> network_ ABSL_GUARDED_BY(mu_);
  // Null while no network is open. Atomic, so requests and callbacks can read it without mu_.
  std::atomic<zl::zwnet_p> net_{nullptr};
  int ipv4_ = 1;
  uint8_t gw_[16] = {};
  // Its address is handed to the library, so it lives in the port and not on the stack; each
  // network_add_s2 fills it again.
  zl::zwnet_sec2_add_prm s2_prm_{};
};

}  // namespace

// Works in place: reads the first 4 bytes and writes all 16, so the array must have its full size
// even for an IPv4 address.
void MapIPv4(uint8_t addr[16]) {
  uint8_t v4[4];
  // Saved first, because the zero fill overwrites bytes 0 to 9 and the address with them. Bytes 1,
  // 2, 3, 4 become ten zeros, FF, FF, 1, 2, 3, 4.
  std::memcpy(v4, addr, 4);
  std::memset(addr, 0, 10);
  addr[10] = addr[11] = 0xFF;
  std::memcpy(addr + 12, v4, 4);
}

std::shared_ptr<Port> NewLibraryPort(TraceSink trace, LibraryEntry entry) {
  return std::make_shared<LibraryPort>(std::move(trace), entry);
}

}  // namespace hubwarden::zwave
