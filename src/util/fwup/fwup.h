// The firmware-update socket: a second process of the agent (the fwup server) listens on a
// unix stream socket; a client (the daemon's firmware driver, or `agent fwup`) sends one
// Request {file name, SHA-256} and reads one reply text ("" = accepted). The server checks
// the image, stops the daemon through its init script, waits for its process to end and
// runs sysupgrade.
//
// Safety: the socket is created with mode 0600 and a peer of another uid is refused
// (SO_PEERCRED); one request is served at a time (a second concurrent one gets "update in
// progress"); a request without a checksum is refused; the upgrade tool's force flag is
// never passed. A request must arrive within `request_timeout` of its connection, and only
// then claims the update; at most kMaxConnections are open at once (one more is closed at
// once); when Serve's context ends, connections still reading their request give up.
//
// Wire: each value is a tag byte ('R' request, 'S' text) and its fields, each a 32-bit
// big-endian length and the bytes; a request is 'R' <file name> <hash>, a reply 'S' <text>.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"

namespace hubwarden::fwup {

struct Request {
  std::string Filename;
  std::string Hash;  // the raw digest bytes (32 for SHA-256)
};

// How long a read may wait: until `deadline`, and until `stop_fd` (if any) is readable.
struct ReadBound {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  int stop_fd = -1;
};

// One connection's byte stream.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Error WriteRequest(const Request& r);
  Result<Request> ReadRequest(const ReadBound& bound = {});
  Error WriteText(const std::string& text);
  Result<std::string> ReadText(const ReadBound& bound = {});
  void Close();
  // The descriptor, -1 once closed.
  int fd() const;

 private:
  mutable Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_);
};

class Client {
 public:
  ~Client() { Close(); }
  // Sends the request and waits for the reply: none (the server closed the connection, as it
  // does once it accepted the file) or "" is success, a text the server's refusal. A server
  // that neither replies nor closes within reply_timeout fails the update ("decode reply: read:
  // i/o timeout"), so a stuck server never holds the firmware task and the daemon's stop.
  Error Update(const std::string& filename, const std::string& hash);
  std::chrono::milliseconds reply_timeout{std::chrono::minutes(2)};
  void Close();
  void SetLogger(log::LoggerPtr l) { logger_ = std::move(l); }

 private:
  friend Result<std::unique_ptr<Client>> Dial(const std::string& path);
  explicit Client(int fd) : conn_(std::make_unique<Conn>(fd)) {}
  log::LoggerPtr logger_ = log::Silent();
  std::unique_ptr<Conn> conn_;
};

// Connects to the socket; "cannot dial fwup: %w".
Result<std::unique_ptr<Client>> Dial(const std::string& path);

// Lets the handler close the client's connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Error Close() = 0;
};

using FollowUp = std::function<void()>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<FollowUp, Error> Handle(ResponseWriter& w, const Request& r) = 0;
};

class OpenWrtHandler : public Handler {
 public:
  OpenWrtHandler(log::LoggerPtr logger, std::string pid_file, std::string init_file)
      : logger_(std::move(logger)),
        pid_file_(std::move(pid_file)),
        init_file_(std::move(init_file)) {}
  std::pair<FollowUp, Error> Handle(ResponseWriter& w, const Request& r) override;
  // How long to wait between two probes of the daemon's process (1 s).
  std::chrono::milliseconds probe_interval{1000};

 private:
  Error StopService(int64_t pid);
  log::LoggerPtr logger_;
  std::string pid_file_;
  std::string init_file_;
};

class Server {
 public:
  Server(log::LoggerPtr logger, std::shared_ptr<Handler> handler)
      : logger_(std::move(logger)), handler_(std::move(handler)) {}
  ~Server();
  // "listen %s: %w"; a file already at the path (a stale socket) fails. The path appears
  // only once the socket listens, with mode 0600.
  Error Listen(const std::string& path);
  // Serves until ctx ends; then closes the listener (removing the socket file) and
  // returns the context's error, or "accept: %w".
  Error Serve(const Ctx& ctx);

  static constexpr size_t kMaxConnections = 8;
  // How long a connection may take to send its request (30 s; set before Serve).
  std::chrono::milliseconds request_timeout{30'000};

 private:
  // One connection's thread; `done` is set just before its connection closes.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Handle(Conn& conn, const ReadBound& bound);
  // Joins the workers whose connection has ended.
  void ReapFinished() ABSL_EXCLUSIVE_LOCKS_REQUIRED(threads_mu_);
  // Joins every worker.
  void JoinAll();
  log::LoggerPtr logger_;
  std::shared_ptr<Handler> handler_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> busy_{false};
  Mutex threads_mu_;
  std::vector<Worker> threads_ ABSL_GUARDED_BY(threads_mu_);  // finished ones reaped at accept
};

// The SHA-256 of a file, read in pieces.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace hubwarden::fwup
