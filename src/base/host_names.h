// The names a request may give in its "Host" header, and the host of an origin or a referring
// address, for the servers that a browser can reach: a page of another site that gets a
// browser to send a request here through a name of its own (DNS rebinding) names that name
// in "Host", and a page of another site that posts a form here names itself in "Origin".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace hubwarden {

// Whether `host` ("name", "name:port", "1.2.3.4:80", "[::1]:80"; a "Host" header's value)
// names this system: an IPv4 address, an IPv6 address in brackets, "localhost", or one of
// `names` (ignoring case and one trailing dot). The port, when given, must be digits. An
// empty value (a request without "Host") is allowed: no browser sends one.
bool HostAllowed(std::string_view host, std::span<const std::string> names);

// The host[:port] of an absolute address ("scheme://host[:port]/..."), in lower case, as a
// browser writes it in "Origin" and "Referer"; "" when it has none ("null", a bad address).
std::string URLHostPort(std::string_view url);

// Whether the request's "Origin" and "Referer" (each when present) name the host it was
// sent to (`host`, its "Host" header), ignoring case. An "Origin" of "null" (a sandboxed
// page, a file) names no host and is refused.
bool SameOrigin(std::string_view host, std::string_view origin, std::string_view referer);

}  // namespace hubwarden
