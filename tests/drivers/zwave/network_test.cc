// The operation slot, the result queue and the node tree of an initialised network over
// the recording port.
#include "drivers/zwave/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "drivers/zwave/error_code.h"
#include "services/driver/driver.h"
#include "support/assert_ok.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

using hubwarden::testing::FakePort;
using namespace std::chrono_literals;

// An operation that records what it is offered.
class RecordingOp : public NetworkOperation {
 public:
  explicit RecordingOp(std::string name, OpState answer = OpStateContinue)
      : name_(std::move(name)), answer_(answer) {}
  void Close() override { closed = true; }
  std::string Name() const override { return name_; }
  OpState Update(Network& n, const OpStatus& s) override {
    // The network's locks must be free here: a node look-up and the slot's read take them.
    (void)n.Tree().GetNode(1);
    (void)n.CurrentOperation();
    std::lock_guard l(mu);
    seen.push_back(GoString(s));
    return answer_;
  }
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::string> seen;

 private:
  std::string name_;
  OpState answer_;
};

// A network that the port's OP_INITIALIZE made initialised, with its log in memory.
struct NetRig {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<Network> net;
  NetRig() {
    net = std::make_shared<Network>(
        Network::Options{.Logger = log::NewLogfmt(out), .Addr = Chan<Addr>(1), .Port = port});
    port->SetNetworkEvents(net->Events());
  }
  ~NetRig() {
    net->Shutdown();
    port->Drain();
    port->SetNetworkEvents(nullptr);
  }
  void Initialise() {
    port->StartInstance();
    net->Events()->networkNotifyCb(zl::OP_INITIALIZE, 0);
    ASSERT_TRUE(net->Initialized());
  }
  int LinesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : out->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  Network::StartFunc Start(std::shared_ptr<NetworkOperation> op, int rc = 0) {
    return [op, rc]() -> Result<std::shared_ptr<NetworkOperation>> {
      if (rc) return Fail(CodeError(rc));
      return op;
    };
  }
};

TEST(OperationSlot, StartReplaceRefuseDeliver) {
  NetRig r;
  auto a = std::make_shared<RecordingOp>("exclude");
  // Before initialisation: refused under the caller's prefix, slot unchanged.
  EXPECT_EQ(Wrap(r.net->StartOperation(Ctx::Background(), r.Start(a)), "network_add").Message(),
            "network_add: network not initialized");
  EXPECT_FALSE(r.net->CurrentOperation());
  // A status with the slot empty vanishes without a line.
  r.net->UpdateOperation(OpStatusDone{});
  EXPECT_EQ(r.LinesWith("update operation"), 0);

  r.Initialise();
  ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(a)));
  EXPECT_EQ(r.net->CurrentOperation(), a);
  // The library refuses the next one: it fails, the running one stays.
  auto b = std::make_shared<RecordingOp>("network update", OpStateComplete);
  Error refused = r.net->StartOperation(Ctx::Background(), r.Start(b, zl::kZwErrLastOpNotDone));
  EXPECT_EQ(Wrap(refused, "network update").Message(), "network update: ErrorCodeLastOpNotDone");
  EXPECT_EQ(r.net->CurrentOperation(), a);
  EXPECT_FALSE(a->closed);
  // Accepted: the old one is closed and replaced.
  ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(b)));
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(r.net->CurrentOperation(), b);
  // b completes on its first record; the next record is dropped.
  r.net->UpdateOperation(OpStatusNode{5});
  EXPECT_FALSE(r.net->CurrentOperation());
  r.net->UpdateOperation(OpStatusDone{});
  EXPECT_EQ(b->seen, std::vector<std::string>{"zwave.OpStatusNode{NodeID:5}"});
  EXPECT_EQ(r.LinesWith("update operation, name=network update,value=zwave.OpStatusNode{NodeID:5}"),
            1);
  EXPECT_EQ(r.LinesWith("operation complete, name=network update"), 1);
  EXPECT_TRUE(a->seen.empty());
}

// Shutdown closes the slot with the operation in it; from then on nothing starts. The slot
// alone: an operation that starts once it is closed is closed at once.
TEST(OperationSlot, ClosedAtShutdown) {
  NetRig r;
  r.Initialise();
  auto a = std::make_shared<RecordingOp>("exclude");
  ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(a)));
  r.net->Shutdown();
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(r.net->CurrentOperation());
  auto b = std::make_shared<RecordingOp>("exclude");
  EXPECT_EQ(r.net->StartOperation(Ctx::Background(), r.Start(b)).Message(),
            "network not initialized");
  EXPECT_FALSE(b->closed);

  OperationSlot slot(log::Silent());
  EXPECT_FALSE(slot.Close());
  auto c = std::make_shared<RecordingOp>("late");
  EXPECT_TRUE(Is(slot.Start(r.Start(c)), ErrOperationClosed));
  EXPECT_TRUE(c->closed);
  EXPECT_FALSE(slot.Current());
}

TEST(OperationSlot, AbortDeliversAbortWhateverTheLibrarySays) {
  struct Case {
    int rc;
    const char* want;
  } cases[] = {{0, ""}, {zl::kZwErrOpFailed, "network_abort: ErrorCodeOpFailed"}};
  for (const auto& c : cases) {
    NetRig r;
    EXPECT_EQ(r.net->Abort(Ctx::Background()).Message(), "network not initialized");
    EXPECT_EQ(r.port->Count("network_abort"), 0);
    r.Initialise();
    auto op = std::make_shared<RecordingOp>("exclude");
    ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(op)));
    r.port->abort_rc = c.rc;
    EXPECT_EQ(r.net->Abort(Ctx::Background()).Message(), c.want);
    EXPECT_EQ(op->seen, std::vector<std::string>{"zwave.OpStatusAbort{}"});
  }
}

TEST(OperationSlot, ResultQueueDelivery) {
  // Delivered when read; the normal end after it.
  {
    ResultQueue<int> q(Ctx::Background());
    auto d = std::async(std::launch::async, [&] { return q.Deliver(7); });
    auto got = q.Recv(Ctx::Background());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
    EXPECT_TRUE(d.get());
    q.Finish();
    auto end = q.Recv(Ctx::Background());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  // Closed before the final result: a delivery under way is abandoned; the reader gets
  // "operation closed" once, then the end.
  {
    ResultQueue<int> q(Ctx::Background());
    auto d = std::async(std::launch::async, [&] { return q.Deliver(1); });
    q.Close();
    EXPECT_FALSE(d.get());
    auto first = q.Recv(Ctx::Background());
    ASSERT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), ErrOperationClosed));
    auto second = q.Recv(Ctx::Background());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    q.Close();
  }
  // The operation's context ends: the value is dropped; the reader's own context ends
  // its wait.
  {
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    ResultQueue<int> q(ctx);
    cancel();
    EXPECT_FALSE(q.Deliver(2));
    auto [rctx, rcancel] = WithCancel(Ctx::Background());
    rcancel();
    auto got = q.Recv(rctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kCanceled));
  }
}

// Update runs without the network mutex while a delivery waits for its reader; the
// library's callback thread meanwhile keeps the order of records.
TEST(OperationSlot, UpdateWaitsForItsReaderOutsideTheMutex) {
  NetRig r;
  r.Initialise();
  class Delivering : public NetworkOperation {
   public:
    ResultQueue<std::string> q{Ctx::Background()};
    void Close() override { q.Close(); }
    std::string Name() const override { return "reset"; }
    OpState Update(Network&, const OpStatus& s) override {
      q.Deliver(GoString(s));
      return std::holds_alternative<OpStatusDone>(s) ? OpStateComplete : OpStateContinue;
    }
  };
  auto op = std::make_shared<Delivering>();
  ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(op)));
  r.port->Notify([](NetworkEvents& ev) { ev.networkNodeCb(9, 0); });  // a node added
  r.port->Notify(testing::Notify(zl::OP_RESET, 0));
  // While the first delivery waits, the tree and the slot stay usable.
  EXPECT_FALSE(r.net->Tree().GetNode(9));
  EXPECT_EQ(r.net->CurrentOperation(), op);
  auto first = op->q.Recv(Ctx::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "zwave.OpStatusNode{NodeID:9}");
  auto second = op->q.Recv(Ctx::Background());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, GoString(OpStatusDone{}));
  r.port->Drain();
  EXPECT_FALSE(r.net->CurrentOperation());
}

// Library notifications as the running operation's statuses: combined status numbers, the
// rows of each operation, and the statuses that cause nothing.
TEST(OperationSlot, NotificationsBecomeStatuses) {
  struct Case {
    uint8_t op;
    uint32_t status;
    std::string want;  // the record handed on, "" for none
  } const cases[] = {
      {zl::OP_ADD_NODE, 1, GoString(OpStatusAddNodeProtocolDone{})},
      {zl::OP_ADD_NODE, 2, GoString(OpStatusAddNodeGetNodeInfo{})},
      {zl::OP_ADD_NODE, 3, GoString(OpStatusAddNodeProtocolStart{})},
      {zl::OP_ADD_NODE, 0, GoString(OpStatusDone{})},
      {zl::OP_ADD_NODE, 255,
       GoString(OpStatusFailed{Error("operation status: OperationStatusFailed")})},
      {zl::OP_ADD_NODE, 4, ""},
      {zl::OP_RM_NODE, 0, GoString(OpStatusDone{})},
      {zl::OP_RM_NODE, 1, ""},
      {zl::OP_RM_FAILED_ID, 255,
       GoString(OpStatusFailed{Error("operation status: OperationStatusFailed")})},
      {zl::OP_UPDATE, 1, GoString(OpStatusNetworkTopologyUpdateStarted{})},
      {zl::OP_UPDATE, 2, GoString(OpStatusNodeNeighborUpdateStarted{})},
      {zl::OP_UPDATE, 3, GoString(OpStatusNodeInformationUpdateStarted{})},
      {zl::OP_RESET, 0, GoString(OpStatusDone{})},
      {zl::OP_HEALTH_CHK, 0, ""},
      {zl::OP_HEALTH_CHK, 1, GoString(OpStatusHealthCheckStarted{})},
      {zl::OP_HEALTH_CHK, 2, ""},  // progress without its payload
      {9, 0, ""},
  };
  for (const auto& c : cases) {
    NetRig r;
    r.Initialise();
    auto op = std::make_shared<RecordingOp>("op");
    ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(op)));
    r.net->Events()->networkNotifyCb(c.op, c.status);
    std::lock_guard l(op->mu);
    if (c.want.empty()) {
      EXPECT_TRUE(op->seen.empty()) << int{c.op} << " " << c.status;
    } else {
      EXPECT_EQ(op->seen, std::vector<std::string>{c.want}) << int{c.op} << " " << c.status;
    }
  }
  // Health-check payloads come with their notification.
  NetRig r;
  r.Initialise();
  auto op = std::make_shared<RecordingOp>("health");
  ASSERT_OK(r.net->StartOperation(Ctx::Background(), r.Start(op)));
  r.net->Events()->networkNotifyHealthCheckProgressCb(zl::OP_HEALTH_CHK, 2, 3, 7);
  r.net->Events()->networkNotifyHealthCheckCompletedCb(zl::OP_HEALTH_CHK, 3, {});
  std::lock_guard l(op->mu);
  EXPECT_EQ(op->seen, (std::vector<std::string>{GoString(OpStatusHealthCheckProgress{3, 7}),
                                                GoString(OpStatusHealthCheckCompleted{})}));
}

TEST(ZWaveNodeTree, ReadsAndLookUps) {
  NetRig r;
  EXPECT_EQ(r.net->ReadNodes(Ctx::Background()).error().Message(), "uninitialized");
  EXPECT_EQ(r.net->ReadNode(Ctx::Background(), 1).error().Message(), "uninitialized");
  // Node 5 twice in the list; its end point 1 twice (only the first counts in look-ups).
  r.port->nodes = {FakePort::MakeNode(1, 0, 0, 0), FakePort::MakeNode(5, 1, 2, 3),
                   FakePort::MakeNode(5, 9, 9, 9)};
  r.port->nodes[1].endpoints = {FakePort::MakeEndpoint(5, 0, 0x10, 1, {{0x25, 1, 1}}),
                                FakePort::MakeEndpoint(5, 1, 0x10, 1, {{0x84, 2, 2}}),
                                FakePort::MakeEndpoint(5, 1, 0x10, 1, {{0x30, 2, 2}})};
  r.port->nodes[0].endpoints = {};
  r.Initialise();
  ASSERT_EQ(r.net->Tree().Nodes().size(), 3u);
  EXPECT_TRUE(r.net->Tree().Nodes()[0]->Endpoints.empty());
  EXPECT_EQ(r.net->Tree().Nodes()[1]->Endpoints.size(), 3u);

  r.net->Tree().UpdateStatus(5, NodeStatusSleep);
  EXPECT_EQ(r.net->Tree().Nodes()[1]->Status, NodeStatusSleep);
  EXPECT_EQ(r.net->Tree().Nodes()[2]->Status, NodeStatusSleep) << "every node of the id";
  EXPECT_EQ(r.net->Tree().GetNode(5)->VendorID, 1) << "the first of the id";
  auto md = [](int node, int ep) {
    core::Metadata m;
    m.ZWave = std::make_shared<core::ZWaveMetadata>();
    m.ZWave->DeviceID = node;
    m.ZWave->ChannelID = ep;
    return m;
  };
  struct LookUp {
    int node, ep, cc;
    bool found;
  } lookups[] = {
      {5, 0, 0x25, true},  {5, 1, 0x84, true},  {5, 1, 0x30, false},  // only the first ep 1
      {5, 0, 0x84, false}, {5, 3, 0x25, false}, {7, 0, 0x25, false},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(r.net->Tree().GetInterface(l.node, l.ep, static_cast<CommandClass>(l.cc)).has_value(),
              l.found)
        << l.node << "/" << l.ep << "/" << l.cc;
  }
  EXPECT_EQ(r.net->Tree().GetEndpoint(md(5, 3)).error().Message(),
            "cannot find endpoint, node=5, id=3");
  EXPECT_EQ(r.net->Tree().GetEndpoint(md(8, 0)).error().Message(), "cannot find node, id=8");
  auto ep = r.net->Tree().GetEndpoint(md(5, 1));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->endpoint->Interfaces[0].CommandClass, CommandClassWakeUp);

  auto pairs = r.net->Tree().GetNode(5)->Filter(
      [](const Endpoint&, const Interface& i) { return i.Version >= 1; });
  EXPECT_EQ(pairs.size(), 3u);

  // Wake-up settings: only where the interface is; the library's positive codes succeed.
  EXPECT_TRUE(Is(r.net->WakeupGet(Ctx::Background(), md(5, 0)), driver::ErrDriverNotFound));
  struct Wake {
    int rc;
    const char* want;
  } wakes[] = {{0, ""}, {1, ""}, {3, ""}, {-27, "wakeup_get: ErrorCodeUnsupported"}};
  for (const auto& w : wakes) {
    r.port->wakeup_rc = w.rc;
    EXPECT_EQ(r.net->WakeupGet(Ctx::Background(), md(5, 1)).Message(), w.want) << w.rc;
  }
  EXPECT_EQ(r.port->Count("wakeup_get 5 1"), 4);

  // Node update: the bare code.
  r.port->node_update_rc = zl::kZwErrNodeNotFound;
  EXPECT_EQ(r.net->UpdateNode(Ctx::Background(), 44).Message(), "ErrorCodeNodeNotFound");
  r.port->node_update_rc = 1;
  EXPECT_EQ(r.net->UpdateNode(Ctx::Background(), 5).Message(), "ErrorCodeQueued");
  EXPECT_EQ(r.port->Count("node_update"), 2);

  // A read of one node that the library lacks.
  EXPECT_EQ(r.net->ReadNode(Ctx::Background(), 77).error().Message(),
            "zwnet_get_node_by_id: ErrorCodeNodeNotFound");
}

}  // namespace
}  // namespace hubwarden::zwave
