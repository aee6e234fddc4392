// Binary sensor, multilevel sensor and meter: report and support paths, the sensor and
// meter reads, the meter reset and refreshes, and the classes' handlers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ctx.h"
#include "base/text.h"
#include "drivers/zwave/class_util.h"
#include "drivers/zwave/library_events.h"
#include "drivers/zwave/vocab.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

using namespace detail;

namespace {

// Carries sensor and meter data between the library and the rest of the driver. The callbacks turn
// raw numbers into typed values: readings go on as reports, support answers go straight to the
// subscriptions. The reads and the handlers' setup make a library call, which returns only a code,
// and then wait on those subscriptions for what a callback publishes. A sensor read waits for the
// bare SensorValue, a meter read for the finished report. What a meter says it supports is kept as
// metadata, on which its reads, reset and refreshes depend.
SetpointData DataOf(const CodedValue& v) { return SetpointData(v.data, v.size, v.precision); }

// The published report kind of a meter type's reports; none for another type.
const char* MeterKind(MeterType t) {
  switch (t) {
    case MeterTypeElec:
      return "power_meter";
    case MeterTypeGas:
      return "gas_meter";
    case MeterTypeWater:
      return "water_meter";
  }
  return "meter of no known type";
}

Error MissingMetadata(const core::Metadata& address) {
  return Error(fmt::format("missing metadata, node={},ep={}", NodeOf(address), EpOf(address)));
}

// The meter handler's read of the interface's metadata (below).
std::optional<zwave::MeterMetadata> ReadMeterMetadata(const Ctx& ctx, log::Logger& logger,
                                                      LibraryCalls& network, const Node& node,
                                                      const Endpoint& ep);

}  // namespace

// ---- binary sensor

void Network::LibraryEvents::bsensorReportCb(uint16_t node_id, uint8_t ep_id, uint8_t state,
                                             uint8_t type, int64_t ts) {
  // A reading with timestamp 0 is dropped before it is logged or reported; the sensor and meter
  // callbacks do the same.
  if (ts == 0) return;
  const auto t = static_cast<BinarySensorType>(type);
  const auto s = static_cast<BinarySensorState>(state);
  n_.logger_->Infof("bsensor, type: {}, state: {}", t, s);
  n_.ReportByID(node_id, ep_id, ts,
                [t, s](ReportDraft& r, Visitor& v) { v.VisitBinarySensorReport(r, t, s); });
}

void Network::LibraryEvents::bsensorSupCb(uint16_t node_id, uint8_t ep_id,
                                          std::vector<uint8_t> types) {
  // This is the answer BinarySensorHandler waits for in ReadMetadata; unlike a reading, it makes
  // no report.
  BinarySensorSup sup;
  for (uint8_t t : types) sup.Types.push_back(static_cast<BinarySensorType>(t));
  n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(sup)});
}

// ---- multilevel sensor

void Network::LibraryEvents::sensorReportCb(uint16_t node_id, uint8_t ep_id, CodedValue value,
                                            int64_t ts) {
  if (ts == 0) return;
  const auto type = static_cast<SensorType>(value.type);
  // The raw unit is a scale number that has a meaning only together with its type, so SensorUnitOf
  // gets both.
  n_.SensorReport(ZWaveAddress(node_id, ep_id), TimeOf(ts), type, SensorUnitOf(type, value.unit),
                  DataOf(value));
}

void Network::SensorReport(const core::Metadata& address, TimePoint time, SensorType type,
                           SensorUnit unit, const SetpointData& data) {
  // This line and the value's are appended, not formatted: they are written for every
  // reading, on the radio's thread.
  if (log::Enabled(log::Level::kInfo)) {
    std::string line = "sensor, metadata=" + address.String() + ", timestamp=";
    AppendInt(line, std::chrono::system_clock::to_time_t(time));
    line += ", type=";
    line += String(type);
    line += ", unit=";
    line += String(unit);
    logger_->Info(line);
  }
  // Data that does not decode yields neither a report nor a SensorValue, so a read waiting for it
  // goes on until another value comes or its deadline passes.
  auto value = data.Decode();
  if (!value) {
    logger_->Infof("read data failed, err: {}", value.error());
    return;
  }
  const double v = *value;
  if (log::Enabled(log::Level::kInfo)) {
    std::string line = "sensor, type=" + String(type) + ", unit=" + String(unit) + ", value=";
    AppendFixed(line, v);
    logger_->Info(line);
  }
  // Two separate publications: first the report, then the bare value that ReadSensor waits for.
  // The second does not depend on the first, so a visitor that leaves its draft empty does not
  // keep a read waiting.
  ReportMetadata(address, time,
                 [=](ReportDraft& r, Visitor& vis) { vis.VisitSensorReport(r, type, unit, v); });
  subscriptions_.Publish(Published{NodeOf(address), EpOf(address), SensorValue{type, unit, v}});
}

void Network::LibraryEvents::sensorSupCb(uint16_t node_id, uint8_t ep_id,
                                         std::vector<uint8_t> types) {
  SensorSup sup;
  for (uint8_t t : types) sup.Types.push_back(static_cast<SensorType>(t));
  n_.logger_->Debugf("sensor sup, types: [{}]", fmt::join(sup.Types, " "));
  n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(sup)});
}

void Network::LibraryEvents::sensorUnitCb(uint16_t node_id, uint8_t ep_id, uint8_t type,
                                          uint8_t mask) {
  n_.subscriptions_.Publish(
      Published{node_id, ep_id, SensorUnitSup{static_cast<SensorType>(type), mask}});
}

// The library may answer this from its cache, where RefreshSensor makes it ask the device; both
// then wait in the same way for a published value.
Result<SensorValue> Network::GetSensor(const Ctx& ctx, const core::Metadata& address,
                                       SensorType type, SensorUnit unit) {
  return ReadSensor(ctx, address, type, unit, false);
}

Result<SensorValue> Network::RefreshSensor(const Ctx& ctx, const core::Metadata& address,
                                           SensorType type, SensorUnit unit) {
  return ReadSensor(ctx, address, type, unit, true);
}

Result<SensorValue> Network::ReadSensor(const Ctx& ctx, const core::Metadata& address,
                                        SensorType type, SensorUnit unit, bool refresh) {
  logger_->Debugf("get sensor, meta={},type={},unit={},refresh={}", address.String(), type, unit,
                  refresh);
  // The request below narrows these numbers to 16 and 8 bits, so anything out of range is refused
  // first: node 65536 would otherwise turn into node 0. The error takes the same form as a refusal
  // by the library.
  if (!(NodeOf(address) >= 0 && NodeOf(address) <= 0xFFFF && EpOf(address) >= 0 &&
        EpOf(address) <= 0xFF && type >= 0 && type <= 0xFF)) {
    return Fail(Answer(zl::kZwErrValue, "sensor_get"));
  }
  // The glue's sensor_get: 2 asks the device, 1 takes the library's cached value.
  auto request = [this](const core::Metadata& md, SensorType t, SensorUnit u, bool fresh) {
    return Answer(Glue([&](Port& p) {
                    return p.sensor_get(static_cast<uint16_t>(NodeOf(md)),
                                        static_cast<uint8_t>(EpOf(md)), static_cast<uint8_t>(t),
                                        UnitOf(u), fresh ? 2 : 1);
                  }),
                  "sensor_get");
  };
  // The value of the asked device and type; of the asked unit when the unit names one of
  // the type's (a bare scale, as the temperature driver's 0, takes the type's value in
  // whatever unit the device gives).
  const bool exact_unit = (static_cast<int32_t>(unit) >> 8) == static_cast<int32_t>(type);
  std::optional<SensorValue> got;
  // The filter narrows the wait to the device and endpoint only; type and unit are sorted out in
  // the match function.
  Error err = RetryGetOf<SensorValue>(
      ctx, *this, SubscriptionFilter{.Node = NodeOf(address), .Endpoint = EpOf(address)},
      [&]() -> Error {
        logger_->Debugf("sensor_get");
        return request(address, type, unit, refresh);
      },
      [&](const SensorValue& s) {
        logger_->Debugf("sensor value {{{} {} {}}}", s.Type, s.Unit, s.Value);
        // Returning true keeps the wait going. For type 1, unit 0x0102 shifted right by 8 gives 1,
        // so only that unit is taken; a bare 2 gives 0, so a value of type 1 is taken in whatever
        // unit it comes.
        if (s.Type != type || (exact_unit && s.Unit != unit)) return true;
        got = s;
        return false;
      });
  if (err) return Fail(err);
  // Guards the dereference that follows, should the wait end with neither an error nor a value.
  if (!got) return Fail(Error("value not found"));
  return *got;
}

// ---- meter

void Network::LibraryEvents::meterReportCb(uint16_t node_id, uint8_t ep_id, CodedValue value,
                                           int64_t ts) {
  if (ts == 0) return;
  if (log::Enabled(log::Level::kInfo)) {  // appended: written for every reading
    std::string line = "meter, type: ";
    AppendInt(line, value.type);
    line += ", prec: ";
    AppendInt(line, value.precision);
    line += ", unit: ";
    AppendInt(line, value.unit);
    line += ", size: ";
    AppendInt(line, value.size);
    n_.logger_->Info(line);
  }
  auto v = DataOf(value).Decode();
  if (!v) {
    n_.logger_->Infof("read data failed, err: {}", v.error());
    return;
  }
  const auto type = static_cast<MeterType>(value.type);
  const MeterUnit unit = MeterUnitOf(type, value.unit);
  const double d = *v;
  // Unlike SensorReport, this publishes no bare value: GetMeter waits for the PublishedReport that
  // Send makes, so a draft left empty never reaches it.
  n_.ReportByID(node_id, ep_id, ts,
                [=](ReportDraft& r, Visitor& vis) { vis.VisitMeterReport(r, type, unit, d); });
}

void Network::LibraryEvents::meterSupCb(uint16_t node_id, uint8_t ep_id, MeterCaps caps) {
  MeterSup sup;
  sup.Type = static_cast<MeterType>(caps.type);
  // Each scale of the meter type has its own bit in caps.units. The units come out in the order of
  // the MeterScales table, and bits with no entry there are ignored.
  for (const MeterScale& s : MeterScales(sup.Type)) {
    if (caps.units & s.sup) sup.Units.push_back(s.event);
  }
  // Exactly 1 counts as able to reset; with any other value ResetMeter refuses.
  sup.Reset = caps.reset == 1;
  n_.subscriptions_.Publish(Published{node_id, ep_id, std::move(sup)});
}

// Metadata already on the interface is copied and returned at once. Otherwise the device is asked,
// which waits for its answer, and the result is stored in the tree for later lookups. A failed
// read stores nothing, so the next call asks again.
std::optional<zwave::MeterMetadata> Network::MeterMetadataOf(const Ctx& ctx,
                                                             const InterfaceRef& ref) {
  if (const zwave::MeterMetadata* md = ref.interface->MeterMetadata()) return *md;
  auto md = ReadMeterMetadata(ctx, *logger_, *this, *ref.node, *ref.endpoint);
  if (!md) return std::nullopt;
  tree_.StoreMetadata(ref.node->NodeID, ref.endpoint->EndpointID, CommandClassMeter, *md);
  return md;
}

Result<std::shared_ptr<const ostrelpb::DeviceReport>> Network::GetMeter(
    const Ctx& ctx, const core::Metadata& address, int api_unit) {
  logger_->Debugf("get meter, meta={},unit={}", address.String(), api_unit);
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassMeter);
  if (!ref) return Fail(driver::ErrDriverNotFound);
  // The metadata has to be there before the request: its type gives the caller's unit a meaning
  // and picks the report kind to wait for.
  const auto md = MeterMetadataOf(ctx, *ref);
  if (!md) return Fail(MissingMetadata(address));
  // Two steps: the caller's unit becomes a MeterUnit of this type, and that becomes the scale
  // number the library takes.
  const uint8_t scale = MeterScaleOf(ZWaveMeterUnit(md->Type, api_unit));
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  std::shared_ptr<const ostrelpb::DeviceReport> got;
  // The report of this meter's own case from this device.
  Error err = RetryGetOf<PublishedReport>(
      ctx, *this,
      SubscriptionFilter{.Node = ref->node->NodeID,
                         .Endpoint = ref->endpoint->EndpointID,
                         .ReportCase = MeterKind(md->Type)},
      [&]() -> Error {
        return Answer(Glue([&](Port& p) { return p.meter_get(node, ep, scale); }), "meter_get");
      },
      [&](const PublishedReport& r) {
        // The filter has already picked the device, endpoint and report kind, so the first report
        // to get here is taken, and false ends the wait.
        got = r.Draft->Value();
        return false;
      });
  if (err) return Fail(err);
  return got;
}

Error Network::ResetMeter(const Ctx& ctx, const core::Metadata& address) {
  logger_->Debugf("reset meter, meta={}", address.String());
  auto ref = tree_.GetInterface(NodeOf(address), EpOf(address), CommandClassMeter);
  if (!ref) return driver::ErrDriverNotFound;
  const auto md = MeterMetadataOf(ctx, *ref);
  if (!md) return MissingMetadata(address);
  // The refusal comes from the stored metadata, so a meter that cannot reset never gets the
  // command.
  if (!md->Reset) {
    return Error(fmt::format("reset not supported, node={},ep={}", NodeOf(address), EpOf(address)));
  }
  const uint16_t node = GlueNode(*ref->node);
  const uint8_t ep = GlueEp(*ref->endpoint);
  // Only the library's answer to the call is returned; no new reading is awaited.
  return Answer(Glue([&](Port& p) { return p.meter_reset(node, ep); }), "meter_reset");
}

Error Network::RefreshMeter(const Node& node, const Endpoint& endpoint, const Interface&,
                            MeterUnit unit) {
  logger_->Debugf("refresh meter, node={},ep={},unit={}", node.NodeID, endpoint.EndpointID,
                  static_cast<int>(unit));
  // Sends the request and returns without waiting; the reading comes in later through
  // meterReportCb.
  return CodeError(Glue([&](Port& p) {
    return p.meter_refresh(GlueNode(node), GlueEp(endpoint), MeterScaleOf(unit));
  }));
}

// Only the frame's first byte is used, to tell that it belongs to the meter class. Instead of
// decoding the rest, this asks for each supported unit of each meter on the node, so two meter
// endpoints with 3 units each cost 6 requests.
void Network::UnhandledMeterCmd(int node_id, int, const std::vector<uint8_t>& frame) {
  // The empty test has to come first, as frame[0] needs at least one byte.
  if (frame.empty() || frame[0] != CommandClassMeter) return;
  NodePtr node = tree_.GetNode(node_id);
  if (!node) return;
  auto pairs = node->Filter(
      [](const Endpoint&, const Interface& i) { return i.CommandClass == CommandClassMeter; });
  for (const EndpointInterface& p : pairs) {
    const zwave::MeterMetadata* md = p.interface->MeterMetadata();
    // The metadata is taken as stored and not read from the device as MeterMetadataOf would do, so
    // a meter without it is skipped.
    if (!md) continue;
    for (MeterUnit u : md->Units) {
      // A failed request is only logged, so the remaining units and endpoints still get theirs.
      if (Error err = RefreshMeter(*node, *p.endpoint, *p.interface, u)) {
        logger_->Debugf("cannot refresh meter: {}", err);
      }
    }
  }
}

// ---- handlers

namespace {

// The base class gets the Port function that sets up reporting and the log texts; the part written
// here is ReadMetadata, which returns none when the device's support cannot be learned.
class BinarySensorHandler final : public ReportHandler {
 public:
  BinarySensorHandler()
      : ReportHandler(&Port::bsensor_rpt_set, "bsensor setup, set rpt", "cannot set bsensor rpt",
                      "bsensor setup, complete") {}
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    logger.Debugf("bsensor setup, sup");
    // AwaitSup makes the call and waits for the BinarySensorSup that bsensorSupCb publishes for
    // this node and endpoint.
    auto sup = AwaitSup<BinarySensorSup>(
        ctx, network, node.NodeID, ep.EndpointID,
        [&](Port& p) { return p.bsensor_sup_get(GlueNode(node), GlueEp(ep)); }, "bsensor_sup_get");
    if (!sup) {
      logger.Errorf("cannot get bsensor sup: {}", sup.error());
      return std::nullopt;
    }
    logger.Debugf("bsensor setup, sup count: {}", sup->Types.size());
    for (BinarySensorType t : sup->Types) logger.Debugf("bsensor setup, sup type: {}", t);
    return BinarySensorMetadata{sup->Types};
  }
};

class MultilevelSensorHandler final : public ReportHandler {
 public:
  MultilevelSensorHandler()
      : ReportHandler(&Port::sensor_rpt_set, "sensor setup, set rpt", "cannot set sensor rpt",
                      "sensor setup, complete") {}
  // Works in two stages: one request for the list of types, then one for the units of each type.
  // Failure of the first ends the read with none, while failure of a later one costs only that
  // type.
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    logger.Debugf("sensor setup, sup");
    auto sup = AwaitSup<SensorSup>(
        ctx, network, node.NodeID, ep.EndpointID,
        [&](Port& p) { return p.sensor_sup_get(GlueNode(node), GlueEp(ep)); }, "sensor_sup_get");
    if (!sup) {
      logger.Errorf("cannot get sensor sup: {}", sup.error());
      return std::nullopt;
    }
    logger.Debugf("sensor setup, sup type count: {}", sup->Types.size());
    for (SensorType t : sup->Types) logger.Debugf("sensor setup, sup type: {}", t);
    zwave::SensorMetadata md;
    for (SensorType t : sup->Types) {
      logger.Debugf("sensor setup, sup unit type: {}", t);
      // The types are asked in turn, each wait ending before the next request goes out. The last
      // argument ties the answer to type t, because a late answer for another type of the same
      // endpoint would otherwise be filed under t.
      auto units = AwaitSup<SensorUnitSup>(
          ctx, network, node.NodeID, ep.EndpointID,
          [&](Port& p) {
            return p.sensor_unit_get(GlueNode(node), GlueEp(ep), static_cast<uint8_t>(t));
          },
          "sensor_unit_get", [t](const SensorUnitSup& u) { return u.Type == t; });
      if (!units) {
        if (Is(units.error(), kDeadlineExceeded)) {
          logger.Errorf("cannot get sensor units, sup type: {}, err: {}", t, units.error());
        } else {
          logger.Errorf("cannot get sensor units, sup type={}: {}", t, units.error());
        }
        // A type whose units were not learned is left out of md.Types. Even if this happens to all
        // of them, metadata is returned, with an empty map.
        continue;
      }
      logger.Debugf("sensor setup, sup unit type={},mask={}", t, units->UnitMask);
      std::vector<SensorUnit> list;
      // Bit n stands for scale n, and only bits 0 to 3 are looked at: mask 0x05 gives the units of
      // scales 0 and 2.
      for (int n = 0; n < 4; ++n) {
        if (units->UnitMask & (1 << n)) list.push_back(SensorUnitOf(t, static_cast<uint8_t>(n)));
      }
      for (SensorUnit u : list) logger.Debugf("sensor setup, sup type: {}, unit: {}", t, u);
      // A mask with none of the four bits set still enters the type, with an empty list, unlike a
      // type whose request failed.
      md.Types[t] = std::move(list);
    }
    return md;
  }
};

class MeterHandler final : public ReportHandler {
 public:
  MeterHandler()
      : ReportHandler(&Port::meter_rpt_set, "meter setup, set rpt", "cannot set meter rpt",
                      "meter setup, complete") {}
  std::optional<InterfaceMetadata> ReadMetadata(const Ctx& ctx, log::Logger& logger,
                                                LibraryCalls& network, const Node& node,
                                                const Endpoint& ep, const Interface&) override {
    return ReadMeterMetadata(ctx, logger, network, node, ep);
  }
};

// Serves both the handler's setup and MeterMetadataOf, and stores nothing itself: keeping the
// result is left to the caller.
std::optional<zwave::MeterMetadata> ReadMeterMetadata(const Ctx& ctx, log::Logger& logger,
                                                      LibraryCalls& network, const Node& node,
                                                      const Endpoint& ep) {
  logger.Debugf("meter setup, sup");
  auto sup = AwaitSup<MeterSup>(
      ctx, network, node.NodeID, ep.EndpointID,
      [&](Port& p) { return p.meter_sup_get(GlueNode(node), GlueEp(ep)); }, "meter_sup_get");
  if (!sup) {
    logger.Errorf("cannot get meter sup: {}", sup.error());
    return std::nullopt;
  }
  logger.Debugf("meter setup, sup type: {}, unit count: {}, reset: {}", sup->Type,
                sup->Units.size(), sup->Reset);
  for (MeterUnit u : sup->Units) logger.Debugf("meter setup, sup type: {}, unit: {}", sup->Type, u);
  return zwave::MeterMetadata{sup->Type, sup->Units, sup->Reset};
}

}  // namespace

// The handler is built on the first call and lives until the program ends, so callers may keep the
// reference. The same object is returned to all callers, so data about a single node must not be
// put into the class; this holds for the two functions below as well.
CommandClassHandler& BinarySensorHandlerInstance() {
  static BinarySensorHandler h;
  return h;
}
CommandClassHandler& MultilevelSensorHandlerInstance() {
  static MultilevelSensorHandler h;
  return h;
}
CommandClassHandler& MeterHandlerInstance() {
  static MeterHandler h;
  return h;
}

}  // namespace hubwarden::zwave
