// Network management through the backend over a driver run on the recording port: the
// status streams as the command layer reads them, the provisioning list in the API's
// messages, and the mapping of nodes to API devices.
#include "drivers/zwave/netmgmt_api.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/io.h"
#include "drivers/zwave/backend.h"
#include "drivers/zwave/metadata.h"
#include "drivers/zwave/visitors.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/zwave.pb.h"
#include "services/driver/driver.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "support/service_conformance.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using namespace std::chrono_literals;

// Checks network operations end to end, then the mapping of nodes to devices by itself. For the
// first part a rig runs a driver on its own thread over a fake port. A test stores steps under the
// text of a port call and then calls the backend; when the driver makes that call, the hook
// replays the steps as callbacks, and the test reads the resulting stream as text. Steps must
// therefore be stored before the backend call that triggers them. The mapping tests at the end
// need no driver: they build nodes by hand and compare the devices that come out.
FakeNode MgmtGateway() {
  FakeNode n = FakePort::MakeNode(1, 0, 3, 1);
  n.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x86, 2, 2}}));
  return n;
}
// Node 7: a battery root and binary switches on endpoints 1 and 2.
FakeNode TwoSwitches(uint16_t id = 7) {
  FakeNode n = FakePort::MakeNode(id, 0x86, 3, 0x60);
  // The root's 0x25 entry has the same numbers as those on endpoints 1 and 2. EveryNodeMapped
  // relies on that match: it expects the root's switch to vanish and only its battery to be passed
  // on.
  n.endpoints.push_back(FakePort::MakeEndpoint(id, 0, 0x10, 1, {{0x80, 1, 1}, {0x25, 1, 1}}));
  n.endpoints.push_back(FakePort::MakeEndpoint(id, 1, 0x10, 1, {{0x25, 1, 1}}));
  n.endpoints.push_back(FakePort::MakeEndpoint(id, 2, 0x10, 1, {{0x25, 1, 1}}));
  return n;
}
// Node 9: a door lock (and a switch like endpoint 1's) on the root, a colour light on
// endpoint 1.
FakeNode Light() {
  FakeNode n = FakePort::MakeNode(9, 0x86, 3, 0x63);
  // The root's 0x25 equals the one on endpoint 1, so the inclusion test expects "Door lock 9/0
  // [power_source, lock]" with no switch in it.
  n.endpoints.push_back(FakePort::MakeEndpoint(9, 0, 0x11, 1, {{0x25, 1, 1}, {0x62, 2, 2}}));
  n.endpoints.push_back(
      FakePort::MakeEndpoint(9, 1, 0x11, 1, {{0x33, 1, 1}, {0x26, 4, 4}, {0x25, 1, 1}}));
  return n;
}

// A running driver with its port and backend, ready for use once the constructor returns. The
// port's hook holds a pointer to this object, so a rig has to stay where it was built and must
// stop the driver before its members go away.
struct MgmtRig {
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<Driver> driver;
  std::shared_ptr<driver::ZWave> backend;
  std::future<Error> run;
  // Keyed by the exact call text, arguments included where the port reports them:
  // "network_remove_failed 30" does not answer a removal of node 7. An entry stays after use and
  // is replayed on each matching call until a test replaces or clears it.
  std::map<std::string, std::vector<FakePort::NetworkStep>> script;

  MgmtRig() {
    // Set before the driver is built, so the values are in place whenever it reads them. The
    // environment belongs to the whole process, which is why the destructor removes them again.
    setenv("ZWAVE_DISCOVERY_DELAY", "0", 1);
    setenv("RETRY_GET_TIMEOUT", "200ms", 1);
    setenv("RETRY_GET_COUNT", "0", 1);
    // The wait loop below counts on exactly these two nodes, and later checks of the tree size
    // start from 2.
    port->nodes = {MgmtGateway(), TwoSwitches()};
    port->passes = {{testing::Offer({10, 0, 0, 9}), testing::PassComplete()}};
    port->on_init = {testing::Notify(zl::OP_INITIALIZE, 0)};
    // A call without a script entry gets no callbacks, which leaves its operation pending. The
    // abort, replacement and timeout checks depend on this to have something still running.
    port->on_glue = [this](const std::string& call) {
      auto it = script.find(call);
      if (it == script.end()) return;
      for (auto& step : it->second) port->Notify(step);
    };
    driver = std::make_shared<Driver>(
        Driver::Options{.Logger = log::Silent(), .Port = port, .HomeIDPoll = 1ms});
    backend = NewBackend(driver);
    // The lambda holds its own shared pointer, so the driver outlives Run whatever happens to the
    // member.
    run = std::async(std::launch::async, [d = driver] { return d->Run(); });
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      // The network pointer can still be null while the driver starts, so it is tested before the
      // tree is touched. Two nodes in the tree mean that both the gateway and node 7 have been
      // read.
      if (auto n = driver->network(); n && n->Tree().Nodes().size() == 2) break;
    }
    port->Drain();
  }
  ~MgmtRig() {
    // Stopping comes first because the driver thread can still reach the script through the hook.
    // Only after Run has returned is it right to drain the port and take the variables away.
    EXPECT_TRUE(testing::StopUntilReturned(*driver, run));
    port->Drain();
    unsetenv("ZWAVE_DISCOVERY_DELAY");
    unsetenv("RETRY_GET_TIMEOUT");
    unsetenv("RETRY_GET_COUNT");
  }
  // Valid only when the driver already has a network, which is what the constructor waits for; the
  // pointer is not checked here.
  Network& net() { return *driver->network(); }
  void AddNode(FakeNode n) {
    // The driver is already running when a test adds a node, so the list is changed under the
    // port's lock. The node is not in the driver's tree yet; the inclusion test announces it with
    // a node callback.
    auto l = port->Lock();
    port->nodes.push_back(std::move(n));
  }
};

FakePort::NetworkStep MgmtStatus(uint8_t op, uint32_t status) {
  return testing::Notify(op, status);
}
// The tests pass status 0 with a node that was added and 1 with one that was removed.
FakePort::NetworkStep MgmtNode(uint16_t id, int status) {
  return [id, status](NetworkEvents& e) { e.networkNodeCb(id, status); };
}

// "Name [case, ...]" of a device.
std::string DeviceText(const ostrelpb::Device& d) {
  std::vector<std::string> cases;
  for (const auto& c : d.capabilities()) {
    // The oneof case doubles as the field number, so the descriptor gives the field's name. An
    // unset capability has case 0, which no field uses; the lookup then returns null and the text
    // is "none". Capabilities keep their order, so the expected strings fix that order too.
    const auto* f = ostrelpb::Capability::descriptor()->FindFieldByNumber(c.capability_case());
    cases.push_back(f ? std::string(f->name()) : "none");
  }
  return fmt::format("{} {}/{} [{}]", d.name(), d.metadata().zwave().node_id(),
                     d.metadata().zwave().endpoint_id(), fmt::join(cases, ", "));
}

// Every status of a stream until its end or an error, as text; then one more Recv.
template <typename Client, typename Text>
std::vector<std::string> ReadStream(Client& c, Text text, const Ctx& ctx = Ctx::Background()) {
  std::vector<std::string> got;
  while (true) {
    auto s = c.Recv(ctx);
    if (!s) {
      // The end of the stream and a failure both stop the loop, but leave different text, so a
      // test can tell a finished operation from a broken one.
      got.push_back(Is(s.error(), ErrEOF) ? "EOF" : "err " + s.error().Message());
      break;
    }
    got.push_back(text(**s));
  }
  // Reads once past the end to check that the end is lasting. A completed stream yields "EOF",
  // "EOF" and a failed one "err ...", "EOF"; if the extra read gives anything else, nothing is
  // added and the comparison comes up one entry short.
  auto again = c.Recv(ctx);
  if (!again && Is(again.error(), ErrEOF)) got.push_back("EOF");
  return got;
}

std::string IncludeText(const ostrelpb::ZWaveIncludeStatus& s) {
  if (s.has_ready()) return "ready";
  if (s.has_found()) return "found";
  if (s.has_added()) {
    std::vector<std::string> devices;
    for (const auto& d : s.added().devices()) devices.push_back(DeviceText(d));
    return fmt::format("added {}", fmt::join(devices, "; "));
  }
  // A status with no known case becomes "?", so it shows up as a mismatch instead of being passed
  // over.
  return "?";
}
std::string ExcludeText(const ostrelpb::ZWaveExcludeStatus& s) {
  if (s.has_ready()) return "ready";
  if (s.has_not_found()) return "not_found";
  if (s.has_removed())
    return fmt::format("removed {}/{}", s.removed().metadata().node_id(),
                       s.removed().metadata().endpoint_id());
  return "?";
}

TEST(ZWaveIncludeStream, ClassicAndS2) {
  struct Case {
    bool s2;
    const char* call;
  } const cases[] = {{false, "network_add"}, {true, "network_add_s2"}};
  for (const auto& c : cases) {
    MgmtRig r;
    r.AddNode(Light());
    // "ready" needs no callback, as the replacement test shows with an empty script. Statuses 3, 1
    // and 2 then give one "found" each, and the node callback and status 0 together give a single
    // "added" that lists the devices of node 9.
    r.script[c.call] = {MgmtStatus(zl::OP_ADD_NODE, 3), MgmtStatus(zl::OP_ADD_NODE, 1),
                        MgmtStatus(zl::OP_ADD_NODE, 2), MgmtNode(9, 0),
                        MgmtStatus(zl::OP_ADD_NODE, 0)};
    auto stream = r.backend->Include(Ctx::Background(), c.s2);
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(ReadStream(**stream, IncludeText),
              (std::vector<std::string>{"ready", "found", "found", "found",
                                        "added Door lock 9/0 [power_source, lock]; "
                                        "Color light 9/1 [power_source, color, switch]",
                                        "EOF", "EOF"}))
        << c.call;
    EXPECT_EQ(r.port->Count(c.call), 1);
    EXPECT_EQ(r.port->Count(c.s2 ? "network_add " : "network_add_s2"), 0);
    EXPECT_OK((*stream)->Close());
  }
}

TEST(ZWaveIncludeStream, FailureAndReplacement) {
  MgmtRig r;
  // Status 3 gives "found" and 255 ends the operation with an error, after which the stream
  // reports its end.
  r.script["network_add"] = {MgmtStatus(zl::OP_ADD_NODE, 3), MgmtStatus(zl::OP_ADD_NODE, 255)};
  auto stream = r.backend->Include(Ctx::Background(), false);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadStream(**stream, IncludeText),
            (std::vector<std::string>{"ready", "found",
                                      "err operation status: OperationStatusFailed", "EOF"}));
  // A replaced inclusion's reader: "operation closed", then the end.
  r.script.clear();
  // With the script cleared, this inclusion gets no further than "ready" and is still running when
  // the exclusion starts.
  stream = r.backend->Include(Ctx::Background(), false);
  ASSERT_TRUE(stream);
  // The exclusion's stream is dropped at once, yet the exclusion remains the current operation, as
  // the last check of this test confirms.
  ASSERT_TRUE(r.backend->Exclude(Ctx::Background()));
  EXPECT_EQ(ReadStream(**stream, IncludeText),
            (std::vector<std::string>{"ready", "err operation closed", "EOF"}));
  // A start the library refuses leaves the running exclusion in place.
  r.port->glue_rc["network_add_s2"] = zl::kZwErrLastOpNotDone;
  auto refused = r.backend->Include(Ctx::Background(), true);
  ASSERT_FALSE(refused);
  // The message names "network_add" even though the refused call was the S2 one.
  EXPECT_EQ(refused.error().Message(), "network_add: ErrorCodeLastOpNotDone");
  ASSERT_NE(r.net().CurrentOperation(), nullptr);
  EXPECT_EQ(r.net().CurrentOperation()->Name(), "exclude");
}

TEST(ZWaveExcludeStream, Outcomes) {
  struct Case {
    const char* name;
    // One node callback for node 7 produces a "removed" for each of its endpoints: 7/0, 7/1 and
    // 7/2. Status 0 with no node callback before it means that nothing was excluded and reads as
    // "not_found".
    std::vector<FakePort::NetworkStep> steps;
    bool abort;
    std::vector<std::string> want;
    // Size of the tree afterwards: 1 when node 7 has gone, 2 when it is still there.
    size_t nodes;
  } const cases[] = {
      {"three endpoints",
       {MgmtNode(7, 1), MgmtStatus(zl::OP_RM_NODE, 0)},
       false,
       {"ready", "removed 7/0", "removed 7/1", "removed 7/2", "EOF", "EOF"},
       1},
      {"not found",
       {MgmtStatus(zl::OP_RM_NODE, 0)},
       false,
       {"ready", "not_found", "EOF", "EOF"},
       2},
      {"aborted", {}, true, {"ready", "err aborted"}, 2},
  };
  for (const auto& c : cases) {
    MgmtRig r;
    // Node 7's endpoint 1 has its visitor cached; the exclusion drops it.
    VisitorPtr before = r.net().VisitorFor(ZWaveAddress(7, 1));
    ASSERT_TRUE(before);
    // Asking twice and getting the same pointer proves that the visitor is cached; without this,
    // the pointer comparison at the end of the loop would say nothing about the exclusion.
    ASSERT_EQ(before, r.net().VisitorFor(ZWaveAddress(7, 1)));
    r.script["network_remove"] = c.steps;
    auto stream = r.backend->Exclude(Ctx::Background());
    ASSERT_TRUE(stream);
    std::future<Error> aborting;
    // With no steps to end the operation, the stream would stay open, so the abort runs on another
    // thread while this one reads.
    if (c.abort)
      aborting =
          std::async(std::launch::async, [&] { return r.backend->Abort(Ctx::Background()); });
    auto got = ReadStream(**stream, ExcludeText);
    if (c.abort) {
      EXPECT_FALSE(aborting.get());
      // Only "ready" and the abort error are compared; what the extra read returned is cut off.
      // Should fewer than two entries arrive, the padding with empty strings makes the comparison
      // fail.
      got.resize(2);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.net().Tree().Nodes().size(), c.nodes) << c.name;
    // The visitor has to change exactly when node 7 was removed. In the two cases that keep the
    // node, the cached pointer must survive.
    EXPECT_EQ(r.net().VisitorFor(ZWaveAddress(7, 1)) != before, c.nodes == 1) << c.name;
  }
}

TEST(ZWaveNetworkStreams, UpdateAndHealthCheck) {
  MgmtRig r;
  // Statuses 1, 2 and 3 each become one message, in that order, while 0 produces none and just
  // ends the stream.
  r.script["network_update"] = {MgmtStatus(zl::OP_UPDATE, 1), MgmtStatus(zl::OP_UPDATE, 2),
                                MgmtStatus(zl::OP_UPDATE, 3), MgmtStatus(zl::OP_UPDATE, 0)};
  auto update = r.backend->Update(Ctx::Background());
  ASSERT_TRUE(update);
  EXPECT_EQ(ReadStream(**update,
                       [](const ostrelpb::ZWaveUpdateStatus& s) -> std::string {
                         return s.has_topology()    ? "topology"
                                : s.has_neighbor()  ? "neighbor"
                                : s.has_node_info() ? "node_info"
                                                    : "?";
                       }),
            (std::vector<std::string>{"topology", "neighbor", "node_info", "EOF", "EOF"}));
  r.script["network_update"] = {MgmtStatus(zl::OP_UPDATE, 255)};
  update = r.backend->Update(Ctx::Background());
  ASSERT_TRUE(update);
  // The failure is the very first thing read: an update, unlike an inclusion, sends no "ready"
  // ahead of the callbacks.
  auto failed = (*update)->Recv(Ctx::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "operation status: OperationStatusFailed");

  // The last two arguments are the count and the total, so progress(2) reads as "progress 2/3".
  auto progress = [](uint16_t n) {
    return
        [n](NetworkEvents& e) { e.networkNotifyHealthCheckProgressCb(zl::OP_HEALTH_CHK, 2, n, 3); };
  };
  r.script["network_healthcheck"] = {MgmtStatus(zl::OP_HEALTH_CHK, 1), progress(1), progress(2),
                                     progress(3), [](NetworkEvents& e) {
                                       // Each triple is node, category and value: {6, 3, 0} must
                                       // come out as "6 ZWAVE_HEALTH_CRITICAL 0" and {7, 2, 2} as
                                       // "7 ZWAVE_HEALTH_RED 2".
                                       e.networkNotifyHealthCheckCompletedCb(
                                           zl::OP_HEALTH_CHK, 3, {{5, 0, 7}, {6, 3, 0}, {7, 2, 2}});
                                     }};
  auto health = r.backend->HealthCheck(Ctx::Background());
  ASSERT_TRUE(health);
  EXPECT_EQ(ReadStream(**health,
                       [](const ostrelpb::ZWaveHealthCheckStatus& s) -> std::string {
                         if (s.has_started()) return "started";
                         if (s.has_progress())
                           return fmt::format("progress {}/{}", s.progress().count(),
                                              s.progress().total());
                         // Whatever is neither started nor progress is printed as completed; an
                         // unset status would show as "completed" with no nodes.
                         std::vector<std::string> nodes;
                         for (const auto& n : s.completed().nodes()) {
                           nodes.push_back(fmt::format(
                               "{} {} {}", n.node_id(),
                               ostrelpb::ZWaveHealthCategory_Name(n.category()), n.value()));
                         }
                         return fmt::format("completed {}", fmt::join(nodes, ", "));
                       }),
            (std::vector<std::string>{
                "started", "progress 1/3", "progress 2/3", "progress 3/3",
                "completed 5 ZWAVE_HEALTH_GREEN 7, 6 ZWAVE_HEALTH_CRITICAL 0, 7 ZWAVE_HEALTH_RED 2",
                "EOF", "EOF"}));
}

TEST(ZWaveNetworkStreams, RemoveFailedAndReset) {
  MgmtRig r;
  r.script["network_remove_failed 30"] = {MgmtStatus(zl::OP_RM_FAILED_ID, 0)};
  EXPECT_OK(r.backend->RemoveFailed(Ctx::Background(), 30));  // absent: still success
  r.script["network_remove_failed 7"] = {MgmtStatus(zl::OP_RM_FAILED_ID, 0)};
  EXPECT_OK(r.backend->RemoveFailed(Ctx::Background(), 7));
  // Removing node 7 takes the tree from two nodes to one, while the removal of the absent node 30
  // before it changed nothing.
  EXPECT_EQ(r.net().Tree().Nodes().size(), 1u);
  r.script["network_remove_failed 8"] = {MgmtStatus(zl::OP_RM_FAILED_ID, 255)};
  EXPECT_EQ(r.backend->RemoveFailed(Ctx::Background(), 8).Message(),
            "operation status: OperationStatusFailed");
  // A removal whose caller gives up: the caller's context error.
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 50ms);
  // No script exists for node 9, so the removal never completes and the 50 ms deadline is what
  // ends the call.
  EXPECT_EQ(r.backend->RemoveFailed(ctx, 9).Message(), "context deadline exceeded");

  r.script["network_reset"] = {MgmtStatus(zl::OP_RESET, 0)};
  // Taken before the reset, since the reads made while the rig started are already counted.
  const int reads = r.port->Count("node_get");
  auto reset = r.backend->Reset(Ctx::Background());
  ASSERT_TRUE(reset);
  // A bounded wait, so that a reset which never finishes fails the test here instead of blocking
  // in get().
  ASSERT_EQ(reset->wait_for(30s), std::future_status::ready);
  EXPECT_OK(reset->get());
  EXPECT_EQ(r.port->Count("node_get"), reads + 1);  // the tree is read again
  // Back to two: the earlier removal took node 7 out of the driver's tree only, and the port's own
  // list still has it, so the fresh read finds it again.
  EXPECT_EQ(r.net().Tree().Nodes().size(), 2u);
}

TEST(ZWaveProvisioningApi, AddListRemove) {
  MgmtRig r;
  const std::string dsk = "34028-23669-20938-46346-33746-07431-56821-14553";
  auto info = [](auto set) {
    auto i = std::make_shared<ostrelpb::ZWaveProvisioningInfo>();
    set(*i);
    return i;
  };
  std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningInfo>> items = {
      info([](auto& i) { i.set_name("Hall"); }),
      info([](auto&) {}),  // no case: nothing sent
      info([](auto& i) { i.set_uuid("01234567-89AB-cdef-0123-456789abcdef"); }),
      info([](auto& i) {
        i.mutable_product_id()->set_manufacturer_id(0x86);
        i.mutable_product_id()->set_application_version(2);
      }),
  };
  ASSERT_OK(r.backend->AddEntry(Ctx::Background(), dsk, items));
  // Four items were passed but the call carries 3, because the one with no case set is skipped.
  EXPECT_EQ(r.port->Count("provision_add " + dsk + " 3"), 1);
  ASSERT_EQ(r.port->Records().size(), 1u);
  // The uuid was third in the request and sits at index 1 of the record: the skipped item leaves
  // no gap.
  EXPECT_EQ(r.port->Records()[0].items[1].type, 0x03);
  // Refused bounds reach nothing.
  items.push_back(info([](auto& i) { i.set_inclusion_interval(256); }));
  EXPECT_EQ(r.backend->AddEntry(Ctx::Background(), dsk, items).Message(),
            "provisioning item 4: inclusion interval 256 outside 0-255: ErrorCodeValue");
  // Still the single record from before: the valid items ahead of the bad one were not sent
  // either.
  EXPECT_EQ(r.port->Records().size(), 1u);

  // The listing as the library hands it back: the record's items, in order.
  const ProvisioningRecord rec = r.port->Records()[0];
  r.script["provision_list"] = {};
  for (int k = 0; k < rec.count; ++k) {
    // Steps run later, during ListEntries, so each holds its own copy of the key and the item.
    r.script["provision_list"].push_back([dsk, item = rec.items[k]](NetworkEvents& e) {
      // The callback takes a fixed 64 bytes, so the item's data is copied to the front and the
      // rest stays zero.
      std::array<uint8_t, 64> p{};
      std::copy(std::begin(item.info), std::end(item.info), p.begin());
      e.provisioningInfoCb(dsk, item.type, p);
    });
  }
  // The listing ends with this callback, so it has to come after the items.
  r.script["provision_list"].push_back([](NetworkEvents& e) { e.provisioningCompleteCb(); });
  auto listed = r.backend->ListEntries(Ctx::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  // Three callbacks with the same key are gathered into one entry.
  ASSERT_EQ(listed->size(), 1u);
  // The uuid went in with hyphens and mixed case and returns as 32 lowercase digits without
  // hyphens. The manufacturer 0x86 prints as 134, and product fields that were not set do not
  // appear.
  EXPECT_EQ((*listed)[0]->ShortDebugString(),
            "dsk: \"" + dsk +
                "\" info { name: \"Hall\" } info { uuid: \"0123456789abcdef0123456789abcdef\" } "
                "info { product_id { manufacturer_id: 134 application_version: 2 } }");

  ASSERT_OK(r.backend->RemoveEntry(Ctx::Background(), dsk));
  EXPECT_EQ(r.port->Count("provision_rm " + dsk), 1);
}

TEST(ZWaveDevices, EveryNodeMapped) {
  MgmtRig r;
  auto devices = r.backend->Devices(Ctx::Background());
  ASSERT_TRUE(devices) << devices.error().Message();
  std::vector<std::string> got;
  for (const auto& d : *devices) got.push_back(DeviceText(*d));
  // The gateway offers nothing mapped; node 7's root gives its battery to both switches
  // and its own switch, equal to theirs, is removed.
  EXPECT_EQ(got, (std::vector<std::string>{"Switch 7/1 [power_source, battery, switch]",
                                           "Switch 7/2 [power_source, battery, switch]"}));
}

// Fixture nodes built from their interfaces and the capability data set-up would read.
Interface With(CommandClass cc, std::optional<InterfaceMetadata> md = {}) {
  Interface i;
  i.CommandClass = cc;
  // Both versions are the same for every fixture interface, so two interfaces of one class can
  // differ only in their metadata, which is what the root de-duplication case needs.
  i.Version = i.RealVersion = 1;
  i.Metadata = std::move(md);
  return i;
}
Endpoint Ep(int id, std::vector<Interface> interfaces) {
  Endpoint e;
  e.EndpointID = id;
  e.Interfaces = std::move(interfaces);
  return e;
}
Node NodeOf(int id, std::vector<Endpoint> eps) {
  Node n;
  n.NodeID = id;
  n.VendorID = 0x86;
  n.Endpoints = std::move(eps);
  return n;
}
// One meter used in two cases with different results: beside a binary switch it joins the "Energy
// sensor", beside a dimmer it becomes an "Unknown device" of its own.
const MeterMetadata kElectric{MeterTypeElec, {MeterUnitElectricKwh, MeterUnitElectricW}, true};
SensorMetadata Sensors(std::map<SensorType, std::vector<SensorUnit>> types) {
  return SensorMetadata{std::move(types)};
}

TEST(ZWaveMapNode, FixtureNodes) {
  // Celsius and Fahrenheit differ only in the unit, which is enough to make two temperature
  // sensors unequal when the root is compared with its endpoints.
  const auto celsius = Sensors({{SensorTypeTemp, {SensorUnitTempCel}}});
  const auto fahrenheit = Sensors({{SensorTypeTemp, {SensorUnitTempFahr}}});
  struct Case {
    const char* name;
    Node node;
    // The order of devices counts, and it need not follow the interfaces: the multi-sensor lists
    // its alarm class first, yet "Motion sensor" comes last. That alarm is also split, with the
    // cover event giving "tamper" to all three devices and the motion event a device of its own.
    std::vector<std::string> want;
  } const cases[] = {
      {"energy sensor",
       NodeOf(5, {Ep(0, {With(CommandClassSwitchBinary), With(CommandClassMeter, kElectric)})}),
       {"Energy sensor 5/0 [power_source, switch, power_meter]"}},
      {"dimmer with a meter",
       NodeOf(5, {Ep(0, {With(CommandClassSwitchMultilevel), With(CommandClassMeter, kElectric)})}),
       {"Dimmer 5/0 [power_source, level, switch]",
        "Unknown device 5/0 [power_source, power_meter]"}},
      {"colour light",
       NodeOf(5, {Ep(0, {With(CommandClassSwitchColor, ColorMetadata{{ColorComponentRed}}),
                         With(CommandClassSwitchMultilevel)})}),
       {"Color light 5/0 [power_source, color, switch]"}},
      // The thermostat endpoint's device is the node's only one: the switch of endpoint 0
      // is dropped and endpoint 2 is not looked at.
      {"thermostat",
       NodeOf(6, {Ep(0, {With(CommandClassBattery), With(CommandClassSwitchBinary)}),
                  Ep(1, {With(CommandClassThermostatSetpoint),
                         With(CommandClassSensorMultilevel, celsius)}),
                  Ep(2, {With(CommandClassDoorLock)})}),
       {"Thermostat 6/1 [power_source, battery, thermostat, temperature]"}},
      {"multi-sensor",
       NodeOf(
           7,
           {Ep(0,
               {With(CommandClassAlarmNotification,
                     AlarmMetadata{{{AlarmTypeBurglar,
                                     {AlarmEventBurglarMotionDet, AlarmEventBurglarTmprCover}}}}),
                With(CommandClassSensorMultilevel, Sensors({{SensorTypeTemp, {SensorUnitTempCel}},
                                                            {SensorTypeLum, {SensorUnitLumLux}}})),
                With(CommandClassBattery)})}),
       {"Temperature sensor 7/0 [power_source, battery, tamper, temperature]",
        "Illumination sensor 7/0 [power_source, battery, tamper, illumination]",
        "Motion sensor 7/0 [power_source, battery, tamper, motion_detector]"}},
      // Removed from the root only when equal in content: the root's Fahrenheit
      // temperature stays, its switch (equal to endpoint 1's) goes.
      {"root de-duplication",
       NodeOf(
           8,
           {Ep(0, {With(CommandClassSensorMultilevel, fahrenheit), With(CommandClassSwitchBinary)}),
            Ep(1, {With(CommandClassSensorMultilevel, celsius), With(CommandClassSwitchBinary)})}),
       {"Temperature sensor 8/0 [power_source, temperature]",
        "Temperature sensor 8/1 [power_source, temperature]", "Switch 8/1 [power_source, switch]"}},
      // No capability data read: the sensor and the meter are not visited.
      {"no metadata",
       NodeOf(9, {Ep(0, {With(CommandClassSensorMultilevel), With(CommandClassMeter),
                         With(CommandClassSwitchBinary)})}),
       {"Switch 9/0 [power_source, switch]"}},
      {"no endpoints", NodeOf(10, {}), {}},
  };
  // One set of visitors serves all the cases, so a result must not depend on the nodes mapped
  // before it.
  auto visitors = NewVisitors();
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : MapNode(c.node, *visitors)) got.push_back(DeviceText(*d));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ZWaveMapNode, NodesWithoutDevices) {
  auto visitors = NewVisitors();
  Node empty;
  empty.NodeID = 4;
  EXPECT_TRUE(MapNode(empty, *visitors).empty());
  // Classes without a capability visit map to nothing.
  Node versions;
  versions.NodeID = 5;
  // The endpoint's generic type says binary switch, but its only interface is the version class.
  // No device results, so the type alone is not enough to create a switch.
  versions.Endpoints.push_back(
      Endpoint{0, GenericTypeSwitchBinary, 1, {Interface{CommandClassVersion, 2, 2, {}}}});
  EXPECT_TRUE(MapNode(versions, *visitors).empty());
}

}  // namespace
}  // namespace hubwarden::zwave
