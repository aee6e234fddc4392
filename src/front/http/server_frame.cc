// The HTTP server's frame: the listeners and the serving loop that accepts and keeps the
// deadlines (over the connection registry, server_conns.h, and the worker pool,
// server_workers.h), and each connection's request loop: HTTP/1.1 through Boost.Beast, TLS
// through Asio's OpenSSL stream, the websocket hand-over. Beast's headers are heavy: of
// the server only this file and websocket.cc include them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/errno_error.h"
#include "base/http_framing.h"
#include "base/listen.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "front/http/body_budget.h"
#include "front/http/server.h"
#include "front/http/server_conns.h"
#include "front/http/server_gate.h"
#include "front/http/server_workers.h"
#include "front/http/websocket_session.h"
#include "util/log/line_bound.h"
#include "util/supervisor/service.h"

namespace hubwarden::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::Clock;
using detail::Conn;
using detail::CoreGate;
using detail::kLingerTimeout;

namespace {

// The TLS 1.2 suites the HTTPS listener offers (TLS 1.3 keeps OpenSSL's own, all AEAD).
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr size_t kHeaderLimit = 64 << 10;  // the request line and headers

Result<UniqueFd> OpenListener(const std::string& addr, log::Logger& logger, int& port_out) {
  auto listener = ListenTCP(addr);
  if (!listener) return Fail(listener.error());
  UniqueFd fd(listener->fd);
  if (listener->ipv4_only) logger.Log({{"msg", "listen ipv4 only"}, {"addr", addr}});
  port_out = listener->port;
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);  // accepting never waits
  return fd;
}

// The tunnels' own listener: a Unix socket at `path`, mode 0600. It is bound in a private
// folder beside the path and renamed into place, so that it is never reachable with a wider
// mode; a stale socket of an earlier run is replaced, anything else in its place is an error.
Result<UniqueFd> OpenUnixListener(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("{} is in the way of the tunnel socket", path));
    ::unlink(path.c_str());
  }
  std::string dir = path + ".XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + dir, errno));
  const std::string bound = dir + "/s";
  auto cleanup = [&] {
    ::unlink(bound.c_str());
    ::rmdir(dir.c_str());
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (bound.size() >= sizeof sa.sun_path || path.size() >= sizeof sa.sun_path) {
    cleanup();
    return Fail(Errorf("the tunnel socket's path is too long: {}", path));
  }
  std::memcpy(sa.sun_path, bound.c_str(), bound.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    cleanup();
    return Fail(ErrnoError("socket", errno));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(bound.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::rename(bound.c_str(), path.c_str()) != 0) {
    int err = errno;
    cleanup();
    return Fail(ErrnoError("listen " + path, err));
  }
  cleanup();
  return fd;
}

}  // namespace

namespace detail {

// A request body as Beast reads it: its text grows only within the bound it is read to
// and within what its reservation of the body budget gets, counted by its capacity; the
// bytes that come are counted for the connection's rate (Conn::BodyBytes).
struct BudgetedBody {
  struct value_type {
    std::string Text;
    size_t Limit = 0;
    BodyReservation* Reservation = nullptr;
    std::atomic<uint64_t>* Arrived = nullptr;
    bool Refused = false;  // the budget said no (the read failed with body_limit)
  };
  static std::uint64_t size(const value_type& v) { return v.Text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.Limit) {
        ec = bhttp::error::body_limit;
        return;
      }
      Grow(static_cast<size_t>(*length), ec);
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::string& t = body_.Text;
      const size_t n = beast::buffer_bytes(buffers);
      if (n > body_.Limit - std::min(body_.Limit, t.size())) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      if (t.size() + n > t.capacity()) {
        // A chunked body: its buffer at most doubles, and never beyond the bound.
        size_t want = std::max({t.size() + n, 2 * t.capacity(), size_t{16} << 10});
        Grow(std::min(body_.Limit, want), ec);
        if (ec) return 0;
      }
      const size_t at = t.size();
      t.resize(at + n);
      asio::buffer_copy(asio::buffer(t.data() + at, n), buffers);
      if (body_.Arrived) body_.Arrived->fetch_add(n, std::memory_order_relaxed);
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    void Grow(size_t bytes, beast::error_code& ec) {
      if (bytes <= body_.Text.capacity()) return;
      if (!body_.Reservation || !body_.Reservation->GrowTo(bytes)) {
        body_.Refused = true;
        ec = bhttp::error::body_limit;
        return;
      }
      body_.Text.reserve(bytes);
      body_.Reservation->ForceTo(body_.Text.capacity());  // what the heap gave beyond it
    }
    value_type& body_;
  };
};

// A plain connection's socket as Beast's synchronous stream: reads and writes on the
// descriptor itself (non-blocking: a call that would block waits for the socket, away from
// the worker's turn at the cores, and goes on), an answer's buffers gathered into one
// sendmsg, and nothing registered with the io_context (a connection passes through it once
// per request). A websocket upgrade hands the descriptor to an Asio socket. Owns the descriptor
// until it leaves (Release, Disown) or closes.
class FdStream {
 public:
  explicit FdStream(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // The descriptor leaves the stream (to the waiting set).
  UniqueFd Release() { return std::move(fd_); }
  // The descriptor has gone to an Asio socket, which closes it.
  void Disown() { (void)fd_.release(); }
  void Close() { fd_.reset(); }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxBuffers];
    int n = Gather(buffers, iov);
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::readv(fd_.get(), iov, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        Await(POLLIN);
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  // `flags` adds to MSG_NOSIGNAL (MSG_MORE: the rest of the answer follows at once).
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec, int flags = 0) {
    iovec iov[kMaxBuffers];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(Gather(buffers, iov));
    ec = {};
    if (msg.msg_iovlen == 0) return 0;
    for (;;) {
      ssize_t r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | flags);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        Await(POLLOUT);
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  // Sends `size` bytes of `file` from `off` on, resuming as the socket takes more; false
  // when the connection failed (EPIPE or ECONNRESET: the client closed it; or the deadline
  // shut it down).
  bool SendFile(int file, off_t off, size_t size) {
    const auto end = static_cast<off_t>(off + size);
    while (off < end) {
      ssize_t n = ::sendfile(fd_.get(), file, &off, static_cast<size_t>(end - off));
      if (n > 0) continue;
      if (n == 0) return false;  // the file is shorter than it said
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) return false;
      Await(POLLOUT);
    }
    return true;
  }
  // Waits until the socket can be read or written (or failed: the next call says how),
  // giving the worker's turn at the cores to another meanwhile. The deadlines end the wait
  // by shutting the socket down.
  void Await(short events) {
    CoreGate::Away away;
    pollfd p{fd_.get(), events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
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
  static bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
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
  UniqueFd fd_;
};

}  // namespace detail

// One serving run: made by Listen, served by Serve until Shutdown. The serving loop's
// thread owns the listeners; the registry's mutex guards the rest that threads share.
struct Server::Impl {
 public:
  explicit Impl(log::LoggerPtr logger)
      : logger_(std::move(logger)),
        conns_(logger_),
        workers_(conns_, logger_, [this](const std::shared_ptr<Conn>& conn, UniqueFd fd) {
          return ServeConn(conn, std::move(fd));
        }) {}
  ~Impl() {
    ws_work_.reset();
    if (ws_thread_.joinable()) ws_thread_.join();
  }

  // Opens the listener of `addr` and, unless empty, the tunnel listener of `tunnel_addr`
  // (loopback only), and the registry's signals.
  Error Listen(const std::string& addr, const std::string& tunnel_addr) {
    auto fd = OpenListener(addr, *logger_, port_);
    if (!fd) return fd.error();
    listen_fd_ = std::move(*fd);
    if (tunnel_addr.starts_with("unix:")) {
      // The box's own clients are served without it: one that cannot be made (something
      // else in its place, a folder that refuses sockets) is said and tried again by the
      // serving loop.
      tunnel_path_ = tunnel_addr.substr(5);
      OpenTunnel(Clock::now());
    } else if (!tunnel_addr.empty()) {
      // Its connections get the tunnel's limits: no one from outside the box may reach it.
      if (!tunnel_addr.starts_with("127.0.0.1:") && !tunnel_addr.starts_with("[::1]:")) {
        return Error("http: the tunnel address must be on loopback: " + tunnel_addr);
      }
      logger_->Log({{"msg", "listen"}, {"addr", tunnel_addr}, {"for", "tunnel"}});
      auto tfd = OpenListener(tunnel_addr, *logger_, tunnel_port_);
      if (!tfd) return Wrap(tfd.error(), "tunnel listener");
      tunnel_fd_ = std::move(*tfd);
    }
    return conns_.Open();
  }
  int port() const { return port_; }
  int tunnel_port() const { return tunnel_port_; }

  // The tunnels' socket at tunnel_path_: made, or said (at error level the first time) and
  // tried again at tunnel_retry_, the pause doubling from 1 s up to a minute.
  void OpenTunnel(Clock::time_point now) {
    auto tfd = OpenUnixListener(tunnel_path_);
    if (tfd) {
      tunnel_fd_ = std::move(*tfd);
      tunnel_retry_ = Clock::time_point::max();
      logger_->Log({{"msg", "listen"}, {"addr", "unix:" + tunnel_path_}, {"for", "tunnel"}});
      return;
    }
    if (tunnel_pause_ == std::chrono::seconds(0)) {
      logger_->With({{"addr", "unix:" + tunnel_path_}, {"err", FullChain(tfd.error())}})
          ->Error(
              "the cloud's tunnels cannot reach the HTTP API: its socket cannot be made in the "
              "data folder (remove what is in its place); the API serves the box's own network "
              "meanwhile and the socket is tried again until it is made");
    }
    tunnel_pause_ =
        std::min(std::max(tunnel_pause_ * 2, std::chrono::seconds(1)), std::chrono::seconds(60));
    tunnel_retry_ = now + tunnel_pause_;
  }
  bool listening() const { return bool(listen_fd_); }

  // Serves TLS with this certificate chain and key (PEM): TLS 1.3, and TLS 1.2 with
  // forward secrecy and authenticated encryption only (ECDHE with AES-GCM or ChaCha20-
  // Poly1305: a current server profile; no CBC suites, which LUCKY13 reads, and no static
  // RSA key exchange).
  Error UseTLS(const http::TLSConfig& cfg) {
    try {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
      if (SSL_CTX_set_cipher_list(ssl_->native_handle(), kTLS12Ciphers) != 1) {
        return Error("tls: the server's cipher list is refused");
      }
      ssl_->use_certificate_chain(asio::buffer(cfg.CertPEM));
      ssl_->use_private_key(asio::buffer(cfg.KeyPEM), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return Error(std::string("tls: ") + e.what());
    }
    tls_ = true;
    return {};
  }

  // Serves until a stop, with `handler` (routing and the frame's middleware) and
  // `on_error` (the answer of an error); `router` lives as long as the run.
  Error Serve(const std::shared_ptr<Impl>& self, std::shared_ptr<Router> router,
              http::Handler handler, std::function<void(const Error&, Context&)> on_error) {
    router_ = std::move(router);
    handler_ = std::move(handler);
    on_error_ = std::move(on_error);
    {
      Hold lk(conns_);
      serving_ = true;
    }
    Poll(self);
    EndWebSockets();
    return supervisor::kErrServerClosed;
  }

  // Graceful stop: idle connections close now, running requests get until ctx ends, then
  // their Ctx ends and their connections close. Nothing to do before Serve.
  Error Shutdown(const Ctx& ctx) {
    {
      Hold lk(conns_);
      if (!serving_) return {};
    }
    // Registered before the mutex is taken, and unregistered after it is released: the
    // callback takes it, and runs at once when `ctx` has already ended (or on the thread
    // that ends it, which unregistering waits for).
    auto handle = ctx.OnDone([this] { conns_.Notify(); });
    Hold lk(conns_);
    lk.BeginStop();
    workers_.mu().AssertHeld();
    workers_.WakeAll();
    lk.Wait([&] { return lk.AllIdle() || ctx.Done(); });
    Error err;
    if (!lk.AllIdle()) err = ctx.Err();
    lk.CancelAll();
    conns_.WakeLoop();
    return err;
  }

 private:
  using FdStream = detail::FdStream;
  using Hold = detail::ConnRegistry::Hold;
  // How a connection's request loop ended.
  enum class End { kClose, kLinger, kPark, kTaken };

  // The serving loop: the listeners, the waiting connections' deadlines, and for the
  // served ones their deadlines and their clients' hang-ups. One thread; returns once
  // stopping and every worker has ended. It is not woken per request: workers wake it
  // only for a deadline earlier than its next wake-up.
  void Poll(const std::shared_ptr<Impl>& self) {
    std::vector<pollfd> fds;
    bool listening = false;
    for (;;) {
      int timeout_ms = -1;
      {
        Hold lk(conns_);
        workers_.mu().AssertHeld();  // the same mutex, reached through the pool
        workers_.JoinEnded();
        auto now = Clock::now();
        // What the last poll saw.
        if (listening && (fds[1].revents & POLLIN) && listen_fd_)
          lk.Accept(listen_fd_.get(), false);
        if (listening && (fds[3].revents & POLLIN) && tunnel_fd_) lk.Accept(tunnel_fd_.get(), true);
        for (size_t i = 4; i < fds.size(); ++i) {
          if (fds[i].revents) lk.Drop(fds[i].fd);
        }
        if (fds.size() > 2 && fds[2].revents) lk.HangUps();
        if (!tunnel_fd_ && tunnel_retry_ <= now && !lk.stopping()) OpenTunnel(now);
        if (lk.stopping()) {
          workers_.WakeAll();
          listen_fd_.reset();
          tunnel_fd_.reset();
          lk.CloseWaiting();
          if (lk.Serving() == 0 && workers_.count() == 0) return;
        }
        auto nearest =
            std::min(lk.Expire(now), tunnel_fd_ ? Clock::time_point::max() : tunnel_retry_);
        if (!lk.NoneWaiting()) {
          workers_.EnsureWatcher(lk, self);
          workers_.WakeIfNeeded(lk);
          // No thread could be started: try again soon.
          if (workers_.idle() == 0 && lk.Serving() < kMaxConnections)
            nearest = std::min(nearest, now + std::chrono::milliseconds(100));
        }
        // The next poll.
        fds.assign(1, pollfd{conns_.wake_fd(), POLLIN, 0});
        bool open = listen_fd_ || tunnel_fd_;
        listening = open && lk.accept_pause() <= now;
        fds.push_back(pollfd{listening ? listen_fd_.get() : -1, POLLIN, 0});
        if (open && !listening) nearest = std::min(nearest, lk.accept_pause());
        fds.push_back(pollfd{conns_.busy_fd(), POLLIN, 0});
        fds.push_back(pollfd{listening ? tunnel_fd_.get() : -1, POLLIN, 0});
        lk.AppendLingering(fds);
        lk.SetLoopWake(nearest);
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
      if (fds[0].revents & POLLIN) conns_.DrainWake();
    }
  }

  // The answer; a kept one is sent from where it is (the same bytes as its copy would be),
  // on a plain connection from its file when it has one. The answer to a HEAD is its head
  // alone, whatever its status: the same fields, Content-Length that of the body not sent.
  template <typename Stream>
  void Write(Stream& s, Context& c, unsigned version, bool keep_alive) {
    if (c.ResponseKept) {
      std::shared_ptr<const KeptBytes> kept = std::move(c.ResponseKept);
      if constexpr (std::is_same_v<Stream, FdStream>) {
        if (kept->File && c.Method != "HEAD") return SendFile(s, c, version, keep_alive, *kept);
      }
      const std::string& text = kept->Text;
      Write<bhttp::span_body<const char>>(s, c, version, keep_alive,
                                          beast::span<const char>(text.data(), text.size()));
    } else {
      Write<bhttp::string_body>(s, c, version, keep_alive, std::move(c.ResponseBody));
    }
  }
  // The header as Write makes it, in one call that tells the socket more follows, then the
  // body from the kept file, whole however slowly the client reads. A failed write (the
  // client's reset or close) ends the connection at its next read, as one of Write's does.
  void SendFile(FdStream& s, const Context& c, unsigned version, bool keep_alive,
                const KeptBytes& kept) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(c.Status), version};
    for (const auto& h : c.ResponseHeaders) res.insert(h.Name, h.Value);  // Set-Cookie may repeat
    res.keep_alive(keep_alive);
    res.content_length(kept.Text.size());
    bhttp::serializer<false, bhttp::empty_body> sr{res};
    sr.split(true);
    beast::error_code ec;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](beast::error_code& ec, const auto& buffers) {
        sr.consume(s.write_some(buffers, ec, MSG_MORE));
      });
    }
    if (!ec) (void)s.SendFile(kept.File.get(), 0, kept.Text.size());
  }
  template <typename Body, typename Stream, typename Value>
  void Write(Stream& s, const Context& c, unsigned version, bool keep_alive, Value&& body) {
    bhttp::response<Body> res{static_cast<bhttp::status>(c.Status), version};
    for (const auto& h : c.ResponseHeaders) res.insert(h.Name, h.Value);  // Set-Cookie may repeat
    res.body() = std::forward<Value>(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::error_code ec;
    if (c.Method == "HEAD") {
      bhttp::response_serializer<Body> sr{res};
      bhttp::write_header(s, sr, ec);
      return;
    }
    bhttp::write(s, res, ec);
  }

  // The websocket thread: a failure that escapes a socket's own steps is logged and the
  // thread goes on serving the other sockets.
  void RunWebSockets() {
    for (;;) {
      try {
        ioc_->run();
        return;
      } catch (const std::exception& e) {
        logger_->LogAt(log::Level::kError, {{"msg", "websocket thread"}, {"err", e.what()}});
      } catch (...) {
        logger_->LogAt(log::Level::kError,
                       {{"msg", "websocket thread"}, {"err", "unknown failure"}});
      }
    }
  }

  // The connection's socket leaves the thread: the descriptor is forgotten by the monitor,
  // the handshake is answered here, and the open socket goes to the handler's function.
  template <typename Stream>
  void HandOff(Stream&& s, Conn& conn, const detail::Request& req, Context& c) {
    {
      Hold lk(conns_);
      lk.Detach(conn);
    }
    auto ws = detail::AcceptWebSocket(ioc_, std::move(s), req, logger_);
    {
      Hold lk(conns_);
      lk.UpgradeEnded(conn);
      if (!ws) return;
      if (lk.stopping()) return;  // its last owner lets go here: the socket closes
      if (!ws_thread_.joinable()) {
        ws_work_.emplace(ioc_->get_executor());
        ws_thread_ = std::thread([this] { RunWebSockets(); });
      }
      lk.AddWebSocket(*ws, conn);
    }
    c.Upgrade(*ws);
  }

  // Ends the websocket thread once every upgraded socket is closed (after the last
  // connection thread).
  void EndWebSockets() {
    std::vector<std::weak_ptr<WebSocket>> open;
    std::thread ws_thread;
    {
      Hold lk(conns_);
      open = lk.TakeWebSockets();
    }
    for (auto& w : open) {
      if (auto ws = w.lock()) ws->Close();
    }
    {
      Hold lk(conns_);
      ws_work_.reset();
      ws_thread = std::move(ws_thread_);
    }
    if (ws_thread.joinable()) ws_thread.join();
  }

  // A request the frame answers itself before any route (too large, a malformed chunk or
  // path) goes into the request log as the routes' requests do: with its status.
  void LogRefused(const Context& c, const Error& err) {
    if (!log::Enabled(log::Level::kInfo)) return;
    logger_->LogAt(log::Level::kInfo, {{"method", c.Method},
                                       {"uri", MaskURI(c.Target)},
                                       {"status", c.Status},
                                       {"remote-ip", c.RemoteIP},
                                       {"err", err.Message()}});
  }

  // The answer to a request that could not be read, or 0 when the client went away or
  // the connection failed (nothing to answer).
  template <typename Parser>
  static int Unreadable(const beast::error_code& ec, const Parser& p) {
    static const auto& kParseErrors = bhttp::make_error_code(bhttp::error::header_limit).category();
    if (ec.category() != kParseErrors) return 0;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == bhttp::error::short_read) {
      return 0;
    }
    if (ec == bhttp::error::header_limit) return p.get().target().empty() ? 414 : 431;
    return 400;
  }

  // Why the request's header frames it wrongly (base/http_framing.h), or "".
  static std::string_view FramingFault(const bhttp::request_header<>& hdr) {
    std::vector<std::string_view> codings;
    for (auto [it, end] = hdr.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
      codings.emplace_back(it->value().data(), it->value().size());
    }
    return hubwarden::FramingFault(hdr.version(), codings, hdr.count(bhttp::field::host));
  }

  // A target in absolute form becomes its origin form, and the host it names the request's
  // "Host" (the one sent is ignored), so that the routes and the Host check see it as any
  // other request; why it cannot be served, or "".
  static std::string_view OriginForm(bhttp::request_header<>& hdr) {
    auto t = ParseAbsoluteTarget(std::string_view(hdr.target().data(), hdr.target().size()));
    if (!t.absolute || !t.fault.empty()) return t.fault;
    hdr.set(bhttp::field::host, std::string(t.authority));
    hdr.target(t.origin);
    return {};
  }

  // One request's body as its route asks for it (Context::BodyReader): unread until then,
  // then whole or failed with `err`, the same answer each time it is asked again.
  struct BodyRead {
    enum class State { kUnread, kWhole, kFailed };
    State state = State::kUnread;
    Error err;
    bool conn_failed = false;  // the client went away or the connection failed
    BodyReservation* reservation = nullptr;
    unsigned version = 11;
    bool expects_continue = false;  // its client waits for a 100 Continue before sending it
  };

  // The worker's read buffer serves one connection at a time, and is kept from request to
  // request (a parked connection leaves nothing in it); one grown by a large request gives
  // its memory back. A thread keeps one for each kind of stream (plain, TLS).
  template <typename Stream>
  static beast::flat_buffer& ReadBuffer() {
    thread_local beast::flat_buffer kept;
    beast::flat_buffer& buf = kept;
    buf.clear();
    if (buf.capacity() > kHeaderLimit) buf.shrink_to_fit();
    return buf;
  }

  // Reads the request line and headers into `p`. When they cannot be served, the answer
  // (unless the client went away) and how the connection ends; nothing when they can.
  template <typename Stream, typename Parser>
  std::optional<End> ReadHeader(Stream& s, beast::flat_buffer& buf, Parser& p, Conn& conn) {
    p.header_limit(kHeaderLimit);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's: BudgetedBody's
    beast::error_code ec;
    bhttp::read_header(s, buf, p, ec);
    std::string fault = ec ? ec.message() : std::string(FramingFault(p.get()));
    if (fault.empty()) fault = OriginForm(p.get());
    if (fault.empty()) return std::nullopt;
    int code = ec ? Unreadable(ec, p) : 400;
    if (code == 0) return End::kClose;
    logger_->Log({{"msg", "unreadable request"},
                  {"remote-ip", conn.Peer},
                  {"status", code},
                  {"err", fault}});
    {
      Hold lk(conns_);
      lk.SetPhase(conn, false, Clock::now() + kLingerTimeout);
    }
    Context c;
    c.TLS = tls_;
    c.RemoteIP = conn.Peer;
    c.Method = std::string(p.get().method_string());  // a HEAD's answer has no body
    on_error_(HTTPError(code), c);
    Write(s, c, 11, false);
    return End::kLinger;
  }

  // The request's deadline once its head is read, and its Ctx's end for a stop. A
  // tunnelled request's body comes from the tunnel's memory in one go: one that trickles is
  // no tunnel's, and gets kTunnelBodyTimeout, not kIOTimeout.
  void BeginRequest(Conn& conn, const Canceller& cancel, bool has_body) {
    Hold lk(conns_);
    lk.SetCancel(conn, cancel);
    lk.SetPhase(conn, true,
                Clock::now() + (conn.Tunnel && has_body ? kTunnelBodyTimeout : kIOTimeout));
  }

  // The request as its route sees it: the connection's, the method, target and headers.
  void FillContext(Context& c, const Conn& conn, const bhttp::request_header<>& hdr) const {
    c.TLS = tls_;
    c.RemoteIP = conn.Peer;
    c.Tunnel = conn.Tunnel;
    c.Method = std::string(hdr.method_string());
    c.Target = std::string(hdr.target());
    c.Headers.reserve(static_cast<size_t>(std::distance(hdr.begin(), hdr.end())));
    for (const auto& f : hdr)
      c.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }

  // Reads the body for its route into c.Body, within `limit` and at the body's rate
  // (BodyPhase), after a 100 Continue when its client waits for one.
  template <typename Stream, typename Parser>
  Error ReadBody(Stream& s, beast::flat_buffer& buf, Parser& p, Conn& conn, Context& c, BodyRead& b,
                 size_t limit) {
    if (b.state == BodyRead::State::kWhole) return {};
    if (b.state == BodyRead::State::kFailed) return b.err;
    if (auto n = p.content_length(); n && *n > limit) return HTTPError(413);  // unread
    auto& body = p.get().body();
    body.Limit = limit;
    body.Reservation = b.reservation;
    body.Arrived = &conn.BodyBytes();
    b.state = BodyRead::State::kFailed;
    beast::error_code rec;
    if (b.expects_continue) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, b.version};
      bhttp::write(s, cont, rec);
    }
    bool slow = false;
    if (!rec) {
      {
        Hold lk(conns_);
        lk.BodyPhase(conn, true);
      }
      bhttp::read(s, buf, p, rec);
      Hold lk(conns_);
      slow = lk.BodyPhase(conn, false);
      if (conn.Tunnel) lk.SetPhase(conn, true, Clock::now() + kIOTimeout);
    }
    if (!rec) {
      b.state = BodyRead::State::kWhole;
      c.Body = std::move(body.Text);
      return {};
    }
    b.err = BodyFault(rec, p, slow, conn, c, b);
    return b.err;
  }

  // The answer to a body whose read failed with `rec`; one the budget refused or that came
  // too slowly is logged as a warning.
  template <typename Parser>
  Error BodyFault(const beast::error_code& rec, const Parser& p, bool slow, const Conn& conn,
                  Context& c, BodyRead& b) {
    const bool refused = p.get().body().Refused;
    Error err;
    if (refused) {
      c.SetHeader("Retry-After", "1");
      err = HTTPError(503, "too many request bodies under way");
    } else if (rec == bhttp::error::body_limit) {
      err = HTTPError(413);
    } else if (slow) {
      err = HTTPError(408, "the request body came too slowly");
    } else if (Unreadable(rec, p) == 0) {
      b.conn_failed = true;
      err = Error("request body: " + rec.message());
    } else {
      err = HTTPError(400, "malformed chunked body");
    }
    if ((refused || slow) && body_lines_.Take(*logger_, log::Level::kWarn)) {
      logger_->LogAt(log::Level::kWarn, {{"msg", "request body refused"},
                                         {"remote-ip", conn.Peer},
                                         {"tunnel", conn.Tunnel},
                                         {"err", err.Message()}});
    }
    return err;
  }

  // The route's answer to the request, or the refusal of a path that cannot be unescaped.
  // A place among the websockets the route takes for an upgrade (CheckUpgrade) sets
  // `admitted`, one it is refused `refused`.
  Error Route(Context& c, Conn& conn, bool& admitted, bool& refused) {
    auto q = c.Target.find('?');
    auto path = PathUnescape(std::string_view(c.Target).substr(0, q));
    if (q != std::string::npos) c.RawQuery = c.Target.substr(q + 1);
    Error err;
    if (!path) {
      err = HTTPError(400, path.error().Message());
      on_error_(err, c);
      LogRefused(c, err);
      return err;
    }
    c.Path = *path;
    c.AdmitUpgrade = [&] {
      Hold lk(conns_);
      admitted = lk.AdmitWebSocket(conn);
      refused = !admitted;
      return admitted;
    };
    try {
      err = handler_(c);
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("unknown failure");
    }
    return err;
  }

  // A small body nobody asked for (a refusal before the route read it) is read and
  // dropped, so that the connection serves the next request; not one whose client waits
  // for a 100 Continue that never came.
  template <typename Parser>
  static void DropUnasked(Context& c, const Parser& p, const BodyRead& body) {
    if (body.state == BodyRead::State::kUnread && !body.expects_continue && p.content_length() &&
        *p.content_length() <= kSmallBodyLimit && !body.conn_failed) {
      (void)c.BodyReader(kSmallBodyLimit);  // a failure leaves it cut: the connection closes
      c.Body.clear();
    }
  }

  // Whether the upgrade the route answered with goes ahead: it needs a place among the
  // websockets (the route's, or one taken now) and nothing of a body left before it; a
  // place taken is given back when it does not.
  bool UpgradeAdmitted(Conn& conn, bool admitted, bool body_left) {
    if (!admitted) {
      Hold lk(conns_);
      admitted = lk.AdmitWebSocket(conn);
    }
    if (admitted && !body_left) return true;
    if (admitted) {
      Hold lk(conns_);
      lk.UpgradeEnded(conn);
    }
    return false;
  }

  // Serves requests until the connection ends, and says how. The request line and headers
  // of each request are read within kHeaderTimeout in all (the first request's deadline
  // was set as the worker took the connection, or before the TLS handshake, which it
  // counts); bodies and answers get kIOTimeout. Between two requests a plain connection
  // with nothing more buffered goes back to the waiting set (kPark) when `can_park`.
  template <typename Stream, typename Take>
  End Loop(Stream& s, Conn& conn, bool can_park, Take&& take) {
    beast::flat_buffer& buf = ReadBuffer<Stream>();
    // The client whose share of the body budget its bodies take.
    const std::string& client = conn.Client;
    for (bool first = true;; first = false) {
      if (!first && can_park && buf.size() == 0) return End::kPark;
      if (!first) {
        Hold lk(conns_);
        if (lk.stopping()) return End::kClose;
        lk.SetPhase(conn, false, Clock::now() + kHeaderTimeout);
      }
      bhttp::request_parser<detail::BudgetedBody> p;
      if (auto end = ReadHeader(s, buf, p, conn)) return *end;
      auto [ctx, cancel] = WithCancel(Ctx::Background());
      const auto& hdr = p.get();
      // Nothing of the body is read yet: that waits for its route and its bound (ReadBody).
      bool has_body = !p.is_done();
      BeginRequest(conn, cancel, has_body);
      // What the body holds of the budget, given back once the request is answered (after
      // the Context, which holds the body, is gone).
      BodyReservation reservation(BodyBudget::Process(), client);
      Context c;
      c.Ctx = ctx;
      FillContext(c, conn, hdr);
      BodyRead body;
      body.state = has_body ? BodyRead::State::kUnread : BodyRead::State::kWhole;
      body.reservation = &reservation;
      body.version = hdr.version();
      body.expects_continue = beast::iequals(hdr[bhttp::field::expect], "100-continue");
      if (has_body) {
        c.BodyReader = [&](size_t limit) { return ReadBody(s, buf, p, conn, c, body, limit); };
      }
      // A place among the websockets taken for this request (CheckUpgrade), or refused.
      bool admitted = false, refused = false;
      Error err = Route(c, conn, admitted, refused);
      DropUnasked(c, p, body);
      c.BodyReader = nullptr;
      if (body.conn_failed) return End::kClose;
      if (admitted && (err || !c.Upgrade)) {
        Hold lk(conns_);  // a place taken for an upgrade that does not happen
        lk.UpgradeEnded(conn);
        admitted = false;
      }
      bool keep_alive = hdr.keep_alive() && !refused;
      // A body left unread (the route never asked for it: a refusal before it, a body no
      // route takes) or cut: nothing after it can be read as a request.
      const bool body_left = body.state != BodyRead::State::kWhole;
      if (!err && c.Upgrade) {
        if (UpgradeAdmitted(conn, admitted, body_left)) {
          cancel();
          detail::Request req(bhttp::request_header<>(p.get().base()));
          take(req, c);
          return End::kTaken;
        }
        c.Upgrade = nullptr;
        err = HTTPError(503, "too many websockets");
        keep_alive = false;
      }
      if (err && !c.Committed) on_error_(err, c);
      // A stop that begins after this look finds the connection between two requests.
      bool keep = keep_alive && !body_left && !conns_.StopBegun() && !conn.Last();
      if (body_left) {
        Hold lk(conns_);
        lk.SetPhase(conn, false, Clock::now() + kLingerTimeout);
      }
      Write(s, c, body.version, keep);
      cancel();
      if (body_left) return End::kLinger;
      if (!keep) return End::kClose;
    }
  }

  // Serves the connection; returns its descriptor to park it between two requests.
  UniqueFd ServeConn(const std::shared_ptr<Conn>& conn, UniqueFd fd) {
    beast::error_code ec;
    auto header_deadline = Clock::now() + kHeaderTimeout;
    auto asio_socket = [&](int fd) -> std::optional<tcp::socket> {
      tcp::socket sock(*ioc_);
      sock.assign(conn->Family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) return std::nullopt;
      return sock;
    };
    if (ssl_) {
      auto plain = asio_socket(fd.get());
      if (!plain) {
        Hold lk(conns_);
        lk.Forget(*conn);
        fd.reset();
        return {};
      }
      (void)fd.release();  // the socket owns it
      asio::ssl::stream<tcp::socket> stream(std::move(*plain), *ssl_);
      try {
        {
          Hold lk(conns_);
          lk.SetPhase(*conn, false, header_deadline);
        }
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          auto end = Loop(stream, *conn, false, [&](const detail::Request& req, Context& c) {
            HandOff(std::move(stream), *conn, req, c);
          });
          if (end == End::kTaken) return {};
          Hold lk(conns_);
          lk.SetPhase(*conn, false, Clock::now() + kLingerTimeout);
        }
        if (!ec) stream.shutdown(ec);
      } catch (...) {
        Finish(stream.next_layer(), *conn);
        throw;
      }
      Finish(stream.next_layer(), *conn);
      return {};
    }
    FdStream plain(std::move(fd));
    End end;
    try {
      end = Loop(plain, *conn, true, [&](const detail::Request& req, Context& c) {
        // The upgraded socket lives on in Asio, on the websocket thread.
        if (auto sock = asio_socket(plain.fd())) {
          plain.Disown();
          HandOff(std::move(*sock), *conn, req, c);
          return;
        }
        Hold lk(conns_);  // not upgraded after all: the connection closes
        lk.UpgradeEnded(*conn);
      });
    } catch (...) {
      Finish(plain, *conn);
      throw;
    }
    if (end == End::kTaken && plain.fd() < 0) return {};
    if (end == End::kPark) return plain.Release();
    if (end == End::kLinger) {
      {
        Hold lk(conns_);
        lk.SetPhase(*conn, false, Clock::now() + kLingerTimeout);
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
    return {};
  }

  // Forget the descriptor before closing it: its number may be given out again at once,
  // and Stop or the monitor must never shut down someone else's socket.
  void Finish(FdStream& sock, Conn& conn) {
    if (sock.fd() < 0) return;
    ::shutdown(sock.fd(), SHUT_RDWR);
    Hold lk(conns_);
    lk.Forget(conn);
    sock.Close();
  }

  void Finish(tcp::socket& sock, Conn& conn) {
    beast::error_code ec;
    if (!sock.is_open()) return;  // a websocket owns it now
    sock.shutdown(tcp::socket::shutdown_both, ec);
    Hold lk(conns_);
    lk.Forget(conn);
    sock.close(ec);
  }

  const log::LoggerPtr logger_;
  // A flood of refused bodies writes at most so many lines a second, as the refusals of
  // connections do.
  log::LineBound body_lines_{"request body refused", detail::kRefusalLinesPerSecond};
  detail::ConnRegistry conns_;
  detail::Workers workers_;
  UniqueFd listen_fd_, tunnel_fd_;  // the serving loop's
  int port_ = 0, tunnel_port_ = 0;  // set by Listen
  // The tunnels' unix socket while it cannot be made: the serving loop's.
  std::string tunnel_path_;
  Clock::time_point tunnel_retry_ = Clock::time_point::max();
  std::chrono::seconds tunnel_pause_{0};
  // Set before Serve.
  bool tls_ = false;
  std::optional<asio::ssl::context> ssl_;
  http::Handler handler_;
  std::function<void(const Error&, Context&)> on_error_;
  std::shared_ptr<Router> router_;
  // The connections' sockets; upgraded websockets also run their asynchronous reads and
  // writes on it, on the websocket thread (started at the first upgrade).
  std::shared_ptr<asio::io_context> ioc_ = std::make_shared<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ws_work_
      ABSL_GUARDED_BY(conns_.mu());
  std::thread ws_thread_ ABSL_GUARDED_BY(conns_.mu());
  bool serving_ ABSL_GUARDED_BY(conns_.mu()) = false;
};

Server::Server() = default;

Server::~Server() { Stop(); }

Error Server::Listen(const std::string& addr) {
  auto impl = std::make_shared<Impl>(Logger);
  if (auto err = impl->Listen(addr, TunnelAddr)) return err;
  Logger->Log({{"msg", "listen"}, {"addr", addr}});  // once it listens (a retry says nothing)
  MutexLock lk(mu_);
  impl_ = std::move(impl);
  return {};
}

int Server::Port() const {
  MutexLock lk(mu_);
  return impl_ ? impl_->port() : 0;
}

int Server::TunnelPort() const {
  MutexLock lk(mu_);
  return impl_ ? impl_->tunnel_port() : 0;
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
    MutexLock lk(mu_);
    impl = impl_;
  }
  if (!impl || !impl->listening()) return Error("http: no listener");
  Logger->Log({{"msg", "serve"}});
  if (tls) {
    if (auto err = impl->UseTLS(*TLSConfig)) return err;
  }
  auto router = std::make_shared<Router>();
  Configure(*router);
  if (ConfigureHook) ConfigureHook(*router);
  // The frame's own middleware around every route once, not around each request.
  router->Wrap({RequestLogger(Logger), Recover(Logger), Trace(), CheckHost(AllowedHosts)});
  http::Handler handler = [router](Context& c) -> Error { return router->Find(c)(c); };
  return impl->Serve(impl, router, std::move(handler),
                     [this](const Error& err, Context& c) { HTTPErrorHandler(err, c); });
}

Error Server::Shutdown(const Ctx& ctx) {
  std::shared_ptr<Impl> impl;
  {
    MutexLock lk(mu_);
    impl = impl_;
  }
  if (!impl) return {};
  return impl->Shutdown(ctx);
}

void Server::Stop() {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), kStopTimeout);
  (void)Shutdown(ctx);
  cancel();
}

}  // namespace hubwarden::http
