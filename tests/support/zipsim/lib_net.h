// A Z/IP client network of the library against the simulator's device models, without the
// start-up conversation: the gateway (host 1), node 5 (plain) and node 6 (with Supervision)
// each with the same command classes, the layer stack with the library's own receive path,
// the queue, callback and network-execution threads, the post-set poll and supervision
// facilities and the interface state machines (on request also polling, the device poll and
// the sleeping-device refresh). Used by the command-class tests and benchmarks.
//
// Header-only; the users link zwave_lib and zipsim.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zip/facility/device_poll.h"
#include "zip/facility/poll.h"
#include "zip/facility/post_set_poll.h"
#include "zip/facility/sleeping_device_refresh.h"
#include "zip/facility/supervision.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/network/receive.h"
#include "zip/node/command_queue.h"
#include "zip/platform/internal.h"
#include "zipsim/device_model.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

class LibNet {
 public:
  // Addresses are TestNet(prefix) + (host_base + host), e.g. "127.0.170." and 0: the
  // process's own /24 for that prefix (test_net.h).
  LibNet(const std::string& prefix, int host_base) : prefix_(TestNet(prefix)), base_(host_base) {}
  ~LibNet() { Stop(); }
  LibNet(const LibNet&) = delete;
  LibNet& operator=(const LibNet&) = delete;

  std::string Addr(int host) const { return prefix_ + std::to_string(base_ + host); }

  // The init record's callbacks are copied from `init` (user, notify, node, unhandled_cmd,
  // appl_tx); a non-empty psk runs everything over DTLS. An error text or "".
  std::string Start(const zwave::lib::zwnet_init_prm& init, const Bytes& psk = {}) {
    using namespace zwave::lib;
    psk_ = psk;
    std::vector<std::string> addrs = {Addr(1), Addr(5), Addr(6), Addr(9)};
    for (uint16_t id : more_nodes) addrs.push_back(Addr(id));
    sim =
        std::make_unique<Simulator>(Config{.addresses = addrs, .dtls = !psk_.empty(), .psk = psk_});
    if (std::string e = sim->Start(); !e.empty()) return e;
    EpModel ep;
    for (auto [cls, ver] : AllClasses()) ep.classes[static_cast<uint8_t>(cls)] = ver;
    EpModel sep = ep;
    sep.classes[0x6C] = 1;
    std::vector<NodeModel> nodes{NodeModel{Addr(5), {{0, ep}}}, NodeModel{Addr(6), {{0, sep}}}};
    for (uint16_t id : more_nodes) nodes.push_back(NodeModel{Addr(id), {{0, ep}}});
    if (!gw_classes.empty()) {
      EpModel gep;
      for (auto [cls, ver] : gw_classes) gep.classes[static_cast<uint8_t>(cls)] = ver;
      nodes.push_back(NodeModel{Addr(1), {{0, gep}}});
    }
    dev = std::make_unique<DeviceModels>(*sim, std::move(nodes), class_hook);
    net = zwnet_ctx_alloc(log_to_sink ? plt_stdout_print : nullptr);
    if (!net) return "context";
    {
      detail::MtxGuard lock(net->mtx);
      net->ctl.nodeid = 1;
      for (auto [cls, ver] : gw_classes) zwif_add(&net->ctl.ep, zwif_create(cls, ver, 0));
      std::vector<uint16_t> lib_ids = {5, 6};
      lib_ids.insert(lib_ids.end(), more_nodes.begin(), more_nodes.end());
      for (uint16_t id : lib_ids) {
        _zwnode* node = zwnode_add(net, id);
        for (auto [cls, ver] : AllClasses()) zwif_add(&node->ep, zwif_create(cls, ver, 0));
        if (id == 6) {
          _zwif* spv = zwif_create(0x6C, 1, 0);
          *static_cast<uint8_t*>(spv->data) = 0xFF;  // the session counter wraps next
          zwif_add(&node->ep, spv);
          node->spv_cap = 1;
        }
      }
    }
    net->init.user = init.user;
    net->init.notify = init.notify;
    net->init.node = init.node;
    net->init.unhandled_cmd = init.unhandled_cmd;
    net->init.appl_tx = init.appl_tx;
    if (!net->cch_set_mtx && !plt_mtx_init(&net->cch_set_mtx)) return "cache-set mutex";
    {
      detail::MtxGuard lock(net->mtx);
      net->ctl_role = 0x02;  // network-management inclusion: failed nodes can be removed
    }
    net->appl_ctx.application_command_handler_cb = zwnet_appl_cmd_hdlr;
    net->appl_ctx.application_command_here_cb = zwnet_appl_cmd_here;
    if (node_status) {
      net->appl_ctx.node_sts_cb = zwnet_node_sts_cb;
      net->appl_ctx.failed_nlst_cb = zwnet_failed_nlst_cb;
    }
    in_addr a{};
    inet_pton(AF_INET, Addr(1).c_str(), &a);
    memcpy(gw_, &a, 4);
    zwhci_init_prm p{};
    p.zip_router = gw_;
    p.use_ipv4 = 1;
    p.dtls_psk = psk_.empty() ? nullptr : psk_.data();
    p.dtls_psk_len = static_cast<uint8_t>(psk_.size());
    if (zwhci_init(&net->appl_ctx, &p) != 0) return "layer stack";
    hci_ = true;
    {
      detail::MtxGuard lock(net->mtx);
      memcpy(net->zip_router_addr, net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.zip_router,
             sizeof net->zip_router_addr);
    }
    std::vector<uint16_t> ids = {5, 6};
    ids.insert(ids.end(), more_nodes.begin(), more_nodes.end());
    if (!gw_classes.empty()) ids.push_back(1);
    for (uint16_t id : ids) {
      inet_pton(AF_INET, Addr(id).c_str(), &a);
      if (zip_node_ipaddr_set(&net->appl_ctx, reinterpret_cast<uint8_t*>(&a), 4, id) != 1)
        return "node address";
    }
    if (zwnode_q_thrds_start(net) != 0 || zwnet_cb_thrd_start(net) != 0 ||
        zwnet_nw_exec_thrd_start(net) != 0)
      return "threads";
    plt_flag_set(&net->init_done, 1);
    net->spoll_ctx = static_cast<_spoll_ctx*>(calloc(1, sizeof(_spoll_ctx)));
    net->spv_ctx = static_cast<_spv_ctx*>(calloc(1, sizeof(_spv_ctx)));
    net->spoll_ctx->net = net->spv_ctx->net = net;
    if (zwspoll_init(net->spoll_ctx) != 0 || zwspv_init(net->spv_ctx) != 0) return "facilities";
    net->ifsm_ctx = ifsm_ctx_init(net);
    if (!net->ifsm_ctx) return "interface state machines";
    if (start_poll) {
      net->poll_ctx = static_cast<_poll_ctx*>(calloc(1, sizeof(_poll_ctx)));
      net->poll_ctx->net = net;
      if (zwpoll_init(net->poll_ctx) != 0) return "polling";
      net->poll_enable = 1;
    }
    if (start_dpoll) {
      net->dpoll_ctx = static_cast<_dpoll_ctx*>(calloc(1, sizeof(_dpoll_ctx)));
      net->dpoll_ctx->net = net;
      if (zwdpoll_init(net->dpoll_ctx) != 0) return "device poll";
    }
    if (start_sdev) {
      net->sdev_ctx = static_cast<_sdev_ctx*>(calloc(1, sizeof(_sdev_ctx)));
      net->sdev_ctx->net = net;
      if (sdev_init(net->sdev_ctx) != 0) return "sleeping-device refresh";
    }
    dev->SetUnsolicited("127.0.0.1:" + std::to_string(HostPort()));
    return "";
  }

  void Stop() {
    using namespace zwave::lib;
    if (net) {
      if (net->poll_ctx && net->poll_enable) zwpoll_shutdown(net->poll_ctx);
      if (net->dpoll_ctx) zwdpoll_shutdown(net->dpoll_ctx);
      if (net->sdev_ctx) sdev_shutdown(net->sdev_ctx);
      if (net->spoll_ctx) zwspoll_shutdown(net->spoll_ctx);
      if (net->spv_ctx) zwspv_shutdown(net->spv_ctx);
      if (net->ifsm_ctx) ifsm_ctx_shutdown(net->ifsm_ctx);
      plt_flag_set(&net->cb_thrd_run, 0);
      if (hci_) zwhci_shutdown(&net->appl_ctx);
      zwnet_nw_exec_thrd_stop(net);
      zwnode_q_thrds_stop(net);
      zwnet_cb_thrd_stop(net);
      if (hci_) zwhci_exit(&net->appl_ctx);
      zwnet_ctx_free(net);
      net = nullptr;
    }
    dev.reset();
    if (sim) sim->Stop();
    sim.reset();
  }

  uint16_t HostPort() const { return net->appl_ctx.ssn_ctx.frm_ctx.tpt_ctx.host_port; }

  // Set before Start: further classes of nodes 5 and 6 (class, version; a default class
  // takes the version given) and the model that answers them.
  std::vector<std::pair<uint16_t, uint8_t>> extra_classes;
  // Classes of the gateway's own node (the controller, host 1), modelled by class_hook too.
  std::vector<std::pair<uint16_t, uint8_t>> gw_classes;
  ClassHook class_hook;
  // Set before Start: the polling facility runs too.
  bool start_poll = false;
  bool start_dpoll = false;  // the device poll too
  bool start_sdev = false;   // the sleeping-device refresh too
  // Set before Start: further nodes (ids, also their hosts) with node 5's classes.
  std::vector<uint16_t> more_nodes;
  // Set before Start: the library's node-status path (status changes reach the network and
  // its facilities; the gateway's failed node list marks nodes down).
  bool node_status = false;
  // Set before Start: the library's log lines go to the platform's sink
  // (plt_stdout_sink_redirect), not nowhere.
  bool log_to_sink = false;

  std::unique_ptr<Simulator> sim;
  std::unique_ptr<DeviceModels> dev;
  zwave::lib::_zwnet* net = nullptr;

 private:
  static std::vector<std::pair<uint16_t, uint8_t>> Classes() {
    return {{0x25, 2}, {0x26, 4}, {0x20, 2}, {0x80, 1}, {0x84, 2},
            {0x77, 1}, {0x94, 1}, {0x3D, 1}, {0x5A, 1}};
  }
  // The defaults and the further classes; a further class the defaults hold sets its version.
  std::vector<std::pair<uint16_t, uint8_t>> AllClasses() const {
    auto all = Classes();
    for (const auto& x : extra_classes) {
      auto it =
          std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.first == x.first; });
      if (it != all.end()) {
        it->second = x.second;
      } else {
        all.push_back(x);
      }
    }
    return all;
  }
  std::string prefix_;
  int base_;
  Bytes psk_;
  uint8_t gw_[16] = {};
  bool hci_ = false;
};

}  // namespace hubwarden::zipsim
