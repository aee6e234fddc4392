// A capture of the loopback's UDP traffic by dumpcap into a file, and tshark's reading of a
// DTLS capture with the pre-shared key: the decrypted payloads, one hex line per datagram.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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
  // `filter`: a capture filter, e.g. "udp and net 127.18.13.0/24". The capture also takes
  // the marks this object sends to its own socket on 127.0.0.1 (see Wait and Drain).
  LoCapture(const std::string& filter, const std::string& file)
      : file_(file), sock_(OwnSocket(port_)), dump_(Argv(filter, file, port_)) {}
  ~LoCapture() {
    if (sock_ >= 0) close(sock_);
  }
  LoCapture(const LoCapture&) = delete;
  LoCapture& operator=(const LoCapture&) = delete;

  // "" once dumpcap captures; else what it said, `denied` set when it lacked the privilege.
  // dumpcap says "Capturing on" before it opens the interface: a mark of ours, sent again
  // until one is in the file, shows that what follows is captured.
  std::string Wait(bool& denied) {
    denied = false;
    if (!dump_.Started()) return "dumpcap did not start";
    if (!dump_.WaitOutput("Capturing on")) {
      const std::string said = dump_.Output();
      denied = said.find("ermission") != std::string::npos;
      return said.empty() ? "dumpcap said nothing and did not start capturing" : said;
    }
    return Mark(std::chrono::milliseconds(200));
  }
  // Waits until everything sent on the loopback so far is in the file: dumpcap reads the
  // kernel's buffer late and drops what is still there when it is stopped. A mark goes
  // after the test's traffic and is awaited in the file (dumpcap writes the packets in the
  // order the loopback carried them). "" once there, else why not.
  std::string Drain() { return Mark(std::chrono::seconds(0)); }

 private:
  // Sends a mark (again every `resend`, when not zero) until one is in the file.
  std::string Mark(std::chrono::milliseconds resend, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (sock_ < 0) return "no socket for the capture's marks";
    static std::atomic<int> serial{0};
    const std::string mark = std::string(kMarkPrefix) + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_send = std::chrono::steady_clock::now();
    do {
      if (std::chrono::steady_clock::now() >= next_send) {
        if (sendto(sock_, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
          return "cannot send the capture's mark";
        next_send = resend.count() ? next_send + resend : end;
      }
      std::ifstream in(file_, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(mark) != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return "dumpcap did not write the capture's mark: " + dump_.Output();
  }
  static int OwnSocket(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
  }
  static std::vector<std::string> Argv(const std::string& filter, const std::string& file, uint16_t port) {
    const std::string p = std::to_string(port);
    return {"dumpcap", "-i", "lo", "-f",
            "(" + filter + ") or (udp and src host 127.0.0.1 and src port " + p + " and dst port " + p + ")",
            "-w", file};
  }

 public:
  static constexpr const char* kMarkPrefix = "hw-capture-mark-";

 private:
  std::string file_;
  uint16_t port_ = 0;
  int sock_ = -1;
  PeerProcess dump_;
};

// tshark's "data.data" fields of a DTLS capture read with the key (in hex), without the
// capture's own marks; its exit status (-1 when it did not end), its whole output in `out`.
inline int DtlsPayloads(const std::string& file, const std::string& psk_hex, std::string& out) {
  PeerProcess rd({"tshark", "-n", "-r", file, "-o", "dtls.psk:" + psk_hex, "-Y",
                  std::string("data.data && !(data.data contains \"") + LoCapture::kMarkPrefix + "\")", "-T", "fields",
                  "-e", "data.data"});
  const int rc = rd.Wait(std::chrono::seconds(60));
  out = rd.Output();
  return rc;
}
inline int DtlsPayloads(const std::string& file, const std::vector<uint8_t>& psk, std::string& out) {
  return DtlsPayloads(file, HexOf(psk), out);
}

}  // namespace hubwarden::zipsim
