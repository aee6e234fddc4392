// The HTTP server's worker pool: threads with an explicit stack size that wait for the
// waiting connections' bytes in the registry's ready set and serve each ready connection
// through `serve`. At most Server::kMaxConnections + kMaxTunnelConnections (+1, the
// watcher) threads; one idle worker is kept waiting while one more could be served, and
// an idle worker ends after Server::kIdleTimeout without an event. The registry's mutex
// guards the pool; ended threads are joined by the serving loop (JoinEnded).
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "front/http/server_conns.h"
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

  // The registry's mutex, which guards the pool.
  Mutex& mu() ABSL_LOCK_RETURNED(conns_.mu()) { return conns_.mu(); }

  // Keeps one worker waiting on the ready set while there is room for another served
  // connection, so that arriving bytes always find a thread. Each thread keeps `owner`
  // (what owns this pool) alive until it ends.
  void EnsureWatcher(const std::shared_ptr<void>& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  // Waits for the workers that have left their loop to end, so that none outlives the
  // serving loop (their thread-local state, OpenSSL's among it, is freed as they end).
  void JoinEnded() ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  int count() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu()) { return workers_; }
  int idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu()) { return idle_; }

 private:
  struct Start;
  bool StartOne(const std::shared_ptr<void>& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_.mu());
  static void* Entry(void* arg);
  void Loop(const std::shared_ptr<void>& owner);

  ConnRegistry& conns_;
  const log::LoggerPtr logger_;
  const Serve serve_;
  int workers_ ABSL_GUARDED_BY(conns_.mu()) = 0;
  int idle_ ABSL_GUARDED_BY(conns_.mu()) = 0;  // waiting on the ready set, without a connection
  std::vector<pthread_t> ended_ ABSL_GUARDED_BY(conns_.mu());  // left their loop, not joined yet
};

}  // namespace hubwarden::http::detail
