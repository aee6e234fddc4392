#include "front/http/server_workers.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <utility>

#include "front/http/server.h"

namespace hubwarden::http::detail {

namespace {

// musl gives new threads 128 KiB; the sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 4 << 20;
#else
constexpr size_t kConnectionStack = 512 << 10;
#endif

}  // namespace

struct Workers::Start {
  Workers* pool;
  std::shared_ptr<void> owner;
};

Workers::Workers(ConnRegistry& conns, log::LoggerPtr logger, Serve serve)
    : conns_(conns), logger_(std::move(logger)), serve_(std::move(serve)) {}

void Workers::EnsureWatcher(const std::shared_ptr<void>& owner) {
  if (!conns_.stopping() && idle_ == 0 &&
      workers_ <= Server::kMaxConnections + Server::kMaxTunnelConnections)
    (void)StartOne(owner);
}

void Workers::JoinEnded() {
  for (pthread_t t : ended_) pthread_join(t, nullptr);
  ended_.clear();
}

bool Workers::StartOne(const std::shared_ptr<void>& owner) {
  auto* st = new Start{this, owner};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t t;
  bool ok = pthread_create(&t, &attr, &Workers::Entry, st) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete st;
    return false;
  }
  ++workers_;
  ++idle_;
  return true;
}

void* Workers::Entry(void* arg) {
  auto* st = static_cast<Start*>(arg);
  Workers* pool = st->pool;
  std::shared_ptr<void> owner = std::move(st->owner);
  delete st;
  pool->Loop(owner);
  return nullptr;
}

// Serves the ready connections one after the other, the oldest first; without one waits
// on the ready set and marks the connection whose bytes arrive ready. Ends when the server
// stops, or after kIdleTimeout without an event when another worker waits too or nothing
// waits for a request.
void Workers::Loop(const std::shared_ptr<void>& owner) {
  constexpr int kIdleMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Server::kIdleTimeout).count();
  MutexLock lk(conns_.mu());
  while (!conns_.stopping()) {
    auto taken = conns_.TakeReady();
    if (!taken) {
      lk.Unlock();
      // One event at a time: a connection seen ready is served by this worker or, when
      // the limits hold it back, by the next worker that ends a connection.
      epoll_event ev{};
      int n = epoll_wait(conns_.ready_fd(), &ev, 1, kIdleMs);
      lk.Lock();
      if (n == 0 && (idle_ > 1 || conns_.NoneWaiting())) break;  // idle too long
      if (n == 1 && ev.data.u64 != ConnRegistry::kStopEvent) conns_.Seen(ev.data.u64, ev.events);
      continue;
    }
    --idle_;
    EnsureWatcher(owner);
    lk.Unlock();
    UniqueFd park;
    try {
      park = serve_(taken->Conn, std::move(taken->FD));
    } catch (const std::exception& e) {
      logger_->Log({{"level", "error"},
                    {"msg", "connection failed"},
                    {"remote-ip", taken->Conn->Peer},
                    {"err", e.what()}});
    } catch (...) {
      logger_->Log({{"level", "error"},
                    {"msg", "connection failed"},
                    {"remote-ip", taken->Conn->Peer},
                    {"err", "unknown failure"}});
    }
    lk.Lock();
    ++idle_;
    if (park && !conns_.Park(*taken->Conn, park)) {
      // Stopping: it closes, forgotten first.
      ::shutdown(park.get(), SHUT_RDWR);
      conns_.Forget(*taken->Conn);
      park.reset();
    }
    conns_.Served(*taken->Conn);
    taken.reset();
    if (conns_.stopping()) {
      conns_.cv().notify_all();
      conns_.WakeLoop();
    }
  }
  --workers_;
  --idle_;
  ended_.push_back(pthread_self());
  conns_.cv().notify_all();
  conns_.WakeLoop();
  lk.Unlock();
}

}  // namespace hubwarden::http::detail
