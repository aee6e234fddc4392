// The acknowledgement a node policy held back (AckPolicy::Silence), sent when the test says:
// for the first datagram that arrived at `at` ending with `cmd`, its acknowledgement goes
// from `at` back to the sender. False when there is no such datagram or it cannot be sent.
#pragma once

#include <algorithm>
#include <string>

#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

inline bool SendHeldAck(Simulator& sim, const std::string& at, const Bytes& cmd) {
  for (const LogEntry& e : sim.Log()) {
    if (e.outgoing || e.local != at || (e.kind != "udp" && e.kind != "dtls") || e.data.size() < cmd.size() ||
        !std::equal(cmd.begin(), cmd.end(), e.data.end() - static_cast<long>(cmd.size())))
      continue;
    const size_t colon = e.peer.rfind(':');
    if (colon == std::string::npos) return false;
    const auto port = static_cast<uint16_t>(std::stoi(e.peer.substr(colon + 1)));
    return sim.SendTo(at, e.peer.substr(0, colon), port, codec::AckFor(e.data), e.kind == "dtls");
  }
  return false;
}

}  // namespace hubwarden::zipsim
