// A context that SIGINT or SIGTERM cancels, for the program's entry. Block() must run
// first in main, before any thread starts, so that every thread inherits the blocked
// signals and they arrive only here. Stop() (or the destructor) stops watching and gives
// the two signals their default action back. The watcher, idle otherwise, also gives the
// C library's free heap back every five minutes (ReleaseFreeHeap): a long-running daemon's
// resident memory then follows what it uses.
#pragma once

#include <thread>

#include "base/ctx.h"

namespace hubwarden::cmd {

class SignalContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
  static void Block();

  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Ctx& Context() const { return ctx_; }
  void Stop();

 private:
  Ctx ctx_;
  Canceller cancel_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread watcher_;
};

}  // namespace hubwarden::cmd
