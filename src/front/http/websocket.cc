// The event websocket over Beast: the upgrade checks that are ours, the handshake on the
// connection's thread, then one socket object whose reads and writes are asynchronous and
// serialised on a strand of its own.
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "base/text.h"
#include "front/http/websocket_session.h"

namespace hubwarden::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Whether the comma-separated header value names `token` (ignoring case and spaces).
bool HasToken(std::string_view value, std::string_view token) {
  for (std::string_view part : SplitTrimmed(value, ',')) {
    if (AsciiLower(part) == token) return true;
  }
  return false;
}

// The host[:port] of an origin "scheme://host[:port][/...]"; "" when it has none.
std::string OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  auto rest = origin.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

template <typename Next>
class WsSession final : public detail::ServedWebSocket,
                        public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(std::shared_ptr<asio::io_context> ioc, Next&& next, log::LoggerPtr logger)
      : ioc_(std::move(ioc)),
        ws_(std::move(next)),
        strand_(asio::make_strand(*ioc_)),
        timer_(strand_),
        logger_(std::move(logger)) {}

  Error Accept(const detail::Request& req) {
    ws_.auto_fragment(false);  // one frame per message
    ws_.text(true);
    ws_.read_message_max(kReadLimit);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;  // also bounds the closing handshake
    limits.idle_timeout = kIdleTimeout;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    // A control frame (ping, pong, close) is heard as a message is.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Hear(); });
    Hear();
    beast::error_code ec;
    ws_.accept(req, ec);
    if (ec) {
      closed_ = true;
      beast::get_lowest_layer(ws_).close(ec);
      return Error("websocket: " + ec.message());
    }
    return {};
  }

  void Write(std::shared_ptr<const std::string> text) override {
    if (closed_.load(std::memory_order_acquire)) return;
    asio::post(strand_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->Guard("write", [&] {
        if (self->closed_) return;
        if (self->queue_.size() >= kQueueLimit) return self->Shut();
        self->queue_.push_back(std::move(text));
        if (!self->writing_) self->WriteNext();
      });
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(strand_,
               [self = this->shared_from_this()] { self->Guard("close", [&] { self->Shut(); }); });
  }

  void GoAway() override {
    if (closed_.load(std::memory_order_acquire)) return;
    // Said before closed_, so that a write that ends on seeing closed_ sees this too.
    going_away_.store(true, std::memory_order_release);
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = this->shared_from_this()] {
      self->Guard("close", [&] {
        if (!self->writing_) self->Leave();
      });
    });
  }

  std::chrono::steady_clock::time_point Heard() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(heard_.load(std::memory_order_relaxed)));
  }

  void Start(std::function<void(Error)> on_end) override {
    asio::post(strand_, [self = this->shared_from_this(), on_end = std::move(on_end)]() mutable {
      self->on_end_ = std::move(on_end);
      self->Guard("read", [&] { self->ReadNext(); });
    });
  }

 private:
  // Runs one step of the socket on its strand. A step that throws (out of memory, most
  // likely) fails this socket alone: it is logged, the socket closed and its reader ended,
  // and the websocket thread goes on serving the others.
  template <typename F>
  void Guard(const char* step, F&& f) noexcept {
    try {
      f();
      return;
    } catch (const std::exception& e) {
      Failed(step, e.what());
    } catch (...) {
      Failed(step, "unknown failure");
    }
  }

  void Failed(const char* step, const char* what) noexcept {
    try {
      logger_->LogAt(log::Level::kError,
                     {{"msg", "websocket failed"}, {"step", step}, {"err", what}});
    } catch (...) {
    }
    closed_ = true;
    queue_.clear();
    try {
      timer_.cancel();
    } catch (...) {
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    auto on_end = std::move(on_end_);
    on_end_ = nullptr;
    if (!on_end) return;
    try {
      on_end(Error(std::string("websocket: ") + what));
    } catch (...) {
    }
  }

  void Hear() {
    heard_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                 std::memory_order_relaxed);
  }

  // On the strand, with no write under way: the closing handshake (bounded by the
  // handshake's time-out), then the connection closes. Once.
  void Leave() {
    if (left_) return;
    left_ = true;
    queue_.clear();
    timer_.cancel();
    ws_.async_close(
        websocket::close_code::going_away,
        asio::bind_executor(strand_, [self = this->shared_from_this()](beast::error_code) {
          self->Guard("close", [&] { self->Shut(); });
        }));
  }

  // On the strand.
  void Shut() {
    closed_ = true;
    queue_.clear();
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  void ReadNext() {
    ws_.async_read(buf_, asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                          beast::error_code ec, size_t) {
                     self->Guard("read", [&] {
                       self->buf_.consume(self->buf_.size());
                       if (!ec) {
                         self->Hear();
                         return self->ReadNext();
                       }
                       auto on_end = std::move(self->on_end_);
                       self->on_end_ = nullptr;
                       if (on_end)
                         on_end(ec == websocket::error::closed ? Error() : Error(ec.message()));
                     });
                   }));
  }

  void WriteNext() {
    writing_ = true;
    uint64_t id = ++write_id_;
    timer_.expires_after(kWriteTimeout);
    timer_.async_wait([self = this->shared_from_this(), id](beast::error_code ec) {
      self->Guard("write", [&] {
        if (!ec && self->writing_ && self->write_id_ == id) self->Shut();  // the peer does not read
      });
    });
    auto text = queue_.front();
    ws_.async_write(asio::buffer(*text),
                    asio::bind_executor(strand_, [self = this->shared_from_this(), text](
                                                     beast::error_code ec, size_t) {
                      self->Guard("write", [&] {
                        self->writing_ = false;
                        self->timer_.cancel();
                        if (!ec && self->going_away_.load(std::memory_order_acquire))
                          return self->Leave();
                        if (ec || self->closed_) return self->Shut();
                        self->queue_.pop_front();
                        if (!self->queue_.empty()) self->WriteNext();
                      });
                    }));
  }

  std::shared_ptr<asio::io_context> ioc_;  // outlives the stream below
  // No permessage-deflate: it is never offered, so its code is left out (deflateSupported).
  websocket::stream<Next, false> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool left_ = false;  // Leave has begun the closing handshake
  uint64_t write_id_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> going_away_{false};  // GoAway: a close frame follows the write under way
  std::atomic<std::chrono::steady_clock::rep> heard_{0};  // Hear
  std::function<void(Error)> on_end_;
  log::LoggerPtr logger_;
};

template <typename Next>
Result<std::shared_ptr<detail::ServedWebSocket>> Accept(std::shared_ptr<asio::io_context> ioc,
                                                        Next&& next, const detail::Request& req,
                                                        log::LoggerPtr logger) {
  auto s = std::make_shared<WsSession<Next>>(std::move(ioc), std::move(next), std::move(logger));
  if (auto err = s->Accept(req)) return Fail(err);
  return std::shared_ptr<detail::ServedWebSocket>(s);
}

}  // namespace

Error CheckUpgrade(const Context& c) {
  if (c.Method != "GET" || !HasToken(c.RequestHeader("Connection"), "upgrade")) {
    return HTTPError(400,
                     "websocket: the client is not using the websocket protocol: 'upgrade' token "
                     "not found in 'Connection' header");
  }
  if (!HasToken(c.RequestHeader("Upgrade"), "websocket")) {
    return HTTPError(400,
                     "websocket: the client is not using the websocket protocol: 'websocket' token "
                     "not found in 'Upgrade' header");
  }
  auto origin = c.RequestHeader("Origin");
  if (!origin.empty() && AsciiLower(OriginHost(origin)) != AsciiLower(c.RequestHeader("Host"))) {
    return HTTPError(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (c.AdmitUpgrade && !c.AdmitUpgrade()) return HTTPError(503, "too many websockets");
  return {};
}

namespace detail {

Result<std::shared_ptr<ServedWebSocket>> AcceptWebSocket(std::shared_ptr<asio::io_context> ioc,
                                                         tcp::socket&& sock, const Request& req,
                                                         log::LoggerPtr logger) {
  return Accept(std::move(ioc), std::move(sock), req, std::move(logger));
}

Result<std::shared_ptr<ServedWebSocket>> AcceptWebSocket(std::shared_ptr<asio::io_context> ioc,
                                                         asio::ssl::stream<tcp::socket>&& stream,
                                                         const Request& req,
                                                         log::LoggerPtr logger) {
  return Accept(std::move(ioc), std::move(stream), req, std::move(logger));
}

}  // namespace detail

}  // namespace hubwarden::http
