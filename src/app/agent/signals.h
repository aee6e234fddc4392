// The program's signals. Block() runs first in main, before any thread starts: it sets the
// process's answer to the signals a peer or the system can send (base/process_signals.h:
// SIGPIPE ignored, ...) and blocks the watched ones below, so that every thread inherits
// that and they arrive only at the watcher.
//
// A SignalContext is a context that SIGINT or SIGTERM cancels; SIGHUP (a closed terminal),
// a stray SIGTRAP (a tracer that left) and the signals nothing here uses (SIGUSR1, SIGUSR2,
// SIGALRM, SIGPWR) are taken and otherwise ignored. Each one taken goes to the reporter
// (SetReporter: the daemon logs it), the one that stopped the program is StopSignal().
// Stop() (or the destructor) stops watching and unblocks the signals. The watcher, idle
// otherwise, also gives the C library's free heap back every five minutes
// (ReleaseFreeHeap): a long-running daemon's resident memory then follows what it uses.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "base/ctx.h"

namespace hubwarden::cmd {

class SignalContext {
 public:
  // The process's signal answers, and the watched signals blocked in the calling thread
  // (and the threads it starts later).
  static void Block();

  // What the watcher does with a signal it took: `stops` for SIGINT and SIGTERM.
  using Reporter = std::function<void(std::string_view name, bool stops)>;
  // Called on the watcher's thread for every signal taken from now on; an empty one (the
  // start) reports nothing.
  static void SetReporter(Reporter reporter);
  // The short name of a signal ("SIGTERM"), "signal N" for one not named here.
  static std::string SignalName(int sig);

  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Ctx& Context() const { return ctx_; }
  // The signal that cancelled the context, 0 before.
  int StopSignal() const { return stop_signal_.load(); }
  void Stop();

 private:
  Ctx ctx_;
  Canceller cancel_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> stop_signal_{0};
  std::thread watcher_;
};

}  // namespace hubwarden::cmd
