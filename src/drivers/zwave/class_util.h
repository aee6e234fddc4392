// Pieces the command-class files share: the result-code rule, address parts, report
// times, the report-enabling handler and the awaited support read.
//
// A support read takes only its own device's answer, and of the asked type (sensor type and
// unit, set-point type, notification type, configuration parameter, meter case). Nodes known
// at start carry no metadata (their set-up ran on the callback thread, which cannot wait): the
// meter's read and reset read it on first use and keep it in the list.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/network.h"

namespace hubwarden::zwave::detail {

// A glue result as the command's answer: 0-3 succeed, other codes are errors named after
// the glue function (the bare code when `glue` is empty).
inline Error Answer(int rc, std::string_view glue) {
  if (RequestAccepted(rc)) return {};
  if (glue.empty()) return CodeError(rc);
  return Wrap(CodeError(rc), std::string(glue));
}

inline int NodeOf(const core::Metadata& md) { return md.ZWave ? md.ZWave->DeviceID : 0; }
inline int EpOf(const core::Metadata& md) { return md.ZWave ? md.ZWave->ChannelID : 0; }

inline Network::TimePoint TimeOf(int64_t ts) {
  return Network::TimePoint(std::chrono::seconds(static_cast<int64_t>(ts)));
}

// The glue's ids of a tree entry.
inline uint16_t GlueNode(const Node& n) { return static_cast<uint16_t>(n.NodeID); }
inline uint8_t GlueEp(const Endpoint& e) { return static_cast<uint8_t>(e.EndpointID); }

// Enables the interface's reports through `glue`.
Error EnableReports(log::Logger& logger, LibraryCalls& network, const Node& node,
                    const Endpoint& ep, int (Port::*glue)(uint16_t, uint8_t),
                    std::string_view start, std::string_view fail, std::string_view done);

// A handler whose set-up enables the interface's reports through one glue call and
// whose interfaces carry no metadata (unless a subclass reads some).
class ReportHandler : public CommandClassHandler {
 public:
  using Glue = int (Port::*)(uint16_t, uint8_t);
  ReportHandler(Glue glue, std::string_view start, std::string_view fail, std::string_view done)
      : glue_(glue), start_(start), fail_(fail), done_(done) {}
  Error Setup(log::Logger& logger, LibraryCalls& network, const Node& node, const Endpoint& ep,
              const Interface&) override {
    return EnableReports(logger, network, node, ep, glue_, start_, fail_, done_);
  }

 private:
  Glue glue_;
  std::string_view start_, fail_, done_;
};

// Sends `call` and waits for the first support record `T` of this node and endpoint
// that `accept` takes (all when empty). A refused request is the glue's error
// ("glue: code"; the bare code for an empty name).
template <typename T>
Result<T> AwaitSup(const Ctx& ctx, LibraryCalls& network, int node, int ep,
                   const std::function<int(Port&)>& call, std::string_view glue,
                   const std::function<bool(const T&)>& accept = {}) {
  std::optional<T> got;
  Error err = RetryGetOf<T>(
      ctx, network, SubscriptionFilter{.Node = node, .Endpoint = ep},
      [&]() -> Error { return Answer(network.Glue(call), glue); },
      [&](const T& t) {
        if (accept && !accept(t)) return true;
        got = t;
        return false;
      });
  if (err) return Fail(err);
  return std::move(*got);
}

}  // namespace hubwarden::zwave::detail
