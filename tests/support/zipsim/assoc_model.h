// Device model of the association classes for the simulator's nodes: Association (0x85) and
// Multi Channel Association (0x8E) groups answered in reports of at most `per_report`
// members (node ids first, then node and end point pairs, a pair's end points as a bit mask
// when `mask_eps`), sets and removes applied to the groups, Specific Group, and Association
// Group Information (0x59: command lists, names, information of every group). A group marked
// `endless` answers with reports that always announce more to follow. Plugged into
// DeviceModels as its ClassHook (`Hook()`); every node shares the groups.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

struct AssocGroup {
  uint8_t max = 5;
  std::vector<std::pair<uint8_t, uint8_t>> members;  // node, end point (0xFF: plain node id)
  std::string name;
  Bytes cmds;  // the AGI command list (class, command pairs)
  uint16_t profile = 0;
  bool endless = false;
};

class AssocModel {
 public:
  std::map<uint8_t, AssocGroup> groups;
  uint8_t per_report = 3;
  bool mask_eps = false;
  uint8_t active = 1;
  int endless_reports = 70;

  ClassHook Hook() {
    return [this](const std::string&, uint8_t, const Bytes& c, std::vector<Bytes>& out) {
      if (c.size() < 2 || (c[0] != 0x85 && c[0] != 0x8E && c[0] != 0x59)) return false;
      std::lock_guard g(mu);
      if (c[0] == 0x59) {
        Agi(c, out);
      } else {
        Assoc(c, out);
      }
      return true;
    };
  }
  AssocGroup Group(uint8_t g) {
    std::lock_guard l(mu);
    return groups[g];
  }
  std::mutex mu;

 private:
  void Report(uint8_t cls, uint8_t g, std::vector<Bytes>& out) {
    AssocGroup& grp = groups[g];
    if (grp.endless) {
      for (int r = 0; r < endless_reports; r++)
        out.push_back({cls, 0x03, g, grp.max, 1, static_cast<uint8_t>(r + 1),
                       static_cast<uint8_t>(r + 2), static_cast<uint8_t>(r + 3),
                       static_cast<uint8_t>(r + 4)});
      return;
    }
    std::vector<std::pair<uint8_t, uint8_t>> plain, pairs;
    for (auto& m : grp.members) (m.second == 0xFF || cls == 0x85 ? plain : pairs).push_back(m);
    if (mask_eps) {
      std::map<uint8_t, uint8_t> mask;
      for (auto& p : pairs) mask[p.first] |= static_cast<uint8_t>(0x80 | 1u << (p.second - 1));
      pairs.assign(mask.begin(), mask.end());
    }
    // Items in order (node ids, then pairs), per_report to a frame.
    std::vector<std::pair<std::pair<uint8_t, uint8_t>, bool>> items;
    for (auto& m : plain) items.push_back({m, false});
    for (auto& p : pairs) items.push_back({p, true});
    std::vector<Bytes> frames;
    for (size_t at = 0; at < items.size() || frames.empty(); at += per_report) {
      Bytes ids, prs;
      for (size_t k = at; k < items.size() && k < at + per_report; k++) {
        if (items[k].second) {
          prs.push_back(items[k].first.first);
          prs.push_back(items[k].first.second);
        } else {
          ids.push_back(items[k].first.first);
        }
      }
      if (!prs.empty()) {
        ids.push_back(0x00);
        ids.insert(ids.end(), prs.begin(), prs.end());
      }
      frames.push_back(ids);
    }
    for (size_t k = 0; k < frames.size(); k++) {
      Bytes b = {cls, 0x03, g, grp.max, static_cast<uint8_t>(frames.size() - 1 - k)};
      b.insert(b.end(), frames[k].begin(), frames[k].end());
      out.push_back(b);
    }
  }
  // Members of a Set or Remove: node ids, then after the marker node and end point pairs.
  static std::vector<std::pair<uint8_t, uint8_t>> Members(uint8_t cls, const Bytes& c) {
    std::vector<std::pair<uint8_t, uint8_t>> m;
    size_t k = 3;
    for (; k < c.size() && !(cls == 0x8E && c[k] == 0x00); k++) m.push_back({c[k], 0xFF});
    for (k++; k + 1 < c.size(); k += 2) m.push_back({c[k], c[k + 1]});
    return m;
  }
  void Assoc(const Bytes& c, std::vector<Bytes>& out) {
    const uint8_t cls = c[0];
    switch (c[1]) {
      case 0x01:
        if (c.size() >= 3)
          for (auto& m : Members(cls, c)) {
            auto& v = groups[c[2]].members;
            if (std::find(v.begin(), v.end(), m) == v.end()) v.push_back(m);
          }
        break;
      case 0x02:
        if (c.size() >= 3) Report(cls, c[2], out);
        break;
      case 0x04:
        if (c.size() >= 3)
          for (auto& m : Members(cls, c)) {
            auto& v = groups[c[2]].members;
            v.erase(std::remove(v.begin(), v.end(), m), v.end());
          }
        break;
      case 0x05:
        out.push_back({cls, 0x06, static_cast<uint8_t>(groups.size())});
        break;
      case 0x0B:
        out.push_back({cls, 0x0C, active});
        break;
      default:
        break;
    }
  }
  void Agi(const Bytes& c, std::vector<Bytes>& out) {
    switch (c[1]) {
      case 0x01:
        if (c.size() >= 3) {
          const std::string& n = groups[c[2]].name;
          Bytes b = {0x59, 0x02, c[2], static_cast<uint8_t>(n.size())};
          b.insert(b.end(), n.begin(), n.end());
          out.push_back(b);
        }
        break;
      case 0x03: {
        Bytes b = {0x59, 0x04, static_cast<uint8_t>(groups.size())};
        for (auto& [g, grp] : groups)
          b.insert(b.end(), {g, 0x00, static_cast<uint8_t>(grp.profile >> 8),
                             static_cast<uint8_t>(grp.profile), 0x00, 0x00, 0x00});
        out.push_back(b);
        break;
      }
      case 0x05:
        if (c.size() >= 4) {
          const Bytes& l = groups[c[3]].cmds;
          Bytes b = {0x59, 0x06, c[3], static_cast<uint8_t>(l.size())};
          b.insert(b.end(), l.begin(), l.end());
          out.push_back(b);
        }
        break;
      default:
        break;
    }
  }
};

}  // namespace hubwarden::zipsim
