// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address) for tests: one thread accepts,
// each request is read whole (headers and a Content-Length body) and answered by the handler; one
// request per connection. The handler may answer with raw bytes (status line and headers included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hubwarden::testing {

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpStub {
 public:
  // Returns the whole response ("HTTP/1.1 200 OK\r\n...").
  using Handler = std::function<std::string(const HttpRequest&)>;
  // Answers on the connection itself when it returns true (slow or held responses).
  using RawHandler = std::function<bool(int fd, const HttpRequest&)>;
  explicit HttpStub(Handler h, RawHandler raw = nullptr, std::string host = "127.0.0.1")
      : handler_(std::move(h)), raw_(std::move(raw)), host_(std::move(host)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpStub() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int fd : held_) close(fd);
  }
  // For a raw handler: a peer that stops answering. The connection gets `part` (if any) and
  // is kept open, never answered further, until the stub goes; true (it counts as answered).
  bool Hold(int fd, std::string_view part = {}) {
    if (!part.empty()) (void)!send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    std::lock_guard lock(mu_);
    held_.push_back(dup(fd));
    return true;
  }
  std::string URL(const std::string& path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  static std::string Response(int code, const std::string& reason, const std::string& body,
                              bool content_length = true) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nConnection: close\r\n";
    if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      Serve(c);
      close(c);
    }
  }
  void Serve(int c) {
    std::string buf;
    char tmp[65536];
    size_t header_end;
    while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    HttpRequest req;
    std::string head = buf.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string k = h.substr(0, colon);
        for (char& ch : k) ch = static_cast<char>(tolower(ch));
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = e + 2;
    }
    req.body = buf.substr(header_end + 4);
    size_t want =
        req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (raw_ && raw_(c, req)) return;
    std::string resp = handler_(req);
    size_t off = 0;
    while (off < resp.size()) {
      ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  Handler handler_;
  RawHandler raw_;
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<int> held_;  // guarded by mu_
};

}  // namespace hubwarden::testing
