// The HTTP server's connection registry: every connection the server holds, whether it
// waits for a request without a thread, is served by a worker, lingers after a refusal or
// has become a websocket; the limits per client address and in all (Server::kMax*); their
// deadlines; and the epoll sets that the idle workers (ready) and the serving loop (busy)
// wait on. Its mutex is its own: a ConnRegistry::Hold takes it and carries the operations
// that need it, and it also guards the worker pool and the server's run state (named in
// their annotations through mu()). No Beast here.
//
// A socket enters each set once and stays while its interest holds: the ready set holds it
// one-shot (armed again only when it goes back to waiting), the busy set from its first
// request until it closes or its client hangs up (a hang-up seen outside a request takes
// it out; the next request puts it back). So a keep-alive request costs one epoll call.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/fd_reserve.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "util/log/line_bound.h"
#include "util/log/logger.h"

namespace hubwarden::http {
class WebSocket;
}

namespace hubwarden::http::detail {

class ServedWebSocket;  // websocket.h

using Clock = std::chrono::steady_clock;

// A refused request's rest is read and dropped for at most this long.
inline constexpr std::chrono::seconds kLingerTimeout{5};

// The client a connection counts as for every bound per client: its address, an IPv6 one by
// its /64 (base/ipnet.h ClientNetwork); the tunnel listener's connections as one client,
// kTunnelClient (never an address).
inline constexpr const char* kTunnelClient = "tunnel";
std::string ClientKey(const std::string& peer, bool tunnel);

// A connection being served by a worker. The worker's stream owns the descriptor; the
// registry keeps its number to watch it and to shut it down, and forgets it (under its
// mutex) before the stream closes it, so a number given out again is never touched.
class Conn {
 public:
  Conn(uint64_t id, std::string peer, std::string client, int family, bool tunnel)
      : ID(id), Peer(std::move(peer)), Client(std::move(client)), Family(family), Tunnel(tunnel) {}
  const uint64_t ID;
  const std::string Peer;    // the client's address
  const std::string Client;  // ClientKey: what its bounds per client count it as
  const int Family;          // AF_INET or AF_INET6
  const bool Tunnel;         // from the tunnel listener

  // Its idle time is over: the answer closes it (set before a worker has it; no lock).
  bool Last() const { return last_; }
  // The bytes of the body being read that have come (counted by its worker as they come;
  // the registry reads them for the body's rate: ConnRegistry::Hold::BodyPhase).
  std::atomic<uint64_t>& BodyBytes() { return body_bytes_; }

 private:
  friend class ConnRegistry;
  int fd_ = -1;
  uint64_t sock_ = 0;  // the socket's key in the busy set, for as long as it is open
  bool last_ = false;
  bool busy_ = false;     // a request is being handled or answered
  bool watched_ = false;  // in the busy set
  // Since when its worker waits for a request's head (the handshake, line and headers),
  // and whether it was shut down to give its worker to a waiting request.
  Clock::time_point head_since_ = Clock::time_point::max();
  bool given_up_ = false;
  // Since when its worker reads a request's body (max when it does not), its bytes so far,
  // and whether it was given up for coming too slowly.
  Clock::time_point body_since_ = Clock::time_point::max();
  std::atomic<uint64_t> body_bytes_{0};
  bool body_slow_ = false;
  // While busy with more of its answer queued than its client takes: the bytes the client
  // had acknowledged at the last look and those it left unread then, and since when the
  // acknowledged count has not moved.
  uint64_t acked_ = 0;
  int unread_ = 0;
  Clock::time_point stall_since_ = Clock::time_point::max();
  Clock::time_point stall_looked_{};  // read once for all the waiting requests of one look
  Clock::time_point deadline_ = Clock::time_point::max();
  Canceller cancel_;
};

// The most lines of one kind of refusal or place given way a second (log::LineBound).
inline constexpr uint32_t kRefusalLinesPerSecond = 20;

class ConnRegistry {
 public:
  // The epoll data of the stop signal in the ready set (connection ids start at 1).
  static constexpr uint64_t kStopEvent = 0;
  // A ready connection handed to a worker, with its descriptor.
  struct Taken {
    std::shared_ptr<detail::Conn> Conn;
    UniqueFd FD;
  };

  explicit ConnRegistry(log::LoggerPtr logger);
  // Makes the wake-up and stop signals and the two epoll sets.
  Error Open();

  // The registry's mutex, for the annotations of what it also guards; a const Mutex cannot
  // be locked: a Hold takes it.
  const Mutex& mu() const ABSL_LOCK_RETURNED(mu_) { return mu_; }
  // The ready set: the waiting connections (one-shot) and the stop signal.
  int ready_fd() const { return ready_ep_.get(); }
  // The busy set: the served connections, watched for their clients' hang-ups.
  int busy_fd() const { return busy_ep_.get(); }
  // The serving loop's wake-up: WakeLoop signals it, DrainWake clears it.
  int wake_fd() const { return wake_.get(); }
  void WakeLoop() const;
  void DrainWake() const;
  // Whether the stop has begun, without the mutex (a later look under it decides).
  bool StopBegun() const { return stop_begun_.load(std::memory_order_acquire); }
  // Wakes the waits on the condition variable (Hold::Wait), taking the mutex.
  void Notify() ABSL_LOCKS_EXCLUDED(mu_);

  class Hold;

 private:
  bool stopping() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_; }
  void BeginStop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool AllIdle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CancelAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Accept(int listen_fd, bool tunnel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Clock::time_point accept_pause() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return accept_pause_;
  }
  void Seen(uint64_t id, uint32_t events) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<Taken> TakeReady() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool WatchNeeded() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool ReadyToTake() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Served(const Conn& conn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool NoneWaiting() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return waiting_.empty(); }
  int Serving() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return threads_; }
  void SetPhase(Conn& c, bool busy, Clock::time_point deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SetCancel(Conn& c, Canceller cancel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool BodyPhase(Conn& c, bool reading) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Clock::time_point BodyDue(const Conn& c, uint64_t rate, std::chrono::seconds grace) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void GiveUpBody(Conn& c, const char* why) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Forget(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Detach(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool Park(Conn& c, UniqueFd& fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void HangUps() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Drop(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AppendLingering(std::vector<pollfd>& fds) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Clock::time_point Expire(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SetLoopWake(Clock::time_point at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { loop_wake_at_ = at; }
  void CloseWaiting() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool AdmitWebSocket(const Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool GiveWay(const Conn& c, size_t mine) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UpgradeEnded(const Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AddWebSocket(const std::shared_ptr<ServedWebSocket>& ws, const Conn& c)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<std::weak_ptr<WebSocket>> TakeWebSockets() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // A connection waiting for its next request without a thread: new connections and plain
  // keep-alive ones between requests. Armed once in the ready set; the worker that sees
  // its bytes marks it ready, and a worker serves it once the limits let.
  struct Waiting {
    UniqueFd fd;
    std::string peer;
    std::string client;  // ClientKey
    int family = AF_INET;
    bool tunnel = false;
    bool used = false;  // has served a request: its client may be sending the next one
    bool ready = false;
    bool last = false;
    Clock::time_point deadline;  // idle, or waiting for a thread, at most until then
    uint64_t sock = 0;           // Conn::sock_
    bool watched = false;        // still in the busy set from its last request
    // Its request's head has arrived whole (HeadArrived); when a served slow connection
    // was last shut down for it (it may have another kSlowHead later while it still
    // waits: a client served less may have taken the first); when the head was last
    // looked at.
    bool whole = false;
    Clock::time_point took_at = Clock::time_point::min();
    Clock::time_point looked{};
  };
  using WaitingMap = std::map<uint64_t, Waiting>;
  // The connections of one client (ClientKey), or of the tunnel listener (kTunnelClient).
  struct PeerUse {
    int threads = 0;
    size_t waiting = 0;
    size_t ready = 0;  // of the waiting, those ready
  };
  // A refused connection: its 503 is sent, the rest of its request read and dropped until
  // the client closes or the deadline (closing with bytes unread would reset it, and the
  // answer could be lost). At most kMaxClosing; beyond, a refused one closes at once.
  struct Closing {
    UniqueFd fd;
    Clock::time_point deadline;
  };
  static constexpr size_t kMaxClosing = 64;
  // An upgraded socket with its client's address and ClientKey.
  struct Upgraded {
    std::weak_ptr<ServedWebSocket> ws;
    std::string peer;
    std::string client;
  };
  static void Signal(int fd);
  // Whether the waiting connection has bytes of a request the workers have not seen yet.
  static bool Pending(const Waiting& w);
  // Whether the limits let the waiting connection be served now; `local` and `tunnel`
  // say whether there is room in all (Rooms).
  bool Room(const Waiting& w, bool local, bool tunnel) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::pair<bool, bool> Rooms() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether an address with room has a waiting connection that is ready (or not yet).
  bool AnyWaiting(bool ready) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void MarkReady(Waiting& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void Due(Clock::time_point deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Unwatch(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Unwatch(Waiting& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The connection leaves the waiting set; its descriptor closes unless moved out first.
  void Unwait(WaitingMap::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool Arm(int fd, uint64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AddWaiting(UniqueFd fd, const std::string& peer, std::string client, int family, bool tunnel,
                  bool used, uint64_t sock, bool watched) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  template <typename Pred>
  WaitingMap::iterator Idlest(const std::string& key, Pred&& pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool MakeRoom(const std::string& key, bool tunnel, bool forced)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether the bytes waiting on a connection are a whole request head (or TLS record).
  static bool HeadArrived(int fd);
  // Slots held by heads that trickle in, or by answers nobody reads: see Expire.
  Clock::time_point GiveSlowSlots(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Since when a busy connection's client has taken none of its queued answer (max when it
  // has nothing queued or took some since the last look).
  static Clock::time_point StalledSince(Conn& c, Clock::time_point now);
  void Refuse(UniqueFd fd, const std::string& peer, bool tunnel, const char* why)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Admit(UniqueFd fd, const std::string& peer, int family, bool tunnel)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const log::LoggerPtr logger_;
  // The lines of refusals and of places given way, each kind at most kRefusalLinesPerSecond
  // a second whatever a flood's rate, the rest counted (a kind of its own each, so that a
  // flood of one leaves the others said).
  log::LineBound refused_lines_{"connection refused", kRefusalLinesPerSecond};
  log::LineBound slow_body_lines_{"slow request body", kRefusalLinesPerSecond};
  log::LineBound unread_lines_{"unread answer gives way", kRefusalLinesPerSecond};
  log::LineBound ws_refused_lines_{"websocket refused", kRefusalLinesPerSecond};
  log::LineBound ws_given_lines_{"websocket gives way", kRefusalLinesPerSecond};
  UniqueFd wake_, stop_fd_, ready_ep_, busy_ep_;  // made by Open, constant after
  Mutex mu_;
  CondVar cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<bool> stop_begun_{false};   // stopping_, for a look without the mutex
  int threads_ ABSL_GUARDED_BY(mu_) = 0;  // connections being served
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_sock_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_ ABSL_GUARDED_BY(mu_);
  WaitingMap waiting_ ABSL_GUARDED_BY(mu_);                    // by arrival: the oldest first
  size_t whole_waiting_ ABSL_GUARDED_BY(mu_) = 0;              // of them, `whole` ones
  std::map<std::string, PeerUse> peers_ ABSL_GUARDED_BY(mu_);  // by Key
  std::vector<Closing> closing_ ABSL_GUARDED_BY(mu_);
  // The upgraded sockets, and the upgrades admitted whose handshake is under way (counted
  // against the limits until they are in the list).
  std::vector<Upgraded> websockets_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, size_t> upgrading_ ABSL_GUARDED_BY(mu_);
  // When the serving loop wakes next by itself (its nearest deadline): an earlier deadline
  // wakes it, a later one waits for that wake-up.
  Clock::time_point loop_wake_at_ ABSL_GUARDED_BY(mu_) = Clock::time_point::min();
  Clock::time_point accept_pause_ ABSL_GUARDED_BY(mu_) = Clock::time_point::min();
  FdReserve reserve_ ABSL_GUARDED_BY(mu_);  // refuses a connection when out of descriptors
};

// The registry's mutex, held from construction to destruction or between Unlock() and
// Lock(): the registry's operations, each a pass under the mutex that the caller may join
// with others (and with the pool's and the server's state, which the mutex also guards).
class ABSL_SCOPED_LOCKABLE ConnRegistry::Hold {
 public:
  explicit Hold(ConnRegistry& r) ABSL_EXCLUSIVE_LOCK_FUNCTION(r.mu_)
      : r_(r), lock_(r.mu_.native()) {}
  ~Hold() ABSL_UNLOCK_FUNCTION() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }
  // For a CondVar wait on the registry's mutex (the pool's).
  NativeLock& Native() { return lock_; }
  // Waits on the registry's condition variable until `pred` holds; it runs with the mutex
  // held. Notified when a served connection goes idle or ends while stopping, when a worker
  // ends, and by Notify.
  template <typename Pred>
  void Wait(Pred pred) {
    r_.cv_.wait(lock_, std::move(pred));
  }
  void NotifyAll() { r_.cv_.notify_all(); }

  bool stopping() const {
    Held();
    return r_.stopping();
  }
  // Starts the stop: wakes every idle worker and the loop, shuts down the connections
  // between two requests.
  void BeginStop() {
    Held();
    r_.BeginStop();
  }
  // Whether no served connection is inside a request.
  bool AllIdle() const {
    Held();
    return r_.AllIdle();
  }
  // Ends every served request's Ctx and shuts its connection down.
  void CancelAll() {
    Held();
    r_.CancelAll();
  }

  // The listener's connections are admitted as the limits let (64 at most per call).
  // Out of descriptors, room is made or accepting pauses (accept_pause).
  void Accept(int listen_fd, bool tunnel) {
    Held();
    r_.Accept(listen_fd, tunnel);
  }
  Clock::time_point accept_pause() const {
    Held();
    return r_.accept_pause();
  }
  // What a waiting connection's event in the ready set says: bytes make it ready, a
  // hang-up without bytes closes it, nothing yet arms it again.
  void Seen(uint64_t id, uint32_t events) {
    Held();
    r_.Seen(id, events);
  }
  // A ready connection that the limits let be served, now counted as served, in its header
  // phase (Server::kHeaderTimeout from now): of the client with the fewest served, its
  // whole head first (Expire), else its oldest.
  std::optional<Taken> TakeReady() {
    Held();
    return r_.TakeReady();
  }
  // Whether a waiting connection that the limits would let be served has not shown its
  // bytes yet (someone must watch the ready set for it), and whether a ready one could be
  // taken now. While neither holds, the ready set's events are of connections held back
  // by their address's limit or the total: no idle worker need wait for them, and the
  // worker that frees a place takes them from the set itself.
  bool WatchNeeded() const {
    Held();
    return r_.WatchNeeded();
  }
  bool ReadyToTake() const {
    Held();
    return r_.ReadyToTake();
  }
  // A served connection's worker is done with it.
  void Served(const Conn& conn) {
    Held();
    r_.Served(conn);
  }
  bool NoneWaiting() const {
    Held();
    return r_.NoneWaiting();
  }
  // Connections being served.
  int Serving() const {
    Held();
    return r_.Serving();
  }

  // A served connection enters a phase: inside a request (`busy`: watched for a hang-up)
  // or not, with its deadline.
  void SetPhase(Conn& c, bool busy, Clock::time_point deadline) {
    Held();
    r_.SetPhase(c, busy, deadline);
  }
  // Ends the Ctx of the connection's request (a hang-up, its deadline, the stop).
  void SetCancel(Conn& c, Canceller cancel) {
    Held();
    r_.SetCancel(c, std::move(cancel));
  }
  // The connection's worker begins (`reading`) or ends reading a request's body. While it
  // reads, the body must come at Server::kMinBodyRate: by then its bytes at that rate and
  // Server::kBodyGrace more; while a waiting request whose head came whole finds no worker,
  // at Server::kBusyBodyRate and kSlowHead more (Expire). Past that its reading side is shut
  // down, and the end says whether that happened (the request is then answered 408).
  bool BodyPhase(Conn& c, bool reading) {
    Held();
    return r_.BodyPhase(c, reading);
  }
  // The descriptor is about to close: forgotten first.
  void Forget(Conn& c) {
    Held();
    r_.Forget(c);
  }
  // The descriptor leaves the server (to a websocket): forgotten, out of both sets.
  void Detach(Conn& c) {
    Held();
    r_.Detach(c);
  }
  // A plain keep-alive connection goes back to the waiting set, taking `fd`; false (fd
  // kept) when stopping.
  bool Park(Conn& c, UniqueFd& fd) {
    Held();
    return r_.Park(c, fd);
  }

  // The serving loop's steps. HangUps reads the busy set; Drop reads a lingering refused
  // connection (readable in the poll set that AppendLingering adds to); Expire applies
  // the deadlines and returns the nearest one left; SetLoopWake records when the loop wakes
  // by itself (a nearer deadline wakes it); CloseWaiting closes all that no worker holds (at
  // a stop). When a waiting request whose head has arrived whole finds no room (in all, or
  // for its client when that is at its bound: then only that client's connections give
  // way), Expire shuts down one served connection that makes no progress, whose worker then
  // serves the waiting one before older ones: the head that has been arriving longest
  // (kSlowHead at least: a client that trickles its headers cannot hold the workers); else
  // the body most behind Server::kBusyBodyRate by more than kSlowHead (BodyPhase); else,
  // of the answers whose clients have acknowledged nothing for kStalledAnswer (2 s), the
  // one that leaves the most bytes unread (an answer nobody reads has kIOTimeout only while
  // nobody waits, and a client that dials again frees its worker by closing).
  void HangUps() {
    Held();
    r_.HangUps();
  }
  void Drop(int fd) {
    Held();
    r_.Drop(fd);
  }
  void AppendLingering(std::vector<pollfd>& fds) const {
    Held();
    r_.AppendLingering(fds);
  }
  Clock::time_point Expire(Clock::time_point now) {
    Held();
    return r_.Expire(now);
  }
  void SetLoopWake(Clock::time_point at) {
    Held();
    r_.SetLoopWake(at);
  }
  void CloseWaiting() {
    Held();
    r_.CloseWaiting();
  }

  // Whether one more socket of the connection's client may be upgraded
  // (WebSocket::kMaxSockets in all, kMaxPeerSockets per client; the tunnel's
  // kMaxTunnelSockets apart): beyond kMaxSockets, when a client holds more than this one
  // would, its socket heard from least recently goes away (1001) for it (GiveWay). An
  // admitted upgrade counts until UpgradeEnded. A refusal is logged.
  bool AdmitWebSocket(const Conn& c) {
    Held();
    return r_.AdmitWebSocket(c);
  }
  void UpgradeEnded(const Conn& c) {
    Held();
    r_.UpgradeEnded(c);
  }
  void AddWebSocket(const std::shared_ptr<ServedWebSocket>& ws, const Conn& c) {
    Held();
    r_.AddWebSocket(ws, c);
  }
  // The upgraded sockets, leaving the registry (at the end of serving).
  std::vector<std::weak_ptr<WebSocket>> TakeWebSockets() {
    Held();
    return r_.TakeWebSockets();
  }

 private:
  // The mutex is held for as long as the Hold exists, but between Unlock() and Lock(),
  // where no operation is called: said to the analysis at each operation.
  void Held() const ABSL_ASSERT_EXCLUSIVE_LOCK(r_.mu_) {}

  ConnRegistry& r_;
  NativeLock lock_;
};

}  // namespace hubwarden::http::detail
