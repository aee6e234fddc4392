// A capture of the loopback's UDP traffic by dumpcap into a file, and tshark's reading of a
// DTLS capture with the pre-shared key: the decrypted payloads, one hex line per datagram.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zipsim/peer_process.h"

namespace hubwarden::zipsim {

class LoCapture {
 public:
  // `filter`: a capture filter, e.g. "udp and net 127.18.13.0/24".
  LoCapture(const std::string& filter, const std::string& file)
      : dump_({"dumpcap", "-i", "lo", "-f", filter, "-w", file}) {}
  // "" once dumpcap captures; else what it said, `denied` set when it lacked the privilege.
  std::string Wait(bool& denied) {
    denied = false;
    if (!dump_.Started()) return "dumpcap did not start";
    if (dump_.WaitOutput("Capturing on")) return "";
    denied = dump_.Output().find("ermission") != std::string::npos;
    return dump_.Output();
  }

 private:
  PeerProcess dump_;
};

// tshark's "data.data" fields of a DTLS capture read with `psk`; its exit status (-1 when it
// did not end), its whole output in `out`.
inline int DtlsPayloads(const std::string& file, const std::vector<uint8_t>& psk, std::string& out) {
  PeerProcess rd({"tshark", "-n", "-r", file, "-o", "dtls.psk:" + HexOf(psk), "-Y", "data.data", "-T", "fields",
                  "-e", "data.data"});
  const int rc = rd.Wait(std::chrono::seconds(60));
  out = rd.Output();
  return rc;
}

}  // namespace hubwarden::zipsim
