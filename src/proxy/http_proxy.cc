#include "proxy/http_proxy.h"

#include "base/url.h"
#include "proxy/http_message.h"

namespace hubwarden::proxy {

HTTPProxy::HTTPProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client,
                     std::string server)
    : TokenTunnel(logger->With({{"component", "http-proxy"}}), std::move(client)) {
  log_subscriptions_ = true;
  auto u = ParseURL(server);
  if (u) {
    host_ = u->Hostname();
    port_ = u->Port().empty() ? "80" : u->Port();
  }
}

Error HTTPProxy::HandleMsg(const cloud::Message& msg) {
  logger_->Log({{"msg", "handle msg"}});
  auto req = ParseRequest(msg.Data);
  if (!req) return req.error();
  auto resp = RoundTrip(host_, port_, *req);
  if (!resp) return resp.error();
  return cloud::RespondRaw(*client_, msg, WriteResponse(*resp));
}

}  // namespace hubwarden::proxy
