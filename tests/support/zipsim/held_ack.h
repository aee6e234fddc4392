// The acknowledgement a node policy held back (AckPolicy::Silence), sent when the test says:
// for the first datagram that arrived at `at` ending with `cmd`, its acknowledgement goes
// from `at` back to the sender. False when there is no such datagram or it cannot be sent.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// The first datagram that arrived at `at` ending with `cmd`, or null.
inline const LogEntry* FindArrived(const std::vector<LogEntry>& log, const std::string& at,
                                   const Bytes& cmd) {
  for (const LogEntry& e : log) {
    if (e.outgoing || e.local != at || (e.kind != "udp" && e.kind != "dtls") ||
        e.data.size() < cmd.size() ||
        !std::equal(cmd.begin(), cmd.end(), e.data.end() - static_cast<long>(cmd.size())))
      continue;
    return &e;
  }
  return nullptr;
}

inline bool SendHeldAck(Simulator& sim, const std::string& at, const Bytes& cmd) {
  const std::vector<LogEntry> log = sim.Log();
  const LogEntry* e = FindArrived(log, at, cmd);
  if (!e) return false;
  const size_t colon = e->peer.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = static_cast<uint16_t>(std::stoi(e->peer.substr(colon + 1)));
  return sim.SendTo(at, e->peer.substr(0, colon), port, codec::AckFor(e->data), e->kind == "dtls");
}

}  // namespace hubwarden::zipsim
