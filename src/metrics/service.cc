/*
 * Answers HTTP on one thread, blocking in poll on both the sockets and an eventfd that signals the
 * stop. Run binds the listener, publishes its Server in server_ under mu_, then accepts
 * connections and hands each to ServeConnection, which reads a request, lets Answer build the
 * response and writes it. Stop and Port reach the run from other threads through server_. The
 * eventfd is polled but not read here, so one write leaves it readable and every later poll sees
 * the stop.
 */
#include "metrics/service.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_error.h"

#include "base/listen.h"
#include "base/text.h"
#include "metrics/registry.h"

namespace hubwarden::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

const Error kErrServerClosed = Error::Sentinel("http: Server closed");

namespace {

// How long a connection may stay silent between two requests before it is closed.
constexpr int kIdleMillis = 30'000;

const char kIndex[] =
    "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<table>\n"
    "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of this program</td></tr>\n"
    "<tr><td><a href='symbol'>symbol</a></td><td>Symbol lookup of program addresses</td></tr>\n"
    "<tr><td><a href='profile'>profile</a></td><td>CPU profile (not available)</td></tr>\n"
    "<tr><td><a href='trace'>trace</a></td><td>Execution trace (not available)</td></tr>\n"
    "</table>\n</body>\n</html>\n";

// Waits for bytes on fd and gives false on a timeout, a failed poll or a stop, which wins even if
// a request arrived at the same moment. A hangup or error counts as readable, so that the read
// that follows reports it. A signal restarts the wait with the full time.
bool PollReadable(int fd, int wake_fd, int millis) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents) return false;  // stopping: an idle connection is closed
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace

// Takes the addresses one by one, prints a line for each that has a symbol and skips the others.
// For "0x1f+zz" the first word loses its prefix and is read as 31, while "zz" is no hexadecimal
// number and is passed over.
std::string LookupSymbols(std::string_view request) {
  if (request.empty()) return "num_symbols: 1\n";
  std::string out;
  while (!request.empty()) {
    size_t plus = request.find('+');
    std::string word(request.substr(0, plus));
    // Without a '+' the rest must become empty to end the loop: npos + 1 wraps to 0, and substr(0)
    // would give the same text again.
    request = plus == std::string_view::npos ? std::string_view() : request.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word = word.substr(2);
    auto value = ParseUint(word, 16, 64);
    if (!value) continue;
    Dl_info info{};
    const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(*value));
    // dladdr can succeed with a null name, when the address lies in a loaded object but no symbol
    // matches it.
    if (::dladdr(p, &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Demangling fails for plain C names, which are then printed as they are. The demangled text
    // is malloc'd, hence the free below, which accepts null.
    out += fmt::format("{:#x} {}\n", *value, status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
  }
  return out;
}

// The descriptors of one run, closed with the last reference. Run holds its own reference, so a
// Stop that drops server_ does not close them under a poll in progress.
struct Service::Server {
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  ~Server() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  // A zero timeout makes this a check that returns at once and leaves the signal in place.
  bool Stopping() const {
    pollfd p{wake_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

Service::Service(log::LoggerPtr logger, std::string addr, std::string cmdline)
    : logger_(std::move(logger)), addr_(std::move(addr)), cmdline_(std::move(cmdline)) {}

Service::~Service() = default;

int Service::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port : 0;
}

// Wakes the run, then lets go of it without waiting for its end. From then on Port answers 0,
// though Run may still be finishing a request.
void Service::Stop() {
  std::lock_guard lock(mu_);
  if (server_) {
    server_->Wake();
    server_.reset();
  }
}

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Response Answer(const Request& req, const std::string& cmdline) {
  Response res{bhttp::status::ok, req.version()};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string_view target(req.target().data(), req.target().size());
  // With no '?' find gives npos and the path is the whole target, so the query is empty.
  // "/debug/pprof/symbol?0x10" splits into the 19 characters before the '?' and "0x10".
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
  if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head &&
      !(path == "/debug/pprof/symbol" && req.method() == bhttp::verb::post)) {
    res.result(bhttp::status::method_not_allowed);
    res.body() = "method not allowed\n";
  } else if (path == "/metrics") {
    res.set(bhttp::field::content_type, kTextContentType);
    res.body() = TextFormat(Default().Gather());
  } else if (path == "/debug/pprof/" || path == "/debug/pprof") {
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = kIndex;
  } else if (path == "/debug/pprof/cmdline") {
    res.body() = cmdline;
  } else if (path == "/debug/pprof/symbol") {
    res.body() = LookupSymbols(req.method() == bhttp::verb::post ? std::string_view(req.body()) : query);
  } else if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace") {
    res.result(bhttp::status::not_implemented);
    res.body() = "profiling is not available in this program\n";
  } else {
    res.result(bhttp::status::not_found);
    res.body() = "404 page not found\n";
  }
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it must come before a HEAD answer loses its body: the
  // header then gives the length a GET would have.
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) res.body().clear();
  return res;
}

// Serves the requests of one connection until it closes, idles out or the server stops
// between two requests.
void ServeConnection(asio::io_context& io, int fd, const Service::Server& server,
                     const std::string& cmdline) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Despite its name this receives the socket's local address. Only the family is used, to tell
  // asio whether the descriptor is IPv4 or IPv6.
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  beast::error_code ec;
  asio::ip::tcp::socket sock(io);
  sock.assign(peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor with us, so it is closed by hand. After a successful
  // one, sock owns it.
  if (ec) {
    ::close(fd);
    return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    // The buffer may already hold the start of the next request, read along with the last one.
    // Polling then could wait for bytes that are already here.
    if (buffer.size() == 0 && !PollReadable(fd, server.wake_fd, kIdleMillis)) break;
    // A parser holds a single message, so each request needs a new one, while the buffer lives as
    // long as the connection.
    bhttp::request_parser<bhttp::string_body> parser;
    // A body over 65536 bytes makes the read fail, which closes the connection without an answer.
    parser.body_limit(64 * 1024);
    bhttp::read(sock, buffer, parser, ec);
    if (ec) break;
    Response res = Answer(parser.get(), cmdline);
    bhttp::write(sock, res, ec);
    // The stop is looked at after the write, so the request in progress still gets its answer.
    if (ec || !res.keep_alive() || server.Stopping()) break;
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

Error Service::Run() {
  auto server = std::make_shared<Server>();
  auto listener = ListenTCP(addr_, 16);
  // A failed bind returns before server_ is published, so Port stays 0.
  if (!listener) return listener.error();
  // The Server owns the listening descriptor from here on and closes it in its destructor.
  server->listen_fd = listener->fd;
  server->port = listener->port;
  server->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    server_ = server;
  }
  logger_->Log({{"msg", "metrics listen"}, {"addr", addr_}});
  asio::io_context io;
  for (;;) {
    pollfd fds[2] = {{server->listen_fd, POLLIN, 0}, {server->wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // The stop is checked first, so a connection still waiting is not accepted once it is
    // signalled.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These concern a single call or a client that has already gone, so the listener keeps
      // serving.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait a little for some to be released (or the stop).
        pollfd w{server->wake_fd, POLLIN, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      return ErrnoError("accept", errno);
    }
    // Runs on this thread: the next accept waits until this connection ends.
    ServeConnection(io, conn, *server, cmdline_);
  }
  std::lock_guard lock(mu_);
  // Stop may have emptied server_ already, or another run may have put its own there, so only this
  // run's entry is cleared.
  if (server_ == server) server_.reset();
  return kErrServerClosed;
}

}  // namespace hubwarden::metrics
