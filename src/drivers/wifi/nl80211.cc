/*
 * Reads the wireless interfaces' state from the kernel over generic netlink. NetlinkBackend::Read
 * opens a fresh socket, looks up the nl80211 family number, dumps the interfaces, then asks for
 * the scan results and stations of each named one. Request sends a message and collects the
 * answers; ParseStream splits a datagram into messages, Attrs splits a message into attributes,
 * and ParseInterface, ParseBSS and ParseStation pick out the ones of interest. Parsed messages and
 * attributes point into the buffer they came from, so that buffer must outlive them. An error at
 * one of these steps fails the whole read.
 */
#include "drivers/wifi/nl80211.h"

#include <fmt/format.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_error.h"

namespace hubwarden::wifi {

namespace {

// memcpy reads the value at any alignment, in host byte order, which netlink uses for its headers.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Rounds up to a multiple of four, as netlink pads: 5 becomes 8, 8 stays 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One attribute: its type (without the nested/byte-order bits) and payload.
struct Attr {
  uint16_t type;
  const uint8_t* data;
  size_t len;
};

// The attributes of a buffer; a length that runs past the buffer is an error.
Result<std::vector<Attr>> Attrs(const uint8_t* p, size_t len) {
  std::vector<Attr> out;
  size_t at = 0;
  // `at` never exceeds `len` here, so the unsigned subtraction cannot wrap.
  while (len - at >= sizeof(nlattr)) {
    uint16_t alen = Load16(p + at);
    uint16_t type = Load16(p + at + 2) & NLA_TYPE_MASK;
    // The length counts the four-byte header, so a smaller one is malformed; a length of 0 would
    // keep the loop in place forever.
    if (alen < sizeof(nlattr) || alen > len - at) {
      return Fail(Errorf("netlink: attribute {} length {} out of bounds", type, alen));
    }
    out.push_back(Attr{type, p + at + sizeof(nlattr), alen - sizeof(nlattr)});
    at += Align4(alen);
    // The last attribute's padding may lie outside the buffer: 6 bytes left with a length of 6
    // advance by 8. Leaving here keeps `len - at` from wrapping round to a huge value.
    if (at > len) break;
  }
  return out;
}

Result<uint32_t> U32(const Attr& a) {
  if (a.len < 4) return Fail(Errorf("netlink: attribute {} too short for u32", a.type));
  return Load32(a.data);
}

// A NUL-terminated (or plain) text attribute.
std::string Text(const Attr& a) {
  const char* s = reinterpret_cast<const char*>(a.data);
  // Bounded by the payload, since the terminator may be absent.
  size_t n = strnlen(s, a.len);
  return std::string(s, n);
}

// The SSID element (id 0) of an information-element list.
std::string SSIDFromIEs(const uint8_t* p, size_t len) {
  size_t at = 0;
  while (len - at >= 2) {
    uint8_t id = p[at];
    uint8_t n = p[at + 1];
    // A cut-off element ends the walk, and the name stays empty. Otherwise each element is an id
    // byte, a length byte and that many bytes: 00 04 68 6F 6D 65 yields "home".
    if (n > len - at - 2) break;
    if (id == 0) return std::string(reinterpret_cast<const char*>(p + at + 2), n);
    at += 2 + size_t{n};
  }
  return {};
}

}  // namespace

Result<std::vector<GenlMessage>> ParseStream(const uint8_t* data, size_t len, bool* done) {
  std::vector<GenlMessage> out;
  size_t at = 0;
  while (len - at >= sizeof(nlmsghdr)) {
    uint32_t mlen = Load32(data + at);
    uint16_t type = Load16(data + at + 4);
    if (mlen < sizeof(nlmsghdr) || mlen > len - at) {
      return Fail(Errorf("netlink: message length {} out of bounds", mlen));
    }
    const uint8_t* body = data + at + sizeof(nlmsghdr);
    size_t blen = mlen - sizeof(nlmsghdr);
    if (type == NLMSG_DONE) {
      if (done) *done = true;
    } else if (type == NLMSG_ERROR) {
      if (blen < sizeof(int32_t)) return Fail(Error("netlink: short error message"));
      int32_t code;
      std::memcpy(&code, body, sizeof code);
      // The kernel sends a negative errno, so -code is the usual positive one: -19 is reported as
      // errno 19, ENODEV. Code 0 is an acknowledgement and adds no message.
      if (code != 0) return Fail(ErrnoError("netlink receive", -code));
    } else if (type != NLMSG_NOOP && type != NLMSG_OVERRUN) {
      if (blen < GENL_HDRLEN) return Fail(Error("netlink: short generic message"));
      // The generic header is four bytes, the command first. The attribute pointer stays inside
      // `data` and must not be used once that buffer is reused.
      out.push_back(GenlMessage{type, body[0], body + GENL_HDRLEN, blen - GENL_HDRLEN});
    }
    at += NLMSG_ALIGN(mlen);
    if (at > len) break;
  }
  return out;
}

// Attributes of other types are skipped and absent ones leave the field at its default, so an
// interface without a name comes back with an empty one.
Result<InterfaceInfo> ParseInterface(const uint8_t* attrs, size_t len) {
  auto list = Attrs(attrs, len);
  if (!list) return Fail(list.error());
  InterfaceInfo info;
  for (const Attr& a : *list) {
    switch (a.type) {
      case NL80211_ATTR_IFINDEX: {
        auto v = U32(a);
        if (!v) return Fail(v.error());
        info.index = *v;
        break;
      }
      case NL80211_ATTR_IFNAME:
        info.name = Text(a);
        break;
      case NL80211_ATTR_MAC:
        if (a.len != 6) return Fail(Errorf("netlink: MAC of {} bytes", a.len));
        info.mac.assign(reinterpret_cast<const char*>(a.data), a.len);
        break;
      default:
        break;
    }
  }
  return info;
}

Result<BSSInfo> ParseBSS(const uint8_t* attrs, size_t len) {
  auto list = Attrs(attrs, len);
  if (!list) return Fail(list.error());
  BSSInfo bss;
  for (const Attr& outer : *list) {
    // The wanted values are nested inside this outer attribute, so its payload is split by Attrs a
    // second time.
    if (outer.type != NL80211_ATTR_BSS) continue;
    auto inner = Attrs(outer.data, outer.len);
    if (!inner) return Fail(inner.error());
    for (const Attr& a : *inner) {
      switch (a.type) {
        case NL80211_BSS_FREQUENCY: {
          auto v = U32(a);
          if (!v) return Fail(v.error());
          bss.frequency = static_cast<int32_t>(*v);
          break;
        }
        case NL80211_BSS_SEEN_MS_AGO: {
          auto v = U32(a);
          if (!v) return Fail(v.error());
          // Milliseconds to nanoseconds, widened first since the product can outgrow 32 bits: 5000
          // ms becomes 5,000,000,000.
          bss.last_seen = static_cast<int64_t>(*v) * 1'000'000;
          break;
        }
        case NL80211_BSS_STATUS: {
          auto v = U32(a);
          if (!v) return Fail(v.error());
          bss.associated = *v == NL80211_BSS_STATUS_ASSOCIATED;
          break;
        }
        case NL80211_BSS_INFORMATION_ELEMENTS:
          bss.ssid = SSIDFromIEs(a.data, a.len);
          break;
        default:
          break;
      }
    }
  }
  return bss;
}

Result<StationInfo> ParseStation(const uint8_t* attrs, size_t len) {
  auto list = Attrs(attrs, len);
  if (!list) return Fail(list.error());
  StationInfo st;
  for (const Attr& outer : *list) {
    if (outer.type == NL80211_ATTR_MAC) {
      if (outer.len != 6) return Fail(Errorf("netlink: MAC of {} bytes", outer.len));
      st.mac.assign(reinterpret_cast<const char*>(outer.data), outer.len);
      continue;
    }
    if (outer.type != NL80211_ATTR_STA_INFO) continue;
    auto inner = Attrs(outer.data, outer.len);
    if (!inner) return Fail(inner.error());
    for (const Attr& a : *inner) {
      switch (a.type) {
        case NL80211_STA_INFO_SIGNAL:
          if (a.len < 1) return Fail(Error("netlink: empty signal"));
          // The byte is a signed dBm value: 0xC4 is 196 unsigned and -60 as int8_t.
          st.signal = static_cast<int8_t>(a.data[0]);
          break;
        case NL80211_STA_INFO_CONNECTED_TIME: {
          auto v = U32(a);
          if (!v) return Fail(v.error());
          // Seconds here, while the inactive time below comes in milliseconds; both are stored as
          // nanoseconds.
          st.connected = static_cast<int64_t>(*v) * 1'000'000'000;
          break;
        }
        case NL80211_STA_INFO_INACTIVE_TIME: {
          auto v = U32(a);
          if (!v) return Fail(v.error());
          st.inactive = static_cast<int64_t>(*v) * 1'000'000;
          break;
        }
        default:
          break;
      }
    }
  }
  return st;
}

namespace {

// A generic-netlink socket; requests are sent one at a time and their answers read to the
// end (or the first error).
class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return ErrnoError("netlink socket", errno);
    timeval tv{5, 0};  // a kernel that never answers does not hold the refresh for good
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A zero port id lets the kernel choose a free one.
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return ErrnoError("netlink bind", errno);
    }
    return {};
  }

  // Sends one request (type, flags, command, attributes) and collects every answer.
  Result<std::vector<std::vector<uint8_t>>> Request(uint16_t type, uint16_t flags, uint8_t cmd,
                                                    const std::vector<uint8_t>& attrs) {
    // One buffer holds the netlink header, the generic header and the attributes; the vector
    // zero-fills it, which covers the header fields not set below.
    std::vector<uint8_t> msg(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = type;
    // A dump ends with NLMSG_DONE; a plain request asks for an acknowledgement.
    h->nlmsg_flags =
        static_cast<uint16_t>(NLM_F_REQUEST | flags | ((flags & NLM_F_DUMP) ? 0 : NLM_F_ACK));
    h->nlmsg_seq = ++seq_;
    auto* g = reinterpret_cast<genlmsghdr*>(msg.data() + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = 1;
    std::memcpy(msg.data() + NLMSG_HDRLEN + GENL_HDRLEN, attrs.data(), attrs.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return Fail(ErrnoError("netlink send", errno));
    }
    std::vector<std::vector<uint8_t>> answers;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      // Peeking with MSG_TRUNC returns the datagram's full length and leaves it queued, so the
      // buffer can grow before the real read; a datagram read into a smaller buffer would lose its
      // tail.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_PEEK | MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("netlink receive", errno));
      }
      if (static_cast<size_t>(n) > buf.size()) buf.resize(static_cast<size_t>(n));
      n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("netlink receive", errno));
      }
      bool done = false;
      bool acked = false;
      size_t len = static_cast<size_t>(n);
      // An acknowledgement (an error message with code 0) of a request without a dump
      // ends it too.
      for (size_t at = 0; len - at >= sizeof(nlmsghdr);) {
        uint32_t mlen = Load32(buf.data() + at);
        uint16_t mtype = Load16(buf.data() + at + 4);
        if (mlen < sizeof(nlmsghdr) || mlen > len - at) break;
        if (mtype == NLMSG_ERROR) acked = true;
        at += NLMSG_ALIGN(mlen);
      }
      // A nonzero error code leaves through this failure, so when the loop reaches the test below,
      // `acked` stands for code 0.
      auto parsed = ParseStream(buf.data(), len, &done);
      if (!parsed) return Fail(parsed.error());
      for (const GenlMessage& m : *parsed) {
        // Copied, because the next datagram overwrites `buf`.
        answers.emplace_back(m.attrs, m.attrs + m.attrs_len);
      }
      if (done || acked) break;
    }
    return answers;
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The length field leaves out the padding: a 5-byte payload gets length 9 and takes 12 bytes.
// `out` must start at a multiple of four in size, which the padding of the previous attribute
// ensures.
void PutAttr(std::vector<uint8_t>& out, uint16_t type, const void* data, size_t len) {
  nlattr a{static_cast<uint16_t>(sizeof(nlattr) + len), type};
  const auto* ap = reinterpret_cast<const uint8_t*>(&a);
  out.insert(out.end(), ap, ap + sizeof a);
  const auto* dp = static_cast<const uint8_t*>(data);
  out.insert(out.end(), dp, dp + len);
  out.resize(Align4(out.size()), 0);
}

class NetlinkBackend final : public Backend {
 public:
  Result<std::vector<InterfaceInfo>> Read() override {
    Socket s;
    if (Error err = s.Open()) return Fail(err);
    auto family = Family(s);
    if (!family) return Fail(family.error());
    auto ifaces = s.Request(*family, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, {});
    if (!ifaces) return Fail(Wrap(ifaces.error(), "nl80211 interfaces"));
    std::vector<InterfaceInfo> out;
    for (const auto& m : *ifaces) {
      auto info = ParseInterface(m.data(), m.size());
      if (!info) return Fail(info.error());
      if (info->name.empty()) continue;
      std::vector<uint8_t> attrs;
      // Narrows the scan and station dumps below to this interface.
      PutAttr(attrs, NL80211_ATTR_IFINDEX, &info->index, sizeof info->index);
      auto scans = s.Request(*family, NLM_F_DUMP, NL80211_CMD_GET_SCAN, attrs);
      if (!scans) return Fail(Wrapf(scans.error(), "bss of {}", info->name));
      bool found = false;
      for (const auto& sm : *scans) {
        auto bss = ParseBSS(sm.data(), sm.size());
        if (!bss) return Fail(bss.error());
        if (bss->associated) {
          info->bss = *bss;
          found = true;
          break;
        }
      }
      // A named interface without an associated network fails the whole read, and Driver::Update
      // then empties its list.
      if (!found) return Fail(Errorf("bss of {}: not associated", info->name));
      auto stations = s.Request(*family, NLM_F_DUMP, NL80211_CMD_GET_STATION, attrs);
      if (!stations) return Fail(Wrapf(stations.error(), "stations of {}", info->name));
      for (const auto& st : *stations) {
        auto station = ParseStation(st.data(), st.size());
        if (!station) return Fail(station.error());
        info->stations.push_back(std::move(*station));
      }
      out.push_back(std::move(*info));
    }
    return out;
  }

 private:
  static Result<uint16_t> Family(Socket& s) {
    std::vector<uint8_t> attrs;
    static constexpr char kName[] = NL80211_GENL_NAME;
    // sizeof counts the terminating NUL, which belongs to the name on the wire: 7 characters, 8
    // bytes.
    PutAttr(attrs, CTRL_ATTR_FAMILY_NAME, kName, sizeof kName);
    // The kernel gives the family its number at run time, so it is asked for by name; the result
    // is the message type of the later requests. Flags of 0 make Request end at the
    // acknowledgement.
    auto answers = s.Request(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, attrs);
    if (!answers) return Fail(Wrap(answers.error(), "nl80211 family"));
    for (const auto& m : *answers) {
      auto list = Attrs(m.data(), m.size());
      if (!list) return Fail(list.error());
      for (const Attr& a : *list) {
        if (a.type == CTRL_ATTR_FAMILY_ID && a.len >= 2) return Load16(a.data);
      }
    }
    return Fail(Error("nl80211 family: no identifier"));
  }
};

}  // namespace

std::shared_ptr<Backend> NewNetlinkBackend() { return std::make_shared<NetlinkBackend>(); }

}  // namespace hubwarden::wifi
