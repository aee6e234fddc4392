// The top-level commands of the tree.
#pragma once

#include <memory>
#include <ostream>

#include "app/agent/root.h"
#include "util/flag/command.h"

namespace hubwarden::cmd {

// Appends the top-level commands to the root, in the tree's order.
void AddCommands(flag::Command& root, const std::shared_ptr<RootConfig>& config, std::ostream& out);

}  // namespace hubwarden::cmd
