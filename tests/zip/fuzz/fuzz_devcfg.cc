// libFuzzer target: the device configuration database reader. Each input is a database
// file; a loaded database is walked through its lookups and freed (ASan and LeakSanitizer
// report reads past a block and anything a failed load leaves behind).
#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "zip/node/device_database.h"

using namespace hubwarden::zwave::lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_files::Path(".json");
  if (!fuzz_files::Write(path, data, size)) return 0;
  _dev_record* recs = nullptr;
  uint16_t cnt = 0;
  dev_global_sett* sett = nullptr;
  uint16_t sett_cnt = 0;
  dev_cfg_error err{};
  if (zwdev_cfg_load(path.c_str(), &recs, &cnt, &sett, &sett_cnt, &err) == 0) {
    for (uint16_t i = 0; i < cnt; i++) {
      dev_rec_srch_key k{recs[i].vid, recs[i].ptype, recs[i].pid};
      _dev_record out{};
      zwdev_cfg_find(&k, recs, cnt, &out);
      for (ep_record* ep = recs[i].ep_rec; ep; ep = ep->next) {
        for (uint16_t cls : {0x30, 0x31, 0x32, 0x71, 0x20, 0x9C, 0x43, 0x62, 0x8F})
          zwdev_if_ver_get(recs[i].ep_rec, ep->id, cls);
        uint8_t t;
        zwdev_redir_ep_get(recs[i].ep_rec, ep->id, 0x25, 0x03, &t);
        for (uint8_t kind = 1; kind <= 11; kind++) zwdev_if_get(recs[i].ep_rec, ep->id, kind);
      }
    }
    zwdev_cfg_free(recs, cnt);
    zwdev_global_sett_free(sett, sett_cnt);
  }
  return 0;
}
