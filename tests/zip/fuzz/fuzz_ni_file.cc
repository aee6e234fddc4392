// libFuzzer target: the node-information file readers. FUZZ_NI_LEGACY selects the older
// binary form (the input gets its CRC appended, so that the records themselves are read);
// otherwise the input is the JSON file. Each input is loaded into a network of nodes 2 to 5
// (home id 0xC0FFEE01), whose nodes are then rebuilt for the next input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_files.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/network/node_info_file.h"
#include "zip/node/node_tree.h"
#include "zip/platform/internal.h"
#include "zip/protocol/command_util.h"
#include "zip/store/files.h"

using namespace hubwarden::zwave::lib;

namespace {

_zwnet* Net() {
  static _zwnet* net = [] {
    _zwnet* n = zwnet_ctx_alloc(nullptr);
    {
      detail::MtxGuard lock(n->mtx);
      n->homeid = 0xC0FFEE01;
      n->ctl.nodeid = 1;
    }
    n->agi_grp = static_cast<_zwnet::zwagi_grp*>(calloc(1, sizeof(_zwnet::zwagi_grp)));
    return n;
  }();
  return net;
}

void Reset(_zwnet* net) {
  detail::MtxGuard lock(net->mtx);
  while (net->ctl.obj.next) zwnode_rm(net, reinterpret_cast<_zwnode*>(net->ctl.obj.next)->nodeid);
  zwnode_ep_rm_all(&net->ctl);
  for (uint16_t id = 2; id <= 5; id++) zwnode_add(net, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _zwnet* net = Net();
  Reset(net);
#ifdef FUZZ_NI_LEGACY
  const std::string& path = fuzz_files::Path(".dat");
  std::vector<uint8_t> f(data, data + size);
  const uint16_t crc = zwutl_crc16_chk(0x1D0F, f.data(), static_cast<uint32_t>(f.size()));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  if (!fuzz_files::Write(path, f.data(), f.size())) return 0;
  zwutl_ni_load(net, path.c_str());
#else
  const std::string& path = fuzz_files::Path(".dat");
  char* json = zwutil_get_json_file_name(path.c_str());
  const bool ok = json && fuzz_files::Write(json, data, size);
  free(json);
  if (ok) ps_ni_load(net, path.c_str());
#endif
  return 0;
}
