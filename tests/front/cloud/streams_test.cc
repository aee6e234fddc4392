// The inclusion and exclusion streams: the command layer's events as DATA, the completion
// as EOF, the call's failure after it.
#include <gmock/gmock.h>

#include "cloud_fixture.h"
#include "ostrelpb/zwave.pb.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::cloud::testing {
namespace {

ostrelpb::CommandRequest Method(const std::string& m) {
  ostrelpb::CommandRequest r;
  r.set_method(m);
  return r;
}

// Takes a plain function pointer, so only lambdas without captures fit. Calling a mutable_
// accessor is enough to make that step present, even with nothing set inside it.
ostrelpb::ZWaveIncludeStatus Status(void (*set)(ostrelpb::ZWaveIncludeStatus&)) {
  ostrelpb::ZWaveIncludeStatus s;
  set(s);
  return s;
}

class CloudStreamsTest : public CloudHome {};

TEST_F(CloudStreamsTest, InclusionAnswersEveryStepThenEOF) {
  ostrelpb::Device d;
  d.set_name("Lamp");
  d.mutable_metadata()->mutable_zwave()->set_node_id(7);
  d.set_group(ostrelpb::Device_Group_LIGHTS);
  *d.add_capabilities() = *metadatapb::CapabilityProto("switch");
  // The device is added outside the lambda, which could not capture d.
  auto added = Status([](auto& s) { s.mutable_added(); });
  *added.mutable_added()->add_devices() = d;
  zwave_->ScriptInclude({Status([](auto& s) { s.mutable_ready(); }),
                         Status([](auto& s) { s.mutable_found(); }),
                         Status([](auto& s) { s.mutable_progress(); }), added});
  StartExecutor();
  // Without a request message: a non-secure inclusion.
  auto replies = Send(Method("ZWave/ZWaveInclude"), 6);
  // Six replies: the ACK, one DATA for each of the four scripted steps in their order, and the
  // EOF.
  ASSERT_EQ(Types(replies),
            (std::vector<std::string>{"ACK", "DATA", "DATA", "DATA", "DATA", "EOF"}));
  EXPECT_TRUE(replies[1].data().zwaveinclude().has_ready());
  EXPECT_TRUE(replies[2].data().zwaveinclude().has_found());
  EXPECT_TRUE(replies[3].data().zwaveinclude().has_progress());
  const auto& devices = replies[4].data().zwaveinclude().added().devices();
  ASSERT_EQ(devices.size(), 1);
  EXPECT_EQ(devices[0].name(), "Lamp");
  EXPECT_EQ(devices[0].group(), ostrelpb::Device_Group_LIGHTS);
  EXPECT_EQ(devices[0].metadata().zwave().node_id(), 7);
  ASSERT_FALSE(zwave_->Calls().empty());
  EXPECT_EQ(zwave_->Calls()[0].op, "Include");
  // The recorded argument is the secure flag; a request without a message has to arrive at the
  // driver as false.
  EXPECT_THAT(zwave_->Calls()[0].args, ::testing::ElementsAre("false"));
}

TEST_F(CloudStreamsTest, AnAbortedInclusionAnswersEOFThenTheError) {
  zwave_->ScriptInclude({Status([](auto& s) { s.mutable_ready(); })}, Error("aborted"));
  StartExecutor();
  auto replies = Send(Method("ZWave/ZWaveInclude"), 4);
  // The step sent before the failure stands, and EOF still closes the stream. EOF alone therefore
  // does not mean success: an ERROR may follow it.
  ASSERT_EQ(Types(replies), (std::vector<std::string>{"ACK", "DATA", "EOF", "ERROR"}));
  EXPECT_EQ(replies[3].error().message(), "aborted");
}

TEST_F(CloudStreamsTest, ExclusionAnswersTwoRemovedAndSkipsADeviceWithoutZWaveAddress) {
  // Both devices sit on node 4, so the single removed status scripted below has to produce two
  // removed answers, one for each device.
  MakeDevice(home_, "Lamp", 4);
  MakeDevice(home_, "Lamp 2", 4);
  ostrelpb::ZWaveExcludeStatus ready, removed;
  ready.mutable_ready();
  removed.mutable_removed()->mutable_metadata()->set_node_id(4);
  zwave_->ScriptExclude({ready, removed});
  // A device deleted elsewhere meanwhile, without a Z-Wave address: not shown.
  auto other = std::make_shared<core::Device>();
  // The extra event is emitted while the Exclude call is under way, so it falls inside the open
  // stream. If it were answered, one more DATA would stand before the EOF and the list of types
  // would differ.
  zwave_->OnCall([&](const hubwarden::testing::FakeCall& call) {
    if (call.op == "Exclude") {
      events_->Emit(Ctx::Background(),
                    std::make_shared<events::DeviceRemoved>(Time::Now(), home_, other));
    }
  });
  StartExecutor();
  auto replies = Send(Method("ZWave/ZWaveExclude"), 5);
  // Five replies: the ACK, ready, removed twice for node 4, and the EOF.
  ASSERT_EQ(Types(replies), (std::vector<std::string>{"ACK", "DATA", "DATA", "DATA", "EOF"}));
  EXPECT_TRUE(replies[1].data().zwaveexclude().has_ready());
  EXPECT_EQ(replies[2].data().zwaveexclude().removed().metadata().node_id(), 4);
  EXPECT_EQ(replies[3].data().zwaveexclude().removed().metadata().node_id(), 4);
}

TEST_F(CloudStreamsTest, WithoutZWaveTheCommandLayerRefusesAtOnce) {
  // The driver is taken away before the executor starts, so the command finds none from the
  // outset.
  manager_->ZWave = nullptr;
  StartExecutor();
  auto replies = Send(Method("ZWave/ZWaveInclude"), 2);
  // There is no EOF here, unlike after an aborted inclusion: the call is refused before any stream
  // begins.
  ASSERT_EQ(Types(replies), (std::vector<std::string>{"ACK", "ERROR"}));
  EXPECT_EQ(replies[1].error().message(), "driver not found");
}

}  // namespace
}  // namespace hubwarden::cloud::testing
