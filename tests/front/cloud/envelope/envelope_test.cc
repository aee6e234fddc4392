// The envelope's cases, checked against the services' descriptors and against the
// numbering the cloud uses, which follows the block rule with exceptions (block 9 holds
// two services, ZWave skips 2105 and 2106 and puts ZWaveReadNode last at 2119).
#include "front/cloud/envelope.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ostrelpb/reports.pb.h"
#include "ostrelpb/switch.pb.h"
#include "ostrelpb/wifi.pb.h"
#include "schema/register.h"
#include "support/assert_ok.h"

namespace hubwarden::envelope {
namespace {

namespace pb = google::protobuf;

// Method text -> case number, as the cloud numbers them.
const std::map<std::string, int> kCaseNumbers = {
    {"Addon/AddonList", 1},
    {"Addon/AddonAddThermostat", 2},
    {"Admin/WalkNodes", 101},
    {"Admin/ReadLogs", 102},
    {"Admin/FollowLogs", 103},
    {"Battery/BatteryGet", 401},
    {"Color/ColorSet", 501},
    {"Configuration/ConfigurationList", 601},
    {"Configuration/ConfigurationGet", 602},
    {"Configuration/ConfigurationSet", 603},
    {"Thermostat/ThermostatModeSet", 701},
    {"Thermostat/ThermostatModeSupGet", 702},
    {"Thermostat/ThermostatSetpointSet", 703},
    {"Thermostat/ThermostatFanModeSet", 704},
    {"Devices/DevicesList", 801},
    {"Firmware/FirmwareUpload", 901},
    {"Firmware/FirmwareUpgrade", 902},
    {"FirmwareService/FirmwareUpdate", 903},
    {"FirmwareService/FirmwareLatestVersion", 904},
    {"Gateway/Reboot", 1001},
    {"Gateway/Restart", 1002},
    {"Gateway/StartSupport", 1003},
    {"Gateway/StopSupport", 1004},
    {"Info/Info", 1101},
    {"Level/LevelGet", 1201},
    {"Level/LevelGetStep", 1202},
    {"Level/LevelSet", 1203},
    {"Level/LevelUp", 1204},
    {"Level/LevelDown", 1205},
    {"Level/LevelIncrease", 1206},
    {"Level/LevelDecrease", 1207},
    {"Lock/LockSet", 1301},
    {"Meter/MeterGet", 1401},
    {"Meter/MeterReset", 1402},
    {"RollerShutter/RollerShutterOpen", 1501},
    {"RollerShutter/RollerShutterClose", 1502},
    {"RollerShutter/RollerShutterSet", 1503},
    {"Siren/SirenGetTones", 1601},
    {"Siren/SirenPlayTone", 1602},
    {"Siren/SirenPlayDefaultTone", 1603},
    {"Siren/SirenGetDefaultTone", 1604},
    {"Siren/SirenSetDefaultTone", 1605},
    {"Siren/SirenGetVolume", 1606},
    {"Siren/SirenSetVolume", 1607},
    {"Switch/SwitchOn", 1701},
    {"Switch/SwitchOff", 1702},
    {"Temperature/TemperatureGet", 1801},
    {"WiFi/WiFiQuery", 1901},
    {"WiFi/WiFiScan", 1902},
    {"WiFi/WiFiConnect", 1903},
    {"Zigbee/ZigbeeInclude", 2001},
    {"Zigbee/ZigbeeExclude", 2002},
    {"Zigbee/ZigbeeGetNodes", 2003},
    {"ZWave/ZWaveInclude", 2101},
    {"ZWave/ZWaveExclude", 2102},
    {"ZWave/ZWaveAbort", 2103},
    {"ZWave/ZWaveReadNodes", 2104},
    {"ZWave/ZWaveUpdate", 2107},
    {"ZWave/ZWaveUpdateNode", 2108},
    {"ZWave/ZWaveReset", 2109},
    {"ZWave/ZWaveListEntries", 2110},
    {"ZWave/ZWaveAddEntry", 2111},
    {"ZWave/ZWaveRemoveEntry", 2112},
    {"ZWave/ZWaveNotificationItems", 2113},
    {"ZWave/ZWaveTest", 2114},
    {"ZWave/ZWaveHeal", 2115},
    {"ZWave/ZWaveReplaceFailed", 2116},
    {"ZWave/ZWaveRemoveFailed", 2117},
    {"ZWave/ZWaveHealthCheck", 2118},
    {"ZWave/ZWaveReadNode", 2119},
    {"CarbonMonoxideService/CarbonMonoxideGet", 2201},
    {"BLEService/EnableAdvertising", 2301},
    {"BLEService/DisableAdvertising", 2302},
    {"UltravioletService/UltravioletGet", 2401},
    {"RemoteService/KeyUp", 2501},
    {"RemoteService/KeyDown", 2502},
    {"GateService/GateOpen", 2601},
    {"GateService/GateClose", 2602},
    {"GateService/GateCycle", 2603},
    {"StatusService/StatusCheck", 2701},
};

TEST(Envelope, TableBuildsFromThePool) {
  // Build returns either the table or an error, so a mismatch between services and data messages
  // can be reported with its text. The 80 operations are the 80 rows of kCaseNumbers.
  auto t = Table::Build();
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->operations().size(), 80u);
}

// Every method of every API service except HeartbeatStart and Subscribe has a case in
// both data messages, named like the method, numbered as the cloud expects, of the
// method's request and response types; and the data messages have no other field.
TEST(Envelope, EveryMethodHasItsCase) {
  // Registers the schema files before the pool is searched for them by name; the loop then
  // requires each listed file to be found.
  schema::AddSchemaFiles();
  const auto* pool = pb::DescriptorPool::generated_pool();
  const auto* req = ostrelpb::CommandRequestData::descriptor();
  const auto* rep = ostrelpb::CommandReplyData::descriptor();
  // Collects the case numbers as a set, so a number used by two methods would leave it smaller
  // than the count of methods.
  std::set<int> seen;
  int cases = 0;
  for (auto file_name : schema::SchemaFiles()) {
    const auto* file = pool->FindFileByName(std::string(file_name));
    ASSERT_NE(file, nullptr);
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* svc = file->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        const auto* rpc = svc->method(m);
        // The text uses the service's short name without its package, as in Switch/SwitchOn.
        std::string text = svc->name() + "/" + rpc->name();
        SCOPED_TRACE(text);
        // These two methods must be absent in three places: the request data, the reply data and
        // the table. They are skipped before the counter, so they do not belong to the 80.
        if (text == "Heartbeat/HeartbeatStart" || text == "Reports/Subscribe") {
          EXPECT_EQ(req->FindFieldByName(rpc->name()), nullptr);
          EXPECT_EQ(rep->FindFieldByName(rpc->name()), nullptr);
          EXPECT_EQ(Table::Get().Find(text), nullptr);
          continue;
        }
        ++cases;
        auto want = kCaseNumbers.find(text);
        // A method newly added to a service stops the test here until kCaseNumbers has a row for
        // it.
        ASSERT_NE(want, kCaseNumbers.end()) << "method has no expected case number";
        // The field is found by the method's name alone, without the service. Method names
        // therefore have to be unique across all services that have cases, or two methods would
        // claim one field.
        const auto* rq = req->FindFieldByName(rpc->name());
        const auto* rp = rep->FindFieldByName(rpc->name());
        ASSERT_NE(rq, nullptr);
        ASSERT_NE(rp, nullptr);
        EXPECT_EQ(rq->number(), want->second);
        EXPECT_EQ(rp->number(), want->second);
        // Comparing descriptor pointers is enough, because a pool holds one descriptor for each
        // type.
        EXPECT_EQ(rq->message_type(), rpc->input_type());
        EXPECT_EQ(rp->message_type(), rpc->output_type());
        // The real containing oneof leaves out the synthetic ones protobuf makes for optional
        // fields, so a field that is merely optional would give null here.
        ASSERT_NE(rq->real_containing_oneof(), nullptr);
        EXPECT_EQ(rq->real_containing_oneof()->name(), "data");
        ASSERT_NE(rp->real_containing_oneof(), nullptr);
        EXPECT_EQ(rp->real_containing_oneof()->name(), "data");
        seen.insert(want->second);

        const Operation* op = Table::Get().Find(text);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->RPC, rpc);
        EXPECT_EQ(op->RequestCase, rq);
        EXPECT_EQ(op->ReplyCase, rp);
        EXPECT_EQ(op->number(), want->second);
        // Both lookups must lead to the same Operation object, not just to equal ones.
        EXPECT_EQ(Table::Get().FindByNumber(want->second), op);
      }
    }
  }
  // The counts close the check in the other direction. The loop proves that each method has a
  // field of its name; 80 distinct numbers and 80 fields in each message then leave no room for a
  // field without a method.
  EXPECT_EQ(cases, 80);
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_EQ(req->field_count(), 80);
  EXPECT_EQ(rep->field_count(), 80);
  EXPECT_EQ(req->oneof_decl_count(), 1);
  EXPECT_EQ(rep->oneof_decl_count(), 1);
  EXPECT_EQ(ostrelpb::CommandRequestData::descriptor()->reserved_range_count(), 0);
}

TEST(Envelope, StreamKinds) {
  const auto& t = Table::Get();
  // Lists just the streaming methods; an operation not found here is expected to be unary. A new
  // streaming method needs an entry, or the loop below fails on it.
  std::map<std::string, Kind> streams = {
      {"Admin/WalkNodes", Kind::kServerStream},
      {"Admin/ReadLogs", Kind::kServerStream},
      {"Admin/FollowLogs", Kind::kServerStream},
      {"ZWave/ZWaveInclude", Kind::kServerStream},
      {"ZWave/ZWaveExclude", Kind::kServerStream},
      {"ZWave/ZWaveUpdate", Kind::kServerStream},
      {"ZWave/ZWaveHealthCheck", Kind::kServerStream},
      {"Firmware/FirmwareUpload", Kind::kBidiStream},
      {"Firmware/FirmwareUpgrade", Kind::kBidiStream},
  };
  for (const auto& op : t.operations()) {
    SCOPED_TRACE(op.Method);
    auto it = streams.find(op.Method);
    EXPECT_EQ(op.kind(), it == streams.end() ? Kind::kUnary : it->second);
  }
}

// Lookup is by exact text: a leading slash, the package name, other letter case, a trailing space
// or a missing service each give null. So does a method under the wrong service: FirmwareUpdate
// belongs to FirmwareService, not to Firmware.
TEST(Envelope, UnknownMethodTexts) {
  for (const char* text :
       {"", "/ostrelpb.Switch/SwitchOn", "ostrelpb.Switch/SwitchOn", "switch/switchon",
        "Switch/switchOn", "Switch/SwitchOn ", "SwitchOn", "Heartbeat/HeartbeatStart",
        "Reports/Subscribe", "Firmware/FirmwareUpdate", "Status/StatusCheck"}) {
    EXPECT_EQ(Table::Get().Find(text), nullptr) << text;
  }
  // The numbers probe the edges of the blocks: 3, 905, 2120 and 2702 come right after the last
  // case of theirs, 201 and 301 lie in blocks without cases, and 2105 and 2106 are the gap inside
  // ZWave.
  for (int n : {0, 3, 201, 301, 905, 2105, 2106, 2120, 2702}) {
    EXPECT_EQ(Table::Get().FindByNumber(n), nullptr) << n;
  }
}

TEST(Envelope, ServicesTheLocalApiDoesNotServeHaveCases) {
  const auto* status = Table::Get().Find("StatusService/StatusCheck");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->number(), 2701);
  const auto* gate = Table::Get().Find("GateService/GateCycle");
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->number(), 2603);
  // The type's full name includes the package, unlike the method text used for the lookup.
  EXPECT_EQ(gate->request_type()->full_name(), "ostrelpb.GateRequest");
}

TEST(Envelope, PayloadReplacesTheDataCase) {
  const auto* op = Table::Get().Find("Switch/SwitchOn");
  ASSERT_NE(op, nullptr);
  ostrelpb::CommandRequest req;
  req.set_method("Switch/SwitchOn");
  // Node 5 goes in the data case and node 7 later in the payload, so the node id tells which
  // source was decoded.
  req.mutable_data()->mutable_switchon()->mutable_metadata()->mutable_zwave()->set_node_id(5);

  auto from_data = RequestMessage(*op, req);
  ASSERT_TRUE(from_data.has_value());
  // The cast succeeds only if the message is an object of the generated class; a dynamic message
  // with the same descriptor would give null.
  auto* sw = dynamic_cast<ostrelpb::SwitchRequest*>(from_data->get());
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->metadata().zwave().node_id(), 5);

  ostrelpb::SwitchRequest other;
  other.mutable_metadata()->mutable_zwave()->set_node_id(7);
  // The data case stays set in the request, so both sources are present and the payload has to
  // win: 7 is expected, not 5.
  req.set_payload(other.SerializeAsString());
  auto from_payload = RequestMessage(*op, req);
  ASSERT_TRUE(from_payload.has_value());
  EXPECT_EQ(dynamic_cast<ostrelpb::SwitchRequest&>(**from_payload).metadata().zwave().node_id(), 7);

  // No case and no payload: the empty request.
  ostrelpb::CommandRequest bare;
  // The request does not even name a method, since the operation passed in decides the type of the
  // result.
  auto empty = RequestMessage(*op, bare);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->ByteSizeLong(), 0u);
}

TEST(Envelope, PayloadThatDoesNotDecodeGivesTheFixedText) {
  const auto* op = Table::Get().Find("Switch/SwitchOn");
  ASSERT_NE(op, nullptr);
  // A length-delimited field 1 that claims more bytes than follow, and a bare tag.
  for (std::string bad : {std::string("\x0a\x05\x01", 3), std::string("\x0a", 1),
                          std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}) {
    // The byte 0a is the tag of field 1 with wire type 2 (1 * 8 + 2 = 10); in the first input it
    // announces five bytes and one follows. The third input starts with ten bytes that all have
    // the continuation bit set, while a varint may have ten bytes at most.
    auto r = DecodePayload(*op, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrDecode));
    // The message is the fixed text exactly, whichever way the bytes are broken, so callers can
    // pass it on or compare it.
    EXPECT_EQ(r.error().Message(), kDecodeErrorText);
    ostrelpb::CommandRequest req;
    req.set_payload(bad);
    // A payload that is present but broken is an error here too; it does not fall back to the
    // empty request.
    auto r2 = RequestMessage(*op, req);
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(Is(r2.error(), kErrDecode));
  }
}

TEST(Envelope, SetReplyDataChecksTheType) {
  const auto* op = Table::Get().Find("WiFi/WiFiQuery");
  ASSERT_NE(op, nullptr);
  ostrelpb::CommandReplyData out;
  ostrelpb::WiFiQueryResponse resp;
  resp.add_interfaces()->set_name("wlan0");
  // The operation's reply case selects the field that is filled, so the caller names no field
  // itself.
  EXPECT_OK(SetReplyData(*op, resp, out));
  EXPECT_EQ(out.data_case(), ostrelpb::CommandReplyData::kWiFiQuery);
  EXPECT_EQ(out.wifiquery().interfaces(0).name(), "wlan0");

  ostrelpb::SwitchResponse wrong;
  // An Error converts to true when it holds one, so this expects a refusal: a SwitchResponse is
  // not the reply type of WiFiQuery.
  EXPECT_TRUE(SetReplyData(*op, wrong, out));
}

TEST(Envelope, UnknownCaseNumbersDecodeAsUnknownFields) {
  // Field 2105 (not assigned) and 301 (block 3 is empty), each an empty message.
  const std::string wire("\xca\x83\x01\x00\xea\x12\x00", 7);
  // The tag of field 2105 is 2105 * 8 + 2 = 16842, as a varint ca 83 01; that of field 301 is
  // 2410, or ea 12. Each is followed by length 0. The explicit length 7 is needed above because a
  // string built from the literal alone would end at the first zero byte.
  ostrelpb::CommandRequestData data;
  ASSERT_TRUE(data.ParseFromString(wire));
  // Unknown fields do not select a case, so such a request looks like one without data.
  EXPECT_EQ(data.data_case(), ostrelpb::CommandRequestData::DATA_NOT_SET);
  // Protobuf keeps unknown fields and writes them out again, so the bytes survive the round trip
  // unchanged.
  EXPECT_EQ(data.SerializeAsString(), wire);
}

}  // namespace
}  // namespace hubwarden::envelope
