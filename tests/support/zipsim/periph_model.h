// Device model of the periphery classes for the simulator's nodes: barrier operator with
// signalling subsystems, window covering parameters, sound switch tones (information,
// configuration, play), clock, time with the time offset (version 2), climate control
// schedule with its override and change counter, and door lock logging records. Plugged
// into DeviceModels as its ClassHook (alone or chained with the other models); state per
// node address. Sets are applied silently; gets are answered from the state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

// Answers gets for several device classes from a per-node state and lets sets change that state
// without a reply. PeriphModel hands out a hook that looks up the addressed node's PeriphState,
// creating it with the defaults below on first use, and passes it to Apply, which appends reports
// to the caller's list. Tests reach the same state through State(), so they can prepare unusual
// answers or check what a set stored. Nothing advances by itself: clock, time and playing tone
// keep their values until something writes them.
struct PeriphState {
  uint8_t barrier = 0;                                      // closed
  std::map<uint8_t, uint8_t> subsys = {{1, 0}, {2, 0xFF}};  // signalling type -> state
  // Window covering parameters: id -> value (odd ids positions, even ones movements).
  std::map<uint8_t, uint8_t> wincvr = {{1, 10}, {2, 0}, {13, 99}};
  // Tones: id -> (duration, name). The number reported may differ (`tone_cnt`, -1: the map's).
  std::map<uint8_t, std::pair<uint16_t, std::string>> tones = {{1, {5, "Ding"}},
                                                               {2, {12, "Chime long"}}};
  int tone_cnt = -1;
  uint8_t volume = 40, dflt_tone = 1, playing = 0, play_vol = 0;
  uint8_t weekday = 3, hour = 14, minute = 5;
  // Reads 12:30:45 and stays there, since no command handled here writes it.
  Bytes time = {0x0C, 0x1E, 0x2D};        // hour, minute, second
  Bytes date = {0x07, 0xEA, 0x0C, 0x10};  // 2026-12-16
  Bytes offset = {0x81, 0x00, 0x3C, 3, 29, 2, 10, 25, 3};
  std::map<uint8_t, Bytes> schedule;  // weekday -> 27 switch-point bytes
  uint8_t schd_chg = 7;
  // Must keep at least two bytes, because the override report indexes both.
  Bytes ovr = {0x01, 0x79};
  // Reported as it stands, independent of how many entries `logs` holds.
  uint8_t log_cnt = 20;
  // Log records by number: the Record Report's bytes after the record number.
  std::map<uint8_t, Bytes> logs = {
      {1, {0x07, 0xEA, 12, 16, 0x2A, 30, 15, 1, 3, 4, '1', '2', '3', '4'}}};
};

class PeriphModel {
 public:
  // The hook captures `this`, so the model must stay alive and in place as long as the hook can be
  // called.
  ClassHook Hook() {
    return [this](const std::string& addr, uint8_t, const Bytes& c, std::vector<Bytes>& out) {
      return Apply(state_[addr], c, out);
    };
  }
  // The reference stays valid as other nodes are added, but no lock guards it, so don't change it
  // while the hook may be running on another thread.
  PeriphState& State(const std::string& addr) { return state_[addr]; }

 private:
  // Returns true for every command of a class modelled here, even one that is malformed or gets no
  // answer; false means a command under two bytes or another class.
  static bool Apply(PeriphState& s, const Bytes& c, std::vector<Bytes>& out) {
    if (c.size() < 2) return false;
    const uint8_t cls = c[0], cmd = c[1];
    auto rpt = [&](Bytes r) { out.push_back(std::move(r)); };
    switch (cls) {
      case 0x66:
        if (cmd == 0x01 && c.size() >= 3) {
          s.barrier = c[2];
        } else if (cmd == 0x02) {
          rpt({0x66, 0x03, s.barrier});
        } else if (cmd == 0x04) {
          Bytes r = {0x66, 0x05};
          for (const auto& [t, v] : s.subsys) {
            // Type 1 is bit 0 of the first mask byte, and the report grows to fit the highest
            // type: types 1 and 2 give 0x03, while type 9 would add a second byte.
            if (r.size() < 2u + (t - 1) / 8 + 1) r.resize(2u + (t - 1) / 8 + 1);
            r[2 + (t - 1) / 8] |= static_cast<uint8_t>(1u << ((t - 1) % 8));
          }
          rpt(r);
        } else if (cmd == 0x06 && c.size() >= 4) {
          s.subsys[c[2]] = c[3];
        } else if (cmd == 0x07 && c.size() >= 3) {
          // Checks count() first because operator[] would insert an unknown type, which would then
          // show up in the supported mask.
          rpt({0x66, 0x08, c[2], s.subsys.count(c[2]) ? s.subsys[c[2]] : uint8_t{0}});
        }
        return true;
      case 0x6A:
        if (cmd == 0x01) {
          Bytes m;
          for (const auto& [id, v] : s.wincvr) {
            // Here bit 0 stands for id 0, unlike the barrier mask: ids 1, 2 and 13 give 0x06 0x20,
            // preceded by the byte count 2.
            if (m.size() <= id / 8u) m.resize(id / 8u + 1);
            m[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
          }
          Bytes r = {0x6A, 0x02, static_cast<uint8_t>(m.size())};
          r.insert(r.end(), m.begin(), m.end());
          rpt(r);
        } else if (cmd == 0x03 && c.size() >= 3) {
          const uint8_t v = s.wincvr.count(c[2]) ? s.wincvr[c[2]] : 0;
          // The state holds one value per parameter, so both value fields carry it.
          rpt({0x6A, 0x04, c[2], v, v, 0x00});
        } else if (cmd == 0x05 && c.size() >= 3) {
          // Stops at the announced count or the last complete pair, so a count of 2 with one pair
          // present stores just that pair.
          for (size_t i = 0; i < c[2] && 4 + 2 * i < c.size(); i++)
            s.wincvr[c[3 + 2 * i]] = c[4 + 2 * i];
        }
        return true;
      case 0x79:
        if (cmd == 0x01) {
          rpt({0x79, 0x02,
               static_cast<uint8_t>(s.tone_cnt >= 0 ? s.tone_cnt
                                                    : static_cast<int>(s.tones.size()))});
        } else if (cmd == 0x03 && c.size() >= 3) {
          auto it = s.tones.find(c[2]);
          // An unknown tone is still answered, with duration 0 and an empty name.
          const uint16_t dur = it == s.tones.end() ? 0 : it->second.first;
          const std::string name = it == s.tones.end() ? "" : it->second.second;
          Bytes r = {0x79,
                     0x04,
                     c[2],
                     static_cast<uint8_t>(dur >> 8),
                     static_cast<uint8_t>(dur),
                     static_cast<uint8_t>(name.size())};
          r.insert(r.end(), name.begin(), name.end());
          rpt(r);
        } else if (cmd == 0x05 && c.size() >= 4) {
          s.volume = c[2];
          s.dflt_tone = c[3];
        } else if (cmd == 0x06) {
          rpt({0x79, 0x07, s.volume, s.dflt_tone});
        } else if (cmd == 0x08 && c.size() >= 3) {
          s.playing = c[2];
          s.play_vol = c.size() >= 4 ? c[3] : 0;
        } else if (cmd == 0x09) {
          rpt({0x79, 0x0A, s.playing, s.play_vol});
        }
        return true;
      case 0x81:
        if (cmd == 0x04 && c.size() >= 4) {
          s.weekday = c[2] >> 5;
          s.hour = c[2] & 0x1F;
          s.minute = c[3];
        } else if (cmd == 0x05) {
          // Weekday sits in the top three bits and hour in the low five: day 3, hour 14 gives
          // 0x6E.
          rpt({0x81, 0x06, static_cast<uint8_t>(s.weekday << 5 | s.hour), s.minute});
        }
        return true;
      case 0x8A: {
        Bytes r = {0x8A};
        if (cmd == 0x01) {
          r.push_back(0x02);
          r.insert(r.end(), s.time.begin(), s.time.end());
        } else if (cmd == 0x03) {
          r.push_back(0x04);
          r.insert(r.end(), s.date.begin(), s.date.end());
        } else if (cmd == 0x06) {
          r.push_back(0x07);
          r.insert(r.end(), s.offset.begin(), s.offset.end());
        } else {
          return true;
        }
        rpt(r);
        return true;
      }
      case 0x46:
        // Needs class, command, weekday and 27 switch-point bytes, 30 in all.
        if (cmd == 0x01 && c.size() >= 30) {
          s.schedule[c[2]] = Bytes(c.begin() + 3, c.begin() + 30);
          // Counts every stored set, even an identical one, and wraps from 255 to 0.
          s.schd_chg++;
        } else if (cmd == 0x02 && c.size() >= 3) {
          Bytes r = {0x46, 0x03, c[2]};
          // A weekday without a schedule is reported as nine 00 00 7F triples, filling the same 27
          // bytes, and is not added to the map.
          Bytes pts = s.schedule.count(c[2]) ? s.schedule[c[2]] : Bytes{};
          if (pts.empty())
            for (int i = 0; i < 9; i++) pts.insert(pts.end(), {0x00, 0x00, 0x7F});
          r.insert(r.end(), pts.begin(), pts.end());
          rpt(r);
        } else if (cmd == 0x04) {
          rpt({0x46, 0x05, s.schd_chg});
        } else if (cmd == 0x06 && c.size() >= 4) {
          s.ovr = {c[2], c[3]};
        } else if (cmd == 0x07) {
          rpt({0x46, 0x08, s.ovr[0], s.ovr[1]});
        }
        return true;
      case 0x4C:
        if (cmd == 0x01) {
          rpt({0x4C, 0x02, s.log_cnt});
        } else if (cmd == 0x03 && c.size() >= 3) {
          Bytes r = {0x4C, 0x04, c[2]};
          // A number without a record gets eleven zero bytes; by default that is everything except
          // record 1, although the count reported is 20.
          Bytes rec = s.logs.count(c[2]) ? s.logs[c[2]] : Bytes(11, 0);
          r.insert(r.end(), rec.begin(), rec.end());
          rpt(r);
        }
        return true;
      default:
        return false;
    }
  }

  std::map<std::string, PeriphState> state_;
};

}  // namespace hubwarden::zipsim
