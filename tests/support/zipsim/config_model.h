// Device model of the Configuration class (0x70, versions 1 to 4) for the simulator's
// nodes: a parameter store answering Get, Bulk Get (in reports of at most `per_report`
// values, counting the reports to follow down), Bulk Set (with the handshake Bulk Report when
// asked), Properties, Name and Information (texts cut into reports of `txt_chunk` bytes),
// Default Reset. Plugged into DeviceModels as its ClassHook (`Hook()`); every node shares the
// store. Thread-safe: the hook runs on the models' thread, the test reads the store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

struct CfgParam {
  uint8_t size = 1;
  uint32_t value = 0;
  uint8_t format = 1;  // 0 signed, 1 unsigned, 2 enumerated, 3 bit field
  uint32_t min = 0, max = 255, dflt = 0;
  bool read_only = false;
  std::string name, info;
};

class ConfigModel {
 public:
  std::map<uint16_t, CfgParam> params;
  uint8_t per_report = 5;     // values per Bulk Report
  uint16_t txt_chunk = 20;    // text bytes per Name or Information report
  bool no_handshake = false;  // bulk sets are taken without the handshake report
  bool no_bulk = false;       // the properties say bulk commands are not supported
  bool silent = false;        // answers nothing (the test pushes the reports)
  int resets = 0;

  ClassHook Hook() {
    return [this](const std::string&, uint8_t, const Bytes& c, std::vector<Bytes>& out) {
      if (c.size() < 2 || c[0] != 0x70) return false;
      std::lock_guard g(mu);
      if (!silent) Answer(c, out);
      return true;
    };
  }
  CfgParam Param(uint16_t n) {
    std::lock_guard g(mu);
    return params[n];
  }
  void Set(uint16_t n, CfgParam p) {
    std::lock_guard g(mu);
    params[n] = std::move(p);
  }
  std::mutex mu;

 private:
  static void Put(Bytes& b, uint32_t v, uint8_t size) {
    for (int s = size - 1; s >= 0; s--) b.push_back(static_cast<uint8_t>(v >> (8 * s)));
  }
  static uint32_t Get(const Bytes& c, size_t at, uint8_t size) {
    uint32_t v = 0;
    for (uint8_t k = 0; k < size && at + k < c.size(); k++) v = v << 8 | c[at + k];
    return v;
  }
  static uint16_t U16(const Bytes& c, size_t at) {
    return at + 1 < c.size() ? static_cast<uint16_t>(c[at] << 8 | c[at + 1]) : 0;
  }
  // Bulk reports of cnt values from first, at most per_report each.
  void Bulk(uint16_t first, uint16_t cnt, uint8_t flags, std::vector<Bytes>& out) {
    const uint8_t size = params.count(first) ? params[first].size : 2;
    const uint16_t reports = static_cast<uint16_t>((cnt + per_report - 1) / per_report);
    for (uint16_t r = 0; r < reports; r++) {
      const uint16_t from = static_cast<uint16_t>(first + r * per_report);
      const uint16_t n = static_cast<uint16_t>(std::min<int>(per_report, cnt - r * per_report));
      Bytes b = {0x70,
                 0x09,
                 static_cast<uint8_t>(from >> 8),
                 static_cast<uint8_t>(from),
                 static_cast<uint8_t>(n),
                 static_cast<uint8_t>(reports - 1 - r),
                 static_cast<uint8_t>(flags | size)};
      for (uint16_t k = 0; k < n; k++) Put(b, params[static_cast<uint16_t>(from + k)].value, size);
      out.push_back(b);
    }
  }
  void Text(uint8_t rpt, uint16_t n, const std::string& t, std::vector<Bytes>& out) {
    const size_t chunks = t.empty() ? 1 : (t.size() + txt_chunk - 1) / txt_chunk;
    for (size_t k = 0; k < chunks; k++) {
      Bytes b = {0x70, rpt, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                 static_cast<uint8_t>(chunks - 1 - k)};
      const std::string part = t.substr(k * txt_chunk, txt_chunk);
      b.insert(b.end(), part.begin(), part.end());
      out.push_back(b);
    }
  }
  void Answer(const Bytes& c, std::vector<Bytes>& out) {
    switch (c[1]) {
      case 0x01:
        resets++;
        for (auto& [n, p] : params) p.value = p.dflt;
        break;
      case 0x04:
        if (c.size() >= 4) {
          CfgParam& p = params[c[2]];
          if (c[3] & 0x80) {
            p.value = p.dflt;
          } else {
            p.size = c[3] & 7;
            p.value = Get(c, 4, p.size);
          }
        }
        break;
      case 0x05:
        if (c.size() >= 3) {
          CfgParam& p = params[c[2]];
          Bytes b = {0x70, 0x06, c[2], p.size};
          Put(b, p.value, p.size);
          out.push_back(b);
        }
        break;
      case 0x07:
        if (c.size() >= 6) {
          const uint16_t first = U16(c, 2);
          const uint8_t cnt = c[4], flags = c[5], size = flags & 7;
          for (uint16_t k = 0; k < cnt; k++) {
            CfgParam& p = params[static_cast<uint16_t>(first + k)];
            p.size = size;
            p.value = (flags & 0x80) ? p.dflt : Get(c, 6 + k * size, size);
          }
          if ((flags & 0x40) && !no_handshake)
            Bulk(first, cnt, static_cast<uint8_t>(flags & 0xC0), out);
        }
        break;
      case 0x08:
        if (c.size() >= 5) Bulk(U16(c, 2), c[4], 0, out);
        break;
      case 0x0A:
      case 0x0C:
        if (c.size() >= 4) {
          const uint16_t n = U16(c, 2);
          Text(static_cast<uint8_t>(c[1] + 1), n, c[1] == 0x0A ? params[n].name : params[n].info,
               out);
        }
        break;
      case 0x0E:
        if (c.size() >= 4) {
          const uint16_t n = U16(c, 2);
          auto it = params.find(n);
          uint16_t next = 0;
          for (auto j = params.upper_bound(n); j != params.end(); ++j) {
            next = j->first;
            break;
          }
          if (it == params.end()) {
            out.push_back({0x70, 0x0F, c[2], c[3], 0x00, static_cast<uint8_t>(next >> 8),
                           static_cast<uint8_t>(next), 0x00});
            break;
          }
          const CfgParam& p = it->second;
          Bytes b = {0x70, 0x0F, c[2], c[3],
                     static_cast<uint8_t>(p.size | p.format << 3 | (p.read_only ? 0x40 : 0))};
          Put(b, p.min, p.size);
          Put(b, p.max, p.size);
          Put(b, p.dflt, p.size);
          b.push_back(static_cast<uint8_t>(next >> 8));
          b.push_back(static_cast<uint8_t>(next));
          b.push_back(no_bulk ? 0x02 : 0x00);
          out.push_back(b);
        }
        break;
      default:
        break;
    }
  }
};

}  // namespace hubwarden::zipsim
