#include "cmd/agent/root.h"

#include <cstdlib>
#include <iostream>

#include "cmd/agent/commands.h"
#include "cmd/agent/signals.h"
#include "errtrack/errtrack.h"

namespace hubwarden::cmd {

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
  SignalContext signals;
  int status = Execute(signals.Context(), args, out, err);
  if (status != 0) {
    out.flush();
    // Reports already handed to the error-tracking client still go out (bounded by its
    // flush timeout); then the process ends at once, without the tracing flush.
    errtrack::Flush();
    std::_Exit(status);
  }
  signals.Stop();
}

}  // namespace hubwarden::cmd
