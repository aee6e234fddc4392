// A capture of the loopback's UDP traffic by dumpcap into a file, and tshark's reading of a
// DTLS capture with the pre-shared key: the decrypted payloads, one hex line per datagram.
//
// A loopback capture (`HW_LO_CAPTURE`, `tests/support/zipsim/lo_capture.h`) counts as started once
// a marker datagram of its own is in its file (dumpcap says "Capturing on" before it opens the
// interface), and `dump.Flush()` waits for another before the capture stops; `DtlsPayloads` leaves
// the markers out.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/require.h"
#include "zipsim/peer_process.h"

// In a test body: needs dumpcap and tshark, then starts `var` capturing; a capture that
// cannot start fails the test (without the privilege it is skipped outside CI).
#define HW_LO_CAPTURE(var, filter, file)                          \
  HW_REQUIRE_PROGRAM("dumpcap");                                  \
  HW_REQUIRE_PROGRAM("tshark");                                   \
  ::hubwarden::zipsim::LoCapture var((filter), (file));           \
  do {                                                            \
    bool hw_denied_ = false;                                      \
    const std::string hw_why_ = var.Wait(hw_denied_);             \
    if (!hw_why_.empty() && hw_denied_) HW_SKIP_OR_FAIL(hw_why_); \
    if (!hw_why_.empty()) FAIL() << hw_why_;                      \
  } while (false)

namespace hubwarden::zipsim {

class LoCapture {
 public:
  // `filter`: a capture filter, e.g. "udp and net 127.18.13.0/24". The capture also takes
  // its own markers: datagrams from 127.0.0.1 to 127.0.0.1's discard port.
  LoCapture(const std::string& filter, const std::string& file)
      : file_(file),
        dump_({"dumpcap", "-i", "lo", "-f",
               "(" + filter + ") or (udp dst port 9 and src host 127.0.0.1)", "-w", file}) {}
  // "" once dumpcap captures into the file; else what it said, `denied` set when it lacked
  // the privilege. dumpcap says "Capturing on" before it has opened the interface, so the
  // capture counts as started once a marker sent after that is in the file.
  std::string Wait(bool& denied) {
    denied = false;
    if (!dump_.Started()) return "dumpcap did not start";
    if (dump_.WaitOutput("Capturing on")) return Mark();
    const std::string said = dump_.Output();
    denied = said.find("ermission") != std::string::npos;
    return said.empty() ? "dumpcap said nothing and did not start capturing" : said;
  }
  // Returns once everything sent before it is in the file: dumpcap hands packets over in
  // blocks and writes the file at its own pace, so a capture stopped right after the last
  // send may lose the end of the exchange. "" or why the marker did not come.
  std::string Flush() { return Mark(); }

 private:
  // Sends a marker datagram (again every 100 ms) until tshark reads it from the file (60 s).
  std::string Mark() {
    static std::atomic<int> seq{0};
    const std::string mark =
        "hw-capture-mark-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket for the capture's marker";
    sa.sin_port = htons(9);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    std::string said;
    while (!seen && std::chrono::steady_clock::now() < end) {
      (void)!sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      PeerProcess rd({"tshark", "-n", "-r", file_, "-Y", "frame contains \"" + mark + "\"", "-T",
                      "fields", "-e", "udp.dstport"});
      rd.Wait(std::chrono::seconds(60));
      said = rd.Output();
      seen = said.find("\n9\n") != std::string::npos || said.rfind("9\n", 0) == 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
    return seen ? "" : "the capture's marker did not reach the file: " + said;
  }

  std::string file_;
  PeerProcess dump_;
};

// tshark's "data.data" fields of a DTLS capture read with the key (in hex), the capture's
// markers left out; its exit status (-1 when it did not end), its whole output in `out`.
inline int DtlsPayloads(const std::string& file, const std::string& psk_hex, std::string& out) {
  PeerProcess rd({"tshark", "-n", "-r", file, "-o", "dtls.psk:" + psk_hex, "-Y",
                  "data.data and not udp.dstport == 9", "-T", "fields", "-e", "data.data"});
  const int rc = rd.Wait(std::chrono::seconds(60));
  out = rd.Output();
  return rc;
}
inline int DtlsPayloads(const std::string& file, const std::vector<uint8_t>& psk,
                        std::string& out) {
  return DtlsPayloads(file, HexOf(psk), out);
}

}  // namespace hubwarden::zipsim
