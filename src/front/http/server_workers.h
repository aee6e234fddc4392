// The HTTP server's worker pool: threads with an explicit stack size that wait for the
// waiting connections' bytes in the registry's ready set and serve each ready connection
// through `serve`. At most Server::kMaxConnections + kMaxTunnelConnections (+1, the
// watcher) threads; one idle worker is kept while one more could be served, and an idle
// worker ends after Server::kIdleTimeout without an event. An idle worker waits on the
// ready set only while a connection the limits would let be served may send (one at a
// time; ConnRegistry::WatchNeeded), else it rests on a condition variable: a worker that
// ends a request looks into the ready set itself, without waiting, before it rests, and
// serves what it finds, so a request held back by the limits costs no other thread a
// wake-up. A worker that leaves work behind it (a parked connection, a second ready one)
// and the serving loop (a new connection) wake a resting worker when nobody watches. The
// registry's mutex guards the pool; ended threads are joined by the serving loop
// (JoinEnded). A worker serves only with a turn at the cores (server_gate.h): however many
// workers there are, no more serve at once than the cores, and the others wait their turn
// (a request taken is never parked behind a preempted worker). Worker threads block SIGPIPE:
// a reset connection is a write's EPIPE.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "front/http/server_conns.h"
#include "front/http/server_gate.h"
#include "util/log/logger.h"

namespace hubwarden::http::detail {

class Workers {
 public:
  // Serves one connection until it ends or leaves the worker; may throw (logged). Returns
  // the descriptor of a plain keep-alive connection between two requests, which the worker
  // parks in the waiting set as it gives the connection up (one pass under the mutex), or
  // none.
  using Serve = std::function<UniqueFd(const std::shared_ptr<Conn>&, UniqueFd)>;

  Workers(ConnRegistry& conns, log::LoggerPtr logger, Serve serve);

  // The registry's mutex, which guards the pool (a ConnRegistry::Hold takes it).
  const Mutex& mu() const ABSL_LOCK_RETURNED(conns_.mu()) { return conns_.mu(); }

  // Keeps one worker waiting on the ready set while there is room for another served
  // connection, so that arriving bytes always find a thread. Each thread keeps `owner`
  // (what owns this pool) alive until it ends.
  void EnsureWatcher(const ConnRegistry::Hold& lk, const std::shared_ptr<void>& owner)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  // Waits for the workers that have left their loop to end, so that none outlives the
  // serving loop (their thread-local state, OpenSSL's among it, is freed as they end).
  void JoinEnded() ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  // Wakes a resting worker when nobody watches the ready set and a connection is ready
  // to be taken or may send (after the serving loop admitted or marked connections).
  void WakeIfNeeded(const ConnRegistry::Hold& lk) ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  // Wakes every resting worker (a stop).
  void WakeAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  int count() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu()) { return workers_; }
  int idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu()) { return idle_; }

 private:
  struct Start;
  bool StartOne(const std::shared_ptr<void>& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  static void* Entry(void* arg);
  void Loop(const std::shared_ptr<void>& owner);
  void SeeAll(ConnRegistry::Hold& lk, const epoll_event* evs, int n)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());

  ConnRegistry& conns_;
  const log::LoggerPtr logger_;
  const Serve serve_;
  CoreGate& gate_;
  int workers_ ABSL_GUARDED_BY(conns_.mu()) = 0;
  int idle_ ABSL_GUARDED_BY(conns_.mu()) = 0;      // without a connection
  int watching_ ABSL_GUARDED_BY(conns_.mu()) = 0;  // of them, waiting on the ready set
  int resting_ ABSL_GUARDED_BY(conns_.mu()) = 0;   // of them, waiting on rest_
  CondVar rest_;
  std::vector<pthread_t> ended_ ABSL_GUARDED_BY(conns_.mu());  // left their loop, not joined yet
};

}  // namespace hubwarden::http::detail
