// Inclusion, exclusion and reset through the command layer: the events of every step, the
// device records created and deleted in the real database, the failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "command/commands/commands_fixture.h"
#include "services/events/events.h"
#include "services/metadatapb/metadata.h"
#include "support/assert_ok.h"

namespace hubwarden::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Builds a device as the radio side reports it, with a node, an endpoint and a numeric group. The
// group is cast without a check, so tests can also pass numbers that map to no group of their own.
ostrelpb::Device ApiDevice(const std::string& name, int node, int ep, int group,
                           std::vector<const char*> caps = {"switch"}) {
  ostrelpb::Device d;
  d.set_name(name);
  d.mutable_metadata()->mutable_zwave()->set_node_id(node);
  d.mutable_metadata()->mutable_zwave()->set_endpoint_id(ep);
  d.set_group(static_cast<ostrelpb::Device_Group>(group));
  d.set_i18n("zwave.switch");
  // The converted capability is dereferenced unchecked, so the names passed in must be ones that
  // `CapabilityProto` knows.
  for (const char* c : caps) *d.add_capabilities() = *metadatapb::CapabilityProto(c);
  return d;
}

ostrelpb::ZWaveIncludeStatus Ready() {
  ostrelpb::ZWaveIncludeStatus s;
  // Touching the mutable accessor is enough to mark this step as present; the message inside stays
  // empty.
  s.mutable_ready();
  return s;
}
ostrelpb::ZWaveIncludeStatus Found() {
  ostrelpb::ZWaveIncludeStatus s;
  s.mutable_found();
  return s;
}
ostrelpb::ZWaveIncludeStatus Added(std::vector<ostrelpb::Device> devices) {
  ostrelpb::ZWaveIncludeStatus s;
  // Each device is copied into the status in the given order, which later decides the numbers that
  // shared names get.
  for (auto& d : devices) *s.mutable_added()->add_devices() = d;
  return s;
}
ostrelpb::ZWaveExcludeStatus Removed(int node, int ep) {
  ostrelpb::ZWaveExcludeStatus s;
  // The address goes straight into this metadata, without the `zwave` member that `ApiDevice` has
  // to select.
  s.mutable_removed()->mutable_metadata()->set_node_id(node);
  s.mutable_removed()->mutable_metadata()->set_endpoint_id(ep);
  return s;
}

class ZWaveCommandsTest : public CommandsHome {
 protected:
  // Reads the names back from the database and not from the events, so it shows what was really
  // stored. Devices without a Z-Wave address are skipped.
  std::vector<std::string> Names() {
    auto all = devices_->FindAllBySite(*home_);
    EXPECT_TRUE(all);
    std::vector<std::string> out;
    for (const auto& d : *all) {
      if (d->Metadata && d->Metadata->ZWave) out.push_back(d->Name);
    }
    return out;
  }
};

TEST_F(ZWaveCommandsTest, InclusionAnnouncesEveryStepAndStoresDeDuplicatedRecords) {
  // The third status has no step set and must pass without an event: four statuses give three
  // events, and the end of the stream adds the complete event.
  zwave_->ScriptInclude({Ready(), Found(), ostrelpb::ZWaveIncludeStatus(),
                         Added({ApiDevice("D", 7, 1, 8), ApiDevice("D", 7, 2, 0),
                                ApiDevice("P", 7, 3, 11, {"powerMeter", "switch"})})});
  ASSERT_OK(handler_.ZWaveInclude(ctx_, true));
  EXPECT_THAT(zwave_->Ops(), ElementsAre("Include"));
  EXPECT_EQ(zwave_->Calls()[0].args, std::vector<std::string>{"true"});
  // The command has to close the stream itself once the script has run out.
  EXPECT_EQ(zwave_->OpenStreams(), 0);
  EXPECT_THAT(recorder_->Types(), ElementsAre("DeviceIncludeStarted", "DeviceIncludeFound",
                                              "DeviceIncludeSuccess", "DeviceIncludeComplete"));
  // The list is kept in a local variable, so the raw pointers taken from it below stay valid to
  // the end of the test.
  auto events = recorder_->Events();
  auto* started = dynamic_cast<const events::DeviceIncludeStarted*>(events[0].get());
  ASSERT_TRUE(started && started->Gateway && started->Site);
  EXPECT_EQ(started->Site->ID, home_->ID);
  auto* ok = dynamic_cast<const events::DeviceIncludeSuccess*>(events[2].get());
  ASSERT_EQ(ok->Devices.size(), 3u);
  // The two devices named "D" are numbered in list order, while "P" is unique and keeps its bare
  // name.
  EXPECT_EQ(ok->Devices[0]->Name, "D 1");
  EXPECT_EQ(ok->Devices[1]->Name, "D 2");
  EXPECT_EQ(ok->Devices[2]->Name, "P");
  // A non-zero ID shows that the devices were saved before the success event was sent.
  EXPECT_NE(ok->Devices[0]->ID, 0);
  // The group numbers 8, 0 and 11 come out as lights, other and other, so a number without a group
  // of its own still leaves the device in one.
  EXPECT_EQ(ok->Devices[0]->Groups, core::Groups{"lights"});
  EXPECT_EQ(ok->Devices[1]->Groups, core::Groups{"other"});
  EXPECT_EQ(ok->Devices[2]->Groups, core::Groups{"other"});
  EXPECT_EQ(ok->Devices[2]->Capabilities, (core::Capabilities{"powerMeter", "switch"}));
  auto* done = dynamic_cast<const events::DeviceIncludeComplete*>(events[3].get());
  EXPECT_OK(done->Err);
  EXPECT_THAT(Names(), ElementsAre("D 1", "D 2", "P"));
  // Endpoints of one node are separate records: node 7 has three of them, and asking for endpoint
  // 2 finds just one.
  auto stored = devices_->FindBySiteAndMetadata(*home_, *ZW(7, 2));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]->I18N, "zwave.switch");
}

TEST_F(ZWaveCommandsTest, DedupNamesNumbersSharedNamesInListOrder) {
  std::vector<std::shared_ptr<core::Device>> list;
  // Each name has its own counter, even when the names are interleaved. The three "N" become 1, 2
  // and 3, the two "X" become 1 and 2, and the single "Y" gets no number.
  for (const char* n : {"N", "X", "N", "N", "Y", "X"}) {
    list.push_back(std::make_shared<core::Device>());
    list.back()->Name = n;
  }
  // The names are changed in place on the shared devices, and the order of the list stays as it
  // was.
  DedupNames(list);
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d->Name);
  EXPECT_THAT(names, ElementsAre("N 1", "X 1", "N 2", "N 3", "Y", "X 2"));
}

TEST_F(ZWaveCommandsTest, InclusionFailures) {
  // The start fails: its error, nothing announced.
  zwave_->Fail("Include", Error("busy"));
  EXPECT_EQ(handler_.ZWaveInclude(ctx_, false).Message(), "busy");
  EXPECT_THAT(recorder_->Types(), IsEmpty());
  // Without this the scripted streams below would never be opened, because the failure sits on the
  // call that starts them.
  zwave_->ClearFailures();

  // The stream fails: a complete event that carries the error.
  zwave_->ScriptInclude({Ready()}, Error("library gone"));
  // The error reaches the caller and the complete event alike, so listeners that saw the start
  // also learn how it ended.
  EXPECT_EQ(handler_.ZWaveInclude(ctx_, false).Message(), "library gone");
  EXPECT_THAT(recorder_->Types(), ElementsAre("DeviceIncludeStarted", "DeviceIncludeComplete"));
  auto events = recorder_->Events();
  EXPECT_EQ(dynamic_cast<const events::DeviceIncludeComplete*>(events[1].get())->Err.Message(),
            "library gone");
  recorder_->Clear();

  // An address that does not convert: its error, no record, no complete event.
  ostrelpb::Device zigbee = ApiDevice("Z", 9, 0, 1);
  // `ApiDevice` has filled in a Z-Wave address; selecting the zigbee member turns it into one that
  // the conversion refuses.
  zigbee.mutable_metadata()->mutable_zigbee();
  zwave_->ScriptInclude({Added({zigbee})});
  // Only the start is compared, since the message goes on after these words.
  EXPECT_THAT(handler_.ZWaveInclude(ctx_, false).Message(),
              ::testing::StartsWith("unsupported device metadata"));
  EXPECT_THAT(recorder_->Types(), IsEmpty());

  // A store error: no success and no complete event, the stream is closed.
  ASSERT_OK(db_->Close());
  zwave_->ScriptInclude({Added({ApiDevice("Lamp", 9, 0, 8)})});
  // An `Error` is true when it holds one, so this line expects a failure.
  EXPECT_TRUE(handler_.ZWaveInclude(ctx_, false));
  EXPECT_THAT(recorder_->Types(), IsEmpty());
  // The early return on a store error must still close the stream.
  EXPECT_EQ(zwave_->OpenStreams(), 0);
  // The database is already closed, so the fixture's pointer is dropped as well and nothing later
  // reaches it through `db_`.
  db_.reset();
}

TEST_F(ZWaveCommandsTest, ExclusionDeletesTheRecordsOfTheRemovedAddress) {
  // Two records share node 4, so a single removal has to delete both and announce each of them.
  MakeDevice(home_, "Lamp", 4);
  MakeDevice(home_, "Lamp copy", 4);
  MakeDevice(home_, "Plug", 5);
  ostrelpb::ZWaveExcludeStatus ready, not_found;
  ready.mutable_ready();
  not_found.mutable_not_found();
  // Node 4 gives two "DeviceRemoved" events. Node 6 has no record and is announced as not found,
  // just like the explicit `not_found` status after it, which makes two of those.
  zwave_->ScriptExclude({ready, Removed(4, 0), Removed(6, 0), not_found});
  ASSERT_OK(handler_.ZWaveExclude(ctx_));
  EXPECT_THAT(recorder_->Types(), ElementsAre("DeviceExcludeStarted", "DeviceRemoved",
                                              "DeviceRemoved", "DeviceExcludeNotFound",
                                              "DeviceExcludeNotFound", "DeviceExcludeComplete"));
  auto events = recorder_->Events();
  auto* a = dynamic_cast<const events::DeviceRemoved*>(events[1].get());
  auto* b = dynamic_cast<const events::DeviceRemoved*>(events[2].get());
  // Both events come from one removal status, so they carry the same time.
  EXPECT_EQ(a->Timestamp, b->Timestamp);
  EXPECT_EQ(a->Site->ID, home_->ID);
  EXPECT_THAT(Names(), ElementsAre("Plug"));
}

TEST_F(ZWaveCommandsTest, ExclusionWithoutAGatewayRecordDeletesNothing) {
  MakeDevice(home_, "Lamp", 4);
  // The handler gets a new context whose MAC address matches no gateway record, so no site can be
  // found from it.
  handler_.Context = std::make_shared<gateway::GatewayContext>();
  handler_.Context->GatewayService = store::NewGatewayService(db_);
  handler_.Context->DeviceService = devices_;
  handler_.Context->Mac = "02:00:00:00:00:01";
  zwave_->ScriptExclude({Removed(4, 0)});
  ASSERT_OK(handler_.ZWaveExclude(ctx_));
  EXPECT_THAT(recorder_->Types(), ElementsAre("DeviceRemoved", "DeviceExcludeComplete"));
  auto* rm = dynamic_cast<const events::DeviceRemoved*>(recorder_->Events()[0].get());
  EXPECT_EQ(rm->Site, nullptr);
  // With no site there is no record to look up, so the event carries a device made from the
  // address alone: ID 0 and "zwave(4,0)".
  EXPECT_EQ(rm->Device->ID, 0);
  EXPECT_EQ(rm->Device->Metadata->String(), "zwave(4,0)");
  // The lamp has the removed address but stays, since records are deleted only through the
  // gateway's site.
  EXPECT_THAT(Names(), ElementsAre("Lamp"));
}

// Without a gateway record there is no site: the steps are announced without one, the store
// keeps none of the new devices (a device needs a site), and the log says so.
TEST_F(ZWaveCommandsTest, InclusionWithoutAGatewayRecordSaysItsDevicesWereNotStored) {
  handler_.Context = std::make_shared<gateway::GatewayContext>();
  handler_.Context->GatewayService = store::NewGatewayService(db_);
  handler_.Context->DeviceService = devices_;
  handler_.Context->Mac = "02:00:00:00:00:01";
  // The two devices have different names, so no numbering takes place and only the missing site
  // affects the result.
  zwave_->ScriptInclude({Ready(), Added({ApiDevice("Lamp", 9, 0, 8), ApiDevice("Plug", 9, 1, 3)})});
  ASSERT_OK(handler_.ZWaveInclude(ctx_, false));
  EXPECT_THAT(recorder_->Types(),
              ElementsAre("DeviceIncludeStarted", "DeviceIncludeSuccess", "DeviceIncludeComplete"));
  auto* ok = dynamic_cast<const events::DeviceIncludeSuccess*>(recorder_->Events()[1].get());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Site, nullptr);
  ASSERT_EQ(ok->Devices.size(), 2u);
  // The success event still lists both devices, and ID 0 is the sign that they were never saved.
  EXPECT_EQ(ok->Devices[0]->ID, 0);
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_THAT(log_->Text(), ::testing::HasSubstr("gateway has no site, 2 device(s) not stored"))
      << log_->Text();
}

TEST_F(ZWaveCommandsTest, ResetWaitsForTheResultOrTheContext) {
  // An empty `Error` is a successful result. It differs from `std::nullopt` below, which stands
  // for no result at all.
  zwave_->ScriptReset(Error());
  EXPECT_OK(handler_.ZWaveReset(ctx_));
  zwave_->ScriptReset(Error("reset refused"));
  EXPECT_EQ(handler_.ZWaveReset(ctx_).Message(), "reset refused");
  zwave_->ScriptReset(std::nullopt);  // never answers
  // The short deadline is what ends the wait, as the scripted reset gives no answer.
  auto [ctx, cancel] = WithTimeout(ctx_, 100ms);
  EXPECT_TRUE(handler_.ZWaveReset(ctx).SameAs(kDeadlineExceeded));
  cancel();
  // Here the call itself fails, where "reset refused" above came as the result of a reset that had
  // started.
  zwave_->Fail("Reset", Error("not ready"));
  EXPECT_EQ(handler_.ZWaveReset(ctx_).Message(), "not ready");
}

TEST_F(ZWaveCommandsTest, NetworkCallsPassTheirArguments) {
  auto info = std::make_shared<ostrelpb::ZWaveProvisioningInfo>();
  info->set_name("door");
  EXPECT_OK(handler_.ZWaveAbort(ctx_));
  EXPECT_OK(handler_.ZWaveRemoveFailed(ctx_, 9));
  EXPECT_OK(handler_.ZWaveUpdateNode(ctx_, 10));
  // The fake keeps arguments as text, so the provisioning info shows up below in protobuf text
  // form, as `name: "door"`.
  EXPECT_OK(handler_.ZWaveAddEntry(ctx_, "12345-678", {info}));
  EXPECT_OK(handler_.ZWaveRemoveEntry(ctx_, "12345-678"));
  EXPECT_TRUE(handler_.ZWaveNotificationItems(ctx_, 3, 1, 6));
  using hubwarden::testing::FakeCall;
  // `ElementsAre` compares the whole list, so an extra call or a different order fails as well.
  EXPECT_THAT(zwave_->Calls(),
              ElementsAre(FakeCall{"Abort"}, FakeCall{"RemoveFailed", "", {"9"}},
                          FakeCall{"UpdateNode", "", {"10"}},
                          FakeCall{"AddEntry", "", {"12345-678", "name: \"door\""}},
                          FakeCall{"RemoveEntry", "", {"12345-678"}},
                          FakeCall{"NotificationItems", "", {"3", "1", "6"}}));
  auto wide = std::make_shared<ostrelpb::ZWaveProvisioningInfo>();
  // This entry comes back as an invalid argument. It is sent after the call list has been checked,
  // so that list covers only the six calls above.
  wide->set_granted_keys(391);
  EXPECT_EQ(TransportStatus(handler_.ZWaveAddEntry(ctx_, "x", {wide})),
            transport::kInvalidArgument);
}

}  // namespace
}  // namespace hubwarden::commands::testing
