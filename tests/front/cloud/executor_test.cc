// The executor over a real nats-server: reply sequences of the method families, the lanes,
// the time limit, the command queue's limit, a malformed envelope and the metric.
#include <gmock/gmock.h>

#include <string>

#include "cloud_fixture.h"
#include "front/cloud/envelope.h"
#include "front/cloud/methods.h"
#include "ostrelpb/admin.pb.h"
#include "ostrelpb/info.pb.h"
#include "ostrelpb/level.pb.h"
#include "ostrelpb/switch.pb.h"
#include "support/subprocess.h"
#include "util/metrics/registry.h"

namespace hubwarden::cloud::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ostrelpb::CommandRequest Req(const std::string& method) {
  ostrelpb::CommandRequest r;
  r.set_method(method);
  return r;
}

// A request whose data case carries `m` (found by the method's operation).
ostrelpb::CommandRequest WithData(const std::string& method, const google::protobuf::Message& m) {
  auto r = Req(method);
  const auto* op = envelope::Table::Get().Find(method);
  EXPECT_NE(op, nullptr) << method;
  r.mutable_data()->GetReflection()->MutableMessage(r.mutable_data(), op->RequestCase)->CopyFrom(m);
  return r;
}

ostrelpb::SwitchRequest ZWaveSwitch(int node) {
  ostrelpb::SwitchRequest s;
  s.mutable_metadata()->mutable_zwave()->set_node_id(node);
  return s;
}

class ExecutorTest : public CloudHome {};

TEST(MethodTable, EveryRowIsAnOperationOfTheEnvelopeInTheTablesOrder) {
  auto rows = Methods();
  ASSERT_EQ(rows.size(), 80u);
  for (const auto& row : rows) {
    EXPECT_NE(envelope::Table::Get().Find(row.Method), nullptr) << row.Method;
    EXPECT_EQ(FindMethod(row.Method), &row);
  }
  EXPECT_EQ(rows.front().Method, "Addon/AddonList");
  EXPECT_EQ(rows[17].Method, "FirmwareService/FirmwareUpdate");
  EXPECT_EQ(rows.back().Method, "StatusService/StatusCheck");
  // Only the two firmware transfers have an end-of-stream handler.
  std::vector<std::string_view> eof;
  for (const auto& row : rows) {
    if (row.EndOfStream) eof.push_back(row.Method);
  }
  EXPECT_THAT(eof, ElementsAre("Firmware/FirmwareUpload", "Firmware/FirmwareUpgrade"));
}

struct SequenceCase {
  const char* name;
  std::function<ostrelpb::CommandRequest()> request;
  std::vector<std::string> types;
  std::string error;  // the ERROR reply's text, when there is one
};

TEST_F(ExecutorTest, ReplySequences) {
  logs_->text = std::string(2500, 'x');
  const std::vector<SequenceCase> cases = {
      {"unknown method",
       [] { return Req("Heartbeat/HeartbeatStart"); },
       {"ACK", "ERROR"},
       "unknown method \"Heartbeat/HeartbeatStart\""},
      {"abort in lower case is no method",
       [] { return Req("zwave/zwaveabort"); },
       {"ACK", "ERROR"},
       "unknown method \"zwave/zwaveabort\""},
      {"bad payload",
       [] {
         auto r = WithData("Switch/SwitchOn", ZWaveSwitch(5));
         r.set_payload("\xff\xff\xff");
         return r;
       },
       {"ACK", "ERROR"},
       std::string(envelope::kDecodeErrorText)},
      {"one-shot", [] { return Req("Info/Info"); }, {"ACK", "DATA"}, ""},
      {"log stream of three chunks",
       [] { return Req("Admin/ReadLogs"); },
       {"ACK", "DATA", "DATA", "DATA", "EOF"},
       ""},
      {"deprecated", [] { return Req("ZWave/ZWaveHeal"); }, {"ACK", "ERROR"}, "deprecated"},
      {"zigbee address",
       [] {
         ostrelpb::SwitchRequest s;
         s.mutable_metadata()->mutable_zigbee()->set_eui64_addr("0011223344556677");
         return WithData("Switch/SwitchOn", s);
       },
       {"ACK", "ERROR"},
       "unsupported device metadata"},
      {"firmware upload end",
       [] {
         auto r = Req("Firmware/FirmwareUpload");
         r.set_type(ostrelpb::REQUEST_TYPE_EOF);
         return r;
       },
       {"ACK", "EOF"},
       ""},
      {"no-ack and no-response options are not looked at",
       [] {
         auto r = WithData("Switch/SwitchOn", ZWaveSwitch(5));
         r.add_options(ostrelpb::REQUEST_OPTION_NOACK);
         r.add_options(ostrelpb::REQUEST_OPTION_NORESPONSE);
         return r;
       },
       {"ACK", "DATA"},
       ""},
      {"switch-on with type EOF is a switch-on",
       [] {
         auto r = WithData("Switch/SwitchOn", ZWaveSwitch(5));
         r.set_type(ostrelpb::REQUEST_TYPE_EOF);
         return r;
       },
       {"ACK", "DATA"},
       ""},
      {"device method without its case: the converter's text",
       [] { return Req("Switch/SwitchOff"); },
       {"ACK", "ERROR"},
       "unsupported device metadata <nil>"},
  };
  StartExecutor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = Send(c.request(), static_cast<int>(c.types.size()));
    EXPECT_EQ(Types(replies), c.types);
    if (!c.error.empty() && !replies.empty()) {
      EXPECT_THAT(replies.back().error().message(), HasSubstr(c.error));
    }
  }
  // The zigbee address never reached a driver; the two switch-ons did.
  EXPECT_EQ(zwave_->Ops(),
            (std::vector<std::string>{"Switch", "Switch.On", "Switch", "Switch.On"}));
}

TEST_F(ExecutorTest, DataRepliesCarryTheOperationsResults) {
  StartExecutor();
  auto info = Send(Req("Info/Info"), 2);
  ASSERT_EQ(info.size(), 2u);
  const auto& r = info[1].data().info();
  EXPECT_EQ(r.common_name(), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(r.version(), "1.2.3");
  EXPECT_EQ(r.git_commit(), "abc1234");
  EXPECT_EQ(r.build_time(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.firmware_version(), "10.3.2");

  // A payload replaces the data case; absent durations are zero.
  ostrelpb::LevelStepRequest step;
  step.mutable_metadata()->mutable_zwave()->set_node_id(4);
  auto req = WithData("Level/LevelUp", step);
  step.mutable_metadata()->mutable_zwave()->set_node_id(9);
  step.SerializeToString(req.mutable_payload());
  EXPECT_EQ(Types(Send(req, 2)), (std::vector<std::string>{"ACK", "DATA"}));
  auto calls = zwave_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "Level.Up");
  EXPECT_EQ(calls.back().device, "zwave(9,0)");
  EXPECT_THAT(calls.back().args, ElementsAre("0s", "0s"));
}

TEST_F(ExecutorTest, AnAbortOvertakesAnInclusionButWaitsBehindAQueuedRequest) {
  zwave_->Hold();
  zwave_->ScriptInclude({});
  StartExecutor();
  auto include = std::async(std::launch::async, [&] { return Send(Req("ZWave/ZWaveInclude"), 2); });
  ASSERT_TRUE(Eventually([&] { return Count(exec_log_, "execute regular request") == 1; }));

  // Nothing waits in front of it: the abort runs at once on its own lane.
  EXPECT_EQ(Types(Send(Req("ZWave/ZWaveAbort"), 2)), (std::vector<std::string>{"ACK", "DATA"}));
  EXPECT_THAT(zwave_->Ops(), ::testing::Contains("Abort"));

  // A switch-on is taken by nobody while the inclusion runs: the receiver waits with it,
  // and a following abort is not even acknowledged.
  auto on = std::async(std::launch::async,
                       [&] { return Send(WithData("Switch/SwitchOn", ZWaveSwitch(5)), 2); });
  ASSERT_TRUE(Eventually([&] { return Count(exec_log_, "process request") == 3; }));
  auto abort = std::async(std::launch::async, [&] { return Send(Req("ZWave/ZWaveAbort"), 2); });
  EXPECT_EQ(abort.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
  EXPECT_EQ(Count(exec_log_, "ack request"), 3);

  zwave_->Release();
  EXPECT_EQ(Types(include.get()), (std::vector<std::string>{"ACK", "EOF"}));
  EXPECT_EQ(Types(on.get()), (std::vector<std::string>{"ACK", "DATA"}));
  EXPECT_EQ(Types(abort.get()), (std::vector<std::string>{"ACK", "DATA"}));
}

TEST_F(ExecutorTest, TheTimeLimitEndsARequestThatHonoursItsContext) {
  zwave_->Hold();
  zwave_->ScriptInclude({});
  exec_->Timeout = std::chrono::milliseconds(300);
  StartExecutor();
  auto replies = Send(Req("ZWave/ZWaveInclude"), 3);
  ASSERT_EQ(Types(replies), (std::vector<std::string>{"ACK", "EOF", "ERROR"}));
  EXPECT_EQ(replies[2].error().message(), "context deadline exceeded");
  zwave_->Release();
}

TEST_F(ExecutorTest, BeyondSixteenQueuedCommandsAreDroppedWithoutAck) {
  zwave_->Hold();
  zwave_->ScriptInclude({});
  StartExecutor();
  auto include = std::async(std::launch::async, [&] { return Send(Req("ZWave/ZWaveInclude"), 2); });
  ASSERT_TRUE(Eventually([&] { return Count(exec_log_, "execute regular request") == 1; }));
  std::string bytes;
  WithData("Switch/SwitchOn", ZWaveSwitch(5)).SerializeToString(&bytes);
  // One is taken by the receiver (waiting at the busy lane), at most 16 wait, the rest are
  // dropped (at least 3) without any reply: of the 20, exactly those not dropped are acked.
  hubwarden::testing::PeerPublish(server_->addr(), SubjectCommands(kCloudMac), bytes, 20);
  auto dropped = [&] { return Count(client_log_, "nats error, subj=commands.aa:bb:cc:dd:ee:ff"); };
  ASSERT_TRUE(Eventually([&] { return dropped() >= 3; })) << client_log_->Text();
  zwave_->Release();
  EXPECT_EQ(Types(include.get()), (std::vector<std::string>{"ACK", "EOF"}));
  ASSERT_TRUE(Eventually([&] { return Count(exec_log_, "ack request") == 1 + 20 - dropped(); }));
  EXPECT_LE(Count(exec_log_, "ack request"), 1 + 17);
}

// One bad message from the cloud is logged and left out: the same run answers the next
// command, and the line of its ERROR reply carries the error.
TEST_F(ExecutorTest, AMalformedEnvelopeIsSkippedAndTheNextCommandAnswered) {
  StartExecutor();
  hubwarden::testing::PeerPublish(server_->addr(), SubjectCommands(kCloudMac), "\xff\xff\xff\xff");
  ASSERT_TRUE(Eventually([&] { return Count(exec_log_, "cannot decode request") == 1; }))
      << exec_log_->Text();
  EXPECT_THAT(exec_log_->Text(), HasSubstr(std::string("msg=\"cannot decode request\" err=\"") +
                                           std::string(envelope::kDecodeErrorText)));
  EXPECT_EQ(Types(Send(Req("No/Such"), 2)), (std::vector<std::string>{"ACK", "ERROR"}));
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_THAT(exec_log_->Text(),
              HasSubstr("msg=\"response error\" err=\"unknown method \\\"No/Such\\\"\""));
  EXPECT_EQ(StopExecutor().Message(), "context canceled");
}

// The value of one series in the default registry's text form, 0 before its first sample.
// The registry lives as long as the test program, whose other cases add samples too: a case
// compares the values before and after what it does.
double SeriesValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST_F(ExecutorTest, EveryExecutedRequestIsOneSample) {
  const std::string heal =
      "ostrel_nats_request_duration_seconds_count{error=\"yes\",method=\"ZWave/ZWaveHeal\"}";
  const std::string info =
      "ostrel_nats_request_duration_seconds_count{error=\"no\",method=\"Info/Info\"}";
  const std::string none =
      "ostrel_nats_request_duration_seconds_count{error=\"yes\",method=\"No/Such\"}";
  std::string before = metrics::TextFormat(metrics::Default().Gather());
  StartExecutor();
  (void)Send(Req("ZWave/ZWaveHeal"), 2);
  (void)Send(Req("ZWave/ZWaveHeal"), 2);
  (void)Send(Req("Info/Info"), 2);
  (void)Send(Req("No/Such"), 2);
  std::string text = metrics::TextFormat(metrics::Default().Gather());
  EXPECT_EQ(SeriesValue(text, heal) - SeriesValue(before, heal), 2) << text;
  EXPECT_EQ(SeriesValue(text, info) - SeriesValue(before, info), 1);
  EXPECT_EQ(SeriesValue(text, none) - SeriesValue(before, none), 1);
  EXPECT_THAT(text, HasSubstr("# HELP ostrel_nats_request_duration_seconds Time (in seconds) spent "
                              "executing request."));
  if (hubwarden::testing::HaveProgram("promtool")) {
    std::string path = dir_.File("metrics.txt");
    std::ofstream(path) << text;
    auto r = hubwarden::testing::RunProc({"/bin/sh", "-c", "promtool check metrics < " + path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  } else {
    HW_SKIP_OR_FAIL("missing program promtool");
  }
}

TEST_F(ExecutorTest, StopEndsRunWithTheCancellation) {
  StartExecutor();
  EXPECT_EQ(StopExecutor().Message(), "context canceled");
  StartExecutor();
  EXPECT_EQ(Types(Send(Req("ZWave/ZWaveHeal"), 2)), (std::vector<std::string>{"ACK", "ERROR"}));
}

}  // namespace
}  // namespace hubwarden::cloud::testing
