// Scripted network-management replies for the Z/IP gateway simulator: watches what the
// library sends to the gateway and, for each Z/IP packet whose command matches a script
// line, answers from the gateway with the line's reply. The reply's byte 2 echoes the
// request's sequence number (byte 2 of its command), or is offset from it to play a
// gateway that answers with the wrong number, or is kept as written.
//
// Header-only on top of Simulator's public interface (log, SendTo): nothing of the
// simulator's own code changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zipsim/resend.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// The command inside a Z/IP packet (after the header and any header extension).
inline bool ZipCommand(const Bytes& pkt, Bytes& cmd) {
  if (pkt.size() < 7 || pkt[0] != 0x23 || pkt[1] != 0x02 || !(pkt[3] & 0x40)) return false;
  size_t at = 7;
  if (pkt[3] & 0x80) {
    if (pkt.size() < 8) return false;
    at += pkt[7];
  }
  if (at > pkt.size()) return false;
  cmd.assign(pkt.begin() + static_cast<long>(at), pkt.end());
  return !cmd.empty();
}

class NmScript {
 public:
  enum class Seq { kEcho, kKeep };
  struct Line {
    uint8_t cls;
    uint8_t cmd;
    std::vector<Bytes> replies;  // sent in order, each with the sequence rule below
    Seq seq = Seq::kEcho;
    // Added to the echoed number of the reply with the same index (a gateway that answers
    // with a wrong number); missing entries are 0.
    std::vector<int> seq_offsets = {};
    bool once = true;  // the line is used up by its first match
  };
  struct Request {
    Bytes cmd;  // the command the library sent
    std::string peer;
  };

  NmScript(Simulator& sim, std::string gateway, bool dtls)
      : sim_(sim), gw_(std::move(gateway)), dtls_(dtls), thr_([this] { Run(); }) {}
  ~NmScript() {
    stop_ = true;
    thr_.join();
  }
  NmScript(const NmScript&) = delete;
  NmScript& operator=(const NmScript&) = delete;

  void Add(Line l) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(l));
  }
  // Replies with `reply` (byte 2 = the request's sequence number) to the next (cls, cmd).
  void Reply(uint8_t cls, uint8_t cmd, Bytes reply) { Add(Line{cls, cmd, {std::move(reply)}}); }

  // What the gateway had received when asked: the script reads the simulator's log on its
  // own thread, so this first waits (30 s at most) until it has read that far.
  std::vector<Request> Requests() {
    const size_t logged = sim_.Log().size();
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(30), [&] { return read_ >= logged || stop_; });
    return requests_;
  }
  // Waits for the n-th (1-based) network-management request the library sent.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void Run() {
    Arrivals in(sim_);
    while (!stop_) {
      for (const LogEntry& e : in.Next(stop_, std::chrono::milliseconds(100))) {
        if (e.local != gw_) continue;
        Bytes cmd;
        if (!ZipCommand(e.data, cmd) || cmd.size() < 2) continue;
        Handle(cmd, e.peer);
      }
      {
        std::lock_guard g(mu_);
        read_ = in.read();
      }
      cv_.notify_all();
    }
  }

  void Handle(const Bytes& cmd, const std::string& peer) {
    std::vector<Bytes> out;
    {
      std::lock_guard g(mu_);
      requests_.push_back({cmd, peer});
      for (size_t i = 0; i < lines_.size(); i++) {
        Line& l = lines_[i];
        if (l.cls != cmd[0] || l.cmd != cmd[1]) continue;
        for (size_t k = 0; k < l.replies.size(); k++) {
          Bytes r = l.replies[k];
          const int off = k < l.seq_offsets.size() ? l.seq_offsets[k] : 0;
          if (l.seq == Seq::kEcho && r.size() >= 3 && cmd.size() >= 3)
            r[2] = static_cast<uint8_t>(cmd[2] + off);
          out.push_back(std::move(r));
        }
        if (l.once) lines_.erase(lines_.begin() + static_cast<long>(i));
        break;
      }
    }
    cv_.notify_all();
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos) return;
    const std::string ip = peer.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
    uint8_t zip_seq = 0x40;
    for (const Bytes& r : out)
      sim_.SendTo(gw_, ip, port, codec::Packet(r, zip_seq++, false), dtls_);
  }

  Simulator& sim_;
  const std::string gw_;
  const bool dtls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::vector<Request> requests_;
  size_t read_ = 0;  // log entries the script has read
  std::atomic<bool> stop_{false};
  std::thread thr_;  // last: starts once everything above exists
};

}  // namespace hubwarden::zipsim
