// The driver as the manager's Z-Wave backend: nodes in the API's form, the operations
// before the first run, the placeholders, the class factories.
#include "drivers/zwave/backend.h"

#include <gtest/gtest.h>

#include "ostrelpb/zwave.pb.h"
#include "services/driver/driver.h"
#include "support/fake_port.h"
#include "util/log/logger.h"

namespace hubwarden::zwave {
namespace {

// The numbers in one node mostly differ from field to field, so a mix-up in ApiNode, such as
// product type 0x201 landing in product_id, fails a check below.
TEST(ZWaveBackend, NodeInTheApiForm) {
  Node n;
  n.NodeID = 5;
  n.VendorID = 0x10F;
  n.VendorProductType = 0x201;
  n.ProductID = 0x1000;
  Endpoint ep;
  ep.EndpointID = 1;
  ep.Generic = GenericTypeSwitchMultilevel;
  ep.Specific = 3;
  // Version 4 and real version 3 differ here, so swapping the two in the API form would be
  // noticed. The second interface has 2 for both and is checked by its class alone.
  ep.Interfaces.push_back(Interface{CommandClassSwitchMultilevel, 4, 3, {}});
  ep.Interfaces.push_back(Interface{CommandClassWakeUp, 2, 2, {}});
  n.Endpoints.push_back(ep);
  auto api = ApiNode(n);
  EXPECT_EQ(api->node_id(), 5);
  EXPECT_EQ(api->vendor_id(), 0x10F);
  EXPECT_EQ(api->product_type(), 0x201);
  EXPECT_EQ(api->product_id(), 0x1000);
  // A fatal check, because endpoints(0) on an empty list would be out of range.
  ASSERT_EQ(api->endpoints_size(), 1);
  EXPECT_EQ(api->endpoints(0).ep_id(), 1);
  EXPECT_EQ(api->endpoints(0).generic_class(), 0x11);
  EXPECT_EQ(api->endpoints(0).specific_class(), 3);
  // The order of interfaces is kept: 0x26 was pushed first and stays at index 0, 0x84 at index 1.
  ASSERT_EQ(api->endpoints(0).interfaces_size(), 2);
  EXPECT_EQ(api->endpoints(0).interfaces(0).command_class(), 0x26);
  EXPECT_EQ(api->endpoints(0).interfaces(0).version(), 4);
  EXPECT_EQ(api->endpoints(0).interfaces(0).real_version(), 3);
  EXPECT_EQ(api->endpoints(0).interfaces(1).command_class(), 0x84);
  // The node carries numeric ids alone, and ApiNode does not turn vendor 0x10F into a name.
  EXPECT_TRUE(api->manufacturer_name().empty());

  // Statuses 3, 4 and 5 have an API counterpart. The lower ones and the out-of-range 9 all become
  // UNSPECIFIED rather than an error.
  struct Case {
    int status;
    ostrelpb::ZWaveNodeStatus want;
  } cases[] = {
      {3, ostrelpb::NODE_STATUS_ALIVE},       {4, ostrelpb::NODE_STATUS_DOWN},
      {5, ostrelpb::NODE_STATUS_SLEEP},       {0, ostrelpb::NODE_STATUS_UNSPECIFIED},
      {1, ostrelpb::NODE_STATUS_UNSPECIFIED}, {2, ostrelpb::NODE_STATUS_UNSPECIFIED},
      {9, ostrelpb::NODE_STATUS_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    Node s;
    s.Status = static_cast<NodeStatus>(c.status);
    auto a = ApiNode(s);
    // The streamed number tells which row failed, since all rows share this line.
    EXPECT_EQ(a->status(), c.want) << c.status;
    EXPECT_EQ(a->endpoints_size(), 0);
  }
}

// The driver is built but never run, so there is no network behind the backend and each call has
// to return an error instead of using one.
TEST(ZWaveBackend, BeforeTheFirstRunAndFactories) {
  auto port = std::make_shared<testing::FakePort>();
  // The test keeps its own pointer to the port, to ask at the end what reached it.
  auto d = std::make_shared<Driver>(Driver::Options{.Logger = log::Silent(), .Port = port});
  auto b = NewBackend(d);
  const Ctx ctx = Ctx::Background();
  EXPECT_EQ(b->ReadNodes(ctx).error().Message(), "uninitialized");
  EXPECT_EQ(b->ReadNode(ctx, 1).error().Message(), "uninitialized");
  EXPECT_EQ(b->Abort(ctx).Message(), "network not initialized");
  // Network management before the first run: as on a network not initialised.
  EXPECT_EQ(b->Devices(ctx).error().Message(), "uninitialized");
  // Messages are compared whole, prefix included: update and healthcheck have a space after
  // "network" where the others have an underscore.
  EXPECT_EQ(b->Include(ctx, true).error().Message(), "network_add: network not initialized");
  EXPECT_EQ(b->Exclude(ctx).error().Message(), "network_remove: network not initialized");
  EXPECT_EQ(b->Update(ctx).error().Message(), "network update: network not initialized");
  EXPECT_EQ(b->HealthCheck(ctx).error().Message(), "network healthcheck: network not initialized");
  EXPECT_EQ(b->Reset(ctx).error().Message(), "network_reset: network not initialized");
  EXPECT_EQ(b->RemoveFailed(ctx, 3).Message(), "network_remove_failed: network not initialized");
  // The entry calls return the bare message, with no operation prefix.
  EXPECT_EQ(b->ListEntries(ctx).error().Message(), "network not initialized");
  EXPECT_EQ(b->AddEntry(ctx, "x", {}).Message(), "network not initialized");
  EXPECT_EQ(b->RemoveEntry(ctx, "x").Message(), "network not initialized");
  // Not served, whatever the arguments.
  for (int32_t type : {0, 6, -1}) {
    // This answer differs from the ones above: it does not mention the network, even though none
    // exists yet.
    auto items = b->NotificationItems(ctx, 1, 0, type);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().Message(), "ErrorCodeNotApplicable");
  }
  // The Z-Wave address is left at its defaults and names no node set up here; the factories still
  // report the absent network.
  auto md = std::make_shared<core::Metadata>();
  md->ZWave = std::make_shared<core::ZWaveMetadata>();
  // Before the driver's first run made a network, every factory answers so.
  EXPECT_EQ(b->Switch(md).error().Message(), "network not initialized");
  EXPECT_EQ(b->Lock(md).error().Message(), "network not initialized");
  EXPECT_EQ(b->Gate(md).error().Message(), "network not initialized");
  EXPECT_EQ(b->Meter(md).error().Message(), "network not initialized");
  EXPECT_EQ(b->Siren(md).error().Message(), "network not initialized");
  // Every refusal above came without a recorded port call, and so did building the driver and
  // backend.
  EXPECT_TRUE(port->Calls().empty());
}

}  // namespace
}  // namespace hubwarden::zwave
