#include "front/rpc/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/heap.h"
#include "base/listen.h"
#include "base/text.h"
#include "front/rpc/server.h"

namespace hubwarden::rpc {

namespace {

constexpr size_t kBuffer = kRelayBuffer;  // bytes held per direction of a connection
constexpr size_t kPreface = 24;       // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1;
// After this many bytes from clients, the heap is handed back to the system a little later
// (glibc keeps freed memory in its arenas; a refused large message leaves megabytes there;
// musl gives large blocks back by itself).
constexpr size_t kTrimAfter = 4 << 20;
constexpr std::chrono::seconds kTrimDelay{2};
// After a connection that sent much has closed, the heap is trimmed again this much later:
// the library may free what it held for it only after the first trim.
constexpr std::chrono::seconds kTrimAgain{10};
// A refusal is logged at most this often (with the count since the last line).
constexpr std::chrono::seconds kReportEvery{10};

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The library's end of a relay connection: the connection waiting on the inner listener whose
// peer is the relay's own port. The inner port is on loopback, where any local process can
// find it; a connection of another's is closed, so nothing reaches the library past the
// relay's bounds.
UniqueFd AcceptOwn(int inner, int relay_port) {
  for (int tries = 0; tries < 64; ++tries) {
    pollfd p{inner, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return {};
    UniqueFd c(::accept4(inner, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return {};
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(c.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == relay_port) {
      return c;
    }
  }
  return {};
}

// The library's peer text of an address ("ipv4:192.0.2.7:5000", "ipv6:[2001:db8::1]:5000").
std::string PeerText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string("ipv4:") + host + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  return std::string("ipv6:[") + host + "]:" + std::to_string(ntohs(a.sin6_port));
}

}  // namespace

// The frame headers of one direction of an HTTP/2 connection, read as its bytes pass.
class FrameScan {
 public:
  explicit FrameScan(size_t skip) : skip_(skip) {}
  // Calls on(type, flags, stream) for every frame header completed by these bytes.
  template <typename On>
  void Feed(const char* p, size_t n, On&& on) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t k = std::min(skip_, n);
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      size_t k = std::min(sizeof head_ - have_, n);
      std::memcpy(head_ + have_, p, k);
      have_ += k;
      p += k;
      n -= k;
      if (have_ < sizeof head_) return;
      have_ = 0;
      skip_ = size_t{head_[0]} << 16 | size_t{head_[1]} << 8 | head_[2];
      uint32_t stream = uint32_t{head_[5] & 0x7fu} << 24 | uint32_t{head_[6]} << 16 |
                        uint32_t{head_[7]} << 8 | head_[8];
      on(head_[3], head_[4], stream);
    }
  }

 private:
  size_t skip_;
  unsigned char head_[9] = {};
  size_t have_ = 0;
};

struct Acceptor::Link {
  UniqueFd client;  // the client's connection
  UniqueFd relay;   // our end of the library's connection
  std::string host;
  int relay_port = 0;
  uint32_t client_events = 0, relay_events = 0;  // what epoll watches on each
  bool relay_watched = false;
  uint32_t client_got = 0, relay_got = 0;  // what the last wait reported on each
  bool stepped = false;                    // in this turn's list
  std::string up, down;  // bytes on their way to the library, to the client
  FrameScan up_scan{kPreface}, down_scan{0};
  std::set<uint32_t> open;  // the client's streams not yet ended
  uint32_t last_stream = 0;
  // Since when no stream is open (none: one is).
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  // Since when `down` is full and the client reads none of it (none: it is not full).
  std::optional<std::chrono::steady_clock::time_point> unread_since;
  size_t uploaded = 0;        // bytes from the client
  size_t owed = 0;            // the client's PING and SETTINGS frames the library has not answered
  bool library_done = false;  // the library closed its end: the rest goes out, then close
  bool closed = false;
};

Acceptor::Acceptor(log::LoggerPtr logger, UniqueFd listener, AcceptBounds bounds,
                   grpc::experimental::ExternalConnectionAcceptor* library)
    : logger_(std::move(logger)),
      listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      bounds_(bounds),
      library_(library),
      reset_at_(std::chrono::steady_clock::now()) {
  auto inner = ListenTCP("127.0.0.1:0", 16);
  if (inner) {
    inner_.reset(inner->fd);
    ::fcntl(inner_.get(), F_SETFL, ::fcntl(inner_.get(), F_GETFL) | O_NONBLOCK);
  } else {
    logger_->Errorf("rpc accept: {}", inner.error());
  }
  if (!epoll_) logger_->Errorf("rpc accept: epoll: {}", std::strerror(errno));
  Watch(listener_.get(), EPOLLIN, kListenerTag);
  Watch(wake_.get(), EPOLLIN, kWakeTag);
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  listener_.reset();
  for (auto& l : links_) Close(*l, "");
  links_.clear();
}

void Acceptor::StopAccepting() {
  accepting_ = false;
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

std::string Acceptor::Peer(std::string_view library_peer) const {
  if (!library_peer.starts_with("ipv4:127.0.0.1:")) return "";
  auto port = ParseUint(library_peer.substr(15), 10, 16);
  if (!port) return "";
  MutexLock l(peers_mu_);
  auto it = peers_.find(static_cast<int>(*port));
  return it == peers_.end() ? "" : it->second;
}

void Acceptor::Watch(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

// What each side of a link is watched for, changed only when it changes: in the steady
// state (every send takes all) no call changes it.
void Acceptor::Rewatch(Link& l) {
  uint32_t c = 0, r = 0;
  // A client that leaves its answers unread is not read either: what it sends would
  // make the library queue more answers.
  if (l.up.size() < kBuffer && l.down.size() < kBuffer && !l.library_done) c |= EPOLLIN;
  if (!l.down.empty()) c |= EPOLLOUT;
  if (l.down.size() < kBuffer) r |= EPOLLIN;
  if (!l.up.empty()) r |= EPOLLOUT;
  epoll_event ev{};
  if (c != l.client_events) {
    l.client_events = c;
    ev.events = c;
    ev.data.ptr = &l;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, l.client.get(), &ev);
  }
  if (l.library_done) {
    // Its end is closed: a hang-up reported on every wait is of no more use.
    if (l.relay_watched) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l.relay.get(), nullptr);
    l.relay_watched = false;
  } else if (r != l.relay_events) {
    l.relay_events = r;
    ev.events = r;
    ev.data.u64 = reinterpret_cast<uintptr_t>(&l) | kRelaySide;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, l.relay.get(), &ev);
  }
}

void Acceptor::Loop(std::stop_token stop) {
  // A read takes as much as a side may hold (a listing's answer in one or two reads); on the
  // heap: a musl thread's stack is small.
  std::vector<char> buf(kBuffer);
  epoll_event events[64];
  std::vector<Link*> ready;
  bool listener_ready = false;
  while (!stop.stop_requested()) {
    if (!accepting_ && listener_) {
      listener_.reset();
      listener_ready = false;
    }
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> due = trim_due_;
    for (auto& l : links_) {
      if (!l->unread_since) continue;
      auto at = *l->unread_since + kUnreadGrace;
      if (!due || at < *due) due = at;
    }
    int timeout = -1;
    if (due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
      timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    int n_events = ::epoll_wait(epoll_.get(), events, std::size(events), timeout);
    if (n_events < 0) {
      if (errno == EINTR) continue;
      logger_->Errorf("rpc accept: epoll: {}", std::strerror(errno));
      return;
    }
    if (stop.stop_requested()) return;
    now = std::chrono::steady_clock::now();
    // The links with events (a link once, whichever sides are ready), then those whose
    // client has left its answers unread for the grace.
    ready.clear();
    for (int i = 0; i < n_events; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        listener_ready = true;
        continue;
      }
      if (tag == kWakeTag) {
        uint64_t drained;
        (void)!::read(wake_.get(), &drained, sizeof drained);
        continue;
      }
      Link* l = reinterpret_cast<Link*>(static_cast<uintptr_t>(tag & ~kRelaySide));
      ((tag & kRelaySide) ? l->relay_got : l->client_got) |= events[i].events;
      if (!l->stepped) {
        l->stepped = true;
        ready.push_back(l);
      }
    }
    for (auto& l : links_) {
      if (!l->stepped && l->unread_since && now - *l->unread_since >= kUnreadGrace) {
        l->stepped = true;
        ready.push_back(l.get());
      }
    }
    for (Link* l : ready) Step(*l, buf.data(), buf.size(), now);
    std::erase_if(links_, [](const auto& l) { return l->closed; });
    Trim();
    if (listener_ && listener_ready) {
      listener_ready = false;
      AcceptAll();
    }
  }
}

// One link's turn: what its ready sides have, then whatever waits goes out (both sockets
// are non-blocking; a read goes straight on to the other side when nothing waits before
// it, and only what that side does not take is kept).
void Acceptor::Step(Link& l, char* buf, size_t size, std::chrono::steady_clock::time_point now) {
  constexpr uint32_t kReadable = EPOLLIN | EPOLLHUP | EPOLLERR;
  const bool client_ready = (std::exchange(l.client_got, 0) & kReadable) != 0;
  const bool relay_ready = (std::exchange(l.relay_got, 0) & kReadable) != 0;
  l.stepped = false;
  if (l.closed) return;
  if (client_ready) {
    ssize_t n = ::recv(l.client.get(), buf, std::min(size, kBuffer - l.up.size()), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(l, "");
    } else if (n > 0) {
      int resets = 0;
      const char* why = nullptr;
      l.up_scan.Feed(buf, static_cast<size_t>(n), [&](uint8_t type, uint8_t flags, uint32_t id) {
        if (type == kHeaders && id > l.last_stream) {
          l.last_stream = id;
          l.open.insert(id);
          if (l.open.size() > 2 * static_cast<size_t>(bounds_.MaxStreamsPerConnection)) {
            why = "too many open streams";
          }
        } else if (type == kRstStream) {
          l.open.erase(id);
          ++resets;
        } else if ((type == kPing || type == kSettings) && !(flags & kAck)) {
          if (++l.owed > kMaxUnanswered) why = "too many unanswered pings";
        }
      });
      if (resets > 0 && !Resets(resets)) why = "too many streams reset";
      if (why) {
        Close(l, why);
      } else {
        uploaded_ += static_cast<size_t>(n);
        l.uploaded += static_cast<size_t>(n);
        Forward(l.relay.get(), l.up, buf, static_cast<size_t>(n), !l.library_done);
      }
    }
  }
  if (!l.closed && relay_ready && !l.library_done) {
    ssize_t n = ::recv(l.relay.get(), buf, std::min(size, kBuffer - l.down.size()), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      l.library_done = true;
    } else if (n > 0) {
      l.down_scan.Feed(buf, static_cast<size_t>(n), [&](uint8_t type, uint8_t flags, uint32_t id) {
        if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream)))
          l.open.erase(id);
        if ((type == kPing || type == kSettings) && (flags & kAck) && l.owed > 0) --l.owed;
      });
      if (Forward(l.client.get(), l.down, buf, static_cast<size_t>(n), true) < 0) Close(l, "");
    }
  }
  // What waited from earlier turns.
  if (!l.closed && !l.up.empty() && !l.library_done &&
      Forward(l.relay.get(), l.up, nullptr, 0, true) < 0) {
    l.library_done = true;
  }
  if (!l.closed && !l.down.empty()) {
    const size_t before = l.down.size();
    if (Forward(l.client.get(), l.down, nullptr, 0, true) < 0) Close(l, "");
    if (!l.closed && l.down.size() < before) l.unread_since.reset();
  }
  if (!l.closed && l.library_done && l.down.empty()) Close(l, "");
  if (l.closed) return;
  if (l.down.size() < kBuffer) {
    l.unread_since.reset();
  } else if (!l.unread_since) {
    l.unread_since = now;
  } else if (now - *l.unread_since >= kUnreadGrace) {
    // Full for the grace and the client still sends: it floods what it never reads.
    int waiting = 0;
    if (::ioctl(l.client.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
      Close(l, "answers left unread");
      return;
    }
  }
  if (!l.open.empty()) {
    l.idle_since.reset();
  } else if (!l.idle_since) {
    l.idle_since = now;
  }
  Rewatch(l);
}

// Sends what `pending` holds, then `n` bytes of `p` (when pending is empty, straight from
// p), to `fd`, and keeps in `pending` what it did not take. With `can_send` false, only
// keeps them. -1 when the socket failed (the bytes are kept), else 0.
int Acceptor::Forward(int fd, std::string& pending, const char* p, size_t n, bool can_send) {
  if (can_send && !pending.empty()) {
    ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      pending.append(p, n);
      return -1;
    }
    if (w > 0) pending.erase(0, static_cast<size_t>(w));
  }
  if (n == 0) return 0;
  if (can_send && pending.empty()) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      pending.append(p, n);
      return -1;
    }
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  pending.append(p, n);
  return 0;
}

void Acceptor::AcceptAll() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (OutOfDescriptors(errno) && reserve_.RefuseOne(listener_.get())) {
        Refused("", "out of descriptors");
        continue;
      }
      return;  // EAGAIN: none waits
    }
    std::string host = PeerHost(&sa);
    std::string peer = PeerText(sa);
    size_t from_host = 0;
    for (const auto& l : links_) from_host += l->host == host ? 1 : 0;
    // Beyond its bound an address makes room only among its own idle connections; the
    // total, among anyone's. Callers not on loopback leave the reserve free.
    if (from_host >= static_cast<size_t>(bounds_.MaxPeerConnections) && !GiveIdleSlot(host)) {
      Refused(host, "too many connections from the address");
      continue;
    }
    const size_t total = static_cast<size_t>(
        std::max(0, bounds_.MaxConnections - (IsLoopbackPeer(peer) ? 0 : bounds_.LoopbackReserve)));
    if (links_.size() >= total && !GiveIdleSlot("")) {
      Refused(host, "too many connections");
      continue;
    }
    Admit(std::move(fd), host, peer);
  }
}

void Acceptor::Admit(UniqueFd client, const std::string& host, const std::string& peer) {
  if (!inner_ || !epoll_) return;
  sockaddr_in to{};
  socklen_t to_len = sizeof to;
  if (::getsockname(inner_.get(), reinterpret_cast<sockaddr*>(&to), &to_len) != 0) return;
  UniqueFd relay(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!relay) return Refused(host, "out of descriptors");
  if (::connect(relay.get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    return Refused(host, "loopback connection failed");
  }
  // Non-blocking, as the library's own listener makes its connections.
  UniqueFd library = AcceptOwn(inner_.get(), LocalPort(relay.get()));
  if (!library) return Refused(host, "loopback connection not accepted");
  ::fcntl(relay.get(), F_SETFL, ::fcntl(relay.get(), F_GETFL) | O_NONBLOCK);
  NoDelay(relay.get());
  NoDelay(client.get());
  auto link = std::make_unique<Link>();
  link->client = std::move(client);
  link->relay = std::move(relay);
  link->host = host;
  link->relay_port = LocalPort(link->relay.get());
  link->client_events = EPOLLIN;
  link->relay_events = EPOLLIN;
  link->relay_watched = true;
  Watch(link->client.get(), EPOLLIN, reinterpret_cast<uintptr_t>(link.get()));
  Watch(link->relay.get(), EPOLLIN, reinterpret_cast<uintptr_t>(link.get()) | kRelaySide);
  {
    MutexLock l(peers_mu_);
    peers_[link->relay_port] = peer;
  }
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = inner_.get();
  p.fd = library.release();
  library_->HandleNewConnection(&p);
  links_.push_back(std::move(link));
}

bool Acceptor::GiveIdleSlot(const std::string& host) {
  auto now = std::chrono::steady_clock::now();
  Link* oldest = nullptr;
  for (auto& l : links_) {
    if (l->closed || !l->idle_since || now - *l->idle_since < bounds_.IdleSlot) continue;
    if (!host.empty() && l->host != host) continue;
    if (oldest == nullptr || *l->idle_since < *oldest->idle_since) oldest = l.get();
  }
  if (oldest == nullptr) return false;
  Close(*oldest, "idle, its slot given to a new client");
  std::erase_if(links_, [](const auto& l) { return l->closed; });
  return true;
}

void Acceptor::Close(Link& link, const char* why) {
  if (link.closed) return;
  link.closed = true;
  if (why && *why) Report("rpc connection closed", link.host, why);
  {
    MutexLock l(peers_mu_);
    peers_.erase(link.relay_port);
  }
  // Out of the epoll set before the link goes: a close alone leaves a socket in the set while
  // another process holds it (a child between its fork and exec), which would report events
  // for a freed link.
  if (link.client) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, link.client.get(), nullptr);
  if (link.relay && link.relay_watched) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, link.relay.get(), nullptr);
  }
  link.relay_watched = false;
  link.client.reset();
  link.relay.reset();
  std::string().swap(link.up);
  std::string().swap(link.down);
  // What the library held for a connection that sent much (the answers of a PING flood
  // among it) is freed once it sees the close.
  if (link.uploaded >= kTrimAfter / 4) {
    if (!trim_due_) trim_due_ = std::chrono::steady_clock::now() + kTrimDelay;
    trim_again_ = true;
  }
}

void Acceptor::Trim() {
  auto now = std::chrono::steady_clock::now();
  if (!trim_due_ && uploaded_ >= kTrimAfter) trim_due_ = now + kTrimDelay;
  if (!trim_due_ || now < *trim_due_) return;
  trim_due_.reset();
  uploaded_ = 0;
  ReleaseFreeHeap();
  if (trim_again_) {
    trim_again_ = false;
    trim_due_ = now + kTrimAgain;
  }
}

bool Acceptor::Resets(int n) {
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - reset_at_).count();
  reset_at_ = now;
  reset_tokens_ = std::min<double>(kResetBurst, reset_tokens_ + elapsed * kResetsPerSecond);
  reset_tokens_ -= n;
  if (reset_tokens_ >= 0) return true;
  reset_tokens_ = 0;
  return false;
}

void Acceptor::Refused(const std::string& peer, const char* why) {
  Report("rpc connection refused", peer, why);
}

void Acceptor::Report(const char* msg, const std::string& peer, const char* why) {
  ++refused_;
  auto now = std::chrono::steady_clock::now();
  if (reported_ && now - last_report_ < kReportEvery) return;
  reported_ = true;
  last_report_ = now;
  logger_->Log(
      {{"level", "warn"}, {"msg", msg}, {"remote-ip", peer}, {"why", why}, {"count", refused_}});
  refused_ = 0;
}

}  // namespace hubwarden::rpc
