// A capture of the loopback's UDP traffic by dumpcap into a file, and tshark's reading of a
// DTLS capture with the pre-shared key: the decrypted payloads, one hex line per datagram.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/require.h"
#include "zipsim/peer_process.h"

// In a test body: needs dumpcap and tshark, then starts `var` capturing; a capture that
// cannot start fails the test (without the privilege it is skipped outside CI).
#define HW_LO_CAPTURE(var, filter, file)                       \
  HW_REQUIRE_PROGRAM("dumpcap");                               \
  HW_REQUIRE_PROGRAM("tshark");                                \
  ::hubwarden::zipsim::LoCapture var((filter), (file));        \
  do {                                                         \
    bool hw_denied_ = false;                                   \
    const std::string hw_why_ = var.Wait(hw_denied_);          \
    if (!hw_why_.empty() && hw_denied_) HW_SKIP_OR_FAIL(hw_why_); \
    if (!hw_why_.empty()) FAIL() << hw_why_;                   \
  } while (false)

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
    const std::string said = dump_.Output();
    denied = said.find("ermission") != std::string::npos;
    return said.empty() ? "dumpcap said nothing and did not start capturing" : said;
  }

 private:
  PeerProcess dump_;
};

// tshark's "data.data" fields of a DTLS capture read with the key (in hex); its exit status
// (-1 when it did not end), its whole output in `out`.
inline int DtlsPayloads(const std::string& file, const std::string& psk_hex, std::string& out) {
  PeerProcess rd({"tshark", "-n", "-r", file, "-o", "dtls.psk:" + psk_hex, "-Y", "data.data", "-T", "fields",
                  "-e", "data.data"});
  const int rc = rd.Wait(std::chrono::seconds(60));
  out = rd.Output();
  return rc;
}
inline int DtlsPayloads(const std::string& file, const std::vector<uint8_t>& psk, std::string& out) {
  return DtlsPayloads(file, HexOf(psk), out);
}

}  // namespace hubwarden::zipsim
