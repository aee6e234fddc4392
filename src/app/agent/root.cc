#include "app/agent/root.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/agent/commands.h"
#include "app/agent/signals.h"
#include "util/errtrack/errtrack.h"
#include "util/log/fd_writer.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace hubwarden::cmd {

void EndProcess(int status) {
  (void)log::FlushStderr();  // the records still waiting
  std::cout.flush();
  std::cerr.flush();
  errtrack::Flush();
#ifdef __SANITIZE_ADDRESS__
  // The leak check that exit() would have run.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

flag::CommandPtr BuildTree(std::ostream& out) {
  auto [root, config] = NewRoot();
  // Top-level commands in their fixed order: version, info, update, debug, fwup, firmware,
  // reports, device, wifi, ble, zwave, zigbee, addon, switch, level, color, thermostat,
  // meter, temperature, ultraviolet, co, siren, battery, rollershutter, remote,
  // configuration, user, then daemon last. Each is placed here once it exists.
  AddCommands(*root, config, out);
  return root;
}

int Execute(const Ctx& ctx, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  auto root = BuildTree(out);
  return ExecuteCommand(*root, ctx, args, err);
}

void Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // -h and a bad option end the process while parsing, before the signal watcher (a
  // thread) starts: the context is made once a command runs.
  flag::FlagSet::SetExitFunc([&out](int code) {
    out.flush();
    EndProcess(code);
  });
  std::optional<SignalContext> signals;
  auto root = BuildTree(out);
  int status = ExecuteCommand(
      *root, [&signals] { return signals.emplace().Context(); }, args, err);
  if (status != 0) {
    // Without the tracing flush.
    out.flush();
    EndProcess(status);
  }
  if (signals) signals->Stop();
}

}  // namespace hubwarden::cmd
