// The node tree: look-ups, and changes made as edited copies.
#include "drivers/zwave/node_tree.h"

#include <memory>
#include <utility>

namespace hubwarden::zwave {

std::vector<NodePtr> NodeTree::Nodes() {
  MutexLock l(mu_);
  // The caller gets a copy of the list whose pointers share the nodes, so it can be walked without
  // the lock; later changes to the tree do not show in it.
  return nodes_;
}

NodePtr NodeTree::GetNode(int id) {
  MutexLock l(mu_);
  for (const NodePtr& n : nodes_) {
    if (n->NodeID == id) return n;
  }
  return nullptr;
}

std::optional<InterfaceRef> NodeTree::GetInterface(int id, int ep, CommandClass cc) {
  NodePtr node = GetNode(id);
  if (!node) return std::nullopt;
  for (const Endpoint& e : node->Endpoints) {
    if (e.EndpointID != ep) continue;
    for (const Interface& intf : e.Interfaces) {
      // The two raw pointers stay valid because the reference also holds the node that owns them.
      if (intf.CommandClass == cc) return InterfaceRef{node, &e, &intf};
    }
    return std::nullopt;  // only the first end point of that id counts
  }
  return std::nullopt;
}

Result<EndpointRef> NodeTree::GetEndpoint(const core::Metadata& address) {
  const int id = address.ZWave ? address.ZWave->DeviceID : 0;
  const int ch = address.ZWave ? address.ZWave->ChannelID : 0;
  NodePtr node = GetNode(id);
  if (!node) return Fail(Errorf("cannot find node, id={}", id));
  for (const Endpoint& e : node->Endpoints) {
    if (e.EndpointID == ch) return EndpointRef{node, &e};
  }
  return Fail(Errorf("cannot find endpoint, node={}, id={}", id, ch));
}

void NodeTree::Replace(std::vector<Node> nodes) {
  std::vector<NodePtr> list;
  list.reserve(nodes.size());
  // The records are built before the lock is taken, which then covers only the exchange of the
  // lists.
  for (Node& n : nodes) list.push_back(std::make_shared<const Node>(std::move(n)));
  MutexLock l(mu_);
  nodes_ = std::move(list);
}

void NodeTree::UpdateStatus(int id, NodeStatus status) {
  MutexLock l(mu_);
  for (NodePtr& n : nodes_) {
    if (n->NodeID != id) continue;
    auto copy = std::make_shared<Node>(*n);
    copy->Status = status;
    // `n` refers to the list's own slot, so the copy takes the old record's place and the order
    // stays.
    n = std::move(copy);
  }
}

void NodeTree::StoreMetadata(int node_id, int ep_id, CommandClass cc,
                             const InterfaceMetadata& metadata) {
  MutexLock l(mu_);
  for (NodePtr& n : nodes_) {
    if (n->NodeID != node_id) continue;
    auto copy = std::make_shared<Node>(*n);
    for (Endpoint& ep : copy->Endpoints) {
      if (ep.EndpointID != ep_id) continue;
      for (Interface& i : ep.Interfaces) {
        if (i.CommandClass == cc) i.Metadata = metadata;
      }
    }
    n = std::move(copy);
    return;
  }
}

NodePtr NodeTree::Take(int id) {
  MutexLock l(mu_);
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    // Both ids are cut to 16 bits before they are compared, so an id of -1 matches a node listed
    // as 65535.
    if (static_cast<uint16_t>((*it)->NodeID) != static_cast<uint16_t>(id)) continue;
    NodePtr gone = *it;
    nodes_.erase(it);
    return gone;
  }
  return nullptr;
}

void NodeTree::Append(Node node) {
  auto n = std::make_shared<const Node>(std::move(node));
  MutexLock l(mu_);
  // Duplicates are not looked for: if the id is already listed, GetNode goes on finding the
  // earlier record.
  nodes_.push_back(std::move(n));
}

}  // namespace hubwarden::zwave
