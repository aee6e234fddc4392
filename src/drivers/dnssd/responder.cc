/*
 * Claims one service name on the local network, then answers questions about it from a prebuilt
 * set of records, all from a single poll loop in Serve. Open creates the sockets and the wake
 * eventfd and fills ifaces_ and addrs_, so it has to succeed, and the entry has to be set, before
 * Serve builds records_. A turn of the loop deals with a conflict, a due probe or announcement and
 * a due rescan, then waits and passes readable sockets to Handle. Handle reports back through
 * conflict_, while probing_ tells it whether to watch for conflicts or to answer.
 */
#include "drivers/dnssd/responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "base/errno_error.h"

namespace hubwarden::dnssd {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 5353;
constexpr uint32_t kSharedTTL = 4500;
constexpr uint32_t kUniqueTTL = 120;
constexpr uint32_t kLegacyTTL = 10;
constexpr auto kRescan = 30s;  // interfaces and addresses are looked at again this often

// Splits each part at its dots and drops empty pieces, so {"_kdswgw._tcp", "local."} gives the
// labels "_kdswgw", "_tcp", "local".
Name Labels(std::initializer_list<std::string_view> parts) {
  Name n;
  for (auto p : parts) {
    size_t at = 0;
    // A part with dots ("_kdswgw._tcp") is several labels; an instance name is one label.
    while (at <= p.size()) {
      size_t dot = p.find('.', at);
      std::string_view l = p.substr(at, dot == std::string_view::npos ? p.npos : dot - at);
      if (!l.empty()) n.emplace_back(l);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  return n;
}

// The label goes in whole, so an instance name keeps its dots and spaces; Labels would break it
// apart.
Name Join(const std::string& label, const Name& rest) {
  Name n{label};
  n.insert(n.end(), rest.begin(), rest.end());
  return n;
}

Record Make(Name name, uint16_t type, bool unique, uint32_t ttl, std::vector<uint8_t> rdata,
            Name target = {}) {
  Record r;
  r.Name = std::move(name);
  r.Type = type;
  // Unique records get class 0x8001, shared ones 0x0001. The flush bit makes receivers drop other
  // data held for the same name and type, so it must stay off the PTR records, which several hosts
  // can hold at once.
  r.Klass = kClassIN | (unique ? kCacheFlush : 0);
  r.TTL = ttl;
  r.RData = std::move(rdata);
  r.Target = std::move(target);
  return r;
}

// Class and TTL are left out, so a copy that differs only in the flush bit or in its remaining
// lifetime still counts as the same record.
bool SameRecord(const Record& a, const Record& b) {
  return a.Type == b.Type && SameName(a.Name, b.Name) && a.RData == b.RData;
}

// Keeps a record from going out twice when several questions in one query lead to it, such as PTR
// and ANY for the service name.
void AddOnce(std::vector<Record>& list, const Record& r) {
  for (const auto& x : list) {
    if (SameRecord(x, r)) return;
  }
  list.push_back(r);
}

}  // namespace

std::string HostLabel() {
  char buf[256] = {};
  // The size passed is one less than the buffer, so the last byte stays zero and the text is
  // terminated even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "hubwarden";
  std::string h(buf);
  return h.substr(0, h.find('.'));
}

Error ValidateEntry(const ServiceEntry& entry) {
  if (entry.Instance.empty()) return Error("missing service instance name");
  // A DNS label holds at most 63 bytes. This counts bytes, so a name with non-ASCII letters
  // reaches the limit with fewer characters.
  if (entry.Instance.size() > 63) return Error("service instance name too long");
  if (entry.Service.empty()) return Error("missing service name");
  return {};
}

// Every call derives all names and records anew, so a change of instance name or addresses takes
// effect by replacing the whole set.
RecordSet RecordSet::Build(const ServiceEntry& entry,
                           const std::vector<std::vector<uint8_t>>& addrs) {
  RecordSet s;
  const std::string host = entry.Host.empty() ? HostLabel() : entry.Host;
  s.Service = Labels({entry.Service, entry.Domain});
  s.Instance = Join(entry.Instance, s.Service);
  s.Host = Labels({host, entry.Domain});
  // The target is given in two forms that must agree: SameRecord compares the encoded bytes, while
  // the label list is what gets written to the wire.
  s.PTR = Make(s.Service, kTypePTR, false, kSharedTTL, EncodeName(s.Instance), s.Instance);
  s.ServicesPTR = Make(Labels({"_services._dns-sd._udp", entry.Domain}), kTypePTR, false,
                       kSharedTTL, EncodeName(s.Service), s.Service);
  s.SRV = Make(s.Instance, kTypeSRV, true, kUniqueTTL, SRVData(entry.Port, s.Host), s.Host);
  s.TXT = Make(s.Instance, kTypeTXT, true, kSharedTTL, TXTData(entry.Text));
  for (const auto& a : addrs) {
    // The length alone picks the type: 4 bytes make an A record, anything else AAAA. Interfaces
    // collects only 4 and 16 byte addresses.
    s.Addresses.push_back(Make(s.Host, a.size() == 4 ? kTypeA : kTypeAAAA, true, kUniqueTTL, a));
  }
  return s;
}

// Collects the records for each question by name, then removes what the asker already knows. Both
// output lists are filtered as a whole at the end.
void RecordSet::Answer(const Message& query, std::vector<Record>& answers,
                       std::vector<Record>& additionals) const {
  auto addresses_of = [&](uint16_t type, std::vector<Record>& out) {
    for (const auto& a : Addresses) {
      if (type == kTypeANY || a.Type == type) AddOnce(out, a);
    }
  };
  for (const Question& q : query.Questions) {
    const bool any = q.Type == kTypeANY;
    if (SameName(q.Name, Service) && (any || q.Type == kTypePTR)) {
      AddOnce(answers, PTR);
      // SRV, TXT and addresses ride along, so an asker that finds the instance can connect without
      // further questions.
      AddOnce(additionals, SRV);
      AddOnce(additionals, TXT);
      addresses_of(kTypeANY, additionals);
    } else if (SameName(q.Name, ServicesPTR.Name) && (any || q.Type == kTypePTR)) {
      AddOnce(answers, ServicesPTR);
    } else if (SameName(q.Name, Instance)) {
      if (any || q.Type == kTypeSRV) {
        AddOnce(answers, SRV);
        addresses_of(kTypeANY, additionals);
      }
      if (any || q.Type == kTypeTXT) AddOnce(answers, TXT);
    } else if (SameName(q.Name, Host)) {
      // The question's type is passed on, so an A question gets only IPv4 addresses, and AAAA gets
      // nothing on a host without IPv6.
      if (any || q.Type == kTypeA || q.Type == kTypeAAAA) addresses_of(q.Type, answers);
    }
  }
  // Known answers the asker already holds with at least half their lifetime are left out.
  auto known = [&](const Record& r) {
    for (const auto& k : query.Answers) {
      // For the PTR with TTL 4500 the limit is 2250: an asker that reports 2250 seconds left gets
      // no answer, one with 2249 does.
      if (SameRecord(k, r) && k.TTL >= r.TTL / 2) return true;
    }
    return false;
  };
  answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
  // Runs after the answers are filtered and drops whatever is still among them. With PTR and SRV
  // questions in one query, SRV lands in both lists and is kept only as an answer.
  additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                   [&](const Record& r) {
                                     for (const auto& a : answers) {
                                       if (SameRecord(a, r)) return true;
                                     }
                                     return known(r);
                                   }),
                    additionals.end());
}

Responder::~Responder() {
  // A descriptor still at -1 was not opened, so this also cleans up after an Open that failed
  // halfway.
  for (int fd : {fd4_, fd6_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Reads the system's interfaces afresh and replaces ifaces_ and addrs_. If getifaddrs fails, both
// end up empty.
void Responder::Interfaces() {
  ifaddrs* list = nullptr;
  std::vector<Iface> ifaces;
  std::vector<std::vector<uint8_t>> addrs;
  if (::getifaddrs(&list) == 0) {
    // getifaddrs gives one entry per address, so an interface can show up several times. It is
    // listed once by index, while each of its addresses is collected.
    std::set<unsigned> seen;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
          (i->ifa_flags & IFF_LOOPBACK)) {
        continue;
      }
      unsigned index = ::if_nametoindex(i->ifa_name);
      // Index 0 means the lookup failed, for example because the interface has just gone away.
      if (index == 0) continue;
      if (seen.insert(index).second) ifaces.push_back(Iface{index, i->ifa_name});
      if (i->ifa_addr == nullptr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
        addrs.emplace_back(b, b + 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
        addrs.emplace_back(b, b + 16);
      }
    }
    ::freeifaddrs(list);
  }
  // Serve compares this list with the previous one. Without sorting, a mere change of order would
  // look like new addresses and cause an announcement; removing duplicates avoids equal address
  // records.
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  // Join the group on interfaces new to the list (joining twice only fails quietly).
  for (const Iface& i : ifaces) {
    if (fd4_ >= 0) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
      m.imr_ifindex = static_cast<int>(i.index);
      ::setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    if (fd6_ >= 0) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = i.index;
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
  }
  ifaces_ = std::move(ifaces);
  addrs_ = std::move(addrs);
}

// IPv4 is required and its failure ends the call, while without IPv6 the responder runs on fd4_
// alone.
Error Responder::Open() {
  int on = 1;
  fd4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd4_ < 0) return ErrnoError("socket", errno);
  ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(kPort);
  // The reuse options have to be set before this call, or it fails while another responder holds
  // the port. The address stays zero, meaning any, so both multicast and direct packets arrive.
  if (::bind(fd4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
    return ErrnoError("bind udp4 :5353", errno);
  }
  int ttl = 255;
  ::setsockopt(fd4_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);

  // IPv6 is used when the system has it.
  fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // IPV6_V6ONLY has to come before bind too; it leaves IPv4 traffic to fd4_ alone.
  if (fd6_ >= 0) {
    ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(kPort);
    a6.sin6_addr = in6addr_any;
    if (::bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      ::close(fd6_);
      // Back to -1, which the other methods test before using the socket and which keeps the
      // destructor from closing it again.
      fd6_ = -1;
    } else {
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
    }
  }
  // poll cannot wait on a context, so its end is turned into a readable descriptor.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return ErrnoError("eventfd", errno);
  // Comes last because joining the multicast groups needs the sockets.
  Interfaces();
  return {};
}

// The outgoing interface is a setting of the socket, so it is set again before each send. Results
// are ignored, so a failure on one interface does not keep the packet from the others.
void Responder::SendAll(const std::vector<uint8_t>& packet) {
  for (const Iface& i : ifaces_) {
    if (fd4_ >= 0) {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(i.index);
      ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(0xE00000FB);
      ::sendto(fd4_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (fd6_ >= 0) {
      int index = static_cast<int>(i.index);
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      // ff02::fb is a link-local group and means nothing without the interface it belongs to.
      to.sin6_scope_id = i.index;
      inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      ::sendto(fd6_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

// Asks for ANY type, so a holder of the name can answer with whatever it has, and puts the records
// to be claimed in the authority section. The unicast bit asks for a direct reply.
void Responder::Probe() {
  Writer w(0, 0);
  w.Add(Question{records_.Instance, kTypeANY, kClassIN | kUnicastReply});
  w.AddAuthority(records_.SRV);
  w.AddAuthority(records_.TXT);
  SendAll(w.Bytes());
}

void Responder::Announce(uint32_t ttl_scale) {
  Writer w(0, kFlagResponse | kFlagAuthoritative);
  auto scaled = [ttl_scale](Record r) {
    // ttl_scale is only a switch: 0 turns each TTL to 0, any other value leaves it as it is.
    r.TTL = ttl_scale ? r.TTL : 0;
    return r;
  };
  w.AddAnswer(scaled(records_.PTR));
  w.AddAnswer(scaled(records_.SRV));
  w.AddAnswer(scaled(records_.TXT));
  // A goodbye leaves these out, since the service type and the host's addresses can remain valid
  // when this one instance ends.
  if (ttl_scale) {
    w.AddAnswer(records_.ServicesPTR);
    for (const auto& a : records_.Addresses) w.AddAnswer(a);
  }
  SendAll(w.Bytes());
}

// Reads one datagram per call. Others stay queued and make the next poll return at once.
void Responder::Handle(int fd, bool v6) {
  uint8_t buf[9000];
  // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
  alignas(cmsghdr) char control[256];
  sockaddr_storage from{};
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n <= 0) return;
  // Stays 0 when the kernel gives no arrival interface; the reply then goes out on all of them.
  unsigned ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = info.ipi6_ifindex;
    }
  }
  auto parsed = ParseMessage(buf, static_cast<size_t>(n));
  if (!parsed) return;
  const Message& m = *parsed;
  // Multicast loopback also brings our own packets back. Our announcements end here, as probing_
  // is off by then, and our probes end at the probing_ check below.
  if (m.Flags & kFlagResponse) {
    if (!probing_) return;
    // Someone else already answers for the name we probe: a conflict.
    for (const auto* section : {&m.Answers, &m.Additionals}) {
      for (const Record& r : *section) {
        // Only differing data counts: an SRV under our name with port 8080 against our 80 is a
        // conflict, an identical one is not.
        if (SameName(r.Name, records_.Instance) &&
            !(SameRecord(r, records_.SRV) || SameRecord(r, records_.TXT))) {
          // Only a flag is set here; Serve picks the new name at the start of its next turn.
          conflict_ = true;
        }
      }
    }
    return;
  }
  if (probing_) return;  // nothing is answered for a name not yet ours
  std::vector<Record> answers, additionals;
  records_.Answer(m, answers, additionals);
  // Covers both questions about other names and answers the asker already holds. Additional
  // records are not sent on their own.
  if (answers.empty()) return;

  uint16_t from_port = from.ss_family == AF_INET
                           ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
  const bool legacy = from_port != kPort;
  bool unicast = legacy;
  // One question with the unicast bit makes the whole reply unicast.
  for (const Question& q : m.Questions) unicast = unicast || (q.Klass & kUnicastReply);

  if (legacy) {
    // A plain resolver: its id and questions back, short lifetimes, no cache-flush bits.
    Writer w(m.ID, kFlagResponse | kFlagAuthoritative);
    for (const Question& q : m.Questions) w.Add(Question{q.Name, q.Type, kClassIN});
    auto legacy_record = [](Record r) {
      // Turns class 0x8001 into 0x0001; the next line cuts a TTL of 4500 or 120 to 10.
      r.Klass &= static_cast<uint16_t>(~kCacheFlush);
      r.TTL = std::min(r.TTL, kLegacyTTL);
      return r;
    };
    for (const auto& r : answers) w.AddAnswer(legacy_record(r));
    for (const auto& r : additionals) w.AddAdditional(legacy_record(r));
    auto bytes = w.Bytes();
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
             msg.msg_namelen);
    return;
  }
  Writer w(0, kFlagResponse | kFlagAuthoritative);
  for (const auto& r : answers) w.AddAnswer(r);
  for (const auto& r : additionals) w.AddAdditional(r);
  auto bytes = w.Bytes();
  // Unlike the legacy reply, this one keeps full lifetimes and flush bits and repeats no
  // questions.
  if (unicast) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
             msg.msg_namelen);
    return;
  }
  // Multicast on the interface the question came in on.
  auto all = ifaces_;
  // SendAll works from ifaces_, so the list is narrowed for one send and then restored; a return
  // in between would lose interfaces. With interfaces 2 and 3 and a question from 3, only 3 is
  // left.
  if (ifindex != 0) {
    ifaces_.erase(std::remove_if(ifaces_.begin(), ifaces_.end(),
                                 [&](const Iface& i) { return i.index != ifindex; }),
                  ifaces_.end());
  }
  if (!ifaces_.empty()) SendAll(bytes);
  ifaces_ = std::move(all);
}

Error Responder::Serve(const Ctx& ctx) {
  // The eventfd is written but never read, so once the context has ended it stays readable and a
  // later poll cannot miss it.
  auto wake = ctx.OnDone([fd = wake_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  // Kept apart so that suffixes replace each other: "X", "X (2)", "X (3)", not "X (2) (3)".
  const std::string base = entry_.Instance;
  int attempt = 1;
  records_ = RecordSet::Build(entry_, addrs_);
  if (ifaces_.empty()) logger_->Debug("no multicast interfaces");

  // The schedule: three probes, then two announcements.
  int step = 0;
  probing_ = true;
  conflict_ = false;
  auto next = Clock::now();
  auto rescan = Clock::now() + kRescan;
  for (;;) {
    auto now = Clock::now();
    // Checked before the schedule, so no further probe or announcement goes out under the
    // contested name.
    if (conflict_) {
      entry_.Instance = fmt::format("{} ({})", base, ++attempt);
      logger_->With({{"name", entry_.Instance}})->Info("name conflict");
      records_ = RecordSet::Build(entry_, addrs_);
      conflict_ = false;
      step = 0;
      next = now + 1s;  // a conflicting host waits before probing again
    }
    // Steps 0 to 2 probe at 0, 250 and 500 ms, steps 3 and 4 announce at about 750 and 1750 ms,
    // and step 5 means the schedule is done.
    if (step < 5 && now >= next) {
      if (step < 3) {
        Probe();
        next = now + 250ms;
      } else {
        // From here on Handle answers questions and ignores responses, so the name no longer
        // changes.
        probing_ = false;
        Announce(1);
        next = now + 1s;
      }
      ++step;
    }
    if (now >= rescan) {
      auto before = addrs_;
      auto ifaces_before = ifaces_.size();
      Interfaces();
      if (addrs_ != before || ifaces_.size() != ifaces_before) {
        records_ = RecordSet::Build(entry_, addrs_);
        // While still probing, the rebuilt records simply go out with the coming probes and
        // announcements.
        if (!probing_) Announce(1);
      }
      rescan = now + kRescan;
    }
    // After step 5, next lies in the past and would keep the timeout near zero, making the loop
    // spin.
    auto until = step < 5 ? std::min(next, rescan) : rescan;
    // The cast drops fractions, so 249.6 ms left becomes 249; adding 1 keeps poll from waking just
    // too early. The floor of 0 matters because poll takes a negative timeout as endless.
    int timeout = static_cast<int>(
        std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
        1);
    pollfd fds[3] = {{wake_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    int r = ::poll(fds, fd6_ >= 0 ? 3 : 2, timeout);
    // An interrupted wait counts as a turn without events. The checks for r > 0 below keep revents
    // from being used then.
    if (r < 0 && errno != EINTR) return ErrnoError("poll", errno);
    if (ctx.Done() || (r > 0 && fds[0].revents)) break;
    if (r > 0 && (fds[1].revents & POLLIN)) Handle(fd4_, false);
    if (r > 0 && fd6_ >= 0 && (fds[2].revents & POLLIN)) Handle(fd6_, true);
  }
  // If the context ends during probing, nothing was announced and there is nothing to withdraw.
  if (!probing_) Announce(0);  // goodbye
  return {};
}

}  // namespace hubwarden::dnssd
