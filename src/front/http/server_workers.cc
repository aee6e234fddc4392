#include "front/http/server_workers.h"

#include <signal.h>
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
    : conns_(conns),
      logger_(std::move(logger)),
      serve_(std::move(serve)),
      gate_(CoreGate::Shared()) {}

void Workers::EnsureWatcher(const ConnRegistry::Hold& lk, const std::shared_ptr<void>& owner) {
  if (!lk.stopping() && idle_ == 0 &&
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
  // A write to a socket whose client reset it (sendfile has no MSG_NOSIGNAL) is its error
  // EPIPE on this thread, never a signal that ends the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  auto* st = static_cast<Start*>(arg);
  Workers* pool = st->pool;
  std::shared_ptr<void> owner = std::move(st->owner);
  delete st;
  pool->Loop(owner);
  return nullptr;
}

void Workers::WakeIfNeeded(const ConnRegistry::Hold& lk) {
  if (resting_ > 0 && watching_ == 0 && (lk.ReadyToTake() || lk.WatchNeeded())) rest_.notify_one();
}

void Workers::WakeAll() {
  rest_.notify_all();
  gate_.WakeAll();
}

// Marks the connections of the ready set's events ready (the stop signal is no connection's).
void Workers::SeeAll(ConnRegistry::Hold& lk, const epoll_event* evs, int n) {
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 != ConnRegistry::kStopEvent) lk.Seen(evs[i].data.u64, evs[i].events);
  }
}

// Serves the ready connections one after the other, the oldest first. Without one, takes
// from the ready set what has arrived meanwhile, without waiting, unless another worker
// waits on it; then waits on the ready set while a connection the limits would let be
// served may send bytes, else rests until the serving loop or a stop wakes it. So while
// every connection that could send is held back by the limits, the worker that frees a
// place takes the next ready connection itself: no thread wakes just to mark it ready.
// Ends when the server stops, or after kIdleTimeout without an event when another worker
// waits too or nothing waits for a request.
void Workers::Loop(const std::shared_ptr<void>& owner) {
  constexpr int kIdleMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Server::kIdleTimeout).count();
  constexpr int kBatch = 8;
  CoreGate::Turn turn([this] { return conns_.StopBegun(); });
  CoreGate::SetCurrent(&gate_, &turn);
  ConnRegistry::Hold lk(conns_);
  bool looked = false;  // the ready set was read since the last connection
  while (!lk.stopping()) {
    // A ready connection is taken with a turn at the cores (kept from the last request).
    bool held = gate_.Holds(turn);
    if (!held && lk.ReadyToTake()) {
      lk.Unlock();
      held = gate_.Take(turn);
      lk.Lock();
      if (!held) continue;  // stopping
    }
    auto taken = held ? lk.TakeReady() : std::nullopt;
    if (!taken) {
      if (held) gate_.Give(turn);
      epoll_event evs[kBatch];
      if (!looked && watching_ == 0) {
        looked = true;
        lk.Unlock();
        int n = epoll_wait(conns_.ready_fd(), evs, kBatch, 0);
        lk.Lock();
        SeeAll(lk, evs, n);
        continue;
      }
      looked = false;
      bool timed_out;
      if (lk.WatchNeeded()) {
        ++watching_;
        lk.Unlock();
        // One event at a time: a connection seen ready is served by this worker or, when
        // the limits hold it back, by the next worker that ends a connection.
        int n = epoll_wait(conns_.ready_fd(), evs, 1, kIdleMs);
        lk.Lock();
        --watching_;
        timed_out = n == 0;
        SeeAll(lk, evs, n);
      } else {
        ++resting_;
        timed_out = rest_.wait_for(lk.Native(), Server::kIdleTimeout) == std::cv_status::timeout;
        --resting_;
      }
      if (timed_out && (idle_ > 1 || lk.NoneWaiting())) break;  // idle too long
      continue;
    }
    looked = false;
    turn.Begin();
    --idle_;
    EnsureWatcher(lk, owner);
    // Another ready connection that may be served, or one that may send while nobody
    // watches (this worker parked it, or its place freed): a resting worker takes it up.
    WakeIfNeeded(lk);
    lk.Unlock();
    UniqueFd park;
    try {
      park = serve_(taken->Conn, std::move(taken->FD));
    } catch (const std::exception& e) {
      logger_->LogAt(
          log::Level::kError,
          {{"msg", "connection failed"}, {"remote-ip", taken->Conn->Peer}, {"err", e.what()}});
    } catch (...) {
      logger_->LogAt(log::Level::kError, {{"msg", "connection failed"},
                                          {"remote-ip", taken->Conn->Peer},
                                          {"err", "unknown failure"}});
    }
    // A worker on its way back to its request goes before this one's next.
    if (gate_.Wanted()) gate_.Give(turn);
    lk.Lock();
    ++idle_;
    if (park && !lk.Park(*taken->Conn, park)) {
      // Stopping: it closes, forgotten first.
      ::shutdown(park.get(), SHUT_RDWR);
      lk.Forget(*taken->Conn);
      park.reset();
    }
    lk.Served(*taken->Conn);
    taken.reset();
    if (lk.stopping()) {
      lk.NotifyAll();
      conns_.WakeLoop();
    }
  }
  gate_.Give(turn);
  CoreGate::SetCurrent(nullptr, nullptr);
  --workers_;
  --idle_;
  ended_.push_back(pthread_self());
  lk.NotifyAll();
  conns_.WakeLoop();
  lk.Unlock();
}

}  // namespace hubwarden::http::detail
