// The serving loop: listener, worker threads, HTTP/1.1 through Boost.Beast,
// TLS through Asio's OpenSSL stream, and the connection monitor that enforces the
// time-outs and ends a request's Ctx when its client hangs up. The only file that includes
// Beast (its headers are heavy).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/cond_var.h"
#include "base/errno_error.h"
#include "base/listen.h"
#include "base/text.h"
#include "http/server.h"
#include "http/websocket_session.h"

namespace hubwarden::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyLimit = 1 << 20;     // 1 MiB
constexpr size_t kUploadLimit = 8 << 20;   // 8 MiB: multipart forms and raw uploads
constexpr size_t kHeaderLimit = 64 << 10;  // the request line and headers
// A refused request's rest is read and dropped for at most this long.
constexpr std::chrono::seconds kLingerTimeout{5};
// musl gives new threads 128 KiB; the sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 4 << 20;
#else
constexpr size_t kConnectionStack = 512 << 10;
#endif

const Error kServerClosed = Error::Sentinel("http: Server closed");

bool IsUpload(std::string_view content_type) {
  const std::string ct = AsciiLower(content_type.substr(0, content_type.find(';')));
  return ct.starts_with("multipart/") || ct.starts_with("image/") ||
         ct == "application/octet-stream";
}

}  // namespace

namespace detail {

// A plain connection's socket as Beast's synchronous stream: blocking reads and writes on
// the descriptor itself, an answer's buffers gathered into one sendmsg, and nothing
// registered with the io_context (a connection passes through it once per request). A
// websocket upgrade hands the descriptor to an Asio socket. Owns nothing: the serving
// code closes or parks the descriptor.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // The descriptor leaves the stream (to a waiting set or a websocket).
  int Release() { return std::exchange(fd_, -1); }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxBuffers];
    int n = Gather(buffers, iov);
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::readv(fd_, iov, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxBuffers];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(Gather(buffers, iov));
    ec = {};
    if (msg.msg_iovlen == 0) return 0;
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <typename F>
  static size_t OrThrow(F&& step) {
    beast::error_code ec;
    size_t n = step(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  static constexpr int kMaxBuffers = 16;
  template <typename Buffers>
  static int Gather(const Buffers& buffers, iovec* iov) {
    int n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kMaxBuffers; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }
  int fd_;
};

}  // namespace detail

struct Server::Impl {
  using FdStream = detail::FdStream;
  // A connection being served by a worker.
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;  // the client's address
    int family = AF_INET;
    bool tunnel = false;  // from the tunnel listener
    bool last = false;    // its idle time is over: the answer closes it
    bool busy = false;    // a request is being handled or answered
    bool hup_seen = false;
    bool watched = false;  // in busy_ep
    Clock::time_point deadline = Clock::time_point::max();
    Canceller cancel;
  };
  // A connection waiting for its next request without a thread: new connections and
  // plain keep-alive connections between requests. It is in ready_ep, armed once; the
  // worker that sees its bytes marks it ready, and a worker serves it once the limits let.
  struct Waiting {
    int fd = -1;
    std::string peer;
    int family = AF_INET;
    bool tunnel = false;
    bool used = false;  // has served a request: its client may be sending the next one
    bool ready = false;
    bool last = false;
    Clock::time_point deadline;  // idle, or waiting for a thread, at most until then
  };
  // The connections of one client address, or of the tunnel listener (kTunnelKey).
  struct PeerUse {
    int threads = 0;
    size_t waiting = 0;
  };
  static constexpr const char* kTunnelKey = "tunnel";  // never an address
  static std::string Key(const std::string& peer, bool tunnel) {
    return tunnel ? kTunnelKey : peer;
  }
  // A refused connection: its 503 is sent, the rest of its request read and dropped until
  // the client closes or the deadline (closing with bytes unread would reset it, and the
  // answer could be lost). At most kMaxClosing; beyond, a refused one closes at once.
  struct Closing {
    int fd;
    Clock::time_point deadline;
  };
  static constexpr size_t kMaxClosing = 64;
  // How a connection's request loop ended.
  enum class End { kClose, kLinger, kPark, kTaken };
  // The epoll data of the stop signal in ready_ep (connection ids start at 1).
  static constexpr uint64_t kStopEvent = 0;

  log::LoggerPtr logger;
  int listen_fd = -1;
  int port = 0;
  int tunnel_fd = -1;  // the tunnel listener
  int tunnel_port = 0;
  int wake = -1;  // wakes the serving loop
  // The waiting connections (one-shot) and the stop signal, waited on by the idle workers;
  // the connections being served, watched for their clients' hang-ups by the serving loop.
  int ready_ep = -1;
  int stop_fd = -1;
  int busy_ep = -1;
  bool tls = false;
  std::optional<asio::ssl::context> ssl;
  // The connections' sockets; upgraded websockets also run their asynchronous reads and
  // writes on it, on the websocket thread (started at the first upgrade).
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ws_work;
  std::thread ws_thread;
  // The upgraded sockets, each with its client's address, and the upgrades admitted whose
  // handshake is under way (counted against the limits until they are in the list).
  struct Upgraded {
    std::weak_ptr<WebSocket> ws;
    std::string peer;  // its Key
  };
  std::vector<Upgraded> websockets;
  std::map<std::string, size_t> upgrading;
  http::Handler handler;  // routing and the frame's middleware
  std::function<void(const Error&, Context&)> on_error;
  std::shared_ptr<Router> router;

  std::mutex mu;
  CondVar cv;
  bool serving = false;
  bool stopping = false;
  int threads = 0;  // connections being served
  // The worker threads, and those of them without a connection (waiting on ready_ep).
  int workers = 0;
  int idle_workers = 0;
  std::vector<pthread_t> ended_workers;  // left their loop, not joined yet
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, Waiting> waiting;   // by arrival: the oldest first
  std::map<std::string, PeerUse> peers;  // by Key
  std::vector<Closing> closing;
  // When the serving loop wakes next by itself (its nearest deadline): an earlier
  // deadline wakes it, a later one waits for that wake-up.
  Clock::time_point loop_wake_at = Clock::time_point::min();

  ~Impl() {
    ws_work.reset();
    if (ws_thread.joinable()) ws_thread.join();
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : {tunnel_fd, wake, ready_ep, stop_fd, busy_ep}) {
      if (fd >= 0) close(fd);
    }
    for (auto& [id, w] : waiting) close(w.fd);
    for (auto& c : closing) close(c.fd);
  }

  static void Wake(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  // Called with mu held: a deadline set; the serving loop is woken when it would sleep past it.
  void Due(Clock::time_point deadline) {
    if (deadline < loop_wake_at) {
      loop_wake_at = deadline;
      Wake(wake);
    }
  }

  // Called with mu held. A busy connection is watched for its client's hang-up.
  void SetPhase(Conn& c, bool busy, Clock::time_point deadline) {
    if (busy && !c.watched && c.fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLRDHUP;
      ev.data.u64 = c.id;
      c.watched = epoll_ctl(busy_ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
    } else if (!busy) {
      Unwatch(c);
    }
    c.busy = busy;
    c.deadline = deadline;
    c.hup_seen = false;
    Due(deadline);
    if (stopping) cv.notify_all();
  }

  // Called with mu held: the connection leaves busy_ep (before its descriptor leaves it).
  void Unwatch(Conn& c) {
    if (c.watched && c.fd >= 0) epoll_ctl(busy_ep, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  }

  // Called with mu held: the connection leaves the waiting set (its descriptor is closed
  // unless it goes to a thread).
  void Unwait(std::map<uint64_t, Waiting>::iterator it, bool close_fd) {
    auto peer = peers.find(Key(it->second.peer, it->second.tunnel));
    if (peer != peers.end() && --peer->second.waiting == 0 && peer->second.threads == 0)
      peers.erase(peer);
    if (close_fd) close(it->second.fd);
    waiting.erase(it);
  }

  // Called with mu held: arms a waiting connection's descriptor in ready_ep once.
  bool Arm(int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(ready_ep, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    return errno == ENOENT && epoll_ctl(ready_ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Called with mu held: a connection joins the waiting set (a new one, or a keep-alive
  // one back between requests; the limits are Admit's).
  void AddWaiting(int fd, const std::string& peer, int family, bool tunnel, bool used) {
    uint64_t id = ++next_id;
    if (!Arm(fd, id)) {
      close(fd);
      return;
    }
    auto deadline = Clock::now() + kIdleTimeout;
    waiting.emplace(id, Waiting{fd, peer, family, tunnel, used, false, false, deadline});
    Due(deadline);
    ++peers[Key(peer, tunnel)].waiting;
  }

  // Whether the waiting connection has bytes of a request the workers have not seen yet.
  static bool Pending(const Waiting& w) {
    char byte;
    return w.ready || recv(w.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Called with mu held: the longest idle waiting connection of `key` that `pred` accepts
  // and that has no request on its way.
  template <typename Pred>
  std::map<uint64_t, Waiting>::iterator Idlest(const std::string& key, Pred&& pred) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (Key(it->second.peer, it->second.tunnel) == key && pred(it->second) &&
          !Pending(it->second))
        return it;
    }
    return waiting.end();
  }

  // Called with mu held: makes room for one more connection of `key` when it is at a
  // limit, and says whether there is room. Beyond its own limit only a connection of its
  // own that never sent a byte gives way; beyond kMaxIdleConnections (or out of
  // descriptors: `forced`) the key with the most waiting connections gives up its longest
  // idle one, the never used first, when that key holds more than `key` does.
  bool MakeRoom(const std::string& key, bool tunnel, bool forced) {
    auto use = [&](const std::string& k) {
      auto it = peers.find(k);
      return it == peers.end() ? PeerUse{} : it->second;
    };
    size_t limit = tunnel ? kMaxTunnelIdleConnections : kMaxPeerIdleConnections;
    if (auto mine = use(key); mine.waiting + static_cast<size_t>(mine.threads) >= limit) {
      auto it = Idlest(key, [](const Waiting& w) { return !w.used; });
      if (it == waiting.end()) return false;
      Unwait(it, true);
    }
    if (!forced && waiting.size() < static_cast<size_t>(kMaxIdleConnections)) return true;
    const std::string* heaviest = nullptr;
    size_t most = 0;
    for (const auto& [k, u] : peers) {
      if (u.waiting > most) {
        most = u.waiting;
        heaviest = &k;
      }
    }
    if (!heaviest || (*heaviest != key && most <= use(key).waiting)) return false;
    std::string victim_key = *heaviest;
    auto it = Idlest(victim_key, [](const Waiting& w) { return !w.used; });
    if (it == waiting.end()) it = Idlest(victim_key, [](const Waiting&) { return true; });
    if (it == waiting.end()) return false;
    // At the limit by its own address's connections: only one that never sent a byte goes.
    if (victim_key == key && it->second.used) return false;
    Unwait(it, true);
    return true;
  }

  // Called with mu held: a connection that cannot be taken is answered 503 with
  // Retry-After and closed (after its request's bytes, see Closing). The answer is small
  // enough for an empty socket buffer: it is sent without waiting.
  void Refuse(int fd, const std::string& peer, bool tunnel, const char* why) {
    static constexpr std::string_view kBody =
        "{\"message\":\"Service Unavailable\",\"status\":503}\n";
    static const std::string kAnswer = std::string(
                                           "HTTP/1.1 503 Service Unavailable\r\n"
                                           "Content-Type: application/json; charset=UTF-8\r\n"
                                           "Retry-After: 1\r\n"
                                           "Connection: close\r\n"
                                           "Content-Length: ") +
                                       std::to_string(kBody.size()) + "\r\n\r\n" +
                                       std::string(kBody);
    logger->Log({{"level", "warn"},
                 {"msg", "connection refused"},
                 {"remote-ip", peer},
                 {"tunnel", tunnel},
                 {"why", why}});
    (void)!send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (closing.size() >= kMaxClosing) {
      close(fd);
      return;
    }
    auto deadline = Clock::now() + kLingerTimeout;
    closing.push_back({fd, deadline});
    Due(deadline);
  }

  // Called with mu held: a refused connection's bytes are read and dropped; at its end
  // (or an error) it closes.
  void Drop(int fd) {
    char drop[16384];
    ssize_t n = 0;
    for (int i = 0; i < 4 && (n = recv(fd, drop, sizeof drop, MSG_DONTWAIT)) > 0; ++i) {
    }
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    std::erase_if(closing, [&](const Closing& c) { return c.fd == fd; });
    close(fd);
  }

  // Called with mu held: a new connection joins the waiting set when the limits let it.
  void Admit(int fd, const std::string& peer, int family, bool tunnel) {
    if (!MakeRoom(Key(peer, tunnel), tunnel, false))
      return Refuse(fd, peer, tunnel, "too many connections");
    AddWaiting(fd, peer, family, tunnel, false);
  }

  // Called with mu held: takes every connection waiting on a listener.
  void Accept(int lfd, bool tunnel) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: the key with the most waiting connections makes room, or
          // the listeners rest a while.
          if (waiting.empty() || !MakeRoom("", false, true))
            accept_pause = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      Admit(fd, PeerHost(&sa), sa.ss_family, tunnel);
    }
  }
  Clock::time_point accept_pause = Clock::time_point::min();

  // Called with mu held: what a waiting connection's event says. Bytes make it ready; a
  // hang-up without bytes closes it; nothing yet arms it again.
  void Seen(uint64_t id, uint32_t events) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;  // closed meanwhile
    bool bytes = (events & EPOLLIN) != 0;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char byte;
      ssize_t n = recv(it->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Unwait(it, true);  // closed without a request
        return;
      }
      bytes = n > 0;
    }
    if (!bytes) {
      if (!Arm(it->second.fd, id)) Unwait(it, true);
      return;
    }
    it->second.ready = true;
    it->second.deadline = Clock::now() + kIdleTimeout;
  }

  // Called with mu held: the oldest ready connection that the limits let be served
  // (kMaxConnections in all and kMaxPeerConnections per client; the tunnel's
  // kMaxTunnelConnections apart), now counted as served.
  std::shared_ptr<Conn> TakeReady() {
    auto tunnel_use = peers.find(kTunnelKey);
    int tunnel_threads = tunnel_use == peers.end() ? 0 : tunnel_use->second.threads;
    bool local_room = threads - tunnel_threads < kMaxConnections;
    bool tunnel_room = tunnel_threads < kMaxTunnelConnections;
    if (!local_room && !tunnel_room) return nullptr;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      auto& w = it->second;
      if (!w.ready || !(w.tunnel ? tunnel_room : local_room)) continue;
      auto& use = peers[Key(w.peer, w.tunnel)];
      if (!w.tunnel && use.threads >= kMaxPeerConnections) continue;
      auto conn = std::make_shared<Conn>();
      conn->id = it->first;
      conn->fd = w.fd;
      conn->peer = w.peer;
      conn->family = w.family;
      conn->tunnel = w.tunnel;
      conn->last = w.last;
      conns[conn->id] = conn;
      ++use.threads;
      ++threads;
      Unwait(it, false);
      return conn;
    }
    return nullptr;
  }

  // Called with mu held: keeps one worker waiting on ready_ep while there is room for
  // another served connection, so that arriving bytes always find a thread.
  void EnsureWatcher(const std::shared_ptr<Impl>& self) {
    if (!stopping && idle_workers == 0 && workers <= kMaxConnections + kMaxTunnelConnections)
      (void)StartWorker(self);
  }

  // Called with mu held: waits for the workers that have left their loop to end, so that
  // none outlives the serving loop (their thread-local state, OpenSSL's among it, is freed
  // as they end).
  void JoinEnded() {
    for (pthread_t t : ended_workers) pthread_join(t, nullptr);
    ended_workers.clear();
  }

  // Called with mu held: one more worker thread (with an explicit stack size).
  bool StartWorker(const std::shared_ptr<Impl>& self) {
    auto* st = new Start{self};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, &Impl::Entry, st) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
      delete st;
      return false;
    }
    ++workers;
    ++idle_workers;
    return true;
  }

  // The serving loop: the listener, the waiting connections' deadlines, and for the
  // served ones their deadlines and their clients' hang-ups. One thread; returns once
  // stopping and every worker has ended. It is not woken per request: workers wake it
  // only for a deadline earlier than its next wake-up.
  void Poll(const std::shared_ptr<Impl>& self) {
    std::vector<pollfd> fds;
    bool listening = false;
    for (;;) {
      int timeout_ms = -1;
      {
        std::unique_lock lk(mu);
        JoinEnded();
        auto now = Clock::now();
        // What the last poll saw.
        if (listening && (fds[1].revents & POLLIN) && listen_fd >= 0) Accept(listen_fd, false);
        if (listening && (fds[3].revents & POLLIN) && tunnel_fd >= 0) Accept(tunnel_fd, true);
        for (size_t i = 4; i < fds.size(); ++i) {
          if (fds[i].revents) Drop(fds[i].fd);
        }
        if (fds.size() > 2 && fds[2].revents) {
          epoll_event evs[64];
          int n = epoll_wait(busy_ep, evs, 64, 0);
          for (int i = 0; i < n; ++i) {
            auto it = conns.find(evs[i].data.u64);
            if (it == conns.end()) continue;
            auto& c = *it->second;
            Unwatch(c);
            if (!c.busy) continue;
            c.hup_seen = true;
            c.cancel();  // the client is gone: the request's work may stop
          }
        }
        if (stopping) {
          for (int* fd : {&listen_fd, &tunnel_fd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
          }
          while (!waiting.empty()) Unwait(waiting.begin(), true);
          for (auto& c : closing) close(c.fd);
          closing.clear();
          if (threads == 0 && workers == 0) return;
        }
        // Deadlines.
        auto nearest = Clock::time_point::max();
        for (auto it = waiting.begin(); it != waiting.end();) {
          auto next = std::next(it);
          auto& w = it->second;
          if (w.deadline > now) {
            nearest = std::min(nearest, w.deadline);
          } else if (w.ready) {
            // No thread for this long: the request is answered 503, not dropped.
            int fd = w.fd;
            auto peer = w.peer;
            bool tunnel = w.tunnel;
            epoll_ctl(ready_ep, EPOLL_CTL_DEL, fd, nullptr);
            Unwait(it, false);
            Refuse(fd, peer, tunnel, "no thread");
          } else if (Pending(w)) {
            // Its next request arrived as its time ran out: served, and the last.
            w.ready = w.last = true;
            w.deadline = now + kIdleTimeout;
            nearest = std::min(nearest, w.deadline);
          } else {
            Unwait(it, true);  // idle for kIdleTimeout
          }
          it = next;
        }
        std::erase_if(closing, [&](const Closing& c) {
          if (c.deadline > now) {
            nearest = std::min(nearest, c.deadline);
            return false;
          }
          close(c.fd);
          return true;
        });
        for (auto& [id, c] : conns) {
          if (c->fd < 0) continue;
          if (c->deadline <= now) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->cancel();
            c->deadline = Clock::time_point::max();
            continue;
          }
          nearest = std::min(nearest, c->deadline);
        }
        if (!waiting.empty()) {
          EnsureWatcher(self);
          // No thread could be started: try again soon.
          if (idle_workers == 0 && threads < kMaxConnections)
            nearest = std::min(nearest, now + std::chrono::milliseconds(100));
        }
        // The next poll.
        fds.assign(1, pollfd{wake, POLLIN, 0});
        listening = (listen_fd >= 0 || tunnel_fd >= 0) && accept_pause <= now;
        fds.push_back(pollfd{listening ? listen_fd : -1, POLLIN, 0});
        if ((listen_fd >= 0 || tunnel_fd >= 0) && !listening)
          nearest = std::min(nearest, accept_pause);
        fds.push_back(pollfd{busy_ep, POLLIN, 0});
        fds.push_back(pollfd{listening ? tunnel_fd : -1, POLLIN, 0});
        for (const auto& c : closing) fds.push_back(pollfd{c.fd, POLLIN, 0});
        loop_wake_at = nearest;
        if (nearest != Clock::time_point::max()) {
          auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
          timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
        }
      }
      int n = poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0) {
        for (auto& f : fds) f.revents = 0;
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake, &v, sizeof v);
      }
    }
  }

  template <typename Stream>
  void Write(Stream& s, Context& c, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status), version};
    for (const auto& h : c.response_headers) res.set(h.name, h.value);
    res.body() = std::move(c.response_body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(s, res, ec);
  }

  // Whether one more socket of `peer` may be upgraded (WebSocket::kMaxSockets in all,
  // kMaxPeerSockets per client address; the tunnel's kMaxTunnelSockets apart); an admitted
  // upgrade is counted until HandOff ends. A refusal is logged.
  bool AdmitWebSocket(const std::string& peer, bool tunnel) {
    std::lock_guard lk(mu);
    std::erase_if(websockets, [](const auto& w) { return w.ws.expired(); });
    const std::string key = Key(peer, tunnel);
    size_t total = 0, mine = 0;
    auto count = [&](const std::string& k, size_t n) {
      if (k != kTunnelKey) total += n;
      if (k == key) mine += n;
    };
    for (const auto& w : websockets) count(w.peer, 1);
    for (const auto& [k, n] : upgrading) count(k, n);
    if (tunnel ? mine < WebSocket::kMaxTunnelSockets
               : total < WebSocket::kMaxSockets && mine < WebSocket::kMaxPeerSockets) {
      ++upgrading[key];
      return true;
    }
    logger->Log(
        {{"level", "warn"},
         {"msg", "websocket refused"},
         {"remote-ip", peer},
         {"tunnel", tunnel},
         {"open", total},
         {"open-by-peer", mine},
         {"limit", WebSocket::kMaxSockets},
         {"peer-limit", tunnel ? WebSocket::kMaxTunnelSockets : WebSocket::kMaxPeerSockets}});
    return false;
  }

  // The websocket thread: a failure that escapes a socket's own steps is logged and the
  // thread goes on serving the other sockets.
  void RunWebSockets() {
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (const std::exception& e) {
        logger->Log({{"level", "error"}, {"msg", "websocket thread"}, {"err", e.what()}});
      } catch (...) {
        logger->Log({{"level", "error"}, {"msg", "websocket thread"}, {"err", "unknown failure"}});
      }
    }
  }

  // The connection's socket leaves the thread: the descriptor is forgotten by the monitor,
  // the handshake is answered here, and the open socket goes to the handler's function.
  template <typename Stream>
  void HandOff(Stream&& s, Conn& conn, const detail::Request& req, Context& c) {
    {
      std::lock_guard lk(mu);
      SetPhase(conn, false, Clock::time_point::max());
      epoll_ctl(ready_ep, EPOLL_CTL_DEL, conn.fd, nullptr);
      conn.fd = -1;
    }
    auto ws = detail::AcceptWebSocket(ioc, std::move(s), req, logger);
    {
      std::lock_guard lk(mu);
      if (auto it = upgrading.find(Key(conn.peer, conn.tunnel));
          it != upgrading.end() && --it->second == 0) {
        upgrading.erase(it);
      }
      if (!ws) return;
      if (stopping) return;  // its last owner lets go here: the socket closes
      if (!ws_thread.joinable()) {
        ws_work.emplace(ioc->get_executor());
        ws_thread = std::thread([this] { RunWebSockets(); });
      }
      websockets.push_back({*ws, Key(conn.peer, conn.tunnel)});
    }
    c.upgrade(*ws);
  }

  // Ends the websocket thread once every upgraded socket is closed (after the last
  // connection thread).
  void EndWebSockets() {
    std::vector<Upgraded> open;
    {
      std::lock_guard lk(mu);
      open.swap(websockets);
    }
    for (auto& w : open) {
      if (auto ws = w.ws.lock()) ws->Close();
    }
    ws_work.reset();
    if (ws_thread.joinable()) ws_thread.join();
  }

  // The answer to a request that could not be read, or 0 when the client went away or
  // the connection failed (nothing to answer).
  static int Unreadable(const beast::error_code& ec,
                        const bhttp::request_parser<bhttp::string_body>& p) {
    static const auto& kParseErrors = bhttp::make_error_code(bhttp::error::header_limit).category();
    if (ec.category() != kParseErrors) return 0;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == bhttp::error::short_read) {
      return 0;
    }
    if (ec == bhttp::error::header_limit) return p.get().target().empty() ? 414 : 431;
    return 400;
  }

  // Serves requests until the connection ends, and says how. The request line and headers
  // of each request are read within kHeaderTimeout in all (the first request's deadline
  // is given: it counts the TLS handshake); bodies and answers get kIOTimeout. Between
  // two requests a plain connection with nothing more buffered goes back to the waiting
  // set (kPark) when `can_park`.
  template <typename Stream, typename Take>
  End Loop(Stream& s, Conn& conn, Clock::time_point first_deadline, bool can_park, Take&& take) {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && can_park && buf.size() == 0) return End::kPark;
      {
        std::lock_guard lk(mu);
        if (stopping) return End::kClose;
        SetPhase(conn, false, first ? first_deadline : Clock::now() + kHeaderTimeout);
      }
      bhttp::request_parser<bhttp::string_body> p;
      p.header_limit(kHeaderLimit);
      p.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked below, by content type
      beast::error_code ec;
      bhttp::read_header(s, buf, p, ec);
      if (ec) {
        int code = Unreadable(ec, p);
        if (code == 0) return End::kClose;
        logger->Log({{"msg", "unreadable request"},
                     {"remote-ip", conn.peer},
                     {"status", code},
                     {"err", ec.message()}});
        {
          std::lock_guard lk(mu);
          SetPhase(conn, false, Clock::now() + kLingerTimeout);
        }
        Context c;
        c.tls = tls;
        c.remote_ip = conn.peer;
        on_error(HTTPError(code), c);
        Write(s, c, 11, false);
        return End::kLinger;
      }
      auto [ctx, cancel] = WithCancel(Ctx::Background());
      {
        std::lock_guard lk(mu);
        conn.cancel = cancel;
        SetPhase(conn, true, Clock::now() + kIOTimeout);
      }
      const auto& hdr = p.get();
      auto ctype = hdr[bhttp::field::content_type];
      size_t limit =
          IsUpload(std::string_view(ctype.data(), ctype.size())) ? kUploadLimit : kBodyLimit;
      Context c;
      c.ctx = ctx;
      c.tls = tls;
      c.remote_ip = conn.peer;
      c.method = std::string(hdr.method_string());
      c.target = std::string(hdr.target());
      unsigned version = hdr.version();
      bool too_large = p.content_length() && *p.content_length() > limit;
      if (!too_large && beast::iequals(hdr[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, hdr.version()};
        bhttp::write(s, cont, ec);
        if (ec) return End::kClose;
      }
      if (!too_large) {
        p.body_limit(limit);
        bhttp::read(s, buf, p, ec);
        if (ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (ec) {
          if (Unreadable(ec, p) == 0) return End::kClose;
          on_error(HTTPError(400), c);  // a malformed chunk
          Write(s, c, version, false);
          return End::kLinger;
        }
      }
      if (too_large) {
        on_error(HTTPError(413), c);
        Write(s, c, version, false);
        return End::kLinger;
      }
      auto req = p.release();
      for (const auto& f : req)
        c.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      c.body = std::move(req.body());
      auto q = c.target.find('?');
      auto path = PathUnescape(std::string_view(c.target).substr(0, q));
      if (q != std::string::npos) c.raw_query = c.target.substr(q + 1);
      Error err;
      if (!path) {
        err = HTTPError(400, path.error().Message());
      } else {
        c.path = *path;
        try {
          err = handler(c);
        } catch (const std::exception& e) {
          err = Error(e.what());
        } catch (...) {
          err = Error("unknown failure");
        }
      }
      if (!err && c.upgrade) {
        if (AdmitWebSocket(conn.peer, conn.tunnel)) {
          cancel();
          take(req, c);
          return End::kTaken;
        }
        c.upgrade = nullptr;
        err = HTTPError(503, "too many websockets");
        req.keep_alive(false);
      }
      if (err && !c.committed) on_error(err, c);
      bool keep = req.keep_alive();
      {
        std::lock_guard lk(mu);
        keep = keep && !stopping && !conn.last;
      }
      Write(s, c, version, keep);
      cancel();
      if (!keep) return End::kClose;
    }
  }

  void ServeConn(const std::shared_ptr<Conn>& conn) {
    beast::error_code ec;
    auto header_deadline = Clock::now() + kHeaderTimeout;
    auto asio_socket = [&](int fd) -> std::optional<tcp::socket> {
      tcp::socket sock(*ioc);
      sock.assign(conn->family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) return std::nullopt;
      return sock;
    };
    if (ssl) {
      auto plain = asio_socket(conn->fd);
      if (!plain) {
        std::lock_guard lk(mu);
        Unwatch(*conn);
        close(conn->fd);
        conn->fd = -1;
        return;
      }
      asio::ssl::stream<tcp::socket> stream(std::move(*plain), *ssl);
      {
        std::lock_guard lk(mu);
        SetPhase(*conn, false, header_deadline);
      }
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        auto end = Loop(stream, *conn, header_deadline, false,
                        [&](const detail::Request& req, Context& c) {
                          HandOff(std::move(stream), *conn, req, c);
                        });
        if (end == End::kTaken) return;
        std::lock_guard lk(mu);
        SetPhase(*conn, false, Clock::now() + kLingerTimeout);
      }
      if (!ec) stream.shutdown(ec);
      Finish(stream.next_layer(), *conn);
      return;
    }
    FdStream plain(conn->fd);
    auto end =
        Loop(plain, *conn, header_deadline, true, [&](const detail::Request& req, Context& c) {
          // The upgraded socket lives on in Asio, on the websocket thread.
          if (auto sock = asio_socket(plain.fd())) {
            plain.Release();
            HandOff(std::move(*sock), *conn, req, c);
            return;
          }
          std::lock_guard lk(mu);  // not upgraded after all: the connection closes
          if (auto it = upgrading.find(Key(conn->peer, conn->tunnel));
              it != upgrading.end() && --it->second == 0) {
            upgrading.erase(it);
          }
        });
    if (end == End::kTaken && plain.fd() < 0) return;
    if (end == End::kPark && Park(plain, *conn)) return;
    if (end == End::kLinger) {
      {
        std::lock_guard lk(mu);
        SetPhase(*conn, false, Clock::now() + kLingerTimeout);
      }
      // The rest of the request is read and dropped first: closing with it unread would
      // reset the connection and lose the answer.
      ::shutdown(plain.fd(), SHUT_WR);
      char drop[16384];
      size_t total = 0;
      while (total < (64u << 20)) {
        size_t n = plain.read_some(asio::buffer(drop), ec);
        if (ec) break;
        total += n;
      }
    }
    Finish(plain, *conn);
  }

  // A plain keep-alive connection, idle between requests, goes back to the waiting set;
  // false when the server is stopping (the caller closes it).
  bool Park(FdStream& sock, Conn& conn) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    Unwatch(conn);
    conn.busy = false;
    conn.fd = -1;
    AddWaiting(sock.Release(), conn.peer, conn.family, conn.tunnel, true);
    return true;
  }

  void Finish(FdStream& sock, Conn& conn) {
    if (sock.fd() < 0) return;
    ::shutdown(sock.fd(), SHUT_RDWR);
    // As below: forgotten before it is closed.
    std::lock_guard lk(mu);
    Unwatch(conn);
    conn.fd = -1;
    close(sock.Release());
  }

  void Finish(tcp::socket& sock, Conn& conn) {
    beast::error_code ec;
    if (!sock.is_open()) return;  // a websocket owns it now
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // Forget the descriptor before closing it: its number may be given out again at once,
    // and Stop or the monitor must never shut down someone else's socket.
    std::lock_guard lk(mu);
    Unwatch(conn);
    conn.fd = -1;
    sock.close(ec);
  }

  struct Start {
    std::shared_ptr<Impl> impl;
  };

  // A worker: serves the ready connections one after the other, the oldest first; without
  // one it waits on ready_ep and marks the connection whose bytes arrive ready. Ends when
  // the server stops, or after kIdleTimeout without an event when another worker waits
  // too or nothing waits for a request.
  static void* Entry(void* arg) {
    std::shared_ptr<Impl> self = std::move(static_cast<Start*>(arg)->impl);
    delete static_cast<Start*>(arg);
    auto& impl = *self;
    constexpr int kIdleMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count();
    std::unique_lock lk(impl.mu);
    while (!impl.stopping) {
      auto conn = impl.TakeReady();
      if (!conn) {
        lk.unlock();
        // One event at a time: a connection seen ready is served by this worker or, when
        // the limits hold it back, by the next worker that ends a connection.
        epoll_event ev{};
        int n = epoll_wait(impl.ready_ep, &ev, 1, kIdleMs);
        lk.lock();
        if (n == 0 && (impl.idle_workers > 1 || impl.waiting.empty())) break;  // idle too long
        if (n == 1 && ev.data.u64 != kStopEvent) impl.Seen(ev.data.u64, ev.events);
        continue;
      }
      --impl.idle_workers;
      impl.EnsureWatcher(self);
      lk.unlock();
      try {
        impl.ServeConn(conn);
      } catch (...) {
      }
      lk.lock();
      ++impl.idle_workers;
      impl.conns.erase(conn->id);
      --impl.threads;
      auto peer = impl.peers.find(Key(conn->peer, conn->tunnel));
      if (peer != impl.peers.end() && --peer->second.threads == 0 && peer->second.waiting == 0) {
        impl.peers.erase(peer);
      }
      conn.reset();
      if (impl.stopping) {
        impl.cv.notify_all();
        Wake(impl.wake);
      }
    }
    --impl.workers;
    --impl.idle_workers;
    impl.ended_workers.push_back(pthread_self());
    impl.cv.notify_all();
    Wake(impl.wake);
    lk.unlock();
    return nullptr;
  }

  Error Serve(const std::shared_ptr<Impl>& self) {
    Poll(self);
    EndWebSockets();
    return kServerClosed;
  }

  // Graceful stop: idle connections close now, running requests get until `until` (or
  // until ctx ends), then their Ctx ends and their connections close.
  Error Shutdown(const Ctx& ctx) {
    // Registered before `mu` is taken, and unregistered after it is released: the callback
    // takes `mu`, and runs at once when `ctx` has already ended (or on the thread that ends
    // it, which unregistering waits for).
    auto handle = ctx.OnDone([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    stopping = true;
    Wake(stop_fd);  // every idle worker (the signal stays)
    Wake(wake);
    for (auto& [id, c] : conns) {
      if (!c->busy && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    cv.notify_all();
    auto idle = [&] {
      for (auto& [id, c] : conns) {
        if (c->busy) return false;
      }
      return true;
    };
    cv.wait(lk, [&] { return idle() || ctx.Done(); });
    Error err;
    if (!idle()) err = ctx.Err();
    for (auto& [id, c] : conns) {
      c->cancel();
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    Wake(wake);
    return err;
  }
};

namespace {

Result<int> OpenListener(const std::string& addr, log::Logger& logger, int& port_out) {
  auto listener = ListenTCP(addr);
  if (!listener) return Fail(listener.error());
  if (listener->ipv4_only) logger.Log({{"msg", "listen ipv4 only"}, {"addr", addr}});
  port_out = listener->port;
  return listener->fd;
}

}  // namespace

Server::Server() = default;

Server::~Server() { Stop(); }

Error Server::Listen(const std::string& addr) {
  Logger->Log({{"msg", "listen"}, {"addr", addr}});
  auto impl = std::make_shared<Impl>();
  impl->logger = Logger;
  auto fd = OpenListener(addr, *Logger, impl->port);
  if (!fd) return fd.error();
  impl->listen_fd = *fd;
  fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);  // accepting never waits
  if (!TunnelAddr.empty()) {
    // Its connections get the tunnel's limits: no one from outside the box may reach it.
    if (!TunnelAddr.starts_with("127.0.0.1:") && !TunnelAddr.starts_with("[::1]:")) {
      return Error("http: the tunnel address must be on loopback: " + TunnelAddr);
    }
    Logger->Log({{"msg", "listen"}, {"addr", TunnelAddr}, {"for", "tunnel"}});
    auto tfd = OpenListener(TunnelAddr, *Logger, impl->tunnel_port);
    if (!tfd) return Wrap(tfd.error(), "tunnel listener");
    impl->tunnel_fd = *tfd;
    fcntl(*tfd, F_SETFL, fcntl(*tfd, F_GETFL) | O_NONBLOCK);
  }
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->ready_ep = epoll_create1(EPOLL_CLOEXEC);
  impl->busy_ep = epoll_create1(EPOLL_CLOEXEC);
  if (impl->wake < 0 || impl->stop_fd < 0 || impl->ready_ep < 0 || impl->busy_ep < 0) {
    return ErrnoError("http", errno);
  }
  epoll_event stop_ev{};
  stop_ev.events = EPOLLIN;
  stop_ev.data.u64 = Impl::kStopEvent;
  epoll_ctl(impl->ready_ep, EPOLL_CTL_ADD, impl->stop_fd, &stop_ev);
  std::lock_guard lk(mu_);
  impl_ = std::move(impl);
  return {};
}

int Server::Port() const {
  std::lock_guard lk(mu_);
  return impl_ ? impl_->port : 0;
}

int Server::TunnelPort() const {
  std::lock_guard lk(mu_);
  return impl_ ? impl_->tunnel_port : 0;
}

Error Server::Run() {
  if (TLSConfig) return ServeTLS();
  if (auto err = Listen(Addr)) return err;
  return Serve();
}

Error Server::Serve() { return StartServer(false); }

Error Server::ServeTLS() {
  if (!TLSConfig) return Error("http: no TLS configuration");
  if (auto err = Listen(Addr)) return err;
  return StartServer(true);
}

Error Server::StartServer(bool tls) {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    impl = impl_;
  }
  if (!impl || impl->listen_fd < 0) return Error("http: no listener");
  Logger->Log({{"msg", "serve"}});
  if (tls) {
    try {
      impl->ssl.emplace(asio::ssl::context::tls_server);
      impl->ssl->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      impl->ssl->use_certificate_chain(asio::buffer(TLSConfig->cert_pem));
      impl->ssl->use_private_key(asio::buffer(TLSConfig->key_pem), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return Error(std::string("tls: ") + e.what());
    }
    impl->tls = true;
  }
  auto router = std::make_shared<Router>();
  Configure(*router);
  if (ConfigureHook) ConfigureHook(*router);
  impl->router = router;
  std::vector<Middleware> outer = {RequestLogger(Logger), Recover(Logger), Trace()};
  impl->handler = [router, outer](Context& c) -> Error {
    http::Handler h = router->Find(c);
    return Chain(outer, std::move(h))(c);
  };
  impl->on_error = [this](const Error& err, Context& c) { HTTPErrorHandler(err, c); };
  {
    std::lock_guard lk(impl->mu);
    impl->serving = true;
  }
  return impl->Serve(impl);
}

Error Server::Shutdown(const Ctx& ctx) {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    impl = impl_;
  }
  if (!impl) return {};
  {
    std::lock_guard lk(impl->mu);
    if (!impl->serving) return {};
  }
  return impl->Shutdown(ctx);
}

void Server::Stop() {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::seconds(5));
  (void)Shutdown(ctx);
  cancel();
}

}  // namespace hubwarden::http
