// Radio health of the simulated network, as a Z/IP gateway reports it: per node the
// installation-and-maintenance items of its acknowledgements (last working route, RSSI of
// each hop with the special values 0x7E above range, 0x7D below range and 0x7F not
// available, ACK and transmit channels, route changed, transmission time, scheme, tries),
// the gateway's statistics of the node since the last Statistics Clear (route changes,
// transmissions, neighbours, packet errors), the background RSSI on two or three channels,
// and the node's protocol version in its Version Report. Powerlevel tests are the climate
// model's (`ClimateState::test_plan`): pass its hook as `next`.
//
// Plugging in: the gateway's own address needs a DeviceModels node whose end point 0 holds
// class 0x67 (`LibNet::gw_classes`), the nodes need 0x86 for their versions; Install puts
// the acknowledgement items on the simulator (a NodePolicy per node address, so it replaces
// one set before). Header-only on top of the simulator's public interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zipsim/device_model.h"
#include "zipsim/nm_script.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

struct HealthNode {
  uint16_t id = 0;
  std::string addr{};  // the node's simulated address
  // Repeaters of the last working route, source side first (at most 4); empty: direct.
  std::vector<uint8_t> route{};
  bool route_item = true;  // false: the acknowledgement's report lacks the route item
  // RSSI of each hop, signed dBm bytes (0x7E, 0x7D, 0x7F special); empty: -60 dBm per hop.
  std::vector<uint8_t> rssi{};
  uint8_t ack_ch = 0, tx_ch = 0;
  // The gateway's statistics of the node.
  uint8_t rc = 0, nb = 3, per = 0;
  int tc = -1;  // transmissions; -1: the frames the node received since the last clear
  // Route changes of the node's n-th Statistics Get (the last one stays); empty: rc.
  std::vector<uint8_t> rc_rounds{};
  uint16_t proto = 0x070C;  // protocol version, major << 8 | minor
};

struct HealthConfig {
  std::string gateway;  // the gateway's address
  std::vector<HealthNode> nodes{};
  // Background RSSI Reports in turn, cyclically: two or three channel bytes each.
  std::vector<Bytes> noise{{0xA0, 0xA2, 0xA4}};  // -96, -94, -92 dBm
};

class HealthModel {
 public:
  explicit HealthModel(HealthConfig cfg) : cfg_(std::move(cfg)) {}

  // The items an acknowledgement of the node carries.
  static Bytes ImaItems(const HealthNode& n) {
    Bytes b = {0x00, 0x01, 0x00,         // route changed: no
               0x01, 0x02, 0x00, 0x0C};  // transmission time 12 ms
    if (n.route_item) {
      Bytes lwr(5, 0);
      for (size_t i = 0; i < n.route.size() && i < 4; i++) lwr[i] = n.route[i];
      lwr[4] = 0x03;  // speed 100 kbit/s
      b.insert(b.end(), {0x02, 0x05});
      b.insert(b.end(), lwr.begin(), lwr.end());
    }
    Bytes rssi(5, 0x7F);
    const size_t hops = n.route.size() + 1;
    for (size_t i = 0; i < 5; i++) {
      if (!n.rssi.empty()) {
        if (i < n.rssi.size()) rssi[i] = n.rssi[i];
      } else if (i < hops) {
        rssi[i] = 0xC4;  // -60 dBm
      }
    }
    b.insert(b.end(), {0x03, 0x05});
    b.insert(b.end(), rssi.begin(), rssi.end());
    b.insert(b.end(),
             {0x04, 0x01, n.ack_ch, 0x05, 0x01, n.tx_ch, 0x06, 0x01, 0x01, 0x07, 0x01, 0x01});
    return b;
  }

  // Puts every node's items on its acknowledgements; after Simulator::Start.
  void Install(Simulator& sim) {
    std::lock_guard g(mu_);
    sim_ = &sim;
    for (const HealthNode& n : cfg_.nodes) Put(n);
  }
  // Changes a node (installed again when Install ran).
  template <typename F>
  void Update(uint16_t id, F f) {
    std::lock_guard g(mu_);
    for (HealthNode& n : cfg_.nodes) {
      if (n.id != id) continue;
      f(n);
      if (sim_) Put(n);
    }
  }
  void SetNoise(std::vector<Bytes> noise) {
    std::lock_guard g(mu_);
    cfg_.noise = std::move(noise);
  }

  // The hook for DeviceModels; `next` answers what this model does not.
  ClassHook Hook(ClassHook next = {}) {
    return
        [this, next](const std::string& addr, uint8_t ep, const Bytes& c, std::vector<Bytes>& out) {
          if (Apply(addr, c, out)) return true;
          return next && next(addr, ep, c, out);
        };
  }

  // What the gateway was asked so far.
  int Clears() {
    std::lock_guard g(mu_);
    return clears_;
  }
  int NoiseGets() {
    std::lock_guard g(mu_);
    return noise_gets_;
  }
  int StatGets(uint16_t id) {
    std::lock_guard g(mu_);
    return stat_gets_[id];
  }

 private:
  void Put(const HealthNode& n) {
    NodePolicy p;
    p.ima = ImaItems(n);
    sim_->SetNodePolicy(n.addr, p);
  }

  const HealthNode* ById(uint16_t id) const {
    for (const HealthNode& n : cfg_.nodes)
      if (n.id == id) return &n;
    return nullptr;
  }

  // Z/IP packets with a command that the node's address received after the gateway's last
  // Statistics Clear (found in the log itself: the device models read it later than it grew).
  int Received(const HealthNode& n) {
    if (!sim_) return 0;
    std::vector<LogEntry> log = sim_->Log();
    auto in = [&](const LogEntry& e, Bytes& cmd) {
      return !e.outgoing && (e.kind == "udp" || e.kind == "dtls") && ZipCommand(e.data, cmd);
    };
    size_t from = 0;
    for (size_t i = log.size(); i-- > 0;) {
      Bytes cmd;
      if (log[i].local == cfg_.gateway && in(log[i], cmd) && cmd == Bytes{0x67, 0x06}) {
        from = i + 1;
        break;
      }
    }
    int cnt = 0;
    for (size_t i = from; i < log.size(); i++) {
      Bytes cmd;
      if (log[i].local == n.addr && in(log[i], cmd)) cnt++;
    }
    return cnt;
  }

  bool Apply(const std::string& addr, const Bytes& c, std::vector<Bytes>& out) {
    std::lock_guard g(mu_);
    if (addr == cfg_.gateway && c[0] == 0x67) {
      if (c[1] == 0x06) {
        clears_++;
      } else if ((c[1] == 0x04 && c.size() >= 3) || (c[1] == 0x0B && c.size() >= 4)) {
        const uint16_t id = c[1] == 0x04 ? c[2] : static_cast<uint16_t>(c[2] << 8 | c[3]);
        const size_t round = static_cast<size_t>(stat_gets_[id]++);
        const HealthNode* n = ById(id);
        if (!n) return true;
        const uint8_t rc =
            n->rc_rounds.empty() ? n->rc : n->rc_rounds[std::min(round, n->rc_rounds.size() - 1)];
        Bytes r = c[1] == 0x04 ? Bytes{0x67, 0x05, c[2]} : Bytes{0x67, 0x0C, c[2], c[3]};
        const int tc = n->tc >= 0 ? n->tc : std::min(Received(*n), 255);
        r.insert(r.end(), {0x00, 0x01, rc, 0x01, 0x01, static_cast<uint8_t>(tc)});
        r.insert(r.end(), {0x02, static_cast<uint8_t>(2 * n->nb)});
        for (uint8_t i = 0; i < n->nb; i++) r.insert(r.end(), {static_cast<uint8_t>(20 + i), 0x00});
        r.insert(r.end(), {0x03, 0x01, n->per});
        r.insert(r.end(), {0x04, 0x02, 0x00, 0x0C});  // transmission time sum: skipped by readers
        out.push_back(r);
      } else if (c[1] == 0x07) {
        Bytes r = {0x67, 0x08};
        if (!cfg_.noise.empty()) {
          const Bytes& s = cfg_.noise[static_cast<size_t>(noise_gets_) % cfg_.noise.size()];
          r.insert(r.end(), s.begin(), s.end());
        }
        noise_gets_++;
        out.push_back(r);
      }
      return true;
    }
    if (c[0] == 0x86 && c[1] == 0x11) {
      for (const HealthNode& n : cfg_.nodes) {
        if (n.addr != addr) continue;
        out.push_back({0x86, 0x12, 0x03, static_cast<uint8_t>(n.proto >> 8),
                       static_cast<uint8_t>(n.proto), 0x01, 0x02, 0x01, 0x00});
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;  // taken inside the device models' lock, never the other way round
  HealthConfig cfg_;
  Simulator* sim_ = nullptr;
  int clears_ = 0, noise_gets_ = 0;
  std::map<uint16_t, int> stat_gets_;
};

}  // namespace hubwarden::zipsim
