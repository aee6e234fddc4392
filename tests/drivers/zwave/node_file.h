// The library's node-information file of a home, written by the library itself: the
// controller (node 1) with its Z/IP Gateway class and listening nodes with the given
// classes on their roots, so that a start-up knows the nodes without an interview.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zip/network/context.h"
#include "zip/network/node_info_file.h"
#include "zip/node/node_tree.h"
#include "zip/platform/internal.h"
#include "zip/store/files.h"

namespace hubwarden::zwave {

struct FileNode {
  uint16_t id = 0;
  uint16_t vid = 0, vtype = 0, pid = 0;
  uint8_t generic = 0, specific = 0;
  std::vector<std::pair<uint16_t, uint8_t>> classes;  // class, version
};

inline void WriteNodeFile(const std::string& dir, uint32_t home_id,
                          const std::vector<FileNode>& nodes) {
  using namespace zwave::lib;
  _zwnet* net = zwnet_ctx_alloc(nullptr);
  ASSERT_NE(net, nullptr);
  net->agi_grp = static_cast<_zwnet::zwagi_grp*>(calloc(1, sizeof(_zwnet::zwagi_grp)));
  {
    detail::MtxGuard lock(net->mtx);
    net->homeid = home_id;
    net->ctl.nodeid = 1;
    zwif_add(&net->ctl.ep, zwif_create(0x5F, 1, 0));
    for (const FileNode& node : nodes) {
      _zwnode* n = zwnode_add(net, node.id);
      n->vid = node.vid;
      n->vtype = node.vtype;
      n->pid = node.pid;
      n->listen = 1;
      n->wkup_intv = -1;
      n->ep.generic = node.generic;
      n->ep.specific = node.specific;
      for (const auto& [cls, ver] : node.classes) zwif_add(&n->ep, zwif_create(cls, ver, 0));
    }
  }
  char* name = nullptr;
  const std::string slash = dir + "/";  // as the library keeps its directory
  ASSERT_EQ(zwutl_file_name_get("nif", slash.c_str(), home_id, 0, &name, 0), 0);
  EXPECT_EQ(ps_ni_save(net, name), 0);
  free(name);
  zwnet_ctx_free(net);
}

inline void WriteNodeFile(const std::string& dir, uint32_t home_id, const FileNode& node) {
  WriteNodeFile(dir, home_id, std::vector<FileNode>{node});
}

}  // namespace hubwarden::zwave
