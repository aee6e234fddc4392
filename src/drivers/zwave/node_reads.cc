// The network's reads of the library's nodes into the driver's records, their set-up and
// metadata through the command classes' handlers, and the node commands outside
// NodeCommands (a node's update, a wake-up read).
#include "base/error.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/network.h"
#include "services/driver/driver.h"

namespace hubwarden::zwave {

// ---- node set-up

void Network::SetupNodes(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    Node node = n;
    if (Error err = SetupNode(node, false)) {
      logger_->Errorf("walk node failed, id: {}, err: {}", node.NodeID, err);
    }
  }
}

// The first error ends the walk through SetupEndpoint and SetupInterface: what was set up before
// it stays so, and what comes after is not reached.
Error Network::SetupNode(Node& node, bool read_metadata) {
  logger_->Debugf("walk node, id: {}, vid: {:X}, type: {:X}, pid: {:X}", node.NodeID, node.VendorID,
                  node.VendorProductType, node.ProductID);
  for (Endpoint& ep : node.Endpoints) {
    if (Error err = SetupEndpoint(node, ep, read_metadata)) return err;
  }
  return {};
}

Error Network::SetupEndpoint(Node& node, Endpoint& endpoint, bool read_metadata) {
  logger_->Debugf("node: {}, ep: {}", node.NodeID, endpoint.EndpointID);
  for (Interface& intf : endpoint.Interfaces) {
    if (Error err = SetupInterface(node, endpoint, intf, read_metadata)) return err;
  }
  return {};
}

Error Network::SetupInterface(Node& node, Endpoint& endpoint, Interface& intf, bool read_metadata) {
  logger_->Debugf("cc: {}, ver: {}, real ver: {}", intf.CommandClass, intf.Version,
                  intf.RealVersion);
  CommandClassHandler* h = HandlerFor(intf.CommandClass);
  // A class without a handler is no error; its interface is left without set-up or metadata.
  if (!h) return {};
  if (Error err = h->Setup(*logger_, *this, node, endpoint, intf)) return err;
  if (read_metadata) {
    // The set-up runs on the callback thread or the start-up, without a caller to end it.
    if (auto md = h->ReadMetadata(Ctx::Background(), *logger_, *this, node, endpoint, intf)) {
      // An empty answer does not fail the set-up: the interface keeps the Metadata it had.
      intf.Metadata = *md;
    }
  }
  return {};
}

// ---- the library's nodes

Node Network::NodeFromLibrary(const zl::_zwnoded& desc) {
  // Callers must keep the library hold for the whole walk, since the loops below go on calling the
  // port.
  Node node;
  node.NodeID = desc.nodeid;
  node.VendorID = desc.vid;
  node.VendorProductType = desc._type;
  node.ProductID = desc.pid;
  // A node the library holds down (the gateway's failed node list at start-up, or no
  // answer since) is read as down: its status change may have come before the tree.
  if (desc.down) node.Status = NodeStatusDown;
  zl::_zwnoded nd = desc;
  zl::_zwepd ep{};
  // A non-zero code ends the loop and is not reported, so a node whose first call here answers
  // non-zero comes back with no end points.
  for (int rc = port_->node_get_ep(&nd, &ep); rc == 0;) {
    Endpoint e;
    e.EndpointID = ep.epid;
    e.Generic = static_cast<GenericType>(ep.generic);
    e.Specific = ep.specific;
    zl::_zwifd ifd{};
    for (int irc = port_->ep_get_if(&ep, &ifd); irc == 0;) {
      Interface intf;
      intf.CommandClass = static_cast<CommandClass>(ifd.cls);
      intf.Version = ifd.ver;
      intf.RealVersion = ifd.real_ver;
      e.Interfaces.push_back(std::move(intf));
      // The current record tells the library where to go on from, so the next one is written to a
      // record of its own and copied over afterwards.
      zl::_zwifd next{};
      irc = port_->if_get_next(&ifd, &next);
      ifd = next;
    }
    node.Endpoints.push_back(std::move(e));
    zl::_zwepd next{};
    rc = port_->ep_get_next(&ep, &next);
    ep = next;
  }
  return node;
}

Result<std::vector<Node>> Network::ReadLibraryNodes() {
  Hold hold(hold_);
  if (!hold || !Initialized()) return Fail(Error("uninitialized"));
  zl::_zwnoded desc{};
  if (int rc = port_->node_get(&desc)) return Fail(Wrap(CodeError(rc), "zwnet_get_node"));
  std::vector<Node> nodes;
  nodes.push_back(NodeFromLibrary(desc));
  while (true) {
    zl::_zwnoded next{};
    // Only the first node's code can become an error; here a non-zero code counts as the end of
    // the list.
    if (port_->node_next(&desc, &next) != 0) break;
    desc = next;
    nodes.push_back(NodeFromLibrary(desc));
  }
  return nodes;
}

Result<Node> Network::ReadLibraryNode(int id) {
  Hold hold(hold_);
  if (!hold || !Initialized()) return Fail(Error("uninitialized"));
  zl::_zwnoded desc{};
  // The id is passed on in 16 bits, so it has to lie in 0 to 65535: 65537 would be asked for as 1.
  if (int rc = port_->node_get_by_id(static_cast<uint16_t>(id), &desc)) {
    return Fail(Wrap(CodeError(rc), "zwnet_get_node_by_id"));
  }
  return NodeFromLibrary(desc);
}

// Fills the caller's own node in place and returns no error. Once ctx is done it stops before the
// next interface and leaves the rest unread, so callers must check ctx.Err() afterwards.
void Network::UpdateMetadata(const Ctx& ctx, Node& node) {
  for (Endpoint& ep : node.Endpoints) {
    for (Interface& intf : ep.Interfaces) {
      if (ctx.Done()) return;
      logger_->Debugf("node={},ep={},cc={}", node.NodeID, ep.EndpointID, intf.CommandClass);
      CommandClassHandler* h = HandlerFor(intf.CommandClass);
      if (!h) continue;
      if (auto md = h->ReadMetadata(ctx, *logger_, *this, node, ep, intf)) intf.Metadata = *md;
    }
  }
}

Result<std::vector<Node>> Network::ReadNodes(const Ctx& ctx) {
  auto nodes = ReadLibraryNodes();
  if (!nodes) return nodes;
  for (Node& n : *nodes) {
    // A fresh read sets only NodeStatusAdded or NodeStatusDown, so the status recorded in the tree
    // wins for a listed node. An unlisted node keeps the one just read.
    if (NodePtr known = tree_.GetNode(n.NodeID)) n.Status = known->Status;
    UpdateMetadata(ctx, n);
    // A caller that has gone (its deadline, its cancellation) gets its end, not a list
    // whose metadata stopped half-way.
    if (Error err = ctx.Err()) return Fail(err);
  }
  return nodes;
}

Result<Node> Network::ReadNode(const Ctx& ctx, int id) {
  auto node = ReadLibraryNode(id);
  if (!node) return node;
  if (NodePtr known = tree_.GetNode(node->NodeID)) node->Status = known->Status;
  UpdateMetadata(ctx, *node);
  if (Error err = ctx.Err()) return Fail(err);
  return node;
}

Error Network::ResetNodes() {
  // The read comes first: if it fails, the visitor and the tree stay as they were.
  auto nodes = ReadLibraryNodes();
  if (!nodes) return nodes.error();
  DropVisitor(-1);
  // The new records carry no metadata, and their statuses come from the library, not from the list
  // they replace.
  tree_.Replace(std::move(*nodes));
  return {};
}

Error Network::UpdateNode(const Ctx&, int id) {
  logger_->Debugf("network update node, id={}", id);
  Hold hold(hold_);
  if (!hold || !Initialized()) return Error("network not initialized");
  return CodeError(port_->node_update(static_cast<uint16_t>(id)));
}

Error Network::WakeupGet(const Ctx&, const core::Metadata& address) {
  const int id = address.ZWave ? address.ZWave->DeviceID : 0;
  const int ch = address.ZWave ? address.ZWave->ChannelID : 0;
  // An end point without the wake-up class is refused before the library is called. An address
  // with no ZWave part is looked up as node 0, end point 0.
  if (!tree_.GetInterface(id, ch, CommandClassWakeUp)) return driver::ErrDriverNotFound;
  Hold hold(hold_);
  if (!hold || !Initialized()) return Error("network not initialized");
  int rc = port_->wakeup_get(static_cast<uint16_t>(id), static_cast<uint8_t>(ch));
  if (RequestAccepted(rc)) return {};
  return Wrap(CodeError(rc), "wakeup_get");
}

}  // namespace hubwarden::zwave
