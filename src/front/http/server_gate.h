// The HTTP workers' turns at the cores: no more workers serve requests at once than the
// process may use cores (its affinity), so that a ready request is never parked behind a
// worker the scheduler preempted. A worker takes a turn before it takes a ready connection
// and keeps it from request to request while nobody waits to resume; it gives the turn up
// while it waits on its socket (Away: a client that reads slowly, a body still on its way)
// and takes it back before new requests are taken (Resume comes first). A turn's holder that
// blocks elsewhere (a handler waiting on a device, a lock, the disk) is found asleep by a
// worker that has waited kLendAfter for a turn, and its turn is lent to that worker; the
// sleeper goes on without one until it next gives or takes a turn. So is the turn of a
// request that has run for kShareAfter (a long one shares the cores with the next instead
// of holding them up). One gate serves every
// server of the process (Shared). Its mutex is its own, taken after a registry's (never the
// other way round).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"

namespace hubwarden::http::detail {

class CoreGate {
 public:
  // A worker waiting this long for a turn looks whether a holder sleeps.
  static constexpr std::chrono::milliseconds kLendAfter{2};
  // A request that has held its turn this long lends it to a waiting worker.
  static constexpr std::chrono::milliseconds kShareAfter{20};

  // One worker thread's place at the gate; made on that thread.
  class Turn {
   public:
    // `stopped` says that the worker's server stops: a wait for a turn then ends.
    explicit Turn(std::function<bool()> stopped);
    // The worker begins a request (the time kShareAfter counts from).
    void Begin();

   private:
    friend class CoreGate;
    const pid_t tid_;
    const std::function<bool()> stopped_;
    std::atomic<int64_t> begun_{0};  // steady nanoseconds; written by its worker
    bool held_ = false;              // counted among the running, guarded by the gate's mutex
  };

  // `cores` turns (at least one).
  explicit CoreGate(int cores);
  CoreGate(const CoreGate&) = delete;
  CoreGate& operator=(const CoreGate&) = delete;

  // The process's gate, of Cores() turns.
  static CoreGate& Shared();
  // The cores this process may run on (its affinity mask; 1 when unknown).
  static int Cores();
  int cores() const { return cores_; }

  // Waits for a turn to take a new request: false once its server stops. A worker waiting
  // to resume goes first.
  bool Take(Turn& t) ABSL_LOCKS_EXCLUDED(mu_);
  // Waits for a turn to go on with a request (after Away): false once its server stops.
  bool Resume(Turn& t) ABSL_LOCKS_EXCLUDED(mu_);
  // Lets the turn go (nothing when it was lent meanwhile).
  void Give(Turn& t) ABSL_LOCKS_EXCLUDED(mu_);
  // Whether `t` holds a turn (false when it was lent).
  bool Holds(const Turn& t) const ABSL_LOCKS_EXCLUDED(mu_);
  // Whether a worker waits to resume: a holder between two requests gives way.
  bool Wanted() const { return resuming_.load(std::memory_order_relaxed) > 0; }
  // Wakes every wait, to look whether its server stops.
  void WakeAll() ABSL_LOCKS_EXCLUDED(mu_);

  // The turn of the calling thread's worker, for Away (none outside a worker).
  static void SetCurrent(CoreGate* gate, Turn* turn);
  // While it lives, the calling thread waits on its socket: its turn, if it holds one, is
  // another worker's; it takes one back (Resume) as it ends.
  class Away {
   public:
    Away();
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    CoreGate* gate_ = nullptr;
    Turn* turn_ = nullptr;
  };

 private:
  bool Wait(Turn& t, bool resume) ABSL_LOCKS_EXCLUDED(mu_);
  void Enter(Turn& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Leave(Turn& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool LendOne() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static bool Runnable(pid_t tid);

  const int cores_;
  mutable Mutex mu_;
  CondVar resume_cv_, take_cv_;
  std::vector<Turn*> holders_ ABSL_GUARDED_BY(mu_);
  int taking_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<int> resuming_{0};  // written under mu_
};

}  // namespace hubwarden::http::detail
