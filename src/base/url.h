// URL references (RFC 3986, relative references accepted), parsed and printed the way the
// system always has: Parse("HTTP://h:80/a%20b?q#f").String() == "http://h:80/a%20b?q#f".
// Errors name the input: parse "http://h:x": invalid port ":x" after host;
// parse "%zz": invalid URL escape "%zz"; parse "a\x01": net/url: invalid control character
// in URL; parse "://x": missing protocol scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden {

struct URL {
  std::string Scheme;               // lower case
  std::string Opaque;               // "mailto:a@b" has Opaque "a@b"
  std::optional<std::string> User;  // userinfo as written, without "@"
  std::string Host;                 // host or host:port, as written
  std::string Path;                 // unescaped
  std::string RawPath;              // as written, when that differs from the default escaping
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;  // unescaped
  std::string RawFragment;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when none
  std::string String() const;
};

Result<URL> ParseURL(std::string_view text);

// The text with the credentials of every URL's user part replaced by "xxxxx", for logs and
// error texts: the password, or the whole user part when it has none (a token alone,
// "nats://TOKEN@h"). One URL, or a list of them in any form ("nats://a:p1@h1,nats://b:p2@h2",
// separated by spaces, ...), also addresses without a scheme ("u:p@h:4222", "TOKEN@h").
// Everything else is kept as written; a text without a user part comes back unchanged.
std::string MaskPassword(const std::string& text);

}  // namespace hubwarden
