/*
 * Creates and frees the network context and appends nodes, end points and interfaces to its tree.
 * The tree hangs on the controller node embedded in the context, so the node list has a head from
 * the start. Allocation undoes its finished steps when a later one fails, and freeing empties the
 * tree before the mutex goes.
 */
#include "zwave/lib/zwnet_ctx.h"

#include <cstdlib>
#include <cstring>

#include "zwave/lib/internal.h"

namespace hubwarden::zwave::lib {

namespace {
void CtlInit(_zwnet* net) {
  net->ctl.net = net;
  net->ctl.ep.node = &net->ctl;
  zwnode_ctl_reset(&net->ctl);
}
}  // namespace

_zwnet* zwnet_ctx_alloc(print_fn print_txt) {
  auto* net = static_cast<_zwnet*>(calloc(1, sizeof(_zwnet)));
  if (!net) return nullptr;
  if (plt_init(&net->plt_ctx, print_txt) != 0) {
    free(net);
    return nullptr;
  }
  if (!plt_mtx_init(&net->mtx)) {
    plt_exit(&net->plt_ctx);
    free(net);
    return nullptr;
  }
  CtlInit(net);
  // Filled once for each possible id, so a timer can carry a pointer that does not depend on the
  // node.
  for (int i = 0; i < kApplNodeTblSz; i++) net->node_tmr_ref[i] = {net, static_cast<uint16_t>(i)};
  net->appl_ctx.data = net;
  net->appl_ctx.plt_ctx = &net->plt_ctx;
  return net;
}

void zwnet_ctx_free(_zwnet* net) {
  if (!net) return;
  {
    detail::MtxGuard lock(net->mtx);
    // Every node after the controller, then the controller's own end points.
    while (net->ctl.obj.next) {
      // The loop takes whatever follows the head, so it ends only because zwnode_rm unlinks the
      // node.
      auto* n = reinterpret_cast<_zwnode*>(net->ctl.obj.next);
      zwnode_rm(net, n->nodeid);
    }
    zwnode_rm(net, net->ctl.nodeid);
  }
  plt_mtx_destroy(net->mtx);
  plt_exit(&net->plt_ctx);
  free(net->node_info_file);
  free(net);
}

_zwnode* zwnode_add(_zwnet* net, uint16_t node_id) {
  if (zwnode_find(&net->ctl, node_id)) return nullptr;
  auto* n = static_cast<_zwnode*>(calloc(1, sizeof(_zwnode)));
  if (!n) return nullptr;
  n->net = net;
  n->nodeid = node_id;
  n->ep.node = n;
  n->wkup_intv = -1;
  // A local copy suffices, as the embedded head is never replaced.
  _zwobj* head = &net->ctl.obj;
  zwobj_add(&head, &n->obj);
  return n;
}

_zwep* zwep_add(_zwnode* node, uint8_t ep_id) {
  if (zwep_find(&node->ep, ep_id)) return nullptr;
  auto* e = static_cast<_zwep*>(calloc(1, sizeof(_zwep)));
  if (!e) return nullptr;
  e->node = node;
  e->epid = ep_id;
  _zwobj* head = &node->ep.obj;
  zwobj_add(&head, &e->obj);
  return e;
}

void zwif_add(_zwep* ep, _zwif* intf) {
  intf->ep = ep;
  zwobj_add(reinterpret_cast<_zwobj**>(&ep->intf), &intf->obj);
}

}  // namespace hubwarden::zwave::lib
