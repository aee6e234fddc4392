// The node text dump: node line, identity lines, endpoints, interfaces and verbose lines.
#include "cli/zwfmt/node.h"

#include <gtest/gtest.h>

namespace hubwarden::zwfmt {
namespace {

// A node built to show sorting and formatting: its classes are added as 0x86, 0x25, 0x72, out of
// order, and its product id has five hex digits to show that four is only the minimum width.
ostrelpb::ZWaveNode SampleNode() {
  ostrelpb::ZWaveNode node;
  node.set_node_id(12);
  node.set_vendor_id(0x10F);
  node.set_product_type(0x302);
  node.set_product_id(0x1000A);
  node.set_manufacturer_name("Fibargroup");
  node.set_product_name("Wall Plug");
  node.set_user_name("Lamp");
  auto* ep = node.add_endpoints();
  ep->set_ep_id(0);
  for (int cc : {0x86, 0x25, 0x72}) {
    auto* intf = ep->add_interfaces();
    intf->set_command_class(cc);
    intf->set_version(cc == 0x25 ? 1 : 2);
    intf->set_real_version(cc == 0x25 ? 2 : 3);
    // Label and help are filled in so that the exact texts below would fail if either were printed
    // for an interface.
    intf->set_label("label not shown");
    intf->set_help("help not shown");
  }
  // Index 1 holds only while the message is unsorted; once printed, class 0x25 and its item sit at
  // index 0.
  auto* item = ep->mutable_interfaces(1)->add_items();  // class 0x25
  item->set_value(7);
  item->set_label("on");
  auto* ep2 = node.add_endpoints();
  ep2->set_ep_id(1);
  // No versions are set here, so the verbose dump shows both as 0 instead of leaving the lines
  // out.
  ep2->add_interfaces()->set_command_class(0x79);
  return node;
}

TEST(FprintNode, Texts) {
  struct Case {
    std::string name;
    ostrelpb::ZWaveNode node;
    bool verbose, nodes_only;
    std::string want;
  };
  ostrelpb::ZWaveNode down;
  down.set_node_id(5);
  down.set_status(ostrelpb::NODE_STATUS_DOWN);
  ostrelpb::ZWaveNode bare;
  bare.set_node_id(12);
  bare.set_vendor_id(0x123456);
  ostrelpb::ZWaveNode alive = bare;
  alive.set_status(ostrelpb::NODE_STATUS_ALIVE);
  ostrelpb::ZWaveNode sleep = bare;
  sleep.set_status(ostrelpb::NODE_STATUS_SLEEP);
  ostrelpb::ZWaveNode other = bare;
  // A status value without a name adds nothing after "node". The id 1234 shows that three digits
  // is a minimum width and cuts nothing off.
  other.set_status(static_cast<ostrelpb::ZWaveNodeStatus>(9));
  other.set_node_id(1234);

  // Nodes-only output wins over verbose. The three numeric ids are printed even when 0, but an
  // empty name drops its line. Verbose adds the versions and the items below each interface.
  const std::vector<Case> cases = {
      {"nodes only", down, false, true, "005: node, down\n"},
      {"nodes only verbose", down, true, true, "005: node, down\n"},
      {"no endpoints, no names", bare, false, false,
       "012: node\n    manufacturer_id=0x123456\n    product_type=0x0000\n    product_id=0x0000\n"},
      {"alive", alive, false, true, "012: node, alive\n"},
      {"sleep", sleep, false, true, "012: node, sleep\n"},
      {"other status", other, false, true, "1234: node\n"},
      {"plain", SampleNode(), false, false,
       "012: node\n"
       "    manufacturer_id=0x010f\n"
       "    product_type=0x0302\n"
       "    product_id=0x1000a\n"
       "    manufacturer_name=Fibargroup\n"
       "    product_name=Wall Plug\n"
       "    user_name=Lamp\n"
       "  000: ep\n"
       "    0x25: SwitchBinary\n"
       "    0x72: ManufacturerSpecific\n"
       "    0x86: Version\n"
       "  001: ep\n"
       "    0x79: SoundSwitch\n"},
      {"verbose", SampleNode(), true, false,
       "012: node\n"
       "    manufacturer_id=0x010f\n"
       "    product_type=0x0302\n"
       "    product_id=0x1000a\n"
       "    manufacturer_name=Fibargroup\n"
       "    product_name=Wall Plug\n"
       "    user_name=Lamp\n"
       "  000: ep\n"
       "    0x25: SwitchBinary\n"
       "        real_ver: 2\n"
       "        ver: 1\n"
       "      007: on\n"
       "    0x72: ManufacturerSpecific\n"
       "        real_ver: 3\n"
       "        ver: 2\n"
       "    0x86: Version\n"
       "        real_ver: 3\n"
       "        ver: 2\n"
       "  001: ep\n"
       "    0x79: SoundSwitch\n"
       "        real_ver: 0\n"
       "        ver: 0\n"},
  };
  // Taken by copy because printing sorts the interfaces inside the message it is given; the table
  // itself stays as written.
  for (auto c : cases) {
    EXPECT_EQ(SprintNode(c.node, c.verbose, c.nodes_only), c.want) << c.name;
  }
}

TEST(FprintNode, SortsTheInterfacesInTheMessage) {
  auto node = SampleNode();
  std::ostringstream out;
  FprintNode(out, node, false, false);
  const auto& ifs = node.endpoints(0).interfaces();
  ASSERT_EQ(ifs.size(), 3);
  EXPECT_EQ(ifs[0].command_class(), 0x25);
  EXPECT_EQ(ifs[1].command_class(), 0x72);
  EXPECT_EQ(ifs[2].command_class(), 0x86);
  EXPECT_EQ(ifs[0].items_size(), 1);  // items travel with their interface

  // A new sample is needed because the first node has already been put in order.
  auto only = SampleNode();
  FprintNode(out, only, false, true);  // nodes only: nothing is sorted
  EXPECT_EQ(only.endpoints(0).interfaces(0).command_class(), 0x86);
}

}  // namespace
}  // namespace hubwarden::zwfmt
