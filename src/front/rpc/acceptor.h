// Inside the server: the accept loop in front of the library's transport. The listener is
// ours; each client's socket itself goes to the library (its external-connection acceptor),
// which so sees the client's own address, and the socket calls of the library's reads and
// writes read the frame headers as they pass (filter.h: no thread or second socket between):
//   - a connection beyond MaxPeerConnections from its address, or beyond MaxConnections in
//     all (beyond MaxConnections - LoopbackReserve for a caller not on loopback), is closed
//     at once, unless a connection that has held no stream for IdleSlot gives it its slot
//     (the oldest idle one: of the address at its bound, else of any); out of descriptors,
//     the waiting one is refused on a spare descriptor;
//   - a client that does not read is disconnected (reset: its own sends may wait behind a
//     shut window) when it sends on after its socket has taken nothing the library had for
//     it for kUnreadGrace (a send that takes part starts the wait anew), or when more than
//     kMaxUnanswered of its PING and SETTINGS frames wait for an answer. Its reads are never
//     refused (the library's poller is edge-triggered): what waits for it is held by the library,
//     under its resource quota: the answers of at most kStreamsBeforeAck open streams (below; a
//     stream is open until its end has gone out; what is framed for the socket stays within the
//     client's flow-control windows) and at most kMaxUnanswered PING and SETTINGS answers (17 and 9
//     bytes). The relay this replaced held 64 KiB a connection and then stopped reading the client;
//   - streams count by the ids the standard gives a client (odd, each above the last): a
//     HEADERS on an even stream ends the connection (GOAWAY, PROTOCOL_ERROR); a new stream
//     beyond a bound (kStreamsBeforeAck until the client has taken the server's SETTINGS,
//     MaxStreamsPerConnection after; Streams.All on all connections together, the last
//     Streams.LoopbackReserve of them for callers on loopback; Streams.PerAddress from one
//     address) is refused by itself (REFUSED_STREAM) before the library opens it, and so is
//     a later frame of it; the connection goes on. A client that leaves more than a
//     thousand refusals unread is disconnected;
//   - a stream whose message announces more than kMaxMessageBytes is refused before the
//     library buffers the message (RESOURCE_EXHAUSTED to a gRPC client);
//   - streams a client resets draw on a budget of its connection (kResetBurst, then
//     kResetsPerSecond): a connection that resets a stream while its budget is spent is
//     disconnected, and no other's. The library's own transport reads and starts every
//     stream it is sent, however fast (a stream reset at once still costs its call), so this
//     is what bounds the "rapid reset" pattern; one address's rate is bounded by its
//     connections' (MaxPeerConnections).
// The library (1.51) has some of this itself, and the server uses it (SetLibraryOptions):
// it announces the stream bound, opens nothing on an even or a non-rising stream id and,
// beyond the bound its client has acknowledged, drops the whole connection; it refuses a
// message beyond its size bound, once it has read it whole; its resource quota bounds its
// threads and shrinks its read buffers under pressure; without BDP probing a client sends
// no more than the windows it was given. It has no bound before the acknowledgement, none
// of all connections or per address, no per-stream refusal, no reset budget, no refusal by
// a message's length prefix, and of the frames a client makes it answer it bounds only
// how often PINGs come (its ping strikes), not SETTINGS: these rules are what it lacks.
// After a few megabytes from clients, and after a connection that sent much or held many
// streams closes, the accept loop hands the freed heap back to the system a little later
// (ReleaseFreeHeap).
#pragma once

#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/fd_reserve.h"
#include "base/unique_fd.h"
#include "front/rpc/filter.h"
#include "util/log/logger.h"

namespace hubwarden::rpc {

struct AcceptBounds {
  int MaxConnections = 0;
  int MaxPeerConnections = 0;
  int MaxStreamsPerConnection = 0;
  StreamBounds Streams;
  // Slots only callers on loopback (127.0.0.0/8, ::1: the command line) take.
  int LoopbackReserve = 0;
  // A connection without an open stream this long gives its slot to a new client when
  // there is no other.
  std::chrono::milliseconds IdleSlot{0};
};

// How long a client that does not read may send on; and how many of its PING and SETTINGS
// frames may wait for the library's answer (each queues one in the library, which reads
// them as fast as they come).
inline constexpr std::chrono::seconds kUnreadGrace{5};
inline constexpr size_t kMaxUnanswered = 1000;

// A burst of resets starts as many calls of the library at once (each holds one of its
// threads until the transport has dropped it): the burst stays below the unary bound.
inline constexpr int kResetBurst = 32;
inline constexpr int kResetsPerSecond = 16;

// The streams a connection may open before it has taken the server's SETTINGS (and so
// cannot know their bound): the least the HTTP/2 standard asks a server to allow, which
// clients assume until they hear otherwise. Beyond it, and beyond the announced bound once
// the client has taken it, each new stream is refused (REFUSED_STREAM, safe to retry).
inline constexpr size_t kStreamsBeforeAck = 100;

class Acceptor {
 public:
  // Serves `listener` (non-blocking) on a thread of its own from construction.
  Acceptor(log::LoggerPtr logger, UniqueFd listener, AcceptBounds bounds,
           grpc::experimental::ExternalConnectionAcceptor* library);
  ~Acceptor();  // Stop
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  // Closes the listener; the connections already handed over go on (a graceful stop's calls).
  void StopAccepting();
  // Closes the listener and shuts down every connection still open; returns once the loop
  // has ended (any number of times).
  void Stop();

 private:
  void Loop(std::stop_token stop);
  void AcceptAll();
  void Admit(UniqueFd client, const std::string& host);
  void Trim();

  log::LoggerPtr logger_;
  // An epoll tag: the listener or the wake-up.
  static constexpr uint64_t kListenerTag = 0, kWakeTag = 2;
  UniqueFd listener_;
  UniqueFd epoll_;
  AcceptBounds bounds_;
  grpc::experimental::ExternalConnectionAcceptor* library_;
  std::shared_ptr<Connections> connections_;
  FdReserve reserve_;
  size_t uploaded_ = 0;  // client bytes since the heap was last trimmed
  std::optional<std::chrono::steady_clock::time_point> trim_due_;
  bool trim_again_ = false;  // a trim after the next one (a large connection closed)
  std::atomic<bool> accepting_{true};
  std::jthread thread_;
};

}  // namespace hubwarden::rpc
