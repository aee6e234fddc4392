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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zwave/lib/zwnet.h"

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

struct HealthEntry {
  uint16_t node_id = 0;
  uint8_t category = 0;
  uint8_t value = 0;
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
};

// The port over the library. Trace lines go to `trace`, standard output when empty.
std::shared_ptr<Port> NewLibraryPort(TraceSink trace = {}, LibraryEntry entry = {});

}  // namespace hubwarden::zwave
