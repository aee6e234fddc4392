// The HTTP tunnel (task "nats-http"): the cloud sends raw HTTP/1.x requests on
// "proxy.http.<token>" for each personal access token; each is replayed against the local
// HTTP server (plain HTTP on 127.0.0.1:8080 in the daemon), one at a time, and the raw
// response goes back to the message's reply subject. A local server that stalls past the
// deadlines gets that one request answered "504 Gateway Timeout" (the error as its body) and
// the tunnel serves on; a Stop ends a replay in progress, unanswered. Any other request that
// cannot be parsed, replayed or answered ends Run (the supervisor restarts the tunnel).
#pragma once

#include "proxy/http_message.h"
#include "proxy/tunnel.h"

namespace hubwarden::proxy {

class HTTPProxy final : public TokenTunnel {
 public:
  // `server` is the local server's base address ("http://127.0.0.1:8080").
  HTTPProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client, std::string server,
            Deadlines deadlines = {});
  Error HandleMsg(const cloud::Message& msg);

 protected:
  std::string Subject(const std::string& token) const override { return "proxy.http." + token; }
  Error Handle(const cloud::Message& msg) override { return HandleMsg(msg); }

 private:
  std::string host_, port_;
  Deadlines deadlines_;
};

}  // namespace hubwarden::proxy
