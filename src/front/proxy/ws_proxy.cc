/*
 * Relays websocket messages between cloud subjects and a server on the local network. Handle takes
 * one inbound frame: an open tag dials the local server with retries and starts a reader thread,
 * which publishes what it reads as outbound frames, and a close tag closes the key's connection.
 * conns_ finds the current connection of a key, while all_ holds each connection until its thread
 * is joined, by Reap at a later Handle or by the destructor. Once a reader runs, other threads
 * close its socket only by posting to its io_context.
 */
#include "front/proxy/ws_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/ctx.h"
#include "base/mutex.h"
#include "base/url.h"
#include "front/proxy/io_step.h"

namespace hubwarden::proxy {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// The frame carries no length, it ends with the message: tag 1 and "hi" give three bytes, and an
// empty payload gives the tag alone.
std::string EncodeOutboundMsg(uint8_t tag, std::string_view payload) {
  std::string out(1, static_cast<char>(tag));
  out.append(payload);
  return out;
}

Result<std::pair<uint8_t, HTTPRequest>> DecodeInboundMsg(std::string_view bytes) {
  // Both substr(1) and bytes[0] below need at least one byte; substr would throw on an empty view.
  if (bytes.empty()) return Fail(Error("empty inbound message"));
  // The request is parsed whatever the tag, so a close frame whose rest does not parse is refused
  // too.
  auto req = ParseRequest(bytes.substr(1));
  if (!req) return Fail(req.error());
  return std::pair{static_cast<uint8_t>(bytes[0]), std::move(*req)};
}

// ws is built on ioc, so ioc must stay declared first: it is then constructed before the stream
// and destroyed after it.
struct WSProxy::Conn {
  asio::io_context ioc;
  websocket::stream<LocalStream, false> ws{ioc};  // no permessage-deflate, as the server
  std::thread reader;
  // Set by the reader as its last act, without conns_mu_, hence atomic. Reap takes it as the sign
  // that a join will not wait for network work.
  std::atomic<bool> done{false};
  // Closes from any thread, through the connection's executor: the pending read fails.
  void Close() {
    // The post only queues the work, and the thread running ioc touches the socket. The raw this
    // is enough, since the queue is a member of the same Conn.
    asio::post(ioc, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  }
};

// Wraps the fixed address in a callable, so that Connect can ask for the address at each attempt
// in the same way for both constructors.
WSProxy::WSProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client, std::string server,
                 DialStrategy strategy, Deadlines deadlines)
    : WSProxy(std::move(logger), std::move(client), LocalAddress([server] { return server; }),
              strategy, deadlines) {}

WSProxy::WSProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client, LocalAddress server,
                 DialStrategy strategy, Deadlines deadlines)
    : TokenTunnel(logger->With({{"component", "websocket-proxy"}}), std::move(client)),
      server_(std::move(server)),
      strategy_(strategy),
      deadlines_(deadlines) {}

WSProxy::~WSProxy() {
  {
    // Changed under the mutex of the wait in Dial, so a waiter between its check and its sleep
    // cannot miss the notification.
    MutexLock l(stop_mu_);
    closing_ = true;
  }
  stop_cv_.notify_all();
  std::list<std::shared_ptr<Conn>> all;
  {
    MutexLock l(conns_mu_);
    all.swap(all_);
    conns_.clear();
  }
  // All connections are told to close before the first join, so the readers end side by side and
  // not one after another.
  for (auto& c : all) c->Close();
  for (auto& c : all) {
    // The readers use this object's client and logger, so they must be gone before its members
    // are. Destroying a thread that is still joinable would also terminate the program.
    if (c->reader.joinable()) c->reader.join();
  }
}

size_t WSProxy::OpenConnections() {
  MutexLock l(conns_mu_);
  size_t n = 0;
  // A connection dropped by CloseConn still counts until its reader has ended.
  for (const auto& c : all_) n += !c->done.load();
  return n;
}

// Moves the ended connections out under the lock and joins them after releasing it. conns_ may
// still map a key to such a connection, which then stays, already joined, until the next open or
// close of that key.
void WSProxy::Reap() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    MutexLock l(conns_mu_);
    for (auto it = all_.begin(); it != all_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = all_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->reader.joinable()) c->reader.join();
  }
}

void WSProxy::PublishError(const std::string& key, std::string_view text) {
  std::string frame = EncodeOutboundMsg(kTagError, text);
  if (Error err = client_->Publish("proxy.ws." + key + ".outbound", frame)) {
    logger_->Log({{"msg", "cannot publish outbound msg"}, {"err", err}});
  }
}

Error WSProxy::PublishData(const std::string& key, std::string_view bytes) {
  return client_->Publish("proxy.ws." + key + ".outbound", EncodeOutboundMsg(kTagData, bytes));
}

// Unlinks the key under the lock and closes after it; an unknown key is a no-op. The entry in all_
// stays for the join. The reader sees its read fail, so an error frame goes out for a requested
// close too.
void WSProxy::CloseConn(const std::string& key) {
  std::shared_ptr<Conn> c;
  {
    MutexLock l(conns_mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    c = it->second;
    conns_.erase(it);
  }
  c->Close();
}

// Deleted or merely stopped makes no difference here, so the flag is unused.
void WSProxy::Ended(const std::string& token, bool) { CloseConn(token); }

// The connection has the Connect deadline and the handshake the Stall one, both under the same
// stop token. An exception from either becomes an Error, which Dial counts as a failed attempt.
Error WSProxy::Connect(Conn& c, const std::string& path, std::stop_token stop) {
  auto& stream = beast::get_lowest_layer(c.ws);
  IOSteps steps(c.ioc, stream, std::move(stop));
  const LocalEndpoint server = HostPort(server_());
  try {
    if (Error err = ConnectLocal(steps, c.ioc, stream, server, deadlines_.Connect)) return err;
    // From here on the websocket's own timer: the handshake, then an idle connection pinged
    // and closed when it answers nothing.
    c.ws.set_option(websocket::stream_base::timeout{deadlines_.Stall, deadlines_.Stall, true});
    return steps.RunTimed("handshake", deadlines_.Stall, [&](auto h) {
      c.ws.async_handshake(server.HostHeader(), path.empty() ? "/" : path, std::move(h));
    });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<std::shared_ptr<WSProxy::Conn>> WSProxy::Dial(const std::string& path) {
  // A Stop of the run (or the end of the tunnel) ends the waits between attempts at once.
  std::stop_token stop = RunToken();
  auto delay = strategy_.First;
  std::string last;
  int attempts = 0;
  for (;;) {
    ++attempts;
    // Each attempt gets a new context and stream, so nothing of a failed one carries over.
    auto c = std::make_shared<Conn>();
    Error err = Connect(*c, path, stop);
    if (!err) return c;
    if (Is(err, kCanceled)) {
      return Fail(Errorf("dialling stopped after {} attempts: {}", attempts, err.Message()));
    }
    last = err.Message();
    // Tested before the wait, so the last failure is reported at once. With Attempts at 0 there is
    // still one attempt.
    if (attempts >= strategy_.Attempts) break;
    // With the defaults the upper bounds run 1 s, 1.5 s, 2.25 s and so on; the ninth and last wait
    // is bounded by about 25.6 s, still under Max. The delay must not be negative, or the range is
    // invalid.
    std::uniform_int_distribution<int64_t> pick(0, delay.count());
    auto wait = std::chrono::nanoseconds(pick(rng_));
    {
      MutexLock l(stop_mu_);
      // The predicate looks only at closing_, so a stop of the run is asked for separately after
      // the wait.
      if (stop_cv_.wait_for(l.Native(), stop, wait,
                            [&] {
                              stop_mu_.AssertHeld();
                              return closing_;
                            }) ||
          stop.stop_requested()) {
        return Fail(Errorf("dialling stopped after {} attempts: {}", attempts, last));
      }
    }
    delay =
        std::min(strategy_.Max,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(delay * strategy_.Factor));
  }
  return Fail(Errorf("cannot range after {} retries: {}", attempts, last));
}

// Bad frames, unknown tokens and failed dials are logged, some also published as error frames, and
// the result is still success.
Error WSProxy::Handle(const cloud::Message& msg) {
  Reap();
  auto frame = DecodeInboundMsg(msg.Data);
  if (!frame) {
    logger_->Log({{"msg", "cannot decode inbound msg"}, {"err", frame.error()}});
    return {};
  }
  // The key: the third word of the subject.
  std::vector<std::string_view> words;
  std::string_view subj = msg.Subject;
  // "proxy.ws.abc.inbound" has dots at 5, 8 and 12 and gives four words, the third being "abc".
  // After the last dot, npos as the length takes the rest.
  for (size_t start = 0;;) {
    size_t dot = subj.find('.', start);
    words.push_back(subj.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (words.size() < 3) {
    logger_->Log(
        {{"msg", "subject without token"}, {"subject", cloud::MaskTunnelSubject(msg.Subject)}});
    return {};
  }
  // Copied, because the reader thread needs the key after msg is gone.
  std::string key(words[2]);
  auto& [tag, req] = *frame;
  bool known = Subscribed(key);
  if (tag == kTagOpen) {
    if (!known) {
      logger_->Log({{"msg", "subscription not found"}});
      PublishError(key, "subscription not found");
      return {};
    }
    // Closed before dialling, so a failed dial leaves the key with no connection.
    CloseConn(key);
    // Drops the query: "/live?x=1" dials "/live". Without a "?" find gives npos and the whole
    // target stays.
    std::string path = req.Target.substr(0, req.Target.find('?'));
    auto conn = Dial(path);
    if (!conn) {
      logger_->Log({{"msg", "cannot dial"}, {"err", conn.error()}});
      PublishError(key, conn.error().Message());
      return {};
    }
    auto c = *conn;
    {
      MutexLock l(conns_mu_);
      conns_[key] = c;
      all_.push_back(c);
    }
    // c and key are captured by value to outlive this call. The inner lambdas refer to locals of
    // the thread, which is sound because they run only inside the run_one loop below.
    c->reader = std::thread([this, c, key] {
      beast::flat_buffer buf;
      bool ended = false;
      std::function<void()> next;
      // Each read is started by the completion of the one before, so there is one read at a time
      // and messages are published in the order they came.
      next = [&] {
        c->ws.async_read(buf, [&](beast::error_code ec, size_t) {
          if (ec) {
            logger_->Log({{"msg", "cannot read message"}, {"err", ec.message()}});
            PublishError(key, ec.message());
            beast::error_code ignored;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
            ended = true;
            return;
          }
          std::string data = beast::buffers_to_string(buf.data());
          // Without this the next message would be appended to the bytes already published.
          buf.consume(buf.size());
          if (Error err = PublishData(key, data)) {
            logger_->Log({{"msg", "cannot publish data"}, {"err", err}});
            PublishError(key, err.Message());
            beast::error_code ignored;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
            ended = true;
            return;
          }
          next();
        });
      };
      next();
      // Until the reading ends: the websocket's idle timer may still be pending then.
      c->ioc.restart();  // the dial's steps may have run it out of work
      while (!ended && c->ioc.run_one() != 0) {
      }
      c->done.store(true);
    });
  } else if (tag == kTagClose) {
    if (!known) {
      logger_->Log({{"msg", "subscription not found"}, {"eof", true}});
      PublishError(key, "subscription not found");
      return {};
    }
    CloseConn(key);
  }
  return {};
}

}  // namespace hubwarden::proxy
