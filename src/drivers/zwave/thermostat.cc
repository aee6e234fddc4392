// Thermostat mode (0x40), set-point (0x43) and fan mode (0x44): commands, report and
// support paths, handlers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "drivers/zwave/class_util.h"
#include "drivers/zwave/library_events.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

using namespace detail;

namespace {
// Keeps only what decoding needs. The record's type and unit are left out, so callers read them
// from the record, and the size is not checked until Decode rejects anything but 1, 2 or 4.
SetpointData DataOfRecord(const CodedValue& v) { return SetpointData(v.data, v.size, v.precision); }
}  // namespace

// Asks the device rather than a stored list: it sends the support request and blocks until
// thermostatModeSupCb publishes the answer for this node and endpoint, or AwaitSup gives up with
// an error.
Result<std::vector<ThermostatMode>> Network::ThermostatGetModes(const Ctx& ctx,
                                                                const core::Metadata& address) {
  logger_->Debugf("thermostat get modes, meta={}", address.String());
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassThermostatMode);
  if (!ref) return Fail(driver::ErrDriverNotFound);
  // These references point into what ref holds, so ref has to stay in scope until AwaitSup is done
  // with the lambda that uses them.
  const Node& node = *ref->node;
  const Endpoint& ep = *ref->endpoint;
  auto sup = AwaitSup<ThermostatModeSup>(
      ctx, *this, node.NodeID, ep.EndpointID,
      [&](Port& p) { return p.thermostat_mode_sup_get(GlueNode(node), GlueEp(ep)); },
      "thermostat_mode_sup_get");
  if (!sup) return Fail(sup.error());
  return sup->Modes;
}

Error Network::ThermostatSetMode(const Ctx&, const core::Metadata& address, ThermostatMode mode) {
  logger_->Debugf("set thermostat mode, meta={},mode={}", address.String(), mode);
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassThermostatMode);
  // A missing interface is reported before a bad mode, so mode 256 on an endpoint without the
  // class gives ErrDriverNotFound.
  if (!ref) return driver::ErrDriverNotFound;
  // A mode that does not fit the class's byte is refused, not cut (256 would be OFF).
  if (mode < 0 || mode > 255) return Answer(zl::kZwErrValue, "thermostat_mode_set");
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  return Answer(
      Glue([&](Port& p) { return p.thermostat_mode_set(node, ep, static_cast<uint8_t>(mode)); }),
      "thermostat_mode_set");
}

// Encodes the set-point first and calls the port only when that worked. For example 21.5 at
// precision 1 becomes 215, so the record gets size 2, bytes 00 d7 and precision 1, with type and
// unit copied from the arguments.
Error Network::ThermostatSetSetpoint(const Ctx&, const core::Metadata& address,
                                     ThermostatSetpointType type, const SetpointValue& setpoint) {
  logger_->Debugf("set thermostat setpoint, meta={},type={},value={}", address.String(), type,
                  setpoint.Value);
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassThermostatSetpoint);
  if (!ref) return driver::ErrDriverNotFound;
  SetpointData data;
  // The value is refused here when it does not fit 32 signed bits after scaling, and nothing is
  // sent.
  if (Error err = data.Encode(setpoint.Value, setpoint.Precision)) {
    return Wrap(err, "thermostat setpoint write value");
  }
  CodedValue rec;
  rec.type = static_cast<uint8_t>(type);
  rec.precision = static_cast<uint8_t>(data.Precision());
  rec.unit = static_cast<uint8_t>(setpoint.Unit);
  // Size and precision are read back from the encoded data, not from the caller, since Encode
  // chooses the width and both must agree with the bytes.
  rec.size = static_cast<uint8_t>(data.Size());
  // Only the bytes that belong to the value are copied; the second bound keeps the index inside
  // the four-byte array.
  for (int i = 0; i < data.Size() && i < 4; ++i)
    rec.data[static_cast<size_t>(i)] = data.Data()[static_cast<size_t>(i)];
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  return Answer(Glue([&](Port& p) { return p.thermostat_setpoint_set(node, ep, rec); }),
                "thermostat_setpoint_set");
}

Error Network::ThermostatSetFanOff(const Ctx&, const core::Metadata& address) {
  logger_->Debugf("set thermostat fan off, meta={}", address.String());
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassThermostatFanMode);
  if (!ref) return driver::ErrDriverNotFound;
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  // The last two arguments are the off flag and the mode. Off is sent as flag 1 with mode 0, while
  // ThermostatSetFanMode sends flag 0 with the chosen mode, so setting a mode also clears off.
  return Answer(Glue([&](Port& p) { return p.thermostat_fan_mode_set(node, ep, 1, 0); }),
                "thermostat_fan_mode_set");
}

Error Network::ThermostatSetFanMode(const Ctx&, const core::Metadata& address,
                                    ThermostatFanMode mode) {
  logger_->Debugf("set thermostat fan mode, meta={},value={}", address.String(), mode);
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassThermostatFanMode);
  if (!ref) return driver::ErrDriverNotFound;
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  return Answer(Glue([&](Port& p) {
                  return p.thermostat_fan_mode_set(node, ep, 0, static_cast<uint8_t>(mode));
                }),
                "thermostat_fan_mode_set");
}

// ---- reports and support answers

void Network::LibraryEvents::thermostatModeCb(uint16_t node_id, uint8_t ep_id, uint8_t mode,
                                              int64_t ts) {
  // Reports without a time stamp are dropped before anything is logged; the fan mode and set-point
  // callbacks below follow the same rule.
  if (ts == 0) return;
  n_.logger_->Infof("thermostat mode report");
  const auto m = static_cast<ThermostatMode>(mode);
  n_.ReportByID(node_id, ep_id, ts,
                [m](ReportDraft& r, Visitor& v) { v.VisitThermostatModeReport(r, m); });
}

// The unnamed byte before the mode is not read, so a report carries the mode alone.
void Network::LibraryEvents::thermostatFanModeCb(uint16_t node_id, uint8_t ep_id, uint8_t,
                                                 uint8_t mode, int64_t ts) {
  if (ts == 0) return;
  n_.logger_->Infof("thermostat fan mode report");
  const auto m = static_cast<ThermostatFanMode>(mode);
  n_.ReportByID(node_id, ep_id, ts,
                [m](ReportDraft& r, Visitor& v) { v.VisitThermostatFanModeReport(r, m); });
}

void Network::LibraryEvents::thermostatSetpointRptCb(uint16_t node_id, uint8_t ep_id,
                                                     CodedValue value, int64_t ts) {
  if (ts == 0) return;
  n_.logger_->Infof("thermostat setpoint report");
  // Decoding comes before the report is started, so a record with a bad size leaves a log line and
  // no half-filled report. Size 2 with bytes 00 d7 and precision 1 gives 21.5.
  auto v = DataOfRecord(value).Decode();
  if (!v) {
    n_.logger_->Infof("cannot read thermostat setpoint value, err: {}", v.error());
    return;
  }
  const double d = *v;
  const auto unit = static_cast<ThermostatSetpointUnit>(value.unit);
  // The number and the unit are captured by value, so the visitor does not depend on the decoded
  // result or the library's record.
  n_.ReportByID(node_id, ep_id, ts, [d, unit](ReportDraft& r, Visitor& vis) {
    vis.VisitThermostatSetpointReport(r, d, unit);
  });
}

// Hands the list to whoever waits for it, either ThermostatGetModes or the mode handler's
// ReadMetadata. An empty list is published too and counts as an answer, so the waiting read ends
// with no modes instead of running to its deadline.
void Network::LibraryEvents::thermostatModeSupCb(uint16_t node_id, uint8_t ep_id,
                                                 std::vector<uint8_t> modes) {
  ThermostatModeSup sup;
  for (uint8_t m : modes) sup.Modes.push_back(static_cast<ThermostatMode>(m));
  // Logged before the publish, because the move below leaves sup without a list that can be relied
  // on.
  n_.logger_->Debugf("thermostat mode sup: [{}]", fmt::join(sup.Modes, " "));
  n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(sup)});
}

// Supplies the first of the two answers that the set-point handler waits for: the types alone,
// whose ranges are requested one by one afterwards.
void Network::LibraryEvents::thermostatSetpointSupCb(uint16_t node_id, uint8_t ep_id,
                                                     std::vector<uint8_t> types) {
  ThermostatSetpointSup sup;
  for (uint8_t t : types) sup.Types.push_back(static_cast<ThermostatSetpointType>(t));
  n_.logger_->Debugf("thermostat setpoint sup: [{}]", fmt::join(sup.Types, " "));
  n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(sup)});
}

void Network::LibraryEvents::thermostatSetpointSupRangeCb(uint16_t node_id, uint8_t ep_id,
                                                          uint8_t type,
                                                          std::vector<CodedRange> entries) {
  // Each entry is published as a value of its own, so one callback may queue several and an empty
  // list queues none, leaving a waiting read to go on waiting.
  for (const CodedRange& e : entries) {
    ThermostatSupSetpointRange r;
    // The type comes from the callback's argument and not from the type field of the entries; the
    // set-point handler compares it with the type it asked for.
    r.Type = static_cast<ThermostatSetpointType>(type);
    // The limits stay in coded form here. A bad size is therefore noticed only when ReadMetadata
    // decodes them, and the log line below prints the raw bytes in hexadecimal.
    r.MinData = DataOfRecord(e.min);
    r.MinUnit = static_cast<ThermostatSetpointUnit>(e.min.unit);
    r.MaxData = DataOfRecord(e.max);
    r.MaxUnit = static_cast<ThermostatSetpointUnit>(e.max.unit);
    n_.logger_->Debugf("thermostat setpoint sup range, type: {}, min: {} {}, max: {} {}", r.Type,
                       r.MinData.String(), r.MinUnit, r.MaxData.String(), r.MaxUnit);
    n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(r)});
  }
}

// ---- handlers

namespace {

// Extends the common report setup with a read of the supported modes, which become the interface's
// metadata.
class ThermostatModeHandler final : public ReportHandler {
 public:
  ThermostatModeHandler()
      : ReportHandler(&Port::thermostat_mode_rpt_set, "thermostat mode setup, set rpt",
                      "cannot set thermostat mode rpt", "thermostat mode setup, complete") {}
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    logger.Debugf("thermostat mode setup, sup");
    // The same request as in ThermostatGetModes, but made through the LibraryCalls interface and
    // without a tree lookup, since the caller already passes the node and endpoint.
    auto sup = AwaitSup<ThermostatModeSup>(
        ctx, network, node.NodeID, ep.EndpointID,
        [&](Port& p) { return p.thermostat_mode_sup_get(GlueNode(node), GlueEp(ep)); },
        "thermostat_mode_sup_get");
    if (!sup) {
      logger.Errorf("cannot get thermostat mode sup: {}", sup.error());
      return std::nullopt;
    }
    logger.Debugf("thermostat mode setup, sup modes count: {}", sup->Modes.size());
    for (ThermostatMode m : sup->Modes) logger.Debugf("thermostat mode setup, sup mode: {}", m);
    // A device that answers with an empty list still gets metadata, unlike one that did not
    // answer, for which nothing is returned above.
    return zwave::ThermostatModeMetadata{sup->Modes};
  }
};

// Reads metadata in two stages: first the list of supported set-point types, then one range
// request for each. The stages run strictly in sequence, so setup time grows with the number of
// types, each wait ending before the next request is sent.
class ThermostatSetpointHandler final : public ReportHandler {
 public:
  ThermostatSetpointHandler()
      : ReportHandler(&Port::thermostat_setpoint_rpt_set, "thermostat setpoint setup, set rpt",
                      "cannot set thermostat setpoint rpt", "thermostat setpoint setup, complete") {
  }
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    logger.Debugf("get thermostat setpoint sup");
    auto sup = AwaitSup<ThermostatSetpointSup>(
        ctx, network, node.NodeID, ep.EndpointID,
        [&](Port& p) { return p.thermostat_setpoint_sup_get(GlueNode(node), GlueEp(ep)); },
        "thermostat_setpoint_sup_get");
    // Without the list of types there is nothing to ask ranges for, so this failure ends the read,
    // whereas a failure inside the loop costs only that one type.
    if (!sup) {
      logger.Errorf("cannot get thermostat setpoint sup: {}", sup.error());
      return std::nullopt;
    }
    zwave::ThermostatSetpointMetadata md;
    for (ThermostatSetpointType t : sup->Types) {
      logger.Debugf("get thermostat setpoint sup range, type: {}", t);
      // The range of the type asked, not another type's.
      auto range = AwaitSup<ThermostatSupSetpointRange>(
          ctx, network, node.NodeID, ep.EndpointID,
          [&](Port& p) {
            return p.thermostat_setpoint_sup_range_get(GlueNode(node), GlueEp(ep),
                                                       static_cast<uint8_t>(t));
          },
          "thermostat_setpoint_sup_range_get",
          [t](const ThermostatSupSetpointRange& r) { return r.Type == t; });
      // The type is left out of the metadata and the loop goes on with the next, so a type that
      // was listed by the device may have no range entry.
      if (!range) {
        logger.Errorf("cannot get thermostat setpoint sup range: {}", range.error());
        continue;
      }
      // Both limits have to decode before anything is stored, so an entry does not appear with
      // only one of them.
      auto min = range->MinData.Decode();
      if (!min) {
        logger.Errorf("cannot decode min value: {}", min.error());
        continue;
      }
      auto max = range->MaxData.Decode();
      if (!max) {
        logger.Errorf("cannot decode max value: {}", max.error());
        continue;
      }
      logger.Debugf("get thermostat setpoint sup range, type: {}, min: {:f}, max: {:f}", t, *min,
                    *max);
      // Each limit keeps its own unit and precision, as the two records may differ: a minimum of
      // 50 at precision 1 is stored as 5.0 beside a maximum of 35 at precision 0. A type listed
      // twice overwrites its earlier entry.
      md.TypeRange[t] = SetpointRange{{*min, range->MinUnit, range->MinData.Precision()},
                                      {*max, range->MaxUnit, range->MaxData.Precision()}};
    }
    // Returned even when every range failed; TypeRange then has no entries, which differs from the
    // missing metadata given when the list of types could not be read.
    return md;
  }
};

}  // namespace

CommandClassHandler& ThermostatModeHandlerInstance() {
  // Constructed once, on the first call, and C++ makes that initialization thread-safe. The
  // returned reference stays valid until the program's static objects are destroyed.
  static ThermostatModeHandler h;
  return h;
}
CommandClassHandler& ThermostatSetpointHandlerInstance() {
  static ThermostatSetpointHandler h;
  return h;
}
CommandClassHandler& ThermostatFanModeHandlerInstance() {
  // Fan mode only needs its reports switched on, so the base handler is used as it is, with no
  // support request of its own here.
  static ReportHandler h(&Port::thermostat_fan_mode_rpt_set, "thermostat fan mode setup, set rpt",
                         "cannot set thermostat fan mode rpt",
                         "thermostat fan mode setup, complete");
  return h;
}

}  // namespace hubwarden::zwave
