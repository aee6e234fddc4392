#include "cmd/agent/commands.h"

#include "cmd/agent/daemon.h"
#include "cmd/agent/fwup_cmd.h"

namespace hubwarden::cmd {

void AddCommands(flag::Command& root, const std::shared_ptr<RootConfig>& config, std::ostream& out) {
  (void)out;
  // version, info, update, debug: not built yet.
  auto fwup = NewFwup(config);
  fwup->subcommands.push_back(NewFwupServer(config));
  root.subcommands.push_back(fwup);
  // firmware ... user: not built yet.
  root.subcommands.push_back(NewDaemon(config));
}

}  // namespace hubwarden::cmd
