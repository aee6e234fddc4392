// Raw HTTP/1.x messages as the tunnels carry them: a request parsed from its bytes (the
// body read by its Content-Length or its chunks), and a response written back as bytes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hubwarden::proxy {

struct HTTPRequest {
  std::string Method;
  std::string Target;                                        // path and query exactly as received
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, as received
  std::string Body;                                          // without its framing
};

struct HTTPResponse {
  int Status = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The local server's base address, asked before each replay and each dial (the server's
// tunnel listener may be new after a restart): "http://127.0.0.1:8080", or "unix:<path>"
// for the server's Unix socket (the daemon's tunnel listener).
using LocalAddress = std::function<std::string()>;
// Where a base address leads: a host and port (port "80" when it names none), or a Unix
// socket, whose requests name the host "localhost" (port "80"); empty when it is neither.
struct LocalEndpoint {
  std::string Host, Port, UnixPath;
  // The Host header of its requests.
  std::string HostHeader() const { return UnixPath.empty() ? Host + ":" + Port : Host; }
};
LocalEndpoint HostPort(const std::string& base);

// One complete request; "http: ..." for bytes that are not one, or whose Transfer-Encoding
// does not end in chunked (base/http_framing.h; its Host is the tunnel's own).
Result<HTTPRequest> ParseRequest(std::string_view bytes);

// The response with a framing of its own: every header but Content-Length and
// Transfer-Encoding, then Content-Length of the body.
std::string WriteResponse(const HTTPResponse& resp);

// How long a tunnel waits on the local server: the connection within `connect`; the head of
// the answer within `answer` of the request's last byte (the handler's time: as long as the
// cloud link gives one command); every other step (the request written, the rest of the answer
// read, a websocket handshake) without progress for `stall`. A step past its deadline fails
// ("<step>: timed out after <limit>", the steps "connect", "write", "answer", "read",
// "handshake"), and so does an open websocket that answers no ping for `stall`. A stalled
// local server ends the one request, not the tunnel.
struct Deadlines {
  std::chrono::nanoseconds Connect = std::chrono::seconds(10);
  std::chrono::nanoseconds Answer = std::chrono::seconds(240);
  std::chrono::nanoseconds Stall = std::chrono::seconds(60);
};

// Sends `req` to the local server (plain HTTP) with Host set to its HostHeader(), every received
// header but Host, Content-Length and Transfer-Encoding, and the body with its length. A redirect
// back to that server (a path, or an http URL of the same host and port) is followed, at most 10
// ("stopped after 10 redirects"); any other redirect is the answer: the tunnel reaches the
// local server only, never another host of the network. A client span "HTTP <method>" when
// tracing is on. Each exchange keeps `deadlines`; a stop of `stop` ends it with kCanceled in
// the chain.
Result<HTTPResponse> RoundTrip(const LocalEndpoint& server, const HTTPRequest& req,
                               const Deadlines& deadlines = {}, std::stop_token stop = {});

}  // namespace hubwarden::proxy
