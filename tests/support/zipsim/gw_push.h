// Frames a gateway sends on its own (SmartStart and inclusion reports, provisioning-list
// entries, status frames of inclusions it runs itself) pushed to a client, and the bytes
// of the S2 inclusion reports and provisioning-list answers the tests script.
//
// Header-only on top of the simulator's public interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// Sends cmd from the gateway address gw to peer ("ip:port", as the scripted replies' log
// names it) as one unsolicited Z/IP packet.
inline bool GwPush(Simulator& sim, const std::string& gw, const std::string& peer, const Bytes& cmd,
                   bool dtls, uint8_t zip_seq = 0x70) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
  return sim.SendTo(gw, peer.substr(0, colon), port, codec::Packet(cmd, zip_seq, false), dtls);
}

// A DSK of 16 bytes from its eight groups.
inline Bytes DskBytes(const std::vector<uint16_t>& groups) {
  Bytes b;
  for (uint16_t g : groups) {
    b.push_back(static_cast<uint8_t>(g >> 8));
    b.push_back(static_cast<uint8_t>(g));
  }
  b.resize(16, 0);
  return b;
}

// Node Add Keys Report {seq, client-side authentication request, requested keys}.
inline Bytes S2KeysReport(uint8_t seq, bool csa, uint8_t keys) {
  return {0x34, 0x11, seq, static_cast<uint8_t>(csa ? 0x01 : 0x00), keys};
}
// Node Add DSK Report {seq, input DSK length, DSK}.
inline Bytes S2DskReport(uint8_t seq, uint8_t input_len, const Bytes& dsk) {
  Bytes b{0x34, 0x13, seq, input_len};
  b.insert(b.end(), dsk.begin(), dsk.end());
  return b;
}
// Node Add Status of a node with its classes; with keys, the granted keys and no key
// exchange failure.
inline Bytes NodeAddStatus(uint8_t seq, uint8_t status, uint8_t node, const Bytes& classes,
                           int keys = -1) {
  Bytes b{0x34, 0x02, seq,  status, 0x00, node, static_cast<uint8_t>(6 + classes.size()),
          0x80, 0x00, 0x04, 0x10,   0x01};
  b.insert(b.end(), classes.begin(), classes.end());
  if (keys >= 0) {
    b.push_back(static_cast<uint8_t>(keys));
    b.push_back(0x00);
  }
  return b;
}
// SmartStart join started / included node information {seq, DSK length, DSK}.
inline Bytes DskPush(uint8_t cmd, const Bytes& dsk) {
  Bytes b{0x34, cmd, 0x00, 0x10};
  b.insert(b.end(), dsk.begin(), dsk.end());
  return b;
}
// Provisioning List Iteration Report {seq, remaining, DSK (empty: none), TLVs}.
inline Bytes PlIterReport(uint8_t seq, uint8_t remaining, const Bytes& dsk, const Bytes& tlvs) {
  Bytes b{0x78, 0x04, seq, remaining, static_cast<uint8_t>(dsk.size())};
  b.insert(b.end(), dsk.begin(), dsk.end());
  b.insert(b.end(), tlvs.begin(), tlvs.end());
  return b;
}
// Provisioning List Report {seq, DSK, TLVs}.
inline Bytes PlReport(uint8_t seq, const Bytes& dsk, const Bytes& tlvs) {
  Bytes b{0x78, 0x06, seq, static_cast<uint8_t>(dsk.size())};
  b.insert(b.end(), dsk.begin(), dsk.end());
  b.insert(b.end(), tlvs.begin(), tlvs.end());
  return b;
}

}  // namespace hubwarden::zipsim
