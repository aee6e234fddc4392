// Command-class handlers: what the driver does with each interface of a class it knows
// (enable its reports at set-up, read its capability data). The registry is filled once
// at start, before any network runs, and read without locks.
#pragma once

#include <any>
#include <optional>
#include <span>

#include "base/error.h"
#include "log/logger.h"
#include "zwave/node.h"

namespace hubwarden::zwave {

class Network;

class CommandClassHandler {
 public:
  virtual ~CommandClassHandler() = default;
  // The interface's capability data, or none (also when reading it failed).
  virtual std::optional<std::any> ReadMetadata(log::Logger& logger, Network& network,
                                               const Node& node, const Endpoint& endpoint,
                                               const Interface& interface) = 0;
  // Enables the interface's reports; never waits for a report.
  virtual Error Setup(log::Logger& logger, Network& network, const Node& node,
                      const Endpoint& endpoint, const Interface& interface) = 0;
};

// Support record of a multilevel switch (published by its support callback) and the
// metadata its handler stores on the interface.
struct LevelSup {
  LevelType PrimaryType = SW_TYPE_NOT_SUP;
  LevelType SecondaryType = SW_TYPE_NOT_SUP;
};
struct LevelMetadata {
  LevelType PrimaryType = SW_TYPE_NOT_SUP;
  LevelType SecondaryType = SW_TYPE_NOT_SUP;
};

// The handler of a command class, or null.
CommandClassHandler* HandlerFor(CommandClass cc);

// One row of the registry: a class the driver serves and its handler (null while the
// class's handler is not built).
struct HandlerRow {
  CommandClass Class;
  CommandClassHandler* Handler;
};
// The registry's rows in their order.
std::span<const HandlerRow> HandlerRows();

CommandClassHandler& GatewayHandlerInstance();
CommandClassHandler& BinarySwitchHandlerInstance();
CommandClassHandler& MultilevelSwitchHandlerInstance();
CommandClassHandler& LockHandlerInstance();

}  // namespace hubwarden::zwave
