// The state machine of one task. Seven states: created, running, stop (a stop is in
// progress), halt (a halt is in progress), stopped (ended, carries the error), halted
// (ended, not to be restarted, carries the error) and restart (a restart is in progress,
// carries the error and a stop or a halt mark). Each operation gives the next state or
// none ("noop") and writes its transition text ("running -> stop -> stop") to the state
// logger at debug level.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "util/log/logger.h"

namespace hubwarden::supervisor {

enum class StateKind { kCreated, kRunning, kStop, kHalt, kStopped, kHalted, kRestart };

struct State {
  StateKind kind = StateKind::kCreated;
  Error err;               // stopped, halted, restart
  bool stop_mark = false;  // restart only
  bool halt_mark = false;  // restart only

  static State Created() { return {}; }

  // The state's name as the transition texts write it ("restart(halt)" for a restart with
  // the halt mark where the text says so).
  std::string Name() const;

  std::optional<State> Start(log::Logger& logger) const;
  std::optional<State> Stop(log::Logger& logger) const;
  std::optional<State> Halt(log::Logger& logger) const;
  std::optional<State> Err(log::Logger& logger, const Error& e) const;
  std::optional<State> Restart(log::Logger& logger) const;
  bool IsStopped() const;
};

}  // namespace hubwarden::supervisor
