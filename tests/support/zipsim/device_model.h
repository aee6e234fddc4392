// Device models for the Z/IP gateway simulator: nodes behind the gateway, each answering
// from its own address, with end points that hold command classes (and their versions) and
// the state those classes keep: binary and multilevel switches and Basic (value, target and
// transition), Battery, Wake Up (interval and capabilities), Node Naming and Location,
// Version, Manufacturer Specific with Device Specific, Z-Wave Plus Info, Multi Channel end
// points, Meter Table Monitor and Anti-theft Unlock. A Supervision Get is answered with the
// node's scripted outcome after its inner command was applied; Simple AV Control frames are
// only logged (the simulator's log keeps every datagram). Reports can be pushed to the
// client's unsolicited destination, also from an address the client does not know.
//
// Header-only on top of Simulator's public interface (log, SendTo).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zipsim/nm_script.h"
#include "zipsim/resend.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

struct EpModel;
// A model of further classes (own files beside this one): true when it handled the command
// for the node at `addr`, with its answers appended to `out`.
using ClassHook =
    std::function<bool(const std::string& addr, uint8_t ep, const std::vector<uint8_t>& cmd,
                       std::vector<std::vector<uint8_t>>& out)>;

// How a node answers a Supervision Get.
enum class SpvAnswer { kSuccess, kWorkingThenSuccess, kFail, kNoSupport, kSilent };

struct EpModel {
  std::map<uint8_t, uint8_t> classes;  // class -> version
  uint8_t value = 0;                   // switches and Basic
  uint8_t target = 0;
  uint8_t duration = 0;
  bool stuck = false;  // sets are acknowledged but change nothing
  uint8_t battery = 100;
  uint32_t wakeup_interval = 3600;
  uint8_t wakeup_node = 1;
  uint32_t wakeup_caps[4] = {60, 86400, 3600, 60};
  std::string name, location;
  uint8_t locked = 1;
  std::string meter_id = "MTR-1", meter_admin = "ADM";
};

struct NodeModel {
  std::string addr;
  std::map<uint8_t, EpModel> eps;  // end point id -> model (0: the node itself)
  SpvAnswer spv = SpvAnswer::kSuccess;
  uint8_t spv_working_s = 1;  // announced duration of WORKING
  uint16_t manf_id = 0x0086, prod_type = 0x0003, prod_id = 0x0062;
  uint8_t mc_flags = 0;  // End Point Report flags (0x40 identical end points)
  uint8_t aggr_eps = 0;  // the last this many end points are aggregated ones
};

class DeviceModels {
 public:
  DeviceModels(Simulator& sim, std::vector<NodeModel> nodes, ClassHook hook = {})
      : sim_(sim), hook_(std::move(hook)), thr_([this] { Run(); }) {
    std::lock_guard g(mu_);
    for (auto& n : nodes) nodes_[n.addr] = std::move(n);
    ready_ = true;
    cv_.notify_all();
  }
  ~DeviceModels() {
    stop_ = true;
    thr_.join();
  }
  DeviceModels(const DeviceModels&) = delete;
  DeviceModels& operator=(const DeviceModels&) = delete;

  template <typename F>
  auto With(const std::string& addr, F f) {
    std::lock_guard g(mu_);
    return f(nodes_[addr]);
  }

  // Commands a node received for an end point, in order (Supervision and Multi Channel
  // unwrapped are not: the bare frame as sent). A resend (resend.h) is neither received
  // nor answered again: the models see each command once.
  std::vector<Bytes> Received(const std::string& addr) {
    std::lock_guard g(mu_);
    return received_[addr];
  }
  bool WaitReceived(const std::string& addr,
                    const std::function<bool(const std::vector<Bytes>&)>& p,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return p(received_[addr]); });
  }

  // Sends a command from `from` (a modelled node or any simulated address) to the client's
  // unsolicited destination.
  void Push(const std::string& from, const Bytes& cmd, uint8_t src_ep = 0) {
    std::string peer;
    {
      std::lock_guard g(mu_);
      peer = unsolicited_;
    }
    SendToPeer(from, peer, cmd, src_ep, 0);
  }
  // The client's address and port, as learnt from its first datagram (or set by the test).
  void SetUnsolicited(const std::string& peer) {
    std::lock_guard g(mu_);
    unsolicited_ = peer;
  }

 private:
  // An answer (`reply`) goes back on the DTLS session the request came in on; a push opens
  // its own towards the peer. Plain mode: the same datagram either way.
  void SendToPeer(const std::string& from, const std::string& peer, const Bytes& cmd,
                  uint8_t src_ep, uint8_t dst_ep, bool reply = false) {
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos) return;
    const auto port = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
    sim_.SendTo(from, peer.substr(0, colon), port,
                codec::Packet(cmd, seq_++, false, src_ep, dst_ep), reply);
  }

  void Run() {
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return ready_; });
    }
    Arrivals in(sim_);
    while (!stop_) {
      for (const LogEntry& e : in.Next(stop_, std::chrono::milliseconds(100))) {
        Bytes cmd;
        if (!ZipCommand(e.data, cmd) || cmd.size() < 2 || e.data.size() < 7) continue;
        Handle(e.local, e.peer, cmd, e.data[5], static_cast<uint8_t>(e.data[6] & 0x7F));
      }
    }
  }

  // Applies one command to an end point; the answer to send, if any.
  static std::vector<Bytes> Apply(NodeModel& n, EpModel& ep, const Bytes& c) {
    const uint8_t cls = c[0], cmd = c[1];
    auto lvl_rpt = [&](uint8_t k) -> Bytes {
      if (ep.classes[k] >= 2 || k == 0x26) return {k, 0x03, ep.value, ep.target, ep.duration};
      return {k, 0x03, ep.value};
    };
    switch (cls) {
      case 0x20:
      case 0x25:
      case 0x26:
        if (cmd == 0x01 && c.size() >= 3) {
          if (!ep.stuck) {
            ep.value = ep.target = (cls == 0x25 && c[2]) ? 0xFF : c[2];
            ep.duration = 0;
          }
          return {};
        }
        if (cmd == 0x02) return {lvl_rpt(cls)};
        if (cls == 0x26 && cmd == 0x06) return {{0x26, 0x07, 0x02, 0x00}};
        return {};
      case 0x80:
        if (cmd == 0x02) return {{0x80, 0x03, ep.battery}};
        if (cmd == 0x04) return {{0x80, 0x05, 0x64, 0x00, 0x00}};
        return {};
      case 0x84:
        if (cmd == 0x04 && c.size() >= 6) {
          ep.wakeup_interval = static_cast<uint32_t>(c[2] << 16 | c[3] << 8 | c[4]);
          ep.wakeup_node = c[5];
          return {};
        }
        if (cmd == 0x05) {
          const uint32_t v = ep.wakeup_interval;
          return {{0x84, 0x06, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v), ep.wakeup_node}};
        }
        if (cmd == 0x09) {
          Bytes r = {0x84, 0x0A};
          for (uint32_t v : ep.wakeup_caps) {
            r.push_back(static_cast<uint8_t>(v >> 16));
            r.push_back(static_cast<uint8_t>(v >> 8));
            r.push_back(static_cast<uint8_t>(v));
          }
          return {r};
        }
        return {};
      case 0x77:
        if ((cmd == 0x01 || cmd == 0x04) && c.size() >= 3) {
          (cmd == 0x01 ? ep.name : ep.location).assign(c.begin() + 3, c.end());
          return {};
        }
        if (cmd == 0x02 || cmd == 0x05) {
          const std::string& t = cmd == 0x02 ? ep.name : ep.location;
          Bytes r = {0x77, static_cast<uint8_t>(cmd + 1), 0x00};
          r.insert(r.end(), t.begin(), t.end());
          return {r};
        }
        return {};
      case 0x86:
        if (cmd == 0x11) return {{0x86, 0x12, 0x03, 0x07, 0x0C, 0x01, 0x02, 0x01, 0x00}};
        if (cmd == 0x13 && c.size() >= 3) return {{0x86, 0x14, c[2], ep.classes[c[2]]}};
        return {};
      case 0x72:
        if (cmd == 0x04)
          return {{0x72, 0x05, static_cast<uint8_t>(n.manf_id >> 8),
                   static_cast<uint8_t>(n.manf_id), static_cast<uint8_t>(n.prod_type >> 8),
                   static_cast<uint8_t>(n.prod_type), static_cast<uint8_t>(n.prod_id >> 8),
                   static_cast<uint8_t>(n.prod_id)}};
        if (cmd == 0x06) return {{0x72, 0x07, 0x01, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}};
        return {};
      case 0x5E:
        if (cmd == 0x01) return {{0x5E, 0x02, 0x02, 0x05, 0x00, 0x07, 0x00, 0x07, 0x00}};
        return {};
      case 0x60:
        if (cmd == 0x07) {
          uint8_t cnt = 0;
          for (auto& [id, _] : n.eps) cnt += id != 0;
          return {{0x60, 0x08, n.mc_flags, static_cast<uint8_t>(cnt - n.aggr_eps), n.aggr_eps}};
        }
        if (cmd == 0x0B) {
          Bytes r = {0x60, 0x0C, 0x00, 0xFF, 0xFF};
          uint8_t cnt = 0;
          for (auto& [id, _] : n.eps) cnt += id != 0;
          for (uint8_t id = 1; id + n.aggr_eps <= cnt; id++) r.push_back(id);
          return {r};
        }
        return {};
      case 0x3D:
        if (cmd == 0x03) {
          Bytes r = {0x3D, 0x04, static_cast<uint8_t>(ep.meter_id.size())};
          r.insert(r.end(), ep.meter_id.begin(), ep.meter_id.end());
          return {r};
        }
        if (cmd == 0x01) {
          Bytes r = {0x3D, 0x02, static_cast<uint8_t>(ep.meter_admin.size())};
          r.insert(r.end(), ep.meter_admin.begin(), ep.meter_admin.end());
          return {r};
        }
        return {};
      case 0x7E:
        if (cmd == 0x03) {
          ep.locked = 0;
          return {};
        }
        if (cmd == 0x01) return {{0x7E, 0x02, ep.locked, 0x00, 0x00, 0x00, 0x00}};
        return {};
      default:
        return {};  // Simple AV Control and the rest: logged only
    }
  }

  void Handle(const std::string& local, const std::string& peer, const Bytes& c, uint8_t src_ep,
              uint8_t dst_ep) {
    std::vector<std::pair<Bytes, int>> out;  // answer, delay in ms
    {
      std::lock_guard g(mu_);
      auto it = nodes_.find(local);
      if (it == nodes_.end()) return;
      if (unsolicited_.empty()) unsolicited_ = peer;
      received_[local].push_back(c);
      NodeModel& n = it->second;
      auto ep_it = n.eps.find(dst_ep);
      if (ep_it != n.eps.end()) {
        EpModel& ep = ep_it->second;
        if (c[0] == 0x6C && c[1] == 0x01 && c.size() >= 4 && c.size() >= 4u + c[3]) {
          const uint8_t id = c[2] & 0x3F;
          const Bytes inner(c.begin() + 4, c.begin() + 4 + c[3]);
          if (n.spv != SpvAnswer::kNoSupport && inner.size() >= 2) {
            std::vector<Bytes> ignored;
            if (!hook_ || !hook_(local, dst_ep, inner, ignored)) Apply(n, ep, inner);
          }
          switch (n.spv) {
            case SpvAnswer::kSuccess:
              out.push_back({{0x6C, 0x02, id, 0xFF, 0x00}, 0});
              break;
            case SpvAnswer::kWorkingThenSuccess:
              out.push_back(
                  {{0x6C, 0x02, static_cast<uint8_t>(id | 0x80), 0x01, n.spv_working_s}, 0});
              out.push_back({{0x6C, 0x02, id, 0xFF, 0x00}, 300});
              break;
            case SpvAnswer::kFail:
              out.push_back({{0x6C, 0x02, id, 0x02, 0x00}, 0});
              break;
            case SpvAnswer::kNoSupport:
              out.push_back({{0x6C, 0x02, id, 0x00, 0x00}, 0});
              break;
            case SpvAnswer::kSilent:
              break;
          }
        } else if (ep.classes.count(c[0])) {
          std::vector<Bytes> hooked;
          if (hook_ && hook_(local, dst_ep, c, hooked)) {
            for (Bytes& r : hooked) out.push_back({std::move(r), 0});
          } else {
            for (Bytes& r : Apply(n, ep, c)) out.push_back({std::move(r), 0});
          }
        }
      }
    }
    cv_.notify_all();
    for (auto& [r, delay] : out) {
      if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      SendToPeer(local, peer, r, dst_ep, src_ep, true);
    }
  }

  Simulator& sim_;
  ClassHook hook_;  // called with mu_ held
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::map<std::string, NodeModel> nodes_;
  std::map<std::string, std::vector<Bytes>> received_;
  std::string unsolicited_;
  std::atomic<uint8_t> seq_{0x80};
  std::atomic<bool> stop_{false};
  std::thread thr_;  // last: starts once everything above exists
};

}  // namespace hubwarden::zipsim
