// The one file of the tunnels that includes Boost.Beast's HTTP parts.
#include "front/proxy/http_message.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/http_framing.h"
#include "base/url.h"
#include "front/proxy/io_step.h"
#include "services/tracing/tracing.h"

namespace hubwarden::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

bool Same(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

bool Framing(std::string_view name) {
  return Same(name, "content-length") || Same(name, "transfer-encoding");
}

}  // namespace

Result<HTTPRequest> ParseRequest(std::string_view bytes) {
  http::request_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(8 << 20);
  beast::error_code ec;
  size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !p.is_done()) {
    // A message without a body framing ends with its bytes.
    p.put_eof(ec);
  }
  (void)used;
  if (ec) return Fail(Errorf("http: {}", ec.message()));
  if (!p.is_done()) return Fail(Error("http: incomplete request"));
  auto& m = p.get();
  // A body of unknown length is refused as the local listener refuses it; the Host is the
  // tunnel's own (the cloud's message need not name one).
  std::vector<std::string_view> codings;
  for (auto [it, end] = m.equal_range(http::field::transfer_encoding); it != end; ++it) {
    codings.emplace_back(it->value().data(), it->value().size());
  }
  if (auto fault = FramingFault(m.version(), codings, 1); !fault.empty()) {
    return Fail(Errorf("http: {}", fault));
  }
  HTTPRequest r;
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  for (const auto& f : m)
    r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.Body = std::move(m.body());
  return r;
}

std::string WriteResponse(const HTTPResponse& resp) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.Status, resp.Reason);
  for (const auto& [k, v] : resp.Headers) {
    if (Framing(k)) continue;
    out += k + ": " + v + "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", resp.Body.size());
  out += resp.Body;
  return out;
}

namespace {

Result<HTTPResponse> Once(const LocalEndpoint& server, const HTTPRequest& req,
                          const Deadlines& deadlines, std::stop_token stop) {
  auto failed = [&](const Error& err) {
    return Fail(
        Wrapf(err, "{} {}{}", req.Method,
              server.UnixPath.empty() ? "http://" + server.HostHeader() : "unix:" + server.UnixPath,
              req.Target));
  };
  try {
    asio::io_context ioc;
    LocalStream stream(ioc);
    IOSteps steps(ioc, stream, std::move(stop));
    if (Error err = ConnectLocal(steps, ioc, stream, server, deadlines.Connect)) {
      return failed(err);
    }
    http::request<http::string_body> out;
    out.method_string(beast::string_view(req.Method.data(), req.Method.size()));
    out.target(beast::string_view(req.Target.data(), req.Target.size()));
    out.version(11);
    out.set(http::field::host, server.HostHeader());
    for (const auto& [k, v] : req.Headers) {
      if (Same(k, "host") || Framing(k)) continue;
      out.insert(beast::string_view(k.data(), k.size()), beast::string_view(v.data(), v.size()));
    }
    out.body() = req.Body;
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      out.prepare_payload();
    }
    // Step by step, so that the deadline counts from the last progress.
    http::request_serializer<http::string_body> sr(out);
    while (!sr.is_done()) {
      if (Error err = steps.Run("write", deadlines.Stall, [&](auto h) {
            http::async_write_some(stream, sr, std::move(h));
          })) {
        return failed(err);
      }
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    if (req.Method == "HEAD") p.skip(true);
    // The head first, in the handler's time; then the body by its progress.
    for (bool head = true; !p.is_done(); head = false) {
      if (Error err =
              steps.Run(head ? "answer" : "read", head ? deadlines.Answer : deadlines.Stall,
                        [&](auto h) { http::async_read_some(stream, buf, p, std::move(h)); })) {
        return failed(err);
      }
    }
    auto& m = p.get();
    HTTPResponse r;
    r.Status = static_cast<int>(m.result_int());
    r.Reason = std::string(m.reason());
    for (const auto& f : m)
      r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.Body = std::move(m.body());
    beast::error_code ec;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
    return r;
  } catch (const std::exception& e) {
    return failed(Error(e.what()));
  }
}

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The target a redirect of the local server leads to when it leads back to that server (a
// path, or an http URL of the host and port the request went to); nothing when it leads
// anywhere else, or is no reference the tunnel resolves (the answer then goes back as it is).
std::optional<std::string> LocalTarget(std::string location, const std::string& host,
                                       const std::string& port) {
  location = location.substr(0, location.find('#'));
  if (location.starts_with("//")) location = "http:" + location;  // another authority
  if (location.starts_with("/")) return location;
  auto u = ParseURL(location);
  if (!u || u->Scheme != "http" || u->User || u->Host.empty()) return std::nullopt;
  if (!Same(u->Hostname(), host) || (u->Port().empty() ? "80" : u->Port()) != port) {
    return std::nullopt;
  }
  // The path and query exactly as written, after "http://<authority>".
  size_t at = location.find('/', location.find("//") + 2);
  size_t query = location.find('?', location.find("//") + 2);
  if (at == std::string::npos || (query != std::string::npos && query < at)) {
    return "/" + (query == std::string::npos ? "" : location.substr(query));
  }
  return location.substr(at);
}

}  // namespace

LocalEndpoint HostPort(const std::string& base) {
  if (base.starts_with("unix:")) return {"localhost", "80", base.substr(5)};
  auto u = ParseURL(base);
  if (!u) return {};
  return {u->Hostname(), u->Port().empty() ? "80" : u->Port(), ""};
}

Result<HTTPResponse> RoundTrip(const LocalEndpoint& server, const HTTPRequest& req,
                               const Deadlines& deadlines, std::stop_token stop) {
  auto tracer = tracing::GetTracer("hubwarden/proxy");
  auto [ctx, span] = tracer.Start(Ctx::Background(), "HTTP " + req.Method,
                                  {{"http.method", req.Method}, {"http.target", req.Target}});
  HTTPRequest cur = req;

  for (int redirects = 0;; ++redirects) {
    auto resp = Once(server, cur, deadlines, stop);
    if (!resp) {
      span->RecordError(resp.error());
      span->End();
      return resp;
    }
    std::string location;
    for (const auto& [k, v] : resp->Headers) {
      if (Same(k, "location")) location = v;
    }
    // Only back to the local server: a redirect anywhere else goes back to the requester
    // as the answer it is, and the tunnel never fetches from another host.
    std::optional<std::string> next;
    if (IsRedirect(resp->Status) && !location.empty())
      next = LocalTarget(location, server.Host, server.Port);
    if (!next) {
      span->SetAttribute("http.status_code", std::to_string(resp->Status));
      span->End();
      return resp;
    }
    if (redirects == 10) {
      Error err("stopped after 10 redirects");
      span->RecordError(err);
      span->End();
      return Fail(err);
    }
    // As the usual clients do: 303, and 301/302 after a POST, continue as GET without body.
    if (resp->Status == 303 ||
        ((resp->Status == 301 || resp->Status == 302) && cur.Method == "POST")) {
      cur.Method = "GET";
      cur.Body.clear();
    }
    cur.Target = std::move(*next);
  }
}

}  // namespace hubwarden::proxy
