#include "front/http/server_conns.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/errno_error.h"
#include "base/ipnet.h"
#include "base/listen.h"
#include "base/tcp_progress.h"
#include "front/http/server.h"
#include "front/http/websocket.h"

namespace hubwarden::http::detail {

std::string ClientKey(const std::string& peer, bool tunnel) {
  return tunnel ? std::string(kTunnelClient) : ClientNetwork(peer);
}

ConnRegistry::ConnRegistry(log::LoggerPtr logger) : logger_(std::move(logger)) {}

Error ConnRegistry::Open() {
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ready_ep_.reset(epoll_create1(EPOLL_CLOEXEC));
  busy_ep_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!wake_ || !stop_fd_ || !ready_ep_ || !busy_ep_) return ErrnoError("http", errno);
  epoll_event stop_ev{};
  stop_ev.events = EPOLLIN;
  stop_ev.data.u64 = kStopEvent;
  epoll_ctl(ready_ep_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &stop_ev);
  return {};
}

void ConnRegistry::Signal(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void ConnRegistry::WakeLoop() const { Signal(wake_.get()); }

void ConnRegistry::DrainWake() const {
  uint64_t v;
  (void)!read(wake_.get(), &v, sizeof v);
}

void ConnRegistry::Notify() {
  MutexLock lk(mu_);
  cv_.notify_all();
}

void ConnRegistry::BeginStop() {
  stopping_ = true;
  stop_begun_.store(true, std::memory_order_release);
  Signal(stop_fd_.get());  // every idle worker (the signal stays)
  Signal(wake_.get());
  for (auto& [id, c] : conns_) {
    if (!c->busy_ && c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
  }
  cv_.notify_all();
}

bool ConnRegistry::AllIdle() const {
  for (const auto& [id, c] : conns_) {
    if (c->busy_) return false;
  }
  return true;
}

void ConnRegistry::CancelAll() {
  for (auto& [id, c] : conns_) {
    c->cancel_();
    if (c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
  }
}

// A deadline set: the serving loop is woken when it would sleep past it.
void ConnRegistry::Due(Clock::time_point deadline) {
  if (deadline < loop_wake_at_) {
    loop_wake_at_ = deadline;
    Signal(wake_.get());
  }
}

// Entering a request puts the socket into the busy set unless it is there from an earlier
// one; leaving it leaves it there (HangUps takes out a socket that hangs up meanwhile).
void ConnRegistry::SetPhase(Conn& c, bool busy, Clock::time_point deadline) {
  if (busy && !c.watched_ && c.fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = c.sock_;
    c.watched_ = epoll_ctl(busy_ep_.get(), EPOLL_CTL_ADD, c.fd_, &ev) == 0;
  }
  c.busy_ = busy;
  c.deadline_ = deadline;
  c.head_since_ = busy ? Clock::time_point::max() : Clock::now();
  c.stall_since_ = Clock::time_point::max();
  Due(deadline);
  if (stopping_) cv_.notify_all();
}

void ConnRegistry::SetCancel(Conn& c, Canceller cancel) { c.cancel_ = std::move(cancel); }

bool ConnRegistry::BodyPhase(Conn& c, bool reading) {
  bool slow = c.body_slow_;
  c.body_slow_ = false;
  c.body_bytes_.store(0, std::memory_order_relaxed);
  c.body_since_ = reading ? Clock::now() : Clock::time_point::max();
  if (reading && !c.Tunnel) Due(BodyDue(c, Server::kMinBodyRate, Server::kBodyGrace));
  return slow;
}

// When the body being read falls behind `rate` (bytes a second) by more than `grace`.
Clock::time_point ConnRegistry::BodyDue(const Conn& c, uint64_t rate,
                                        std::chrono::seconds grace) const {
  const uint64_t bytes = c.body_bytes_.load(std::memory_order_relaxed);
  const auto earned = std::chrono::milliseconds(bytes * 1000 / rate);
  return c.body_since_ + grace + earned;
}

// A body that comes too slowly: the reading side is shut down, so that its worker's read
// ends at once and answers 408.
void ConnRegistry::GiveUpBody(Conn& c, const char* why) {
  if (slow_body_lines_.Take(*logger_, log::Level::kWarn))
    logger_->LogAt(log::Level::kWarn, {{"msg", "slow request body"},
                                       {"remote-ip", c.Peer},
                                       {"bytes", c.body_bytes_.load(std::memory_order_relaxed)},
                                       {"why", why}});
  c.given_up_ = true;
  c.body_slow_ = true;
  c.body_since_ = Clock::time_point::max();
  ::shutdown(c.fd_, SHUT_RD);
}

// The connection leaves the busy set (before its descriptor leaves it).
void ConnRegistry::Unwatch(Conn& c) {
  if (c.watched_ && c.fd_ >= 0) epoll_ctl(busy_ep_.get(), EPOLL_CTL_DEL, c.fd_, nullptr);
  c.watched_ = false;
}

void ConnRegistry::Unwatch(Waiting& w) {
  if (w.watched && w.fd) epoll_ctl(busy_ep_.get(), EPOLL_CTL_DEL, w.fd.get(), nullptr);
  w.watched = false;
}

void ConnRegistry::Forget(Conn& c) {
  Unwatch(c);
  c.fd_ = -1;
}

void ConnRegistry::Detach(Conn& c) {
  SetPhase(c, false, Clock::time_point::max());
  Unwatch(c);
  epoll_ctl(ready_ep_.get(), EPOLL_CTL_DEL, c.fd_, nullptr);
  c.fd_ = -1;
}

bool ConnRegistry::Park(Conn& c, UniqueFd& fd) {
  if (stopping_) return false;
  c.busy_ = false;
  c.fd_ = -1;
  AddWaiting(std::move(fd), c.Peer, c.Client, c.Family, c.Tunnel, true, c.sock_, c.watched_);
  c.watched_ = false;
  return true;
}

void ConnRegistry::Unwait(WaitingMap::iterator it) {
  if (it->second.whole) --whole_waiting_;
  auto peer = peers_.find(it->second.client);
  if (peer != peers_.end()) {
    if (it->second.ready) --peer->second.ready;
    if (--peer->second.waiting == 0 && peer->second.threads == 0) peers_.erase(peer);
  }
  waiting_.erase(it);
}

void ConnRegistry::MarkReady(Waiting& w) {
  if (w.ready) return;
  w.ready = true;
  ++peers_[w.client].ready;
}

// Arms a waiting connection's descriptor in the ready set once.
bool ConnRegistry::Arm(int fd, uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(ready_ep_.get(), EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  return errno == ENOENT && epoll_ctl(ready_ep_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// A connection joins the waiting set (a new one, or a keep-alive one back between
// requests; the limits are Admit's).
void ConnRegistry::AddWaiting(UniqueFd fd, const std::string& peer, std::string client, int family,
                              bool tunnel, bool used, uint64_t sock, bool watched) {
  uint64_t id = ++next_id_;
  if (!Arm(fd.get(), id)) return;
  auto deadline = Clock::now() + Server::kIdleTimeout;
  ++peers_[client].waiting;
  waiting_.emplace(id, Waiting{std::move(fd), peer, std::move(client), family, tunnel, used, false,
                               false, deadline, sock, watched});
  Due(deadline);
}

bool ConnRegistry::Pending(const Waiting& w) {
  char byte;
  return w.ready || recv(w.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The longest idle waiting connection of `key` that `pred` accepts and that has no
// request on its way.
template <typename Pred>
ConnRegistry::WaitingMap::iterator ConnRegistry::Idlest(const std::string& key, Pred&& pred) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second.client == key && pred(it->second) && !Pending(it->second)) return it;
  }
  return waiting_.end();
}

// Makes room for one more connection of `key` when it is at a limit, and says whether
// there is room. Beyond its own limit only a connection of its own that never sent a byte
// gives way; beyond kMaxIdleConnections (or out of descriptors: `forced`) the key with the
// most waiting connections gives up its longest idle one, the never used first, when that
// key holds more than `key` does.
bool ConnRegistry::MakeRoom(const std::string& key, bool tunnel, bool forced) {
  auto use = [&](const std::string& k) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = peers_.find(k);
    return it == peers_.end() ? PeerUse{} : it->second;
  };
  size_t limit = tunnel ? Server::kMaxTunnelIdleConnections : Server::kMaxPeerIdleConnections;
  if (auto mine = use(key); mine.waiting + static_cast<size_t>(mine.threads) >= limit) {
    auto it = Idlest(key, [](const Waiting& w) { return !w.used; });
    if (it == waiting_.end()) return false;
    Unwait(it);
  }
  if (!forced && waiting_.size() < static_cast<size_t>(Server::kMaxIdleConnections)) return true;
  const std::string* heaviest = nullptr;
  size_t most = 0;
  for (const auto& [k, u] : peers_) {
    if (u.waiting > most) {
      most = u.waiting;
      heaviest = &k;
    }
  }
  if (!heaviest || (*heaviest != key && most <= use(key).waiting)) return false;
  std::string victim_key = *heaviest;
  auto it = Idlest(victim_key, [](const Waiting& w) { return !w.used; });
  if (it == waiting_.end()) it = Idlest(victim_key, [](const Waiting&) { return true; });
  if (it == waiting_.end()) return false;
  // At the limit by its own address's connections: only one that never sent a byte goes.
  if (victim_key == key && it->second.used) return false;
  Unwait(it);
  return true;
}

// A connection that cannot be taken is answered 503 with Retry-After and closed (after its
// request's bytes, see Closing). The answer is small enough for an empty socket buffer: it
// is sent without waiting.
void ConnRegistry::Refuse(UniqueFd fd, const std::string& peer, bool tunnel, const char* why) {
  static constexpr std::string_view kBody =
      "{\"message\":\"Service Unavailable\",\"status\":503}\n";
  static const std::string kAnswer = std::string(
                                         "HTTP/1.1 503 Service Unavailable\r\n"
                                         "Content-Type: application/json; charset=UTF-8\r\n"
                                         "Retry-After: 1\r\n"
                                         "Connection: close\r\n"
                                         "Content-Length: ") +
                                     std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  if (refused_lines_.Take(*logger_, log::Level::kWarn))
    logger_->LogAt(log::Level::kWarn, {{"msg", "connection refused"},
                                       {"remote-ip", peer},
                                       {"tunnel", tunnel},
                                       {"status", 503},
                                       {"why", why}});
  (void)!send(fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  if (closing_.size() >= kMaxClosing) return;
  auto deadline = Clock::now() + kLingerTimeout;
  closing_.push_back({std::move(fd), deadline});
  Due(deadline);
}

void ConnRegistry::Drop(int fd) {
  char drop[16384];
  ssize_t n = 0;
  for (int i = 0; i < 4 && (n = recv(fd, drop, sizeof drop, MSG_DONTWAIT)) > 0; ++i) {
  }
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  std::erase_if(closing_, [&](const Closing& c) { return c.fd.get() == fd; });
}

void ConnRegistry::Admit(UniqueFd fd, const std::string& peer, int family, bool tunnel) {
  std::string client = ClientKey(peer, tunnel);
  if (!MakeRoom(client, tunnel, false))
    return Refuse(std::move(fd), peer, tunnel, "too many connections");
  AddWaiting(std::move(fd), peer, std::move(client), family, tunnel, false, ++next_sock_, false);
}

void ConnRegistry::Accept(int listen_fd, bool tunnel) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Non-blocking: a worker that would wait on it gives its turn at the cores away
    // (FdStream). TCP_NODELAY comes from the listener (base/listen.h).
    UniqueFd fd(
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the key with the most waiting connections makes room, else
        // the waiting client is refused at once on the spare descriptor, else the
        // listeners rest a while.
        if (!waiting_.empty() && MakeRoom("", false, true)) return;
        if (reserve_.RefuseOne(listen_fd)) continue;
        accept_pause_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    if (sa.ss_family == AF_UNIX) {
      // The tunnels' socket is this process's own: a connection from any other process (a
      // local squatter, root's included) is closed unanswered.
      ucred cred{};
      socklen_t cred_len = sizeof cred;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
          cred.pid != getpid()) {
        if (refused_lines_.Take(*logger_, log::Level::kWarn))
          logger_->LogAt(log::Level::kWarn, {{"msg", "connection refused"},
                                             {"tunnel", tunnel},
                                             {"pid", cred.pid},
                                             {"why", "not this process"}});
        continue;
      }
      // Tunnelled requests keep the address they always had: the box's own.
      Admit(std::move(fd), "127.0.0.1", AF_UNIX, tunnel);
      continue;
    }
    Admit(std::move(fd), PeerHost(&sa), sa.ss_family, tunnel);
  }
}

void ConnRegistry::Seen(uint64_t id, uint32_t events) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;  // closed meanwhile
  bool bytes = (events & EPOLLIN) != 0;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    char byte;
    ssize_t n = recv(it->second.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Unwait(it);  // closed without a request
      return;
    }
    bytes = n > 0;
  }
  if (!bytes) {
    if (!Arm(it->second.fd.get(), id)) Unwait(it);
    return;
  }
  MarkReady(it->second);
  it->second.deadline = Clock::now() + Server::kIdleTimeout;
  // No room for it: the serving loop looks whether a slow head gives its slot up.
  auto [local, tunnel] = Rooms();
  if (!Room(it->second, local, tunnel)) Signal(wake_.get());
}

// kMaxConnections in all and kMaxPeerConnections per client; the tunnel's
// kMaxTunnelConnections apart.
std::pair<bool, bool> ConnRegistry::Rooms() const {
  auto tunnel_use = peers_.find(kTunnelClient);
  int tunnel_threads = tunnel_use == peers_.end() ? 0 : tunnel_use->second.threads;
  return {threads_ - tunnel_threads < Server::kMaxConnections,
          tunnel_threads < Server::kMaxTunnelConnections};
}

bool ConnRegistry::Room(const Waiting& w, bool local, bool tunnel) const {
  if (w.tunnel) return tunnel;
  if (!local) return false;
  auto use = peers_.find(w.client);
  return use == peers_.end() || use->second.threads < Server::kMaxPeerConnections;
}

// By the counts of each client address (few), not by the waiting connections (many).
bool ConnRegistry::AnyWaiting(bool ready) const {
  auto [local, tunnel] = Rooms();
  if (!local && !tunnel) return false;
  for (const auto& [key, use] : peers_) {
    bool room = key == kTunnelClient ? tunnel : local && use.threads < Server::kMaxPeerConnections;
    if (room && (ready ? use.ready > 0 : use.waiting > use.ready)) return true;
  }
  return false;
}

bool ConnRegistry::WatchNeeded() const { return AnyWaiting(false); }

bool ConnRegistry::ReadyToTake() const { return AnyWaiting(true); }

std::optional<ConnRegistry::Taken> ConnRegistry::TakeReady() {
  auto [local_room, tunnel_room] = Rooms();
  if (!local_room && !tunnel_room) return std::nullopt;
  // The client served least of those whose ready connections the limits let in: a client
  // that queues many requests waits behind one that asks once.
  const std::string* client = nullptr;
  int least = 0;
  for (const auto& [key, use] : peers_) {
    bool room = key == kTunnelClient ? tunnel_room
                                     : local_room && use.threads < Server::kMaxPeerConnections;
    if (room && use.ready > 0 && (client == nullptr || use.threads < least)) {
      client = &key;
      least = use.threads;
    }
  }
  if (client == nullptr) return std::nullopt;
  // Its whole head first (a slow one may have given its slot up for it), then by arrival.
  auto pick = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second.client != *client || !it->second.ready) continue;
    if (pick == waiting_.end()) pick = it;
    if (it->second.whole) {
      pick = it;
      break;
    }
    if (whole_waiting_ == 0) break;
  }
  if (pick == waiting_.end()) return std::nullopt;
  auto& w = pick->second;
  auto& use = peers_[w.client];
  auto conn = std::make_shared<Conn>(pick->first, w.peer, w.client, w.family, w.tunnel);
  conn->fd_ = w.fd.get();
  conn->sock_ = w.sock;
  conn->watched_ = w.watched;
  conn->last_ = w.last;
  conn->deadline_ = Clock::now() + Server::kHeaderTimeout;
  conn->head_since_ = Clock::now();
  Due(conn->deadline_);
  conns_[conn->ID] = conn;
  ++use.threads;
  ++threads_;
  Taken taken{std::move(conn), std::move(w.fd)};
  Unwait(pick);
  return taken;
}

void ConnRegistry::Served(const Conn& conn) {
  conns_.erase(conn.ID);
  --threads_;
  auto peer = peers_.find(conn.Client);
  if (peer != peers_.end() && --peer->second.threads == 0 && peer->second.waiting == 0) {
    peers_.erase(peer);
  }
}

// A socket's client hung up: a request under way is cancelled; the socket leaves the busy
// set (it would be seen again and again), also when it is waiting for its next request
// (the ready set sees the hang-up too, and closes it).
void ConnRegistry::HangUps() {
  epoll_event evs[64];
  int n = epoll_wait(busy_ep_.get(), evs, 64, 0);
  for (int i = 0; i < n; ++i) {
    uint64_t sock = evs[i].data.u64;
    auto served = std::find_if(conns_.begin(), conns_.end(),
                               [&](const auto& kv) { return kv.second->sock_ == sock; });
    if (served != conns_.end()) {
      auto& c = *served->second;
      Unwatch(c);
      if (c.busy_) c.cancel_();  // the client is gone: the request's work may stop
      continue;
    }
    for (auto& [id, w] : waiting_) {
      if (w.sock == sock) {
        Unwatch(w);
        break;
      }
    }
  }
}

void ConnRegistry::CloseWaiting() {
  while (!waiting_.empty()) Unwait(waiting_.begin());
  closing_.clear();
}

void ConnRegistry::AppendLingering(std::vector<pollfd>& fds) const {
  for (const auto& c : closing_) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
}

Clock::time_point ConnRegistry::Expire(Clock::time_point now) {
  auto nearest = GiveSlowSlots(now);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto next = std::next(it);
    auto& w = it->second;
    if (w.deadline > now) {
      nearest = std::min(nearest, w.deadline);
    } else if (w.ready) {
      // No thread for this long: the request is answered 503, not dropped.
      Unwatch(w);  // it lingers: out of both sets
      UniqueFd fd = std::move(w.fd);
      auto peer = w.peer;
      bool tunnel = w.tunnel;
      epoll_ctl(ready_ep_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
      Unwait(it);
      Refuse(std::move(fd), peer, tunnel, "no thread");
    } else if (Pending(w)) {
      // Its next request arrived as its time ran out: served, and the last.
      MarkReady(w);
      w.last = true;
      w.deadline = now + Server::kIdleTimeout;
      nearest = std::min(nearest, w.deadline);
    } else {
      Unwait(it);  // idle for kIdleTimeout
    }
    it = next;
  }
  std::erase_if(closing_, [&](const Closing& c) {
    if (c.deadline > now) {
      nearest = std::min(nearest, c.deadline);
      return false;
    }
    return true;
  });
  for (auto& [id, c] : conns_) {
    if (c->fd_ < 0) continue;
    if (c->body_since_ != Clock::time_point::max() && !c->Tunnel) {
      auto due = BodyDue(*c, Server::kMinBodyRate, Server::kBodyGrace);
      if (due <= now) {
        GiveUpBody(*c, "below the minimum rate");
      } else {
        nearest = std::min(nearest, due);
      }
    }
    if (c->deadline_ <= now) {
      ::shutdown(c->fd_, SHUT_RDWR);
      c->cancel_();
      c->deadline_ = Clock::time_point::max();
      continue;
    }
    nearest = std::min(nearest, c->deadline_);
  }
  return nearest;
}

bool ConnRegistry::HeadArrived(int fd) {
  char buf[8192];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(buf);
  if (u[0] == 0x16) {  // a TLS handshake record: the ClientHello whole
    return n >= 5 && static_cast<size_t>(n) >= 5 + (size_t{u[3]} << 8 | u[4]);
  }
  return std::string_view(buf, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// A head that has taken this long is a slow one, whose slot a whole waiting head may take;
// a held-back connection's bytes are looked at once a second (kLookEvery). An answer whose
// client has acknowledged nothing of it for kStalledAnswer gives its slot up the same way,
// the one with the most bytes left unread first: a client that dials again before that
// frees its worker by closing, and its new connection waits behind the whole head.
constexpr std::chrono::seconds kSlowHead{2};
constexpr std::chrono::seconds kStalledAnswer = kSlowHead;

Clock::time_point ConnRegistry::StalledSince(Conn& c, Clock::time_point now) {
  if (c.stall_looked_ == now) return c.stall_since_;
  c.stall_looked_ = now;
  auto p = ReadTCPProgress(c.fd_);
  if (!p || p->Queued <= 0) {
    c.stall_since_ = Clock::time_point::max();
    c.unread_ = 0;
    return c.stall_since_;
  }
  c.unread_ = p->Queued;
  if (c.stall_since_ == Clock::time_point::max() || p->Acked != c.acked_) {
    c.acked_ = p->Acked;
    c.stall_since_ = now;
  }
  return c.stall_since_;
}

Clock::time_point ConnRegistry::GiveSlowSlots(Clock::time_point now) {
  auto nearest = Clock::time_point::max();
  auto [local, tunnel] = Rooms();
  constexpr std::chrono::seconds kLookEvery{1};
  for (auto& [id, w] : waiting_) {
    if (w.tunnel || Room(w, local, tunnel)) continue;
    if (w.took_at + kSlowHead > now) {
      nearest = std::min(nearest, w.took_at + kSlowHead);
      continue;
    }
    if (!w.whole) {
      // Held back, nobody may watch it in the ready set: its bytes are looked at here.
      if (now - w.looked < kLookEvery) {
        nearest = std::min(nearest, w.looked + kLookEvery);
        continue;
      }
      w.looked = now;
      nearest = std::min(nearest, now + kLookEvery);
      if (!HeadArrived(w.fd.get())) continue;
      w.whole = true;
      ++whole_waiting_;
      MarkReady(w);
    }
    // Beyond its address's bound only a slow head of that address gives way; beyond the
    // total, the slowest of any.
    auto use = peers_.find(w.client);
    bool own = use != peers_.end() && use->second.threads >= Server::kMaxPeerConnections;
    Conn* slowest = nullptr;
    for (auto& [cid, c] : conns_) {
      if (c->fd_ < 0 || c->busy_ || c->given_up_ || c->Tunnel || (own && c->Client != w.client) ||
          c->head_since_ == Clock::time_point::max())
        continue;
      if (c->head_since_ + kSlowHead > now) {
        nearest = std::min(nearest, c->head_since_ + kSlowHead);
        continue;
      }
      if (slowest == nullptr || c->head_since_ < slowest->head_since_) slowest = c.get();
    }
    if (slowest == nullptr) {
      // No slow head: the body most behind kBusyBodyRate, by more than kSlowHead.
      Conn* behind = nullptr;
      Clock::time_point most = now;
      for (auto& [cid, c] : conns_) {
        if (c->fd_ < 0 || c->given_up_ || c->Tunnel || (own && c->Client != w.client) ||
            c->body_since_ == Clock::time_point::max())
          continue;
        auto due = BodyDue(*c, Server::kBusyBodyRate, kSlowHead);
        if (due > now) {
          nearest = std::min(nearest, due);
        } else if (due <= most) {
          most = due;
          behind = c.get();
        }
      }
      if (behind != nullptr) {
        GiveUpBody(*behind, "a waiting request needs its worker");
        w.took_at = now;
        continue;
      }
    }
    if (slowest == nullptr) {
      // No slow head nor body: of the answers whose clients have taken nothing of them for
      // kStalledAnswer, the one that leaves the most bytes unread (then the longest stalled).
      Clock::time_point oldest = now - kStalledAnswer;
      for (auto& [cid, c] : conns_) {
        if (c->fd_ < 0 || !c->busy_ || c->given_up_ || c->Tunnel || (own && c->Client != w.client))
          continue;
        auto since = StalledSince(*c, now);
        if (since == Clock::time_point::max()) continue;
        if (since > oldest) {
          nearest = std::min(nearest, since + kStalledAnswer);
        } else if (slowest == nullptr || c->unread_ > slowest->unread_ ||
                   (c->unread_ == slowest->unread_ && since < slowest->stall_since_)) {
          slowest = c.get();
        }
      }
      if (slowest != nullptr) {
        if (unread_lines_.Take(*logger_, log::Level::kWarn))
          logger_->LogAt(log::Level::kWarn, {{"msg", "unread answer gives way"},
                                             {"remote-ip", slowest->Peer},
                                             {"unread", slowest->unread_},
                                             {"for", w.peer}});
      }
    }
    if (slowest == nullptr) continue;
    slowest->given_up_ = true;
    ::shutdown(slowest->fd_, SHUT_RDWR);
    slowest->cancel_();
    w.took_at = now;
  }
  return nearest;
}

bool ConnRegistry::AdmitWebSocket(const Conn& c) {
  std::erase_if(websockets_, [](const auto& w) { return w.ws.expired(); });
  size_t total = 0, mine = 0;
  auto count = [&](const std::string& k, size_t n) {
    if (k != kTunnelClient) total += n;
    if (k == c.Client) mine += n;
  };
  for (const auto& w : websockets_) count(w.client, 1);
  for (const auto& [k, n] : upgrading_) count(k, n);
  if (c.Tunnel ? mine < WebSocket::kMaxTunnelSockets
               : mine < WebSocket::kMaxPeerSockets &&
                     (total < WebSocket::kMaxSockets || GiveWay(c, mine))) {
    ++upgrading_[c.Client];
    return true;
  }
  if (ws_refused_lines_.Take(*logger_, log::Level::kWarn))
    logger_->LogAt(log::Level::kWarn, {{"msg", "websocket refused"},
                                       {"remote-ip", c.Peer},
                                       {"tunnel", c.Tunnel},
                                       {"open", total},
                                       {"open-by-peer", mine},
                                       {"limit", WebSocket::kMaxSockets},
                                       {"peer-limit", c.Tunnel ? WebSocket::kMaxTunnelSockets
                                                               : WebSocket::kMaxPeerSockets}});
  return false;
}

// The server's sockets are all taken: the client that holds the most of them, when that is
// more than `mine` + 1 (so that it holds no fewer than the asking client then), closes the
// one it has been heard from least recently with 1001 "going away", and the asking client
// takes its place at once (the closing handshake has its own bound, kCloseTimeout).
bool ConnRegistry::GiveWay(const Conn& c, size_t mine) {
  std::map<std::string, size_t> held;
  for (const auto& w : websockets_) {
    if (w.client != kTunnelClient) ++held[w.client];
  }
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == held.end() || most->second <= mine + 1) return false;
  auto victim = websockets_.end();
  std::shared_ptr<ServedWebSocket> ws;
  Clock::time_point heard = Clock::time_point::max();
  for (auto it = websockets_.begin(); it != websockets_.end(); ++it) {
    if (it->client != most->first) continue;
    auto open = it->ws.lock();
    if (open && open->Heard() < heard) {
      heard = open->Heard();
      victim = it;
      ws = std::move(open);
    }
  }
  if (!ws) return false;
  if (ws_given_lines_.Take(*logger_, log::Level::kWarn))
    logger_->LogAt(log::Level::kWarn, {{"msg", "websocket gives way"},
                                       {"remote-ip", victim->peer},
                                       {"open-by-peer", most->second},
                                       {"for", c.Peer}});
  ws->GoAway();
  websockets_.erase(victim);
  return true;
}

void ConnRegistry::UpgradeEnded(const Conn& c) {
  if (auto it = upgrading_.find(c.Client); it != upgrading_.end() && --it->second == 0) {
    upgrading_.erase(it);
  }
}

void ConnRegistry::AddWebSocket(const std::shared_ptr<ServedWebSocket>& ws, const Conn& c) {
  websockets_.push_back({ws, c.Peer, c.Client});
}

std::vector<std::weak_ptr<WebSocket>> ConnRegistry::TakeWebSockets() {
  std::vector<std::weak_ptr<WebSocket>> open;
  for (auto& w : websockets_) open.push_back(std::move(w.ws));
  websockets_.clear();
  return open;
}

}  // namespace hubwarden::http::detail
