// Network management over the recording port: the library's statuses arrive on the
// port's callback thread as they would from the library, and the readers run on the
// test's threads.
#include "drivers/zwave/net_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "drivers/zwave/add_results.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/network.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "support/threads.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakeNode;
using hubwarden::testing::FakePort;
using hubwarden::testing::SteadyThreadCount;
using hubwarden::testing::ThreadCount;
using hubwarden::testing::ThreadCountAfterJoin;
using namespace std::chrono_literals;

// Maps a node to one (empty) device per endpoint and counts the mappings.
class CountingVisitors : public Visitors {
 public:
  // The null results here and below are enough for these tests, which look at node mapping only.
  std::unique_ptr<ReportDraft> NewReport(int, int, int64_t, int32_t) override { return nullptr; }
  VisitorPtr Plain(std::weak_ptr<NodeCommands>) override { return nullptr; }
  VisitorPtr Create(std::weak_ptr<NodeCommands>, const Node&, const Endpoint&) override {
    return nullptr;
  }
  // The vector is sized by the endpoint count and filled with null pointers. Only its length
  // matters: a node with three endpoints is read as "devices 3".
  std::vector<std::shared_ptr<ostrelpb::Device>> MapNode(const Node& node) override {
    mapped.fetch_add(1);
    return std::vector<std::shared_ptr<ostrelpb::Device>>(node.Endpoints.size());
  }
  // Atomic because an inclusion runs as a task on its own thread, while the test reads the count
  // on another.
  std::atomic<int> mapped{0};
};

FakeNode OpsGateway() {
  FakeNode n = FakePort::MakeNode(1, 0, 3, 1);
  n.endpoints.push_back(FakePort::MakeEndpoint(1, 0, 2, 7, {{0x86, 2, 2}}));
  return n;
}
// Node 7: endpoints 0, 1 and 2 with binary switches.
FakeNode ThreeEndpoints(uint16_t id = 7) {
  // The id is a parameter so that a second such node, 12, can stand beside node 7.
  FakeNode n = FakePort::MakeNode(id, 0x86, 3, 0x60);
  for (uint8_t ep = 0; ep < 3; ++ep)
    n.endpoints.push_back(FakePort::MakeEndpoint(id, ep, 0x10, 1, {{0x25, 1, 1}}));
  return n;
}
// Node 9: a dimmer whose set-up reads its switch types.
FakeNode Dimmer() {
  // A single endpoint, which is why its inclusion ends in "devices 1".
  FakeNode n = FakePort::MakeNode(9, 0x86, 3, 0x63);
  n.endpoints.push_back(FakePort::MakeEndpoint(9, 0, 0x11, 1, {{0x26, 4, 4}}));
  return n;
}

// Ties a network to the recording port. A test fills the script, starts an operation, and the port
// answers the matching call with the scripted statuses. A constructed rig is already initialised
// and its tree holds the port's nodes.
struct OpsRig {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<CountingVisitors> visitors = std::make_shared<CountingVisitors>();
  std::shared_ptr<Network> net;
  // Statuses the library gives after a glue call, by the call's line.
  std::map<std::string, std::vector<FakePort::NetworkStep>> script;

  explicit OpsRig(std::vector<FakeNode> nodes = {OpsGateway(), ThreeEndpoints()}) {
    // The nodes have to be in place before the initialise status below, because the network reads
    // its tree from them.
    port->nodes = std::move(nodes);
    net = std::make_shared<Network>(Network::Options{
        .Logger = log::NewLogfmt(out), .Addr = Chan<Addr>(1), .Port = port, .Visitors = visitors});
    // Connected before the instance starts, so that the initialise status finds its receiver.
    port->SetNetworkEvents(net->Events());
    // Runs for each glue call and looks up the recorded line exactly, arguments included, as in
    // "level_sup_get 9 0". Steps are posted in script order. A call without an entry gets no
    // status, which is how tests leave an operation waiting.
    port->on_glue = [this](const std::string& call) {
      auto it = script.find(call);
      if (it == script.end()) return;
      for (auto& step : it->second) port->Notify(step);
    };
    port->StartInstance();
    // Status 0 completes the initialisation, and Drain waits until it was delivered. Without this
    // pair an operation started by a test could be refused as "network not initialized".
    port->Notify(testing::Notify(zl::OP_INITIALIZE, 0));
    port->Drain();
  }
  ~OpsRig() {
    // The order matters: the shutdown ends and joins running tasks while the port can still
    // deliver, Drain lets posted callbacks finish, and only then are the events disconnected, so
    // that no callback reaches a network that is going away.
    net->Shutdown();
    port->Drain();
    port->SetNetworkEvents(nullptr);
  }
  // Waits (boundedly) until every callback posted so far was delivered.
  bool Drained() {
    auto f = std::async(std::launch::async, [p = port] { p->Drain(); });
    return f.wait_for(30s) == std::future_status::ready;
  }
  std::vector<int> NodeIDs() {
    std::vector<int> ids;
    // Keeps the order of the tree, so the tests compare whole lists such as 1, 7, 9.
    for (const NodePtr& n : net->Tree().Nodes()) ids.push_back(n->NodeID);
    return ids;
  }
};

FakePort::NetworkStep Status(uint8_t op, uint32_t status) { return testing::Notify(op, status); }
// The tests pass status 0 for a node that was added and 1 for one that was removed.
FakePort::NetworkStep NodeStatus(uint16_t id, int status) {
  return [id, status](NetworkEvents& e) { e.networkNodeCb(id, status); };
}

// Reads until the stream ends or fails and gives one text per result: the status, "devices N" for
// the mapped node, or "err" with the message. Once the closing error was delivered, a further call
// gives an empty list.
std::vector<std::string> ReadAdd(OpAddNode& op, const Ctx& ctx = Ctx::Background()) {
  return AddResultTexts(op, ctx);
}

TEST(ZWaveInclusion, StatusesThenTheMappedNode) {
  ::setenv("RETRY_GET_TIMEOUT", "30s", 1);
  ::setenv("RETRY_GET_COUNT", "0", 1);
  // Both modes get the same statuses and must give the same stream; only the library call differs.
  struct Case {
    AddMode mode;
    const char* call;
  } const cases[] = {{AddModeClassic, "network_add"}, {AddModeS2, "network_add_s2"}};
  for (const auto& c : cases) {
    OpsRig r;
    {
      // The node list is shared with the port's own thread, hence the lock. The dimmer is added
      // after the rig has read its tree, so only the inclusion can bring node 9 in.
      auto l = r.port->Lock();
      r.port->nodes.push_back(Dimmer());
    }
    // Statuses 3, 1 and 2 become the start, done and node-info results. The node status produces
    // no text of its own; it tells the task which node to read when the final 0 arrives.
    r.script[c.call] = {Status(zl::OP_ADD_NODE, 3), Status(zl::OP_ADD_NODE, 1),
                        Status(zl::OP_ADD_NODE, 2), NodeStatus(9, 0), Status(zl::OP_ADD_NODE, 0)};
    // The set-up read of the new node is answered on the callback thread: it can only
    // complete once the final status has freed that thread.
    r.script["level_sup_get 9 0"] = {[](NetworkEvents& e) { e.levelSupCb(9, 0, 2, 0); }};
    auto op = r.net->Add(Ctx::Background(), c.mode);
    ASSERT_TRUE(op) << op.error().Message();
    EXPECT_EQ(ReadAdd(**op),
              (std::vector<std::string>{"zwave.OpStatusAddNodeProtocolStart{}",
                                        "zwave.OpStatusAddNodeProtocolDone{}",
                                        "zwave.OpStatusAddNodeGetNodeInfo{}", "devices 1"}))
        << c.call;
    EXPECT_EQ(r.port->Count(c.call), 1);
    // The call of the other mode must not have been made.
    EXPECT_EQ(r.port->Count(c.mode == AddModeS2 ? "network_add " : "network_add_s2"), 0);
    // The new node joins the two known from initialisation.
    EXPECT_EQ(r.NodeIDs(), (std::vector<int>{1, 7, 9}));
    // Set up with its metadata read: reports enabled, the switch types kept.
    EXPECT_EQ(r.port->Count("level_rpt_set 9 0"), 1);
    NodePtr n9 = r.net->Tree().GetNode(9);
    ASSERT_TRUE(n9);
    EXPECT_TRUE(n9->Endpoints[0].Interfaces[0].Metadata.has_value());
    EXPECT_EQ(r.visitors->mapped.load(), 1);
    // The end of the stream is not enough: the task itself has to finish as well.
    EXPECT_TRUE((*op)->Ended().Wait(Until().After(30s)));
  }
  ::unsetenv("RETRY_GET_TIMEOUT");
  ::unsetenv("RETRY_GET_COUNT");
}

TEST(ZWaveInclusion, FailuresEndTheStream) {
  struct Case {
    const char* name;
    std::vector<FakePort::NetworkStep> steps;
    std::vector<std::string> want;
  } const cases[] = {
      {"status 255",
       {Status(zl::OP_ADD_NODE, 3), Status(zl::OP_ADD_NODE, 255)},
       {"zwave.OpStatusAddNodeProtocolStart{}", "err operation status: OperationStatusFailed"}},
      // Done without a node: the read of node 0 fails and nothing is added.
      {"no node",
       {Status(zl::OP_ADD_NODE, 0)},
       {"err zwnet_get_node_by_id: ErrorCodeNodeNotFound"}},
  };
  // In the first row the start status is still reported before 255 ends the stream. After either
  // failure the tree is unchanged and nothing was mapped.
  for (const auto& c : cases) {
    OpsRig r;
    r.script["network_add"] = c.steps;
    auto op = r.net->Add(Ctx::Background(), AddModeClassic);
    ASSERT_TRUE(op);
    EXPECT_EQ(ReadAdd(**op), c.want) << c.name;
    EXPECT_EQ(r.NodeIDs(), (std::vector<int>{1, 7})) << c.name;
    EXPECT_EQ(r.visitors->mapped.load(), 0);
  }
}

// Once the inclusion has ended, a node-added status of a later SmartStart inclusion (or
// another controller's) passes without holding the callback thread, and the operation
// leaves the slot.
TEST(ZWaveInclusion, LaterNodeStatusesDoNotHoldTheCallbackThread) {
  // Node 12 is on the port from the beginning, so the inclusion reports a node the tree already
  // knows and maps its three endpoints.
  OpsRig r({OpsGateway(), ThreeEndpoints(), ThreeEndpoints(12)});
  r.script["network_add"] = {NodeStatus(12, 0), Status(zl::OP_ADD_NODE, 0)};
  auto op = r.net->Add(Ctx::Background(), AddModeClassic);
  ASSERT_TRUE(op);
  EXPECT_EQ(ReadAdd(**op), (std::vector<std::string>{"devices 3"}));
  // The statuses below must come after the task's end, or they would still belong to the running
  // inclusion.
  ASSERT_TRUE((*op)->Ended().Wait(Until().After(30s)));
  r.port->Notify(NodeStatus(12, 0));
  r.port->Notify(Status(zl::OP_ADD_NODE, 0));
  // Posted last as a marker: Drained can only succeed when the callback thread has passed the two
  // late statuses and delivered this report too.
  r.port->Notify([](NetworkEvents& e) { e.switchReportCb(7, 1, 255, 1700000000); });
  ASSERT_TRUE(r.Drained());
  EXPECT_EQ(r.net->CurrentOperation(), nullptr);
}

TEST(ZWaveInclusion, AbortAndReplacement) {
  OpsRig r;
  // The call has no script, so the inclusion gets no status and stays pending for the whole test.
  auto op = r.net->Add(Ctx::Background(), AddModeClassic);
  ASSERT_TRUE(op);
  // Abort reaches the task as a record it passes over: the stream goes on.
  ASSERT_OK(r.net->Abort(Ctx::Background()));
  // Compares the operation itself, so a replacement by another inclusion would be noticed.
  EXPECT_EQ(r.net->CurrentOperation(), *op);
  // A start the library refuses keeps the inclusion running.
  r.port->glue_rc["network_remove"] = zl::kZwErrLastOpNotDone;
  // The refusal comes back as the call's name and the code, and the slot still holds the
  // inclusion.
  auto refused = r.net->Remove(Ctx::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "network_remove: ErrorCodeLastOpNotDone");
  EXPECT_EQ(r.net->CurrentOperation(), *op);
  // A replacing operation closes it: its reader gets "operation closed", then the end.
  auto update = r.net->Update(Ctx::Background());
  ASSERT_TRUE(update);
  // The closing error is delivered once; the second read below finds only the end of the stream.
  EXPECT_EQ(ReadAdd(**op), (std::vector<std::string>{"err operation closed"}));
  EXPECT_EQ(ReadAdd(**op), (std::vector<std::string>{}));
  EXPECT_TRUE((*op)->Ended().Wait(Until().After(30s)));
}

TEST(ZWaveInclusion, ReaderContextEnds) {
  OpsRig r;
  auto op = r.net->Add(Ctx::Background(), AddModeClassic);
  ASSERT_TRUE(op);
  // Cancelled before the first read. The operation has nothing to deliver, so the context is the
  // only thing that can end the wait.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_EQ(ReadAdd(**op, ctx), (std::vector<std::string>{"err context canceled"}));
}

// The network's shutdown, as the driver's stop brings it, ends an inclusion task that still
// waits for the library and joins its thread: none is left, and the reader sees the end.
TEST(ZWaveInclusion, ShutdownJoinsARunningTask) {
  OpsRig r;
  // Taken after the rig is built, so the threads of the port and the network are part of the
  // baseline and the inclusion adds exactly one.
  const int before = SteadyThreadCount();
  auto op = r.net->Add(Ctx::Background(), AddModeClassic);
  ASSERT_TRUE(op);
  EXPECT_EQ(ThreadCount(), before + 1);
  r.net->Shutdown();
  EXPECT_EQ(ThreadCountAfterJoin(before), before);
  // Already closed when Shutdown has returned, so no wait is needed here. The rig's destructor
  // calls Shutdown again, which therefore has to accept a second call.
  EXPECT_TRUE((*op)->Ended().Closed());
  EXPECT_EQ(ReadAdd(**op), (std::vector<std::string>{"err operation closed"}));
}

// Takes the receive call as a function because node removal and failed-node removal return
// operations of their own, read here in the same way.
std::vector<std::string> ReadRemove(
    const std::function<Result<std::optional<RemoveResult>>()>& recv) {
  std::vector<std::string> got;
  while (true) {
    auto r = recv();
    // The receive itself failed, for instance because the operation was closed: this ends the
    // reading. An empty optional is the regular end. An error inside a result is only noted, and
    // reading goes on to the end.
    if (!r) {
      got.push_back("err " + r.error().Message());
      break;
    }
    if (!*r) break;
    if ((*r)->Err) got.push_back("err " + (*r)->Err.Message());
    for (const RemovedDevice& d : (*r)->Devices)
      got.push_back(fmt::format("removed {}/{}", d.NodeID, d.EndpointID));
    // A result with neither devices nor an error means that the removal finished without finding a
    // known node.
    if ((*r)->Devices.empty() && !(*r)->Err) got.push_back("none");
  }
  return got;
}

TEST(ZWaveExclusion, Outcomes) {
  // Removal of node 7 gives one result entry per endpoint and takes the node out of the tree. Node
  // 40 is not in the tree, so its removal reads like "not found", and the final status still
  // counts as success.
  struct Case {
    const char* name;
    std::vector<FakePort::NetworkStep> steps;
    bool abort;
    std::vector<std::string> want;
    std::vector<int> nodes;
  } const cases[] = {
      {"three endpoints",
       {NodeStatus(7, 1), Status(zl::OP_RM_NODE, 0)},
       false,
       {"removed 7/0", "removed 7/1", "removed 7/2"},
       {1}},
      {"not found", {Status(zl::OP_RM_NODE, 0)}, false, {"none"}, {1, 7}},
      {"unknown node", {NodeStatus(40, 1), Status(zl::OP_RM_NODE, 0)}, false, {"none"}, {1, 7}},
      {"failed",
       {Status(zl::OP_RM_NODE, 255)},
       false,
       {"err operation status: OperationStatusFailed"},
       {1, 7}},
      {"aborted", {}, true, {"err aborted"}, {1, 7}},
  };
  for (const auto& c : cases) {
    OpsRig r;
    r.script["network_remove"] = c.steps;
    auto op = r.net->Remove(Ctx::Background());
    ASSERT_TRUE(op);
    std::future<Error> aborting;
    // The abort runs on a thread of its own while this one reads, so the two calls can overlap.
    if (c.abort)
      aborting = std::async(std::launch::async, [&] { return r.net->Abort(Ctx::Background()); });
    EXPECT_EQ(ReadRemove([&] { return (*op)->Recv(Ctx::Background()); }), c.want) << c.name;
    if (c.abort) {
      // An Error that tests false means that the abort itself succeeded.
      EXPECT_FALSE(aborting.get());
    }
    EXPECT_EQ(r.NodeIDs(), c.nodes) << c.name;
    // Waits for the last callbacks before looking at the slot, which they may still be about to
    // clear.
    ASSERT_TRUE(r.Drained());
    EXPECT_EQ(r.net->CurrentOperation(), nullptr) << c.name;
  }
}

TEST(ZWaveFailedNode, Removal) {
  // The node id is known from the start here, so no node status is scripted. For node 30 the
  // library reports success, but the tree has no such node and the result is "none".
  struct Case {
    const char* name;
    uint16_t id;
    uint32_t status;
    std::vector<std::string> want;
    std::vector<int> nodes;
  } const cases[] = {
      {"listed", 7, 0, {"removed 7/0", "removed 7/1", "removed 7/2"}, {1}},
      {"absent", 30, 0, {"none"}, {1, 7}},
      {"failed", 7, 255, {"err operation status: OperationStatusFailed"}, {1, 7}},
  };
  for (const auto& c : cases) {
    OpsRig r;
    // The recorded line contains the node id, so the script key needs it too. The return codes
    // below are set by the bare call name instead.
    r.script[fmt::format("network_remove_failed {}", c.id)] = {
        Status(zl::OP_RM_FAILED_ID, c.status)};
    auto op = r.net->RemoveFailed(Ctx::Background(), c.id);
    ASSERT_TRUE(op);
    EXPECT_EQ(ReadRemove([&] { return (*op)->Recv(Ctx::Background()); }), c.want) << c.name;
    EXPECT_EQ(r.NodeIDs(), c.nodes) << c.name;
  }
  // Refused by the library: the prefix and the code.
  OpsRig r;
  r.port->glue_rc["network_remove_failed"] = zl::kZwErrNotInList;
  auto op = r.net->RemoveFailed(Ctx::Background(), 7);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "network_remove_failed: ErrorCodeNotInList");
  // Closed by a new operation before its result: "operation closed".
  auto pending = r.net->RemoveFailed(Ctx::Background(), 8);
  // The refusal set above still applied to the first start of node 8. Clearing it lets the second
  // one through, which then waits without a status.
  r.port->glue_rc.clear();
  pending = r.net->RemoveFailed(Ctx::Background(), 8);
  ASSERT_TRUE(pending);
  // Any accepted new operation takes the slot; Update serves here because it needs no script of
  // its own.
  ASSERT_TRUE(r.net->Update(Ctx::Background()));
  EXPECT_EQ(ReadRemove([&] { return (*pending)->Recv(Ctx::Background()); }),
            (std::vector<std::string>{"err operation closed"}));
}

TEST(ZWaveReset, Outcomes) {
  struct Case {
    const char* name;
    std::vector<FakePort::NetworkStep> steps;
    bool abort;
    std::string want;
  } const cases[] = {
      {"done", {Status(zl::OP_RESET, 0)}, false, ""},
      {"failed", {Status(zl::OP_RESET, 255)}, false, "operation status: OperationStatusFailed"},
      {"aborted", {}, true, "aborted"},
  };
  for (const auto& c : cases) {
    OpsRig r;
    // The initialisation has read nodes already, so only the difference is compared later.
    const int reads = r.port->Count("node_get");
    // After the reset the controller holds only itself.
    {
      // Changed before the start in all rows. A failed or aborted reset must leave the tree alone,
      // so its ids stay 1 and 7 although the port now holds only the gateway.
      auto l = r.port->Lock();
      r.port->nodes = {OpsGateway()};
    }
    r.script["network_reset"] = c.steps;
    auto f = r.net->Reset(Ctx::Background());
    ASSERT_TRUE(f);
    if (c.abort) {
      ASSERT_OK(r.net->Abort(Ctx::Background()));
    }
    // Waits with a limit first, because get alone would block for as long as no result comes.
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready) << c.name;
    Error err = f->get();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    // Success reads the tree again.
    EXPECT_EQ(r.port->Count("node_get") - reads, c.want.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(r.NodeIDs(), (c.want.empty() ? std::vector<int>{1} : std::vector<int>{1, 7}))
        << c.name;
  }
  // Replaced before its status: "operation closed".
  OpsRig r;
  // Without a script the reset stays pending until the update takes its place.
  auto f = r.net->Reset(Ctx::Background());
  ASSERT_TRUE(f);
  ASSERT_TRUE(r.net->Update(Ctx::Background()));
  EXPECT_EQ(f->get().Message(), "operation closed");
}

TEST(ZWaveNetworkUpdate, StatusesInOrder) {
  OpsRig r;
  // Statuses 1, 2, 3 and 0 are read back as topology, neighbor, node info and complete, in this
  // order.
  r.script["network_update"] = {Status(zl::OP_UPDATE, 1), Status(zl::OP_UPDATE, 2),
                                Status(zl::OP_UPDATE, 3), Status(zl::OP_UPDATE, 0)};
  auto op = r.net->Update(Ctx::Background());
  ASSERT_TRUE(op);
  std::vector<std::string> got;
  while (true) {
    auto x = (*op)->Recv(Ctx::Background());
    ASSERT_TRUE(x);
    // The complete result is delivered like the others; the end of the stream follows as a
    // separate empty result.
    if (!*x) break;
    got.push_back((*x)->Topology   ? "topology"
                  : (*x)->Neighbor ? "neighbor"
                  : (*x)->NodeInfo ? "node info"
                  : (*x)->Complete ? "complete"
                                   : "?");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"topology", "neighbor", "node info", "complete"}));
  EXPECT_EQ(r.port->Count("network_update"), 1);
}

TEST(ZWaveHealthCheck, ThreeNodes) {
  OpsRig r;
  // Makes the step for node n of 3. The count is captured by value because the step runs later, on
  // the port's thread.
  auto progress = [](uint16_t n) {
    return
        [n](NetworkEvents& e) { e.networkNotifyHealthCheckProgressCb(zl::OP_HEALTH_CHK, 2, n, 3); };
  };
  // Status 1 is read as "started", the progress steps as 1/3 to 3/3. The completed callback, not
  // the final status 0, brings the node list and ends the operation.
  r.script["network_healthcheck"] = {Status(zl::OP_HEALTH_CHK, 1),
                                     progress(1),
                                     progress(2),
                                     progress(3),
                                     [](NetworkEvents& e) {
                                       e.networkNotifyHealthCheckCompletedCb(
                                           zl::OP_HEALTH_CHK, 3, {{5, 0, 7}, {6, 3, 0}, {7, 1, 4}});
                                     },
                                     Status(zl::OP_HEALTH_CHK, 0)};
  auto op = r.net->HealthCheck(Ctx::Background());
  ASSERT_TRUE(op);
  std::vector<std::string> got;
  // Several fields of one result would each add a text, so the list below also shows that a result
  // carries one thing at a time.
  while (true) {
    auto x = (*op)->Recv(Ctx::Background());
    ASSERT_TRUE(x);
    if (!*x) break;
    if ((*x)->Started) got.push_back("started");
    if ((*x)->Progress)
      got.push_back(fmt::format("progress {}/{}", (*x)->Progress->Count, (*x)->Progress->Total));
    if ((*x)->Completed) got.push_back(GoString(*(*x)->Completed));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "started", "progress 1/3", "progress 2/3", "progress 3/3",
                     "zwave.OpStatusHealthCheckCompleted{Nodes:[]zwave.NodeHealthStatus{"
                     "zwave.NodeHealthStatus{NodeID:5, Category:0, Value:7}, "
                     "zwave.NodeHealthStatus{NodeID:6, Category:3, Value:0}, "
                     "zwave.NodeHealthStatus{NodeID:7, Category:1, Value:4}}}"}));
  // The done status after the completed one reaches no operation.
  ASSERT_TRUE(r.Drained());
  EXPECT_EQ(r.net->CurrentOperation(), nullptr);

  // Failure, and Abort: the reader then waits until its own context ends.
  OpsRig f;
  f.script["network_healthcheck"] = {Status(zl::OP_HEALTH_CHK, 1), Status(zl::OP_HEALTH_CHK, 255)};
  auto failing = f.net->HealthCheck(Ctx::Background());
  ASSERT_TRUE(failing);
  // Takes the "started" result off the stream so that the next read gets the failure.
  ASSERT_TRUE((*failing)->Recv(Ctx::Background()));
  auto x = (*failing)->Recv(Ctx::Background());
  ASSERT_TRUE(x && *x);
  EXPECT_EQ((*x)->Err.Message(), "healthcheck failed: operation status: OperationStatusFailed");
  // With the script gone the next health check gets no status and is still pending when it is
  // aborted.
  f.script.clear();
  auto aborted = f.net->HealthCheck(Ctx::Background());
  ASSERT_TRUE(aborted);
  ASSERT_OK(f.net->Abort(Ctx::Background()));
  // Here the abort frees the slot at once, unlike the inclusion above, which stays current after
  // one.
  EXPECT_EQ(f.net->CurrentOperation(), nullptr);
  // The aborted check delivers neither a result nor an end, so the read lasts until the 50 ms have
  // passed and returns the context's error.
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 50ms);
  auto none = (*aborted)->Recv(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "context deadline exceeded");
  f.port->glue_rc["network_healthcheck"] = zl::kZwErrNodeNotFound;
  // A refused start is prefixed with "network healthcheck", written with a space, where inclusion
  // and removal use the call's name with an underscore.
  EXPECT_EQ(f.net->HealthCheck(Ctx::Background()).error().Message(),
            "network healthcheck: ErrorCodeNodeNotFound");
}

TEST(ZWaveProbe, GatewayAnswers) {
  OpsRig r;
  r.script["network_probe"] = {[](NetworkEvents& e) { e.networkProbeCb(0); }};
  auto op = r.net->Probe(Ctx::Background());
  ASSERT_TRUE(op);
  auto x = (*op)->Recv(Ctx::Background());
  ASSERT_TRUE(x && *x);
  // The reported value is one above the callback's argument: 0 gives 1 here, and 1 gives 2 in the
  // second probe.
  EXPECT_EQ(static_cast<int>(**x), 1);
  // Replaces the answer for the next call; the finished probe does not stand in the way of a new
  // one.
  r.script["network_probe"] = {[](NetworkEvents& e) { e.networkProbeCb(1); }};
  op = r.net->Probe(Ctx::Background());
  ASSERT_TRUE(op);
  x = (*op)->Recv(Ctx::Background());
  ASSERT_TRUE(x && *x);
  EXPECT_EQ(static_cast<int>(**x), 2);
  r.port->glue_rc["network_probe"] = zl::kZwErrIntfNotFound;
  EXPECT_EQ(r.net->Probe(Ctx::Background()).error().Message(),
            "network probe: ErrorCodeIntfNotFound");
}

// Before initialisation every operation is refused under its prefix and reaches nothing.
TEST(ZWaveNetworkOperations, RefusedBeforeInitialisation) {
  // Built without the rig: no events are connected and the instance is never started, so the
  // network stays uninitialised.
  auto port = std::make_shared<FakePort>();
  auto net = std::make_shared<Network>(
      Network::Options{.Logger = log::Silent(), .Addr = Chan<Addr>(1), .Port = port});
  const Ctx ctx = Ctx::Background();
  // The prefixes belong to the expected texts and differ: an underscore for add, remove and reset,
  // a space for update and health check, and none for the probe and the provisioning calls.
  EXPECT_EQ(net->Add(ctx, AddModeS2).error().Message(), "network_add: network not initialized");
  EXPECT_EQ(net->Remove(ctx).error().Message(), "network_remove: network not initialized");
  EXPECT_EQ(net->RemoveFailed(ctx, 3).error().Message(),
            "network_remove_failed: network not initialized");
  EXPECT_EQ(net->Reset(ctx).error().Message(), "network_reset: network not initialized");
  EXPECT_EQ(net->Update(ctx).error().Message(), "network update: network not initialized");
  EXPECT_EQ(net->HealthCheck(ctx).error().Message(),
            "network healthcheck: network not initialized");
  EXPECT_EQ(net->Probe(ctx).error().Message(), "network not initialized");
  EXPECT_EQ(net->ProvisioningEntries(ctx).error().Message(), "network not initialized");
  EXPECT_EQ(net->AddProvisioningEntry(ctx, "d", {}).Message(), "network not initialized");
  EXPECT_EQ(net->RemoveProvisioningEntry(ctx, "d").Message(), "network not initialized");
  // The check comes before any library call, so the port has recorded nothing.
  EXPECT_TRUE(port->Calls().empty());
}

}  // namespace
}  // namespace hubwarden::zwave
