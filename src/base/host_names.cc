/*
 * Decides by text alone, with no name lookup, whether request headers point at this host.
 * HostAllowed peels off brackets, port and trailing dot before comparing. SameOrigin reduces each
 * address to its host and port through URLHostPort.
 */
#include "base/host_names.h"

#include "base/ipnet.h"
#include "base/text.h"

namespace hubwarden {

namespace {

// Five digits are enough for 65535; the value itself is not range-checked. An empty port fails, so
// "name:" is refused.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

bool HostAllowed(std::string_view host, std::span<const std::string> names) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    // For "[::1]:80" close is 4, so the three characters "::1" are parsed.
    auto ip = ParseIP(name.substr(1, close - 1));
    return ip && !ip->v4;
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!AllDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  // An IPv6 address without brackets ends here as refused, since its last group cannot be told
  // from a port.
  if (auto ip = ParseIP(name)) return ip->v4;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (EqualFoldAscii(name, "localhost")) return true;
  for (const auto& n : names) {
    std::string_view allowed = n;
    if (allowed.ends_with('.')) allowed.remove_suffix(1);
    if (!allowed.empty() && EqualFoldAscii(name, allowed)) return true;
  }
  return false;
}

std::string URLHostPort(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return AsciiLower(rest);
}

bool SameOrigin(std::string_view host, std::string_view origin, std::string_view referer) {
  const std::string own = AsciiLower(host);
  // Ports compare as text, so "h" and "h:80" differ.
  if (!origin.empty() && URLHostPort(origin) != own) return false;
  if (!referer.empty() && URLHostPort(referer) != own) return false;
  return true;
}

}  // namespace hubwarden
