// Binary and multilevel switch, door lock, simple AV control and the Z/IP gateway: the
// network's command operations, their report paths and the classes' handlers.
#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "drivers/zwave/class_util.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/library_events.h"
#include "drivers/zwave/network.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

using namespace detail;

// Single gate between the command operations and the port. The hold is taken before the network's
// state is tested and lasts until the call returns, so port_ is dereferenced only while it is held
// and the network is initialized. When either test fails the callback is not run and the caller
// gets kZwErrNetNotFound as if the library had answered it.
int Network::Glue(const std::function<int(Port&)>& call) {
  Hold hold(hold_);
  if (!hold || !Initialized()) return zl::kZwErrNetNotFound;
  return call(*port_);
}

// ---- command operations

Error Network::SetSwitch(const Ctx&, const core::Metadata& address, int value) {
  logger_->Debugf("set switch, meta={},value={}", address.String(), value);
  // The lookup asks for this class on this very endpoint, so an address that exists but has no
  // binary switch also ends in ErrDriverNotFound, before the value is looked at.
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassSwitchBinary);
  if (!ref) return driver::ErrDriverNotFound;
  // A value the class cannot carry is refused, never cut to its low byte.
  if (value < 0 || value > 255) return Answer(zl::kZwErrValue, "switch_set");
  // The ids are narrowed into locals that the lambda captures by reference; this holds because
  // Glue runs the lambda before it returns and does not keep it.
  const auto node = static_cast<uint16_t>(ref->node->NodeID);
  const auto ep = static_cast<uint8_t>(ref->endpoint->EndpointID);
  return Answer(Glue([&](Port& p) { return p.switch_set(node, ep, static_cast<uint8_t>(value)); }),
                "switch_set");
}

Error Network::SetLevel(const Ctx&, const core::Metadata& address, int value) {
  logger_->Debugf("set level, meta={},value={}", address.String(), value);
  // Same order as SetSwitch: the endpoint must carry the multilevel class, then the value is
  // checked, then the port is called.
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassSwitchMultilevel);
  if (!ref) return driver::ErrDriverNotFound;
  // A level is 0-99 or 255 (on at the last level): anything else is refused as the
  // library refuses 100-254, and nothing is sent.
  if (!((value >= 0 && value <= 99) || value == 255)) return Answer(zl::kZwErrValue, "level_set");
  const auto node = static_cast<uint16_t>(ref->node->NodeID);
  const auto ep = static_cast<uint8_t>(ref->endpoint->EndpointID);
  return Answer(Glue([&](Port& p) { return p.level_set(node, ep, static_cast<uint8_t>(value)); }),
                "level_set");
}

Error Network::SetLockMode(const Ctx&, const core::Metadata& address, LockMode mode) {
  logger_->Debugf("set lock mode, meta={},mode={}", address.String(), mode);
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassDoorLock);
  if (!ref) return driver::ErrDriverNotFound;
  // The test comes before the narrowing cast below, where 256 would turn into mode 0. Any value
  // that fits the byte is passed on; whether the lock knows the mode is not decided here.
  if (mode < 0 || mode > 255) return Answer(zl::kZwErrValue, "lock_set");
  const auto node = static_cast<uint16_t>(ref->node->NodeID);
  const auto ep = static_cast<uint8_t>(ref->endpoint->EndpointID);
  return Answer(Glue([&](Port& p) { return p.lock_set(node, ep, static_cast<uint8_t>(mode)); }),
                "lock_set");
}

namespace {
// The address goes to the glue as it is: an unknown one is the library's to refuse. Ids and
// keys that do not fit their glue width are refused, never cut.
bool AvArgsFit(const core::Metadata& address, int key) {
  // The bounds are the widths of the casts in KeyUp and KeyDown: 16 bits for the node and the key,
  // 8 for the endpoint. Without them node 65537 would be sent as node 1.
  return NodeOf(address) >= 0 && NodeOf(address) <= 0xFFFF && EpOf(address) >= 0 &&
         EpOf(address) <= 0xFF && key >= 0 && key <= 0xFFFF;
}
}  // namespace

// Unlike the switch and lock commands this does not consult the device tree, so it does not return
// ErrDriverNotFound itself; a refusal comes from the argument check or from the glue code.
Error Network::KeyUp(const Ctx&, const core::Metadata& address, int key) {
  logger_->Debugf("key up, meta={},key={}", address.String(), key);
  if (!AvArgsFit(address, key)) return Answer(zl::kZwErrValue, "av_keyup");
  return Answer(Glue([&](Port& p) {
                  return p.av_keyup(static_cast<uint16_t>(NodeOf(address)),
                                    static_cast<uint8_t>(EpOf(address)),
                                    static_cast<uint16_t>(key));
                }),
                "av_keyup");
}

// Sends the press alone. The release is a separate KeyUp call that the caller has to make.
Error Network::KeyDown(const Ctx&, const core::Metadata& address, int key) {
  logger_->Debugf("key down, meta={},key={}", address.String(), key);
  if (!AvArgsFit(address, key)) return Answer(zl::kZwErrValue, "av_keydown");
  return Answer(Glue([&](Port& p) {
                  return p.av_keydown(static_cast<uint16_t>(NodeOf(address)),
                                      static_cast<uint8_t>(EpOf(address)),
                                      static_cast<uint16_t>(key));
                }),
                "av_keydown");
}

// Asks the device for its state and returns the outcome of the request alone; the switch value is
// not part of the result.
Error Network::RefreshSwitch(const Node& node, const Endpoint& endpoint, const Interface&) {
  const int rc = Glue([&](Port& p) {
    return p.switch_refresh(static_cast<uint16_t>(node.NodeID),
                            static_cast<uint8_t>(endpoint.EndpointID));
  });
  return CodeError(rc);
}

// Turns a switch frame that was not handled elsewhere into fresh reads. The first byte of the
// frame is compared with the class, and an empty frame is dropped before that byte is read. The
// endpoint argument is ignored, so each endpoint of the node that has the class is asked: with the
// class on endpoints 1 and 2, two refreshes go out.
void Network::UnhandledSwitchCmd(int node_id, int, const std::vector<uint8_t>& frame) {
  if (frame.empty() || frame[0] != CommandClassSwitchBinary) return;
  NodePtr node = tree_.GetNode(node_id);
  if (!node) return;
  for (const Endpoint& ep : node->Endpoints) {
    for (const Interface& intf : ep.Interfaces) {
      if (intf.CommandClass != CommandClassSwitchBinary) continue;
      logger_->Debugf("get switch, node={},ep={}", node->NodeID, ep.EndpointID);
      // A refused refresh is only logged, so the remaining endpoints are still asked.
      if (Error err = RefreshSwitch(*node, ep, intf)) {
        logger_->Debugf("cannot refresh switch: {}", err);
      }
    }
  }
}

// ---- reports

// A report without a time stamp is dropped (the port already drops them; kept here so
// that no path builds a report at the epoch).
void Network::LibraryEvents::switchReportCb(uint16_t node_id, uint8_t ep_id, uint8_t value,
                                            int64_t ts) {
  if (ts == 0) return;
  n_.SwitchReport(ZWaveAddress(node_id, ep_id), TimeOf(ts), value);
}

// One switch value yields two reports with the same address and time, first as a switch and then
// as a level, so a consumer of either form sees the change. LevelReport does the same in the
// opposite order; a change to one usually belongs in the other too.
void Network::SwitchReport(const core::Metadata& address, TimePoint time, int value) {
  logger_->Log({{"msg", "switch report"},
                {"metadata", address.String()},
                {"timestamp", std::chrono::system_clock::to_time_t(time)},
                {"current-value", value}});
  ReportMetadata(address, time,
                 [value](ReportDraft& r, Visitor& v) { v.VisitSwitchReport(r, value); });
  ReportMetadata(address, time,
                 [value](ReportDraft& r, Visitor& v) { v.VisitLevelReport(r, value); });
}

void Network::LibraryEvents::levelReportCb(uint16_t node_id, uint8_t ep_id, uint8_t current,
                                           uint8_t target, uint8_t duration, int64_t ts) {
  // Same rule as for switch reports: a zero time stamp means no report.
  if (ts == 0) return;
  n_.LevelReport(ZWaveAddress(node_id, ep_id), TimeOf(ts), current, target,
                 DecodeDuration(duration));
}

// Only the current level goes into the two reports. The target and the duration reach the log line
// and nothing else, so during a slow dim the reports show where the device is, not where it is
// heading.
void Network::LevelReport(const core::Metadata& address, TimePoint time, int current, int target,
                          std::chrono::seconds duration) {
  logger_->Log({{"msg", "level report"},
                {"metadata", address.String()},
                {"timestamp", std::chrono::system_clock::to_time_t(time)},
                {"current-value", current},
                {"target-value", target},
                {"duration", FormatDuration(duration)}});
  ReportMetadata(address, time,
                 [current](ReportDraft& r, Visitor& v) { v.VisitLevelReport(r, current); });
  ReportMetadata(address, time,
                 [current](ReportDraft& r, Visitor& v) { v.VisitSwitchReport(r, current); });
}

// A support answer has no time stamp and makes no report. It goes straight to the waiting reads,
// where ReadMetadata of the multilevel handler picks it up by its type, node and endpoint.
void Network::LibraryEvents::levelSupCb(uint16_t node_id, uint8_t ep_id, uint8_t primary,
                                        uint8_t secondary) {
  n_.subscriptions_.Publish(
      Published{node_id, ep_id,
                LevelSup{static_cast<LevelType>(primary), static_cast<LevelType>(secondary)}});
}

void Network::LibraryEvents::lockReportCb(uint16_t node_id, uint8_t ep_id, uint8_t mode,
                                          int64_t ts) {
  if (ts == 0) return;
  // ReportByID takes the raw ids and time stamp, so no address is built here. The mode is captured
  // by value and turned into a LockMode when the visitor runs.
  n_.ReportByID(node_id, ep_id, ts, [mode](ReportDraft& r, Visitor& v) {
    v.VisitLockReport(r, static_cast<LockMode>(mode));
  });
}

// ---- handlers

Error detail::EnableReports(log::Logger& logger, LibraryCalls& network, const Node& node,
                            const Endpoint& ep, int (Port::*glue)(uint16_t, uint8_t),
                            std::string_view start, std::string_view fail, std::string_view done) {
  logger.Debugf("{}", start);
  // The member pointer selects which port call switches the reports on, which lets the handlers
  // share this one sequence and differ only in the call and the texts.
  const int rc = network.Glue([&](Port& p) { return (p.*glue)(GlueNode(node), GlueEp(ep)); });
  // Success is judged by RequestAccepted, not by comparing the code with zero here; a refused code
  // is wrapped in the handler's own failure text.
  if (!RequestAccepted(rc)) return Wrap(CodeError(rc), std::string(fail));
  logger.Debugf("{}", done);
  return {};
}

namespace {

// Adds a metadata read to the common report setup: besides switching level reports on, it asks the
// device for its primary and secondary level types.
class MultilevelSwitchHandler final : public ReportHandler {
 public:
  MultilevelSwitchHandler()
      : ReportHandler(&Port::level_rpt_set, "level setup, set rpt", "cannot set level rpt",
                      "level setup, complete") {}
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    logger.Debugf("level setup, sup");
    LevelSup sup;
    const auto id = static_cast<uint16_t>(node.NodeID);
    const auto epid = static_cast<uint8_t>(ep.EndpointID);
    // The filter limits the wait to this node and endpoint, so an answer for another device set up
    // at the same time is not taken.
    Error err = RetryGetOf<LevelSup>(
        ctx, network, SubscriptionFilter{.Node = node.NodeID, .Endpoint = ep.EndpointID},
        [&]() -> Error {
          // An accepted request only means that the question was sent; the answer itself arrives
          // later through levelSupCb.
          const int rc = network.Glue([&](Port& p) { return p.level_sup_get(id, epid); });
          if (RequestAccepted(rc)) return {};
          return Wrap(CodeError(rc), "level_sup_get");
        },
        [&](const LevelSup& s) {
          // RetryGetOf hands back only an Error, so the answer is carried out through the captured
          // sup.
          sup = s;
          return false;
        });
    if (err) {
      logger.Errorf("cannot get level sup: {}", err);
      // No metadata is returned rather than default level types, so the caller can tell a missing
      // answer from a real one.
      return std::nullopt;
    }
    logger.Debugf("level sup, primary: {}, secondary: {}", sup.PrimaryType, sup.SecondaryType);
    return LevelMetadata{sup.PrimaryType, sup.SecondaryType};
  }
};

}  // namespace

CommandClassHandler& GatewayHandlerInstance() {
  // Built on the first call and shared by all later ones, as are the other instances below, so a
  // handler must not keep state about one node.
  static ReportHandler h(&Port::gateway_setup, "gateway setup", "cannot setup gateway",
                         "gateway setup complete");
  return h;
}
CommandClassHandler& BinarySwitchHandlerInstance() {
  static ReportHandler h(&Port::switch_rpt_set, "switch setup, set rpt", "cannot set switch rpt",
                         "switch setup, complete");
  return h;
}
CommandClassHandler& MultilevelSwitchHandlerInstance() {
  // Needs its own class because of the ReadMetadata override; the other instances here use
  // ReportHandler directly.
  static MultilevelSwitchHandler h;
  return h;
}
CommandClassHandler& LockHandlerInstance() {
  static ReportHandler h(&Port::lock_rpt_set, "lock setup, set rpt", "cannot set lock rpt",
                         "lock setup, complete");
  return h;
}

}  // namespace hubwarden::zwave
