#include "cmd/agent/commands.h"

namespace hubwarden::cmd {

void AddCommands(flag::Command& root, const std::shared_ptr<RootConfig>& config, std::ostream& out) {
  (void)config;
  (void)out;
  (void)root;
}

}  // namespace hubwarden::cmd
