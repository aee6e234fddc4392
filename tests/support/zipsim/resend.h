// A packet a node receives again, byte for byte: when an acknowledgement comes late (a loaded
// machine) the library's frame layer sends the packet it holds once more, with the same
// sequence number. Tests that count or order the commands a node received count such a resend
// once; tests of the retransmission itself read the whole log.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// Remembers, per receiving address, the last packet that asked for an acknowledgement.
class ResendFilter {
 public:
  // True when `in`, received at `at`, repeats that address's last such packet. Sequence
  // numbers move on with every new packet, so a new command never equals the last one.
  bool Again(const std::string& at, const Bytes& in) {
    if (!codec::WantsAck(in)) return false;
    Bytes& last = last_[at];
    if (last == in) return true;
    last = in;
    return false;
  }

 private:
  std::map<std::string, Bytes> last_;
};

// A model thread's reading of the log: the datagrams received since its last read (plain or
// DTLS, at any simulated address), a resend once. Each read copies only the entries it has not
// seen.
class Arrivals {
 public:
  explicit Arrivals(Simulator& sim) : sim_(sim) {}

  // Waits up to `wait` for entries not yet read (or for `stop`); the received ones among them.
  std::vector<LogEntry> Next(const std::atomic<bool>& stop, std::chrono::milliseconds wait) {
    sim_.WaitLog([&](const std::vector<LogEntry>& log) { return log.size() > read_ || stop; },
                 wait);
    std::vector<LogEntry> fresh = sim_.LogFrom(read_);
    read_ += fresh.size();
    std::vector<LogEntry> in;
    for (LogEntry& e : fresh) {
      if (e.outgoing || (e.kind != "udp" && e.kind != "dtls")) continue;
      if (resends_.Again(e.local, e.data)) continue;  // acknowledged by the simulator, taken once
      in.push_back(std::move(e));
    }
    return in;
  }
  // Log entries read so far.
  size_t read() const { return read_; }

 private:
  Simulator& sim_;
  size_t read_ = 0;
  ResendFilter resends_;
};

// The log without the resends the simulated addresses received.
inline std::vector<LogEntry> WithoutResends(const std::vector<LogEntry>& log) {
  ResendFilter f;
  std::vector<LogEntry> out;
  out.reserve(log.size());
  for (const LogEntry& e : log) {
    const bool in = !e.outgoing && (e.kind == "udp" || e.kind == "dtls");
    if (!in || !f.Again(e.local, e.data)) out.push_back(e);
  }
  return out;
}

// Datagrams received at `at` (plain or DTLS), a resend once: Simulator::ReceivedAt without
// the copies.
inline std::vector<Bytes> ReceivedOnce(Simulator& sim, const std::string& at) {
  std::vector<Bytes> out;
  for (const LogEntry& e : WithoutResends(sim.Log()))
    if (!e.outgoing && e.local == at && (e.kind == "udp" || e.kind == "dtls"))
      out.push_back(e.data);
  return out;
}

}  // namespace hubwarden::zipsim
