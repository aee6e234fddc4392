// The node tree of one network: the listed nodes as the start-up, the inclusions and the
// removals left them, with the status the library last reported for each.
//
// Listed records are shared and never edited: a change (a status, an interface's metadata)
// replaces the node by an edited copy, so a record taken from the tree stays as it was. The
// tree's lock guards the list alone and is held for no call out.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/metadata.h"
#include "drivers/zwave/names.h"
#include "drivers/zwave/node.h"

namespace hubwarden::zwave {

// A listed node and one of its end points (pointing into the node).
struct EndpointRef {
  NodePtr node;
  const Endpoint* endpoint = nullptr;
};

// A listed node, one of its end points and one of that end point's interfaces.
struct InterfaceRef {
  NodePtr node;
  const Endpoint* endpoint = nullptr;
  const Interface* interface = nullptr;
};

class NodeTree {
 public:
  // The list as it is now.
  std::vector<NodePtr> Nodes();
  // The first node of that id; null when none is listed.
  NodePtr GetNode(int id);
  // The interface of class `cc` on end point `ep` of node `id`: of the first node of that id
  // and the first end point of that id only.
  std::optional<InterfaceRef> GetInterface(int id, int ep, CommandClass cc);
  // The end point an address names ("cannot find node, id=..." or "cannot find endpoint,
  // node=..., id=..." when the tree has none).
  Result<EndpointRef> GetEndpoint(const core::Metadata& address);

  // Replaces the whole list.
  void Replace(std::vector<Node> nodes);
  // Records the status on every node of that id.
  void UpdateStatus(int id, NodeStatus status);
  // Replaces the first node of that id by a copy whose interfaces of class `cc` on end
  // point `ep_id` hold `metadata`.
  void StoreMetadata(int node_id, int ep_id, CommandClass cc, const InterfaceMetadata& metadata);
  // Takes the first node whose id matches in 16 bits out of the list; null when none.
  NodePtr Take(int id);
  void Append(Node node);

 private:
  Mutex mu_;
  std::vector<NodePtr> nodes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::zwave
