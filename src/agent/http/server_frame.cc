// The serving loop: listener, one thread per connection, HTTP/1.1 through Boost.Beast,
// TLS through Asio's OpenSSL stream, and the connection monitor that enforces the
// time-outs and ends a request's Ctx when its client hangs up. The only file that includes
// Beast (its headers are heavy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "agent/http/server.h"
#include "agent/http/websocket_session.h"
#include "base/listen.h"
#include "base/text.h"

namespace hubwarden::agent::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Allowed for a whole phase, not per read: the TLS handshake, the wait for a request with its
// headers, then body, handler and answer together.
constexpr std::chrono::seconds kIOTimeout{360};
constexpr size_t kBodyLimit = 1 << 20;    // 1 MiB
constexpr size_t kUploadLimit = 8 << 20;  // 8 MiB: multipart forms and raw uploads
constexpr int kMaxConnections = 32;
// musl gives new threads 128 KiB; the sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 4 << 20;
#else
constexpr size_t kConnectionStack = 512 << 10;
#endif

// Serve returns this after an ordinary stop as well, so a caller must tell it from a real failure.
const Error kServerClosed = Error::Sentinel("http: Server closed");

// Compares just the media type before the first ";", in lower case: "Multipart/Form-Data;
// boundary=x" is cut to "multipart/form-data" and gets the 8 MiB limit.
bool IsUpload(std::string_view content_type) {
  std::string ct(content_type.substr(0, content_type.find(';')));
  for (auto& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ct.starts_with("multipart/") || ct.starts_with("image/") ||
         ct == "application/octet-stream";
}

// Decodes %XX escapes and leaves "+" as it is: "/a%20b" gives "/a b". A truncated or non-hex
// escape is an error that quotes up to three characters from the "%".
Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // The length test comes first, so the two digits are read only when both exist; "%4" at the
    // end of the string fails here.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

struct Server::Impl {
  // Shared by the connection's thread, the monitor and Shutdown, and guarded by mu. An fd of -1
  // means that the socket is closed or handed to a websocket, and that nobody may shut it down
  // through this record.
  struct Conn {
    int fd = -1;
    bool busy = false;        // a request is being handled or answered
    // Keeps the monitor from polling a socket whose hang-up it has already reported: the condition
    // stays raised, so poll would return at once each time.
    bool hup_seen = false;
    Clock::time_point deadline = Clock::time_point::max();
    Canceller cancel;
  };

  log::LoggerPtr logger;
  int listen_fd = -1;
  int port = 0;
  // An eventfd that breaks the poll in Serve. It is written once stopping is set and not drained,
  // as the accept loop ends then.
  int accept_wake = -1;
  int monitor_wake = -1;
  bool tls = false;
  // Filled for HTTPS alone; its presence selects the TLS branch in ServeConn.
  std::optional<asio::ssl::context> ssl;
  // The connections' sockets; upgraded websockets also run their asynchronous reads and
  // writes on it, on the websocket thread (started at the first upgrade).
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  // Keeps io->run() from returning while no websocket operation is pending; resetting it lets the
  // thread end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ws_work;
  std::thread ws_thread;
  // Weak, so that this list does not keep a finished websocket alive.
  std::vector<std::weak_ptr<WebSocket>> websockets;
  // This and on_error are set before Serve starts, then read by the connection threads without a
  // lock.
  http::Handler handler;  // routing and the frame's middleware
  std::function<void(const Error&, Context&)> on_error;
  std::shared_ptr<Router> router;

  // Guards the fields below and the contents of every Conn. Waiters on cv look for different
  // things (a free thread slot, no busy request, no thread left), hence notify_all throughout.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopping = false;
  int threads = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;

  // The work guard goes before the join, or run() would not return and the join would hang.
  ~Impl() {
    ws_work.reset();
    if (ws_thread.joinable()) ws_thread.join();
    if (listen_fd >= 0) close(listen_fd);
    if (accept_wake >= 0) close(accept_wake);
    if (monitor_wake >= 0) close(monitor_wake);
  }

  static void Wake(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  // Called with mu held.
  void SetPhase(Conn& c, bool busy, Clock::time_point deadline) {
    c.busy = busy;
    c.deadline = deadline;
    // A new phase watches for a hang-up afresh; poll reports one that is still there again.
    c.hup_seen = false;
    // The monitor may be asleep with a later deadline or without this socket in its poll set;
    // waking it makes it rebuild both.
    Wake(monitor_wake);
    cv.notify_all();
  }

  // Each round collects deadlines and sockets under mu, then sleeps without it until the nearest
  // deadline or a wake-up. Connections are ended with shutdown, not close: that unblocks the
  // owning thread's read or write, and the owner closes the descriptor itself.
  void Monitor() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> watched;
    for (;;) {
      int timeout_ms = -1;
      {
        std::unique_lock lk(mu);
        if (stopping && threads == 0) return;
        // Entry 0 is the wake-up descriptor, so fds[i] belongs to watched[i - 1].
        fds.assign(1, pollfd{monitor_wake, POLLIN, 0});
        watched.clear();
        auto now = Clock::now();
        auto nearest = Clock::time_point::max();
        for (auto& [id, c] : conns) {
          if (c->fd < 0) continue;
          if (c->deadline <= now) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->cancel();
            // Expires once; without this every later round would find the same deadline passed.
            c->deadline = Clock::time_point::max();
            continue;
          }
          nearest = std::min(nearest, c->deadline);
          // An idle connection needs no watching: its own thread is blocked in a read and sees the
          // close there.
          if (c->busy && !c->hup_seen) {
            fds.push_back(pollfd{c->fd, POLLRDHUP, 0});
            watched.push_back(c);
          }
        }
        if (nearest != Clock::time_point::max()) {
          // The cast truncates, so 2.7 ms becomes 2; the added 1 makes poll sleep past the
          // deadline instead of spinning just before it.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
          // The cap merely costs an extra round: 360 s is slept in steps of at most 60 s.
          timeout_ms = static_cast<int>(std::min<int64_t>(ms, 60'000));
        }
      }
      int n = poll(fds.data(), fds.size(), timeout_ms);
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(monitor_wake, &v, sizeof v);
      }
      // A connection may have left conns during the poll; the shared_ptr in watched keeps its
      // record valid.
      std::lock_guard lk(mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          watched[i - 1]->hup_seen = true;
          watched[i - 1]->cancel();  // the client is gone: the request's work may stop
        }
      }
    }
  }

  template <typename Stream>
  void Write(Stream& s, Context& c, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status), version};
    for (const auto& h : c.response_headers) res.set(h.name, h.value);
    // The body is moved out, so the Context's response body is used up after this call.
    res.body() = std::move(c.response_body);
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(s, res, ec);
  }

  // Set when the connection ends with the rest of a request unread: closing at once would
  // reset the connection and lose the answer, so the rest is read and dropped first.
  // The connection's socket leaves the thread: the descriptor is forgotten by the monitor,
  // the handshake is answered here, and the open socket goes to the handler's function.
  template <typename Stream>
  void HandOff(Stream&& s, Conn& conn, const detail::Request& req, Context& c) {
    {
      std::lock_guard lk(mu);
      conn.fd = -1;
      SetPhase(conn, false, Clock::time_point::max());
    }
    auto ws = detail::AcceptWebSocket(ioc, std::move(s), req);
    if (!ws) return;
    {
      std::lock_guard lk(mu);
      // Checked under the same lock that adds to websockets, so a socket is either listed for
      // EndWebSockets to close or dropped here.
      if (stopping) return;  // its last owner lets go here: the socket closes
      if (!ws_thread.joinable()) {
        // The guard exists before the thread starts, since run() returns at once when it has no
        // work.
        ws_work.emplace(ioc->get_executor());
        ws_thread = std::thread([io = ioc] { io->run(); });
      }
      std::erase_if(websockets, [](const auto& w) { return w.expired(); });
      websockets.push_back(*ws);
    }
    // Called without mu, so the handler's function may take its time without stalling the other
    // connections.
    c.upgrade(*ws);
  }

  // Ends the websocket thread once every upgraded socket is closed (after the last
  // connection thread).
  void EndWebSockets() {
    // Taken out under the lock and closed outside it, so that Close does not run with mu held.
    std::vector<std::weak_ptr<WebSocket>> open;
    {
      std::lock_guard lk(mu);
      open.swap(websockets);
    }
    for (auto& w : open) {
      if (auto ws = w.lock()) ws->Close();
    }
    ws_work.reset();
    if (ws_thread.joinable()) ws_thread.join();
  }

  // Serves one connection's requests in turn: wait for the headers, mark the connection busy, read
  // the body, run the handler, write the answer. It returns when the client or the server ends the
  // connection, after a refused body (with linger set), or through take when a handler asks for an
  // upgrade.
  template <typename Stream, typename Take>
  void Loop(Stream& s, Conn& conn, const std::string& remote, bool& linger, Take&& take) {
    // Outlives the single request, because a read may already have fetched the first bytes of the
    // next one.
    beast::flat_buffer buf;
    for (;;) {
      {
        // Testing stopping and going idle under one lock leaves no gap: either this thread sees
        // the stop, or Shutdown sees an idle connection and shuts its socket.
        std::lock_guard lk(mu);
        if (stopping) return;
        SetPhase(conn, false, Clock::now() + kIOTimeout);
      }
      bhttp::request_parser<bhttp::string_body> p;
      p.header_limit(64 << 10);
      p.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked below, by content type
      beast::error_code ec;
      bhttp::read_header(s, buf, p, ec);
      // Covers the client closing, oversized headers, the monitor's time-out and Shutdown; the
      // connection ends without an answer.
      if (ec) return;
      auto [ctx, cancel] = WithCancel(Ctx::Background());
      {
        std::lock_guard lk(mu);
        // Stored before the connection turns busy, so that the monitor cannot cancel the previous
        // request's Ctx in place of this one.
        conn.cancel = cancel;
        SetPhase(conn, true, Clock::now() + kIOTimeout);
      }
      const auto& hdr = p.get();
      auto ctype = hdr[bhttp::field::content_type];
      size_t limit = IsUpload(std::string_view(ctype.data(), ctype.size())) ? kUploadLimit : kBodyLimit;
      Context c;
      c.ctx = ctx;
      c.tls = tls;
      c.remote_ip = remote;
      c.method = std::string(hdr.method_string());
      c.target = std::string(hdr.target());
      unsigned version = hdr.version();
      // A declared length is judged before any body is read: 2 MiB of JSON is refused against the
      // 1 MiB limit. A chunked body declares none and is caught by body_limit below.
      bool too_large = p.content_length() && *p.content_length() > limit;
      // Such a client holds its body back until told to go on; one whose body is too large gets
      // the 413 instead.
      if (!too_large && beast::iequals(hdr[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, hdr.version()};
        bhttp::write(s, cont, ec);
        if (ec) return;
      }
      if (!too_large) {
        p.body_limit(limit);
        bhttp::read(s, buf, p, ec);
        if (ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (ec) {
          return;
        }
      }
      if (too_large) {
        on_error(HTTPError(413), c);
        // Keep-alive is off because the unread body would otherwise be parsed as the next request.
        Write(s, c, version, false);
        linger = true;
        return;
      }
      // Moves the message out of the parser; hdr and ctype refer to it there and must not be used
      // from here on.
      auto req = p.release();
      for (const auto& f : req) c.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      c.body = std::move(req.body());
      auto q = c.target.find('?');
      // Without a "?" q is npos and the whole target is the path. "/a?b=1" gives q = 2, path "/a"
      // and raw_query "b=1".
      auto path = PathUnescape(std::string_view(c.target).substr(0, q));
      if (q != std::string::npos) c.raw_query = c.target.substr(q + 1);
      Error err;
      if (!path) {
        err = HTTPError(400, path.error().Message());
      } else {
        c.path = *path;
        // An exception becomes an ordinary error, so the client still gets an answer instead of a
        // dropped connection.
        try {
          err = handler(c);
        } catch (const std::exception& e) {
          err = Error(e.what());
        } catch (...) {
          err = Error("unknown failure");
        }
      }
      if (!err && c.upgrade) {
        cancel();
        return take(req, c);
      }
      // A handler that has already committed its answer keeps it, even when it also returns an
      // error.
      if (err && !c.committed) on_error(err, c);
      bool keep = req.keep_alive();
      {
        std::lock_guard lk(mu);
        // Once a stop has begun, this answer tells the client that the connection closes.
        keep = keep && !stopping;
      }
      Write(s, c, version, keep);
      cancel();
      if (!keep) return;
    }
  }

  void ServeConn(int fd, std::shared_ptr<Conn> conn, std::string remote, int family) {
    beast::error_code ec;
    tcp::socket plain(*ioc);
    // From here the socket object owns fd and closes it.
    plain.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      close(fd);
      return;
    }
    bool taken = false;
    if (ssl) {
      asio::ssl::stream<tcp::socket> stream(std::move(plain), *ssl);
      {
        std::lock_guard lk(mu);
        SetPhase(*conn, false, Clock::now() + kIOTimeout);
      }
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        bool linger = false;
        Loop(stream, *conn, remote, linger, [&](const detail::Request& req, Context& c) {
          taken = true;
          HandOff(std::move(stream), *conn, req, c);
        });
        // The stream was moved into the websocket, so it must not be touched again.
        if (taken) return;
        std::lock_guard lk(mu);
        // Bounds the TLS closing handshake, in which the peer may not reply.
        SetPhase(*conn, false, Clock::now() + std::chrono::seconds(5));
      }
      if (!ec) stream.shutdown(ec);
      Finish(stream.next_layer(), *conn);
    } else {
      auto sock = ServePlain(std::move(plain), *conn, remote, taken);
      Finish(sock, *conn);
    }
  }

  // Serves a plain connection; the socket is returned for Finish (moved away when taken).
  tcp::socket ServePlain(tcp::socket sock, Conn& conn_ref, const std::string& remote, bool& taken) {
    beast::error_code ec;
    auto* conn = &conn_ref;
    {
      bool linger = false;
      Loop(sock, *conn, remote, linger, [&](const detail::Request& req, Context& c) {
        taken = true;
        HandOff(std::move(sock), *conn, req, c);
      });
      if (linger) {
        {
          std::lock_guard lk(mu);
          SetPhase(*conn, false, Clock::now() + std::chrono::seconds(5));
        }
        // Ends the sending side first: the client sees the end of the answer while its remaining
        // bytes are still read.
        sock.shutdown(tcp::socket::shutdown_send, ec);
        char drop[16384];
        size_t total = 0;
        // Draining stops at 64 MiB, at the client's close or when the monitor's 5 s run out,
        // whichever comes first.
        while (total < (64u << 20)) {
          size_t n = sock.read_some(asio::buffer(drop), ec);
          if (ec) break;
          total += n;
        }
      }
    }
    return sock;
  }

  void Finish(tcp::socket& sock, Conn& conn) {
    beast::error_code ec;
    if (!sock.is_open()) return;  // a websocket owns it now
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // Forget the descriptor before closing it: its number may be given out again at once,
    // and Stop or the monitor must never shut down someone else's socket.
    std::lock_guard lk(mu);
    conn.fd = -1;
    sock.close(ec);
  }

  // Everything one connection thread needs. Its shared_ptr keeps Impl alive for as long as the
  // detached thread runs.
  struct Start {
    std::shared_ptr<Impl> impl;
    int fd;
    std::shared_ptr<Conn> conn;
    uint64_t id;
    std::string remote;
    int family;
  };

  // The pthread start routine: it takes ownership of the Start record and lets no exception out,
  // which would end the program.
  static void* Entry(void* arg) {
    std::unique_ptr<Start> st(static_cast<Start*>(arg));
    try {
      st->impl->ServeConn(st->fd, st->conn, st->remote, st->family);
    } catch (...) {
    }
    // Declared after st, so the mutex is released before st can drop the last reference to the
    // Impl that holds it.
    std::lock_guard lk(st->impl->mu);
    st->impl->conns.erase(st->id);
    --st->impl->threads;
    st->impl->cv.notify_all();
    // The monitor ends when no thread is left, so it has to look at the count again.
    Wake(st->impl->monitor_wake);
    return nullptr;
  }

  // The accept loop, run on the caller's thread. It returns after a stop, once the connection
  // threads, the monitor and the websocket thread have all ended.
  Error Serve(const std::shared_ptr<Impl>& self) {
    std::thread monitor([this] { Monitor(); });
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {accept_wake, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      {
        std::lock_guard lk(mu);
        if (stopping) break;
      }
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors, the pending connection stays in the queue and poll would return at
        // once; the pause avoids a busy loop, and a stop cuts it short.
        if (errno == EMFILE || errno == ENFILE) {
          std::unique_lock lk(mu);
          cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return stopping; });
        }
        continue;
      }
      char host[INET6_ADDRSTRLEN] = "";
      int family = sa.ss_family;
      if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
        // A socket listening on both families shows IPv4 clients as mapped IPv6 addresses; the
        // last four bytes, from index 12, are the IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
          inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
        } else {
          inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        }
      } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, host, sizeof host);
      }
      std::unique_lock lk(mu);
      // With 32 threads running, this accepted connection waits here and later ones stay in the
      // kernel's queue.
      cv.wait(lk, [&] { return stopping || threads < kMaxConnections; });
      if (stopping) {
        close(fd);
        break;
      }
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      uint64_t id = ++next_id;
      conns[id] = conn;
      auto* st = new Start{self, fd, conn, id, host, family};
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kConnectionStack);
      // Nobody joins these threads; the count in threads, together with cv, takes the place of a
      // join.
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t t;
      // On success Entry owns st and the thread owns fd; on failure both are released here and the
      // record is removed.
      if (pthread_create(&t, &attr, &Impl::Entry, st) != 0) {
        conns.erase(id);
        delete st;
        close(fd);
      } else {
        // mu is still held, and Entry needs it to count down, so even a very short connection
        // cannot decrement first.
        ++threads;
      }
      pthread_attr_destroy(&attr);
    }
    {
      std::unique_lock lk(mu);
      // Closed before the wait, so that new clients are turned away while running requests finish.
      close(listen_fd);
      listen_fd = -1;
      cv.wait(lk, [&] { return threads == 0; });
    }
    // If no connection was open, no thread has woken the monitor, and the join below would hang.
    Wake(monitor_wake);
    monitor.join();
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
      // Taking the lock keeps the notification from falling between the waiter's test and its
      // sleep, where it would be lost.
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    stopping = true;
    Wake(accept_wake);
    for (auto& [id, c] : conns) {
      // Makes the blocked read or handshake of a connection without a request return at once.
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
    // An empty error means that every request finished in time; otherwise the caller gets the
    // reason ctx ended.
    if (!idle()) err = ctx.Err();
    for (auto& [id, c] : conns) {
      c->cancel();
      // Shutdown does not wait for the threads to end after this; Serve does.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    Wake(monitor_wake);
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

// Binds the address and prepares Impl privately, publishing it under mu_ at the end, so Port and
// Shutdown find the listener and both eventfds in place. After an error the previous impl_ is
// unchanged.
Error Server::Listen(const std::string& addr) {
  Logger->Log({{"msg", "listen"}, {"addr", addr}});
  auto impl = std::make_shared<Impl>();
  impl->logger = Logger;
  auto fd = OpenListener(addr, *Logger, impl->port);
  if (!fd) return fd.error();
  impl->listen_fd = *fd;
  impl->accept_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->monitor_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard lk(mu_);
  impl_ = std::move(impl);
  return {};
}

int Server::Port() const {
  std::lock_guard lk(mu_);
  return impl_ ? impl_->port : 0;
}

// Blocks until the server is stopped; both branches listen first and then serve.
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
      impl->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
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
  // The chain is built anew per request because its innermost handler is the route found for that
  // request. The router is captured by value and so lives as long as the handler.
  impl->handler = [router, outer](Context& c) -> Error {
    http::Handler h = router->Find(c);
    return Chain(outer, std::move(h))(c);
  };
  // Captures the Server itself, which must therefore outlive the connection threads.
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
    // Before serving is set there is no accept loop to stop, so the call returns success and
    // changes nothing.
    if (!impl->serving) return {};
  }
  return impl->Shutdown(ctx);
}

// Gives running requests 5 s and drops the result. Without a listener, or before serving has
// begun, it has no effect, so the destructor can call it in any state.
void Server::Stop() {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::seconds(5));
  (void)Shutdown(ctx);
  cancel();
}

}  // namespace hubwarden::agent::http
