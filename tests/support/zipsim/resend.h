// A packet a node receives again, byte for byte: when an acknowledgement comes late (a loaded
// machine) the library's frame layer sends the packet it holds once more, with the same
// sequence number. Tests that count or order the commands a node received count such a resend
// once; tests of the retransmission itself read the whole log.
#pragma once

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
