// The 80 methods of the cloud link, in the order the executor compares their names. Five
// families: device methods (the address converted first), gateway methods, streams (DATA
// per message, then EOF; the stream closed on every way out), the firmware end-of-stream
// handlers, and the retired ones ("deprecated"). The Z-Wave inclusion and exclusion turn
// the command layer's events into their stream (zwave_streams.cc).
#include "front/cloud/methods.h"

#include <map>
#include <utility>

#include "front/cloud/zwave_streams.h"
#include "ostrelpb/addon.pb.h"
#include "ostrelpb/admin.pb.h"
#include "ostrelpb/battery.pb.h"
#include "ostrelpb/ble.pb.h"
#include "ostrelpb/carbon_monoxide.pb.h"
#include "ostrelpb/color.pb.h"
#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/firmware.pb.h"
#include "ostrelpb/gate.pb.h"
#include "ostrelpb/gateway.pb.h"
#include "ostrelpb/info.pb.h"
#include "ostrelpb/level.pb.h"
#include "ostrelpb/lock.pb.h"
#include "ostrelpb/meter.pb.h"
#include "ostrelpb/remote.pb.h"
#include "ostrelpb/roller_shutter.pb.h"
#include "ostrelpb/siren.pb.h"
#include "ostrelpb/status.pb.h"
#include "ostrelpb/switch.pb.h"
#include "ostrelpb/temperature.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "ostrelpb/ultraviolet.pb.h"
#include "ostrelpb/wifi.pb.h"
#include "ostrelpb/zigbee.pb.h"
#include "ostrelpb/zwave.pb.h"
#include "services/metadatapb/metadata.h"
#include "util/schemautil/zero_time.h"

namespace hubwarden::cloud {

using namespace ostrelpb;  // NOLINT: the schema's messages, by their schema names
using driver::MetadataPtr;
using std::chrono::nanoseconds;

namespace {

// The request's device address, then `fn(request, address)`.
template <typename Req, typename Fn>
Error Dev(Call& c, Fn&& fn) {
  // The type named in the table row must be the operation's own request type, since Execute
  // creates the message from the operation's descriptor. Absent metadata is passed as nullptr, so
  // the conversion decides about it; when the conversion fails, fn is not called and no command
  // runs.
  const Req& req = c.Req<Req>();
  auto md = metadatapb::Metadata(req.has_metadata() ? &req.metadata() : nullptr);
  if (!md) return md.error();
  return fn(req, std::make_shared<core::Metadata>(std::move(*md)));
}

// A one-shot result without content: the empty response when `err` is none.
template <typename Resp>
Error Empty(Call& c, Error err) {
  // The command has already run when Empty is entered, because its call is the err argument. The
  // reply is set even for an error; Execute then reports the error and returns before it looks at
  // the reply, so the empty response is sent only on success.
  c.Reply<Resp>();
  return err;
}

// A Duration as a span (absent: zero).
template <typename D>
nanoseconds Span(bool has, const D& d) {
  if (!has) return nanoseconds(0);
  // Both parts add up in nanoseconds: 1 second and 500000000 nanos give 1500000000 ns, that is 1.5
  // s. A negative duration stays negative.
  return std::chrono::seconds(d.seconds()) + nanoseconds(d.nanos());
}

// Null entries are left out, so a list of three pointers with one null gives two elements, in the
// same order. Each message is copied into the response, which leaves the command layer's objects
// untouched.
template <typename Field, typename List>
void CopyAll(Field* field, const List& list) {
  for (const auto& p : list) {
    if (p) *field->Add() = *p;
  }
}

// A reading's (unit, value) into its response.
template <typename Resp>
Error Reading(Call& c, const Result<commands::UnitValue>& r) {
  if (!r) return r.error();
  auto& resp = c.Reply<Resp>();
  resp.set_unit(r->Unit);
  resp.set_value(r->Value);
  return {};
}

// Sends DATA for every message of `stream` (filled into `Msg` by `fill`) until its end,
// then EOF; closes the stream on every way out.
template <typename Msg, typename Stream, typename Fill>
Error Relay(Call& c, const Result<Stream>& stream, Fill&& fill) {
  // An error here means there is no stream, so there is nothing to close, and Execute sends the
  // error as the ERROR reply.
  if (!stream) return stream.error();
  auto& s = **stream;
  Error result;
  for (;;) {
    auto next = s.Recv(c.ctx);
    if (!next) {
      // ErrEOF is the normal end and is answered with EOF; the result is then whether that could
      // be sent. Other errors go back to Execute, which sends ERROR in place of EOF. Two messages
      // and then ErrEOF thus give DATA, DATA, EOF; two messages and then a failure give DATA,
      // DATA, ERROR.
      if (Is(next.error(), ErrEOF)) {
        result = c.r.Eof();
      } else {
        result = next.error();
      }
      break;
    }
    // Made anew for each message, so fields set by the previous one do not carry over.
    Msg m;
    fill(m, *next);
    if (Error err = c.SendData(m); err) {
      result = err;
      break;
    }
  }
  (void)s.Close();
  // The result was fixed before Close, whose own error is ignored, so a stream that ended well is
  // not reported as failed.
  return result;
}

// Relays a stream of byte pieces. set_data takes pointer and length and copies, so zero bytes
// inside a chunk survive and the view has to stay valid only during the fill.
template <typename Msg, typename Stream>
Error Chunks(Call& c, const Result<Stream>& stream) {
  return Relay<Msg>(c, stream,
                    [](Msg& m, std::string_view chunk) { m.set_data(chunk.data(), chunk.size()); });
}

// Relays a stream of pointers to ready messages. Unlike in CopyAll, a null pointer is not left
// out: m stays empty and is still sent as a DATA reply.
template <typename Msg, typename Stream>
Error Statuses(Call& c, const Result<Stream>& stream) {
  return Relay<Msg>(c, stream, [](Msg& m, const auto& status) {
    if (status) m = *status;
  });
}

// End of a firmware transfer: EOF, or the error.
Error EndOfStream(Call& c, Error err) {
  // Eof goes straight to the Responder and no reply is set, so Execute sends no DATA after it.
  if (err) return err;
  return c.r.Eof();
}

// The four step commands differ only in the member function, so that is the parameter. The
// durations go in the order dim, then down; both are nanoseconds, so swapping them would still
// compile. One that is absent from the request arrives as zero.
Error LevelStep(Call& c, Error (commands::Handler::*op)(const Ctx&, const MetadataPtr&, nanoseconds,
                                                        nanoseconds) const) {
  return Dev<LevelStepRequest>(c, [&](const LevelStepRequest& q, const MetadataPtr& md) {
    return Empty<LevelResponse>(
        c, (c.h.*op)(c.ctx, md, Span(q.has_dim(), q.dim()), Span(q.has_down(), q.down())));
  });
}

// Execute has decoded the request by the time this runs, so a retired method with a bad payload
// still gets the decode error; otherwise the reply is ERROR with the text of ErrDeprecated, and
// the command layer is not called.
Error Deprecated(Call&) { return commands::ErrDeprecated; }

// Each row gives the method text, the handler and, for the two firmware transfers, a second
// handler for the request that marks the end. The text must also be in the envelope table, as
// Execute treats a miss in either table as an unknown method. The lambdas capture nothing:
// request, command layer and context come with the Call. A handler either sets a reply, which
// Execute sends, or answers through the Responder itself; an error it returns becomes ERROR.
const MethodRow kMethods[] = {
    {"Addon/AddonList",
     [](Call& c) -> Error {
       auto r = c.h.AddonList(c.ctx);
       if (!r) return r.error();
       auto& resp = c.Reply<AddonListResponse>();
       for (auto& a : *r) *resp.add_addons() = std::move(a);
       return {};
     }},
    {"Addon/AddonAddThermostat",
     [](Call& c) -> Error {
       auto r = c.h.AddonAddThermostat(c.ctx, c.Req<AddonAddThermostatRequest>().thermostat());
       if (!r) return r.error();
       c.Reply<AddonAddResponse>().set_uuid(*r);
       return {};
     }},
    {"Admin/WalkNodes", [](Call& c) { return Chunks<WalkNodesResponse>(c, c.h.WalkNodes(c.ctx)); }},
    {"Admin/ReadLogs",
     [](Call& c) {
       const auto& q = c.Req<LogsRequest>();
       return Chunks<LogsChunk>(c, c.h.ReadLogs(c.ctx, q.filter(), q.count()));
     }},
    {"Admin/FollowLogs",
     [](Call& c) {
       const auto& q = c.Req<LogsRequest>();
       // The stream is opened with c.ctx, so following logs falls under the request's time limit
       // too, 240 seconds by default.
       return Chunks<LogsChunk>(c, c.h.FollowLogs(c.ctx, q.filter(), q.count()));
     }},
    {"Battery/BatteryGet",
     [](Call& c) {
       return Dev<BatteryGetRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.BatteryGet(c.ctx, md);
         if (!r) return r.error();
         c.Reply<BatteryGetResponse>().set_level(*r);
         return {};
       });
     }},
    {"Color/ColorSet",
     [](Call& c) {
       return Dev<ColorSetRequest>(c, [&](const ColorSetRequest& q, const MetadataPtr& md) {
         // The colour values are copied out of the request's repeated field in order; an empty
         // field gives an empty vector, which is still passed on. An absent duration goes on as
         // zero.
         std::vector<ColorValue> values(q.values().begin(), q.values().end());
         return Empty<ColorResponse>(
             c, c.h.ColorSet(c.ctx, md, values, Span(q.has_duration(), q.duration())));
       });
     }},
    {"Configuration/ConfigurationList",
     [](Call& c) {
       return Dev<ConfigurationListRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.ConfigurationList(c.ctx, md);
         if (!r) return r.error();
         CopyAll(c.Reply<ConfigurationListResponse>().mutable_options(), *r);
         return {};
       });
     }},
    {"Configuration/ConfigurationGet",
     [](Call& c) {
       return Dev<ConfigurationGetRequest>(c, [&](auto& q, const MetadataPtr& md) -> Error {
         auto r = c.h.ConfigurationGet(c.ctx, md, q.index());
         if (!r) return r.error();
         auto& resp = c.Reply<ConfigurationGetResponse>();
         // A null result is a success without a value: the reply goes out with the field unset,
         // which the cloud can tell from a value that is present but zero.
         if (*r) *resp.mutable_value() = **r;
         return {};
       });
     }},
    {"Configuration/ConfigurationSet",
     [](Call& c) {
       return Dev<ConfigurationSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<ConfigurationSetResponse>(
             c, c.h.ConfigurationSet(c.ctx, md, q.index(), q.value()));
       });
     }},
    {"Thermostat/ThermostatModeSet",
     [](Call& c) {
       return Dev<ThermostatModeSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<ThermostatResponse>(c, c.h.ThermostatModeSet(c.ctx, md, q.mode()));
       });
     }},
    {"Thermostat/ThermostatModeSupGet",
     [](Call& c) {
       return Dev<ThermostatModeSupGetRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.ThermostatModeSupGet(c.ctx, md);
         if (!r) return r.error();
         auto& resp = c.Reply<ThermostatModeSupGetResponse>();
         for (auto m : *r) resp.add_modes(m);
         return {};
       });
     }},
    {"Thermostat/ThermostatSetpointSet",
     [](Call& c) {
       return Dev<ThermostatSetpointSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         // A missing setpoint is passed as nullptr, which lets the command tell it from a setpoint
         // of zero. The pointer leads into the request message, which Execute keeps alive until
         // the handler has returned.
         return Empty<ThermostatResponse>(
             c, c.h.ThermostatSetpointSet(c.ctx, md, q.type(),
                                          q.has_setpoint() ? &q.setpoint() : nullptr));
       });
     }},
    {"Thermostat/ThermostatFanModeSet",
     [](Call& c) {
       return Dev<ThermostatFanModeSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<ThermostatResponse>(c, c.h.ThermostatFanModeSet(c.ctx, md, q.fan_mode()));
       });
     }},
    {"Devices/DevicesList",
     [](Call& c) -> Error {
       auto r = c.h.DevicesList(c.ctx);
       if (!r) return r.error();
       driver::Adopt(c.Reply<DevicesListResponse>().mutable_devices(), *r);
       return {};
     }},
    {"Firmware/FirmwareUpload",
     [](Call& c) -> Error {
       const auto& q = c.Req<FirmwareChunk>();
       // Each chunk is a request of its own with its own ack, and nothing about the transfer is
       // kept here between calls; the index goes along with the bytes to the command layer. The
       // regular lane runs the chunks one by one in arrival order. The end comes as a request with
       // IsEOF set, which Execute gives to the second handler.
       auto r = c.h.FirmwareUpload(c.ctx, q.data(), q.index());
       if (!r) return r.error();
       c.Reply<FirmwareChunkAck>() = *r;
       return {};
     },
     [](Call& c) { return EndOfStream(c, c.h.FirmwareUploadEOF(c.ctx)); }},
    {"Firmware/FirmwareUpgrade",
     [](Call& c) -> Error {
       const auto& q = c.Req<FirmwareUpgradeRequest>();
       auto r = c.h.FirmwareUpgrade(c.ctx, q.filename(), q.sha256());
       if (!r) return r.error();
       c.Reply<FirmwareUpgradeAck>() = *r;
       return {};
     },
     [](Call& c) { return EndOfStream(c, c.h.FirmwareUpgradeEOF(c.ctx)); }},
    {"FirmwareService/FirmwareUpdate",
     [](Call& c) {
       // The service name is part of the key, so Firmware and FirmwareService are separate
       // families that share no rows.
       return Empty<FirmwareUpdateResponse>(
           c, c.h.FirmwareUpdate(c.ctx, c.Req<FirmwareUpdateRequest>().version()));
     }},
    {"FirmwareService/FirmwareLatestVersion",
     [](Call& c) -> Error {
       auto r = c.h.FirmwareLatestVersion(c.ctx);
       if (!r) return r.error();
       c.Reply<FirmwareLatestVersionResponse>().set_version(*r);
       return {};
     }},
    {"Gateway/Reboot", [](Call& c) { return Empty<RebootResponse>(c, c.h.Reboot(c.ctx)); }},
    {"Gateway/Restart",
     [](Call& c) {
       return Empty<RestartResponse>(c, c.h.Restart(c.ctx, c.Req<RestartRequest>().name()));
     }},
    {"Gateway/StartSupport",
     [](Call& c) { return Empty<SupportResponse>(c, c.h.StartSupport(c.ctx)); }},
    {"Gateway/StopSupport",
     [](Call& c) { return Empty<SupportResponse>(c, c.h.StopSupport(c.ctx)); }},
    {"Info/Info",
     [](Call& c) -> Error {
       auto r = c.h.Info(c.ctx);
       if (!r) return r.error();
       commands::FillInfoResponse(std::move(*r), c.Reply<InfoResponse>());
       return {};
     }},
    {"Level/LevelGet",
     [](Call& c) {
       return Dev<LevelRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         // LevelGet and LevelGetStep use the same request and response types and put their result
         // into the same value field; which of them was asked for is told only by the method text.
         auto r = c.h.LevelGet(c.ctx, md);
         if (!r) return r.error();
         c.Reply<LevelGetResponse>().set_value(*r);
         return {};
       });
     }},
    {"Level/LevelGetStep",
     [](Call& c) {
       return Dev<LevelRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.LevelGetStep(c.ctx, md);
         if (!r) return r.error();
         c.Reply<LevelGetResponse>().set_value(*r);
         return {};
       });
     }},
    {"Level/LevelSet",
     [](Call& c) {
       return Dev<LevelSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<LevelResponse>(c, c.h.LevelSet(c.ctx, md, q.value()));
       });
     }},
    {"Level/LevelUp", [](Call& c) { return LevelStep(c, &commands::Handler::LevelUp); }},
    {"Level/LevelDown", [](Call& c) { return LevelStep(c, &commands::Handler::LevelDown); }},
    {"Level/LevelIncrease",
     [](Call& c) { return LevelStep(c, &commands::Handler::LevelIncrease); }},
    {"Level/LevelDecrease",
     [](Call& c) { return LevelStep(c, &commands::Handler::LevelDecrease); }},
    {"Lock/LockSet",
     [](Call& c) {
       return Dev<LockSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<LockResponse>(c, c.h.LockSet(c.ctx, md, q.mode()));
       });
     }},
    {"Meter/MeterGet",
     [](Call& c) {
       return Dev<MeterGetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         // The wanted unit goes to the command, while the unit in the reply is the one the reading
         // came with.
         return Reading<MeterGetResponse>(c, c.h.MeterGet(c.ctx, md, q.unit()));
       });
     }},
    {"Meter/MeterReset",
     [](Call& c) {
       return Dev<MeterResetRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<MeterResetResponse>(c, c.h.MeterReset(c.ctx, md));
       });
     }},
    {"RollerShutter/RollerShutterOpen",
     [](Call& c) {
       // Open, close and set share one response type, and open and close share the request type as
       // well; set has its own, because it carries a level.
       return Dev<RollerShutterRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<RollerShutterResponse>(c, c.h.RollerShutterOpen(c.ctx, md));
       });
     }},
    {"RollerShutter/RollerShutterClose",
     [](Call& c) {
       return Dev<RollerShutterRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<RollerShutterResponse>(c, c.h.RollerShutterClose(c.ctx, md));
       });
     }},
    {"RollerShutter/RollerShutterSet",
     [](Call& c) {
       return Dev<RollerShutterSetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<RollerShutterResponse>(c, c.h.RollerShutterSet(c.ctx, md, q.level()));
       });
     }},
    {"Siren/SirenGetTones",
     [](Call& c) {
       return Dev<SirenGetTonesRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.SirenGetTones(c.ctx, md);
         if (!r) return r.error();
         CopyAll(c.Reply<SirenGetTonesResponse>().mutable_tones(), *r);
         return {};
       });
     }},
    {"Siren/SirenPlayTone",
     [](Call& c) {
       return Dev<SirenPlayToneRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<SirenPlayToneResponse>(c, c.h.SirenPlayTone(c.ctx, md, q.tone_index()));
       });
     }},
    {"Siren/SirenPlayDefaultTone",
     [](Call& c) {
       return Dev<SirenPlayDefaultToneRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<SirenPlayDefaultToneResponse>(c, c.h.SirenPlayDefaultTone(c.ctx, md));
       });
     }},
    {"Siren/SirenGetDefaultTone",
     [](Call& c) {
       return Dev<SirenGetDefaultToneRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.SirenGetDefaultTone(c.ctx, md);
         if (!r) return r.error();
         auto& resp = c.Reply<SirenGetDefaultToneResponse>();
         // As in ConfigurationGet, null means success without a tone, and the field stays unset.
         // Without this test the copy would go through a null pointer.
         if (*r) *resp.mutable_tone() = **r;
         return {};
       });
     }},
    {"Siren/SirenSetDefaultTone",
     [](Call& c) {
       return Dev<SirenSetDefaultToneRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<SirenSetDefaultToneResponse>(
             c, c.h.SirenSetDefaultTone(c.ctx, md, q.tone_index()));
       });
     }},
    {"Siren/SirenGetVolume",
     [](Call& c) {
       return Dev<SirenGetVolumeRequest>(c, [&](auto&, const MetadataPtr& md) -> Error {
         auto r = c.h.SirenGetVolume(c.ctx, md);
         if (!r) return r.error();
         c.Reply<SirenGetVolumeResponse>().set_volume(*r);
         return {};
       });
     }},
    {"Siren/SirenSetVolume",
     [](Call& c) {
       return Dev<SirenSetVolumeRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<SirenSetVolumeResponse>(c, c.h.SirenSetVolume(c.ctx, md, q.volume()));
       });
     }},
    {"Switch/SwitchOn",
     [](Call& c) {
       return Dev<SwitchRequest>(c, [&](auto&, const MetadataPtr& md) {
         // A typical device method, traced: Dev converts the address, SwitchOn runs, Empty leaves
         // a SwitchResponse in the call, and Execute sends it as one DATA reply without EOF. If
         // SwitchOn fails, the reply is one ERROR with its text.
         return Empty<SwitchResponse>(c, c.h.SwitchOn(c.ctx, md));
       });
     }},
    {"Switch/SwitchOff",
     [](Call& c) {
       return Dev<SwitchRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<SwitchResponse>(c, c.h.SwitchOff(c.ctx, md));
       });
     }},
    {"Temperature/TemperatureGet",
     [](Call& c) {
       return Dev<TemperatureGetRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Reading<TemperatureGetResponse>(c, c.h.TemperatureGet(c.ctx, md, q.refresh()));
       });
     }},
    {"WiFi/WiFiQuery",
     [](Call& c) -> Error {
       auto r = c.h.WiFiQuery(c.ctx);
       if (!r) return r.error();
       auto& resp = c.Reply<WiFiQueryResponse>();
       // Null interfaces are left out of the copy. The timestamp is set in any case, so a reply
       // without interfaces still has one.
       CopyAll(resp.mutable_interfaces(), r->Interfaces);
       *resp.mutable_timestamp() = schemautil::ToTimestamp(r->Timestamp);
       return {};
     }},
    {"WiFi/WiFiScan",
     [](Call& c) -> Error {
       auto r = c.h.WiFiScan(c.ctx);
       if (!r) return r.error();
       CopyAll(c.Reply<WiFiScanResponse>().mutable_bsss(), *r);
       return {};
     }},
    {"WiFi/WiFiConnect",
     [](Call& c) {
       const auto& q = c.Req<WiFiConnectRequest>();
       return Empty<WiFiConnectResponse>(c, c.h.WiFiConnect(c.ctx, q.ssid(), q.psk()));
     }},
    {"Zigbee/ZigbeeInclude",
     [](Call& c) -> Error {
       auto r = c.h.ZigbeeInclude(c.ctx);
       if (!r) return r.error();
       // Inclusion here gives a single reply, sent once the command has returned, unlike
       // ZWaveInclude, which answers with a stream.
       CopyAll(c.Reply<ZigbeeIncludeResponse>().mutable_devices(), *r);
       return {};
     }},
    {"Zigbee/ZigbeeExclude",
     [](Call& c) {
       // The protobuf metadata goes to the command as it is, without Dev's conversion, so Dev's
       // address error cannot arise here. When the field is absent, metadata() gives the default
       // message with empty fields.
       return Empty<ZigbeeExcludeResponse>(
           c, c.h.ZigbeeExclude(c.ctx, c.Req<ZigbeeExcludeRequest>().metadata()));
     }},
    {"Zigbee/ZigbeeGetNodes",
     [](Call& c) -> Error {
       auto r = c.h.ZigbeeGetNodes(c.ctx);
       if (!r) return r.error();
       CopyAll(c.Reply<ZigbeeNodesResponse>().mutable_nodes(), *r);
       return {};
     }},
    {"ZWave/ZWaveInclude",
     [](Call& c) { return ZWaveInclude(c, c.Req<ZWaveIncludeRequest>().secure()); }},
    {"ZWave/ZWaveExclude", [](Call& c) { return ZWaveExclude(c); }},
    {"ZWave/ZWaveAbort",
     [](Call& c) { return Empty<ZWaveAbortResponse>(c, c.h.ZWaveAbort(c.ctx)); }},
    {"ZWave/ZWaveReadNodes",
     [](Call& c) -> Error {
       auto r = c.h.ZWaveReadNodes(c.ctx);
       if (!r) return r.error();
       CopyAll(c.Reply<ZWaveNodesResponse>().mutable_nodes(), *r);
       return {};
     }},
    {"ZWave/ZWaveReadNode",
     [](Call& c) -> Error {
       auto r = c.h.ZWaveReadNode(c.ctx, c.Req<ZWaveNodeRequest>().node_id());
       if (!r) return r.error();
       auto& resp = c.Reply<ZWaveNodeResponse>();
       // A null node gives a successful reply with the node field unset, so the cloud has to test
       // for its presence.
       if (*r) *resp.mutable_node() = **r;
       return {};
     }},
    {"ZWave/ZWaveUpdate",
     [](Call& c) { return Statuses<ZWaveUpdateStatus>(c, c.h.ZWaveUpdate(c.ctx)); }},
    {"ZWave/ZWaveUpdateNode",
     [](Call& c) {
       // Unlike ZWaveUpdate above, which streams statuses, the update of one node gives one empty
       // response after the command returns.
       return Empty<ZWaveUpdateNodeResponse>(
           c, c.h.ZWaveUpdateNode(c.ctx, c.Req<ZWaveUpdateNodeRequest>().node_id()));
     }},
    {"ZWave/ZWaveReset",
     [](Call& c) { return Empty<ZWaveResetResponse>(c, c.h.ZWaveReset(c.ctx)); }},
    {"ZWave/ZWaveListEntries",
     [](Call& c) -> Error {
       auto r = c.h.ZWaveListEntries(c.ctx);
       if (!r) return r.error();
       CopyAll(c.Reply<ZWaveListEntriesResponse>().mutable_entries(), *r);
       return {};
     }},
    {"ZWave/ZWaveAddEntry",
     [](Call& c) {
       const auto& q = c.Req<ZWaveAddEntryRequest>();
       std::vector<driver::Ptr<ZWaveProvisioningInfo>> infos;
       // Each entry is copied into a message of its own, so the pointers stay valid if the command
       // layer keeps them after the request is gone. The order is the request's, and a request
       // without info gives an empty vector.
       for (const auto& i : q.info()) infos.push_back(std::make_shared<ZWaveProvisioningInfo>(i));
       return Empty<ZWaveAddEntryResponse>(c, c.h.ZWaveAddEntry(c.ctx, q.dsk(), infos));
     }},
    {"ZWave/ZWaveRemoveEntry",
     [](Call& c) {
       return Empty<ZWaveRemoveEntryResponse>(
           c, c.h.ZWaveRemoveEntry(c.ctx, c.Req<ZWaveRemoveEntryRequest>().dsk()));
     }},
    {"ZWave/ZWaveNotificationItems",
     [](Call& c) -> Error {
       const auto& q = c.Req<ZWaveNotificationItemsRequest>();
       auto r = c.h.ZWaveNotificationItems(c.ctx, q.node_id(), q.ep_id(), q.index());
       if (!r) return r.error();
       auto& resp = c.Reply<ZWaveNotificationItemsResponse>();
       for (int32_t i : *r) resp.add_items(i);
       return {};
     }},
    {"ZWave/ZWaveTest", Deprecated},
    {"ZWave/ZWaveHeal", Deprecated},
    {"ZWave/ZWaveReplaceFailed", Deprecated},
    {"ZWave/ZWaveRemoveFailed",
     [](Call& c) {
       return Empty<ZWaveRemoveFailedResponse>(
           c, c.h.ZWaveRemoveFailed(c.ctx, c.Req<ZWaveRemoveFailedRequest>().node_id()));
     }},
    {"ZWave/ZWaveHealthCheck",
     [](Call& c) { return Statuses<ZWaveHealthCheckStatus>(c, c.h.ZWaveHealthCheck(c.ctx)); }},
    {"CarbonMonoxideService/CarbonMonoxideGet",
     [](Call& c) {
       return Dev<CarbonMonoxideGetRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Reading<CarbonMonoxideGetResponse>(c, c.h.CarbonMonoxideGet(c.ctx, md));
       });
     }},
    {"BLEService/EnableAdvertising",
     [](Call& c) { return Empty<AdvertisingResponse>(c, c.h.EnableAdvertising(c.ctx)); }},
    {"BLEService/DisableAdvertising",
     [](Call& c) { return Empty<AdvertisingResponse>(c, c.h.DisableAdvertising(c.ctx)); }},
    {"UltravioletService/UltravioletGet",
     [](Call& c) {
       return Dev<UltravioletGetRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Reading<UltravioletGetResponse>(c, c.h.UltravioletGet(c.ctx, md));
       });
     }},
    {"RemoteService/KeyUp",
     [](Call& c) {
       return Dev<RemoteRequest>(c, [&](auto& q, const MetadataPtr& md) {
         // KeyUp and KeyDown share the request and response types, so the direction is told only
         // by the method text; each is a request of its own, and nothing here pairs them.
         return Empty<RemoteResponse>(c, c.h.KeyUp(c.ctx, md, q.key()));
       });
     }},
    {"RemoteService/KeyDown",
     [](Call& c) {
       return Dev<RemoteRequest>(c, [&](auto& q, const MetadataPtr& md) {
         return Empty<RemoteResponse>(c, c.h.KeyDown(c.ctx, md, q.key()));
       });
     }},
    {"GateService/GateOpen",
     [](Call& c) {
       return Dev<GateRequest>(c, [&](auto&, const MetadataPtr& md) {
         // The three gate methods take the same request type and answer with the same empty
         // GateResponse, which says only that the command returned without error.
         return Empty<GateResponse>(c, c.h.GateOpen(c.ctx, md));
       });
     }},
    {"GateService/GateClose",
     [](Call& c) {
       return Dev<GateRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<GateResponse>(c, c.h.GateClose(c.ctx, md));
       });
     }},
    {"GateService/GateCycle",
     [](Call& c) {
       return Dev<GateRequest>(c, [&](auto&, const MetadataPtr& md) {
         return Empty<GateResponse>(c, c.h.GateCycle(c.ctx, md));
       });
     }},
    {"StatusService/StatusCheck",
     [](Call& c) { return Empty<StatusCheckResponse>(c, c.h.StatusCheck(c.ctx)); }},
};

}  // namespace

std::span<const MethodRow> Methods() { return kMethods; }

// Compares the whole text, case included, row after row: "Switch/SwitchOn" is found,
// "switch/switchon" is not. The returned pointer leads into the static table, so it stays valid
// and needs no release. A nullptr makes Execute answer with the unknown method error.
const MethodRow* FindMethod(std::string_view method) {
  for (const auto& row : kMethods) {
    if (row.Method == method) return &row;
  }
  return nullptr;
}

}  // namespace hubwarden::cloud
