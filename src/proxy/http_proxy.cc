/*
 * Answers a tunnelled message by replaying the HTTP request in it against one local server. The
 * constructor takes host and port from the server address; HandleMsg parses the message, runs the
 * round trip under the deadlines and the run's stop token, and responds with the raw result.
 */
#include "proxy/http_proxy.h"

#include "base/ctx.h"
#include "base/url.h"

namespace hubwarden::proxy {

HTTPProxy::HTTPProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client,
                     std::string server, Deadlines deadlines)
    : TokenTunnel(logger->With({{"component", "http-proxy"}}), std::move(client)),
      deadlines_(deadlines) {
  log_subscriptions_ = true;
  auto u = ParseURL(server);
  if (u) {
    host_ = u->Hostname();
    // An address that names no port gets 80, the default of HTTP.
    port_ = u->Port().empty() ? "80" : u->Port();
  }
}

Error HTTPProxy::HandleMsg(const cloud::Message& msg) {
  logger_->Log({{"msg", "handle msg"}});
  auto req = ParseRequest(msg.Data);
  if (!req) return req.error();
  auto resp = RoundTrip(host_, port_, *req, deadlines_, RunToken());
  if (!resp) {
    // Stopped: the run ends, the request stays unanswered.
    if (Is(resp.error(), kCanceled)) return {};
    // A timeout becomes a response and not a returned error, since an error from here would end
    // the run.
    if (Is(resp.error(), kDeadlineExceeded)) {
      logger_->Log({{"msg", "local server stalled"}, {"err", resp.error()}});
      HTTPResponse stalled{504, "Gateway Timeout", {{"Content-Type", "text/plain"}}, resp.error().Message()};
      return cloud::RespondRaw(*client_, msg, WriteResponse(stalled));
    }
    return resp.error();
  }
  return cloud::RespondRaw(*client_, msg, WriteResponse(*resp));
}

}  // namespace hubwarden::proxy
