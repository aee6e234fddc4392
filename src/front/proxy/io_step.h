// The tunnels' steps on a local connection (connect, write, read, handshake), each run to its
// end on the calling thread as one asynchronous operation: the step gets a deadline of its own
// on the stream, and a stop of the run cancels it. Only the tunnels' .cc files include this.
#pragma once

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <stop_token>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/text.h"
#include "front/proxy/http_message.h"

namespace hubwarden::proxy {

// A connection to the local server: TCP, or the server's Unix socket.
using LocalStream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;

class IOSteps {
 public:
  IOSteps(boost::asio::io_context& ioc, LocalStream& stream, std::stop_token stop)
      : ioc_(ioc), stream_(stream), on_stop_(std::move(stop), Cancel{this}) {}
  IOSteps(const IOSteps&) = delete;
  IOSteps& operator=(const IOSteps&) = delete;

  // Starts the step with `start(handler)` and runs the context until it ends, the stream's
  // deadline `limit` from now; "<what>: timed out after <limit>" (kDeadlineExceeded in its
  // chain), kCanceled wrapped in `what` after a stop, or the step's own error.
  template <typename Start>
  Error Run(std::string_view what, std::chrono::nanoseconds limit, Start&& start) {
    stream_.expires_after(limit);
    return Step(what, limit, std::forward<Start>(start));
  }
  // The same for a step that keeps its deadline `limit` itself (a websocket's handshake, under
  // the websocket's own timer): the stream gets none.
  template <typename Start>
  Error RunTimed(std::string_view what, std::chrono::nanoseconds limit, Start&& start) {
    stream_.expires_never();
    return Step(what, limit, std::forward<Start>(start));
  }

 private:
  template <typename Start>
  Error Step(std::string_view what, std::chrono::nanoseconds limit, Start&& start) {
    if (stopped_.load()) return Wrapf(kCanceled, "{}", what);
    boost::beast::error_code result;
    bool done = false;
    start([&result, &done](boost::beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // Until this step's own end: the stream's timers may stay pending past it (a websocket's
    // idle timer), and run with the connection's later work.
    ioc_.restart();
    while (!done && ioc_.run_one() != 0) {
    }
    if (!done) return Errorf("{}: ended without an answer", what);
    if (!result) return {};
    if (stopped_.load()) return Wrapf(kCanceled, "{}", what);
    if (result == boost::beast::error::timeout) {
      return Error::WithCause(fmt::format("{}: timed out after {}", what, FormatDuration(limit)),
                              kDeadlineExceeded);
    }
    return Errorf("{}: {}", what, result.message());
  }

  // From the stopping thread: the flag first, so that a step not begun yet never begins; the
  // cancel goes through the context, where a step in progress runs (the stream outlives the
  // steps: a cancel still queued when they end may run with the connection's later work).
  struct Cancel {
    IOSteps* self;
    void operator()() const {
      self->stopped_.store(true);
      boost::asio::post(self->ioc_, [stream = &self->stream_] { stream->cancel(); });
    }
  };

  boost::asio::io_context& ioc_;
  LocalStream& stream_;
  std::atomic<bool> stopped_{false};
  std::stop_callback<Cancel> on_stop_;
};

// Connects `stream` to the local server at `server` (HostPort's form) within `limit`.
inline Error ConnectLocal(IOSteps& steps, boost::asio::io_context& ioc, LocalStream& stream,
                          const LocalEndpoint& server, std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  std::vector<asio::generic::stream_protocol::endpoint> endpoints;
  if (!server.UnixPath.empty()) {
    endpoints.emplace_back(asio::local::stream_protocol::endpoint(server.UnixPath));
  } else {
    asio::ip::tcp::resolver resolver(ioc);
    boost::beast::error_code ec;
    auto addrs = resolver.resolve(server.Host, server.Port, ec);
    if (ec) return Errorf("resolve: {}", ec.message());
    for (const auto& a : addrs) endpoints.emplace_back(a.endpoint());
  }
  return steps.Run("connect", limit,
                   [&](auto h) { stream.async_connect(endpoints, std::move(h)); });
}

}  // namespace hubwarden::proxy
