// Loopback ranges for the tests that bind the fixed Z/IP ports (4123, 41230) on one address
// per simulated gateway or node. A test names its ranges as it likes ("127.16.3." or
// "127.0.50.1", one /24 per case so that its own cases never meet); the process maps each
// /24 it names to one of 127.128.0.0/9 that no other process on the machine (in this
// network namespace) holds, so that the cases of one run, other test programs and a second
// checkout's run at the same time never bind the same address. A /24 is held by an abstract
// Unix socket of its own name, which the kernel releases when the process ends; which /24 a
// name gets is derived from the process id, the next free one when that is held.
//
// TestNet("127.a.b.") is the mapped prefix "127.p.q."; TestAddr("127.a.b.h") the mapped
// address (also inside "::ffff:127.a.b.h"); addresses outside 127.0.0.0/8 and those of
// 127.0.0.0/24 (127.0.0.1, where the library's own sockets listen) are returned unchanged.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hubwarden::zipsim {

namespace test_net_detail {

constexpr uint32_t kSlots = 1u << 15;  // the /24s of 127.128.0.0/9

// Claims slot s for this process; false when another process holds it.
inline bool ClaimSlot(uint32_t s) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, no file.
  const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "hubwarden-zipnet-%u", s);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return false;
  }
  return true;  // the socket stays open until the process ends
}

struct Nets {
  std::mutex mu;
  std::map<uint32_t, uint32_t> nets;  // logical /24 (a << 8 | b) -> physical (p << 8 | q)
};
inline Nets& State() {
  static Nets* n = new Nets;  // kept to the end: threads may map while the process exits
  return *n;
}

// Whether the physical /24 p << 8 | q is one this process holds.
inline bool Held(uint32_t physical) {
  Nets& st = State();
  std::lock_guard l(st.mu);
  for (auto& [from, to] : st.nets)
    if (to == physical) return true;
  return false;
}

// The physical /24 for the logical one.
inline uint32_t Map(uint32_t logical) {
  Nets& st = State();
  std::lock_guard l(st.mu);
  auto* nets = &st.nets;
  if (auto it = nets->find(logical); it != nets->end()) return it->second;
  // Spread the start points of processes with neighbouring ids.
  const uint32_t start =
      (static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(nets->size())) %
      kSlots;
  for (uint32_t i = 0; i < kSlots; i++) {
    const uint32_t s = (start + i) % kSlots;
    if (ClaimSlot(s)) return (*nets)[logical] = s | 0x8000u;  // a slot held here fails too
  }
  throw std::runtime_error("no free loopback /24 in 127.128.0.0/9");
}

// Parses "a.b.c.d" at `at`; the length parsed or 0.
inline size_t ParseQuad(std::string_view s, size_t at, uint32_t (&q)[4]) {
  size_t i = at;
  for (int k = 0; k < 4; k++) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      i++;
    }
    const size_t begin = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - begin < 3)
      v = v * 10 + static_cast<uint32_t>(s[i++] - '0');
    if (i == begin || v > 255) return 0;
    q[k] = v;
  }
  return i - at;
}

}  // namespace test_net_detail

// "127.a.b.h" (or with a "::ffff:" prefix) mapped to this process's /24 for 127.a.b.
inline std::string TestAddr(std::string_view addr) {
  const size_t at = addr.rfind(':') == std::string_view::npos ? 0 : addr.rfind(':') + 1;
  uint32_t q[4];
  const size_t n = test_net_detail::ParseQuad(addr, at, q);
  if (n == 0 || at + n != addr.size() || q[0] != 127 || (q[1] == 0 && q[2] == 0))
    return std::string(addr);
  if (q[1] >= 128 && test_net_detail::Held(q[1] << 8 | q[2]))
    return std::string(addr);  // mapped already
  const uint32_t p = test_net_detail::Map(q[1] << 8 | q[2]);
  return std::string(addr.substr(0, at)) + "127." + std::to_string(p >> 8) + "." +
         std::to_string(p & 0xFF) + "." + std::to_string(q[3]);
}

// "127.a.b." mapped to this process's "127.p.q.".
inline std::string TestNet(std::string_view prefix) {
  const std::string a = TestAddr(std::string(prefix) + "0");
  return a.substr(0, a.size() - 1);
}

// The four bytes of TestAddr(addr) (an IPv4 address).
inline std::array<uint8_t, 4> TestAddrBytes(std::string_view addr) {
  std::array<uint8_t, 4> b{};
  if (inet_pton(AF_INET, TestAddr(addr).c_str(), b.data()) != 1)
    throw std::invalid_argument(std::string(addr));
  return b;
}

}  // namespace hubwarden::zipsim
