// Node behaviours for the background facilities' tests (polling, device poll, sleeping-device
// refresh), plugged into DeviceModels as its ClassHook in front of another model (`next`):
//   - per node and command class, answers that come late (`delay`), never (`missing`) or as
//     another report (`other`);
//   - nodes that fall silent (no acknowledgement, no answer) and return;
//   - sleeping nodes (Z-Wave Plus v1 or v2, set up on the library's side) that send
//     unsolicited reports and wake-up notifications;
//   - answers of Battery, Z-Wave Plus Info and the NOP probe's class; the rest goes to `next`
//     (or to the device model's own classes when `next` declines).
// Late answers (switch classes: off) are pushed from the model's own thread to the client's
// unsolicited destination. Detach() before the device models go away (it ends that thread's sends).
//
// Header-only on top of DeviceModels and Simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zipsim/device_model.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// How a node answers the gets of one class.
struct Behaviour {
  std::chrono::milliseconds delay{0};  // the answer leaves this much later
  bool missing = false;                // no answer at all
  Bytes other;                         // this report instead of the class's own
};

class UpkeepModel {
 public:
  explicit UpkeepModel(ClassHook next = {}) : next_(std::move(next)), thr_([this] { Run(); }) {}
  ~UpkeepModel() {
    Detach();
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thr_.join();
  }
  UpkeepModel(const UpkeepModel&) = delete;
  UpkeepModel& operator=(const UpkeepModel&) = delete;

  // The device models late answers go through (set once they exist).
  void Attach(DeviceModels* dev) {
    std::lock_guard g(mu_);
    dev_ = dev;
  }
  // Ends the late answers; waits for one on its way.
  void Detach() {
    std::unique_lock g(mu_);
    dev_ = nullptr;
    late_.clear();
    cv_.wait(g, [&] { return !sending_; });
  }

  void Set(const std::string& addr, uint8_t cls, Behaviour b) {
    std::lock_guard g(mu_);
    beh_[{addr, cls}] = std::move(b);
  }
  void Clear(const std::string& addr, uint8_t cls) {
    std::lock_guard g(mu_);
    beh_.erase({addr, cls});
  }
  // A silent node neither acknowledges nor answers; it returns with Silent(.., false).
  void Silent(Simulator& sim, const std::string& addr, bool on) {
    {
      std::lock_guard g(mu_);
      if (on) {
        silent_.insert(addr);
      } else {
        silent_.erase(addr);
      }
    }
    NodePolicy p;
    p.ack = on ? AckPolicy::Silence : AckPolicy::Ack;
    sim.SetNodePolicy(addr, p);
  }
  // A node's unsolicited report, and a sleeping node's wake-up notification, sent to the port
  // the client last sent to the node from (its own socket, not its unsolicited destination:
  // what the library takes as a sign of a sleeping node's activity). False when the client
  // has sent nothing to the node yet. With `from` (the gateway's address, for its own
  // frames such as the failed node list) the frame leaves from there to that same socket.
  static bool Report(Simulator& sim, const std::string& addr, const Bytes& rpt,
                     const std::string& from = "") {
    std::string peer;
    for (auto& e : sim.Log())
      if (!e.outgoing && e.kind == "udp" && e.local == addr) peer = e.peer;
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos) return false;
    static std::atomic<uint8_t> seq{0x40};
    return sim.SendTo(from.empty() ? addr : from, peer.substr(0, colon),
                      static_cast<uint16_t>(std::stoi(peer.substr(colon + 1))),
                      codec::Packet(rpt, seq++, false));
  }
  static bool Wake(Simulator& sim, const std::string& addr) {
    return Report(sim, addr, {0x84, 0x07});
  }

  ClassHook Hook() {
    return [this](const std::string& addr, uint8_t ep, const Bytes& c,
                  std::vector<Bytes>& out) -> bool {
      if (c.size() < 2) return false;
      Behaviour b;
      {
        std::lock_guard g(mu_);
        if (silent_.count(addr)) return true;
        auto it = beh_.find({addr, c[0]});
        if (it != beh_.end()) b = it->second;
      }
      std::vector<Bytes> ans;
      if (!b.other.empty()) {
        ans.push_back(b.other);
      } else if (!Own(c, ans) && !(next_ && next_(addr, ep, c, ans))) {
        if (b.delay.count() == 0 && !b.missing) return false;  // the device model's classes
        LateSwitch(c, ans);
      }
      if (b.missing) return true;
      if (b.delay.count() == 0) {
        for (Bytes& a : ans) out.push_back(std::move(a));
        return true;
      }
      std::lock_guard g(mu_);
      for (Bytes& a : ans)
        late_.push_back({std::chrono::steady_clock::now() + b.delay, addr, std::move(a)});
      cv_.notify_all();
      return true;
    };
  }

 private:
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::string addr;
    Bytes rpt;
  };

  // Classes answered here: Battery (level 80 %, health), Z-Wave Plus Info version 1.
  static bool Own(const Bytes& c, std::vector<Bytes>& out) {
    if (c[0] == 0x80) {
      if (c[1] == 0x02) out.push_back({0x80, 0x03, 0x50});
      if (c[1] == 0x04) out.push_back({0x80, 0x05, 0x64, 0x00, 0x00});
      return true;
    }
    if (c[0] == 0x5E) {
      if (c[1] == 0x01) out.push_back({0x5E, 0x02, 0x01, 0x05, 0x00, 0x07, 0x00, 0x07, 0x00});
      return true;
    }
    return false;
  }

  // A late answer of the device model's switch classes: switched off.
  static void LateSwitch(const Bytes& c, std::vector<Bytes>& out) {
    if ((c[0] == 0x20 || c[0] == 0x25 || c[0] == 0x26) && c[1] == 0x02)
      out.push_back({c[0], 0x03, 0x00});
  }

  void Run() {
    std::unique_lock g(mu_);
    while (!stop_) {
      if (late_.empty()) {
        cv_.wait(g);
        continue;
      }
      auto first = late_.begin();
      for (auto it = late_.begin(); it != late_.end(); ++it)
        if (it->due < first->due) first = it;
      if (first->due > std::chrono::steady_clock::now()) {
        const auto due = first->due;
        cv_.wait_until(g, due);  // the list may change meanwhile: looked at again
        continue;
      }
      Late l = *first;
      late_.erase(first);
      DeviceModels* dev = dev_;
      if (!dev) continue;
      // Sent without mu_ (the hook takes it under the device models' lock); Detach() waits.
      sending_ = true;
      g.unlock();
      dev->Push(l.addr, l.rpt);
      g.lock();
      sending_ = false;
      cv_.notify_all();
    }
  }

  ClassHook next_;
  std::mutex mu_;
  std::condition_variable cv_;
  DeviceModels* dev_ = nullptr;
  std::map<std::pair<std::string, uint8_t>, Behaviour> beh_;
  std::set<std::string> silent_;
  std::vector<Late> late_;
  bool stop_ = false;
  bool sending_ = false;
  std::thread thr_;  // last: starts once everything above exists
};

}  // namespace hubwarden::zipsim
