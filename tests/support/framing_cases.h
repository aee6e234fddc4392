// Requests framed wrongly (RFC 9112), sent raw to an HTTP server: a Transfer-Encoding whose
// last coding is not chunked (a body of unknown length, here a second request that must never
// be served), and a Host missing on HTTP/1.1 or given twice. Each must be answered 400 once
// and its connection closed.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/loopback_dial.h"

namespace hubwarden::testing {

struct FramingCase {
  std::string name, request;
};

// The cases for `path` (a GET route of the server) on a server that answers 127.0.0.1.
inline std::vector<FramingCase> WronglyFramed(const std::string& path) {
  const std::string smuggled =
      "GET " + path + "?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Connection: close\r\n\r\n";
  auto te = [&](const std::string& fields) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + smuggled;
  };
  auto hosts = [&](const std::string& version, const std::string& fields) {
    return "GET " + path + " HTTP/" + version + "\r\n" + fields + "Connection: close\r\n\r\n";
  };
  return {
      {"xchunked", te("Transfer-Encoding: xchunked\r\n")},
      {"identity", te("Transfer-Encoding: identity\r\n")},
      {"chunked then identity", te("Transfer-Encoding: chunked, identity\r\n")},
      {"chunked, identity fields",
       te("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")},
      {"gzip", te("Transfer-Encoding: gzip\r\n")},
      {"chunked twice", te("Transfer-Encoding: chunked, chunked\r\n")},
      {"empty", te("Transfer-Encoding: \r\n")},
      {"a length beside", te("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n")},
      {"two hosts", hosts("1.1", "Host: 127.0.0.1\r\nHost: evil.example\r\n")},
      {"the same host twice", hosts("1.1", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n")},
      {"no host", hosts("1.1", "")},
      {"two hosts on 1.0", hosts("1.0", "Host: 127.0.0.1\r\nHost: evil.example\r\n")},
  };
}

// What the server sent on one connection after `request` until it closed it; `closed` false
// when it kept it open (the read bound of Dial ran out).
struct RawReply {
  std::string bytes;
  bool closed = false;
  // The number of answers (status lines) in it.
  size_t Answers() const {
    size_t n = 0;
    for (size_t p = bytes.find("HTTP/1."); p != std::string::npos; p = bytes.find("HTTP/1.", p + 1))
      n += p == 0 || bytes.compare(p - 2, 2, "\r\n") == 0 ? 1 : 0;
    return n;
  }
};

inline RawReply SendRaw(int port, const std::string& request) {
  int fd = Dial(port, "127.0.0.1");
  RawReply out;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) out.closed = true;
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace hubwarden::testing
