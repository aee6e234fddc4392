// Inside the server: the accept loop and relay in front of the library's transport. The
// listener is ours; the library (its external-connection acceptor) runs HTTP/2 over a
// loopback connection of our own for each client (TCP: the library reads a unix one until
// it would block, a wait more per read), and one thread relays the bytes both ways on one
// epoll set (a call changes no watch in the steady state; a read goes straight on unless
// bytes wait before it) through bounded buffers (a side whose buffer is full is not read),
// reading the frame headers as they pass:
//   - a connection beyond MaxPeerConnections from its address, or beyond MaxConnections in
//     all (beyond MaxConnections - LoopbackReserve for a caller not on loopback), is closed
//     at once, unless a connection that has held no stream for IdleSlot gives it its slot
//     (the oldest idle one: of the address at its bound, else of any); out of descriptors,
//     the waiting one is refused on a spare descriptor;
//   - a client that does not read gets no more of its bytes read once kRelayBuffer waits
//     for it (what it sends, PINGs among them, makes the library answer), and is
//     disconnected when it sends on with its buffer still full after kUnreadGrace, or
//     when more than kMaxUnanswered of its PING and SETTINGS frames wait for an answer;
//   - a client holding more streams open than twice the announced bound (it ignores the
//     server's SETTINGS) is disconnected;
//   - streams the clients reset draw on one budget for the whole server (kResetBurst, then
//     kResetsPerSecond): a client that resets a stream while the budget is spent is
//     disconnected. The library's own transport reads and starts every stream it is sent,
//     however fast (a stream reset at once still costs its call), so this is what bounds
//     the "rapid reset" pattern.
// After a few megabytes from clients (a refused large message among them), and after a
// connection closes, the relay hands the freed heap back to the system a little later
// (ReleaseFreeHeap).
// The library sees every client as 127.0.0.1 and the relay's port: `Peer` gives the
// client's own address for the library's peer text (what the loopback rule reads).
#pragma once

#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_reserve.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "util/log/logger.h"

namespace hubwarden::rpc {

struct AcceptBounds {
  int MaxConnections = 0;
  int MaxPeerConnections = 0;
  int MaxStreamsPerConnection = 0;
  // Slots only callers on loopback (127.0.0.0/8, ::1: the command line) take.
  int LoopbackReserve = 0;
  // A connection without an open stream this long gives its slot to a new client when
  // there is no other.
  std::chrono::milliseconds IdleSlot{0};
};

// What waits for a client that does not read, and how long it may send on meanwhile; and
// how many of its PING and SETTINGS frames may wait for the library's answer (each queues
// one in the library, which reads them as fast as they come).
inline constexpr size_t kRelayBuffer = 64 << 10;
inline constexpr std::chrono::seconds kUnreadGrace{5};
inline constexpr size_t kMaxUnanswered = 1000;

// A burst of resets starts as many calls of the library at once (each holds one of its
// threads until the transport has dropped it): the burst stays below the unary bound.
inline constexpr int kResetBurst = 32;
inline constexpr int kResetsPerSecond = 16;

class Acceptor {
 public:
  // Serves `listener` (non-blocking) on a thread of its own from construction.
  Acceptor(log::LoggerPtr logger, UniqueFd listener, AcceptBounds bounds,
           grpc::experimental::ExternalConnectionAcceptor* library);
  ~Acceptor();  // Stop
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  // Closes the listener; the connections already relayed go on (a graceful stop's calls).
  void StopAccepting();
  // Closes the listener and every relayed connection; returns once the loop has ended (any
  // number of times).
  void Stop();
  // The client's peer text ("ipv4:192.0.2.7:5000") for the library's peer text of a
  // relayed connection; "" for one that is not (or no longer) ours.
  std::string Peer(std::string_view library_peer) const;

  struct Link;

 private:
  void Loop(std::stop_token stop);
  void Step(Link& l, char* buf, size_t size, std::chrono::steady_clock::time_point now);
  static int Forward(int fd, std::string& pending, const char* p, size_t n, bool can_send);
  void Watch(int fd, uint32_t events, uint64_t tag);
  void Rewatch(Link& l);
  void AcceptAll();
  void Admit(UniqueFd client, const std::string& host, const std::string& peer);
  // Closes the connection idle longest (at least IdleSlot), of `host` unless it is empty;
  // false when there is none.
  bool GiveIdleSlot(const std::string& host);
  void Close(Link& link, const char* why);
  bool Resets(int n);
  void Trim();
  void Refused(const std::string& peer, const char* why);
  // Logs a refused or closed connection, at most once per kReportEvery (with the count).
  void Report(const char* msg, const std::string& peer, const char* why);

  log::LoggerPtr logger_;
  // An epoll tag: the listener, the wake-up, or a link's address (its client side; with
  // kRelaySide, its relay side).
  static constexpr uint64_t kListenerTag = 0, kWakeTag = 2, kRelaySide = 1;
  UniqueFd listener_;
  UniqueFd inner_;  // the loopback listener whose connections the library gets
  UniqueFd wake_;
  UniqueFd epoll_;
  AcceptBounds bounds_;
  grpc::experimental::ExternalConnectionAcceptor* library_;
  FdReserve reserve_;
  std::vector<std::unique_ptr<Link>> links_;
  size_t uploaded_ = 0;  // client bytes since the heap was last trimmed
  std::optional<std::chrono::steady_clock::time_point> trim_due_;
  bool trim_again_ = false;  // a trim after the next one (a large connection closed)
  double reset_tokens_ = kResetBurst;
  std::chrono::steady_clock::time_point reset_at_;
  uint64_t refused_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_;
  mutable Mutex peers_mu_;
  std::map<int, std::string> peers_ ABSL_GUARDED_BY(peers_mu_);  // by the relay's port
  std::atomic<bool> accepting_{true};
  std::jthread thread_;
};

}  // namespace hubwarden::rpc
