// libFuzzer target: the mDNS answer parser and the name decoder.
#include <cstddef>
#include <cstdint>

#include "zip/platform/platform.h"
#include "zip/transport/discovery.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hubwarden::zwave::lib::plt_stdout_sink_enable(0);  // the parser's progress lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hubwarden::zwave::lib;
  mdns_rr rrs[16];
  int cnt = 0;
  mdns_parse_answers(data, size, rrs, 16, &cnt);
  char name[kMdnsNameMax];
  size_t next;
  if (size > 0) mdns_parse_name(data, size, data[0] % size, name, sizeof name, &next);
  util_gw_probe_answer_chk(data, size, size ? data[size - 1] : 0);
  return 0;
}
