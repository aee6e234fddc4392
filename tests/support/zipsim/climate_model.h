// Device model of the climate and periphery classes for the simulator's nodes: thermostat
// mode (with manufacturer data), fan mode and state, operating state with logging,
// setback, set-points in versions 1 to 3 (capabilities in two scales), protection with
// exclusive control and timeout, powerlevel with Test Node Reports (a scripted series of
// statuses), colour components, central scene capabilities and the indicator chain (with
// the identify indicator 0x50);
// and the gateway's own classes: Z/IP Gateway mode, portal peer and lock, Z/IP Portal
// configuration. Plugged into DeviceModels as its ClassHook; state per node address.
//
// `silent_sets`: sets are applied but the node never reports on its own (the default:
// it never does); gets are answered from the state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

struct ClimateState {
  uint8_t mode = 1;
  Bytes mode_mfr;
  std::vector<uint8_t> modes = {0, 1, 2, 3, 0x1F};
  uint8_t fan_mode = 1;
  bool fan_off = false;
  std::vector<uint8_t> fan_modes = {0, 1, 3};
  uint8_t fan_state = 1;
  uint8_t op_state = 1;
  std::map<uint8_t, Bytes> op_logs = {{1, {1, 2, 30, 3, 15}}, {2, {2, 1, 10, 1, 0}}};
  std::vector<uint8_t> log_types = {1, 2};
  uint8_t setb_type = 0, setb_state = 0;
  // Set-point values by type: format byte and value bytes.
  std::map<uint8_t, Bytes> setp = {{1, {0x22, 0x00, 0xD7}}, {2, {0x22, 0x01, 0x04}}};
  Bytes setp_mask = {0x06};        // types 1 and 2
  std::vector<uint8_t> setp_zero;  // types answered as type 0 (a node numbering them 4 lower)
  // Capabilities by type: the report's bytes after the type (minimum then maximum), one
  // report per scale.
  std::map<uint8_t, std::vector<Bytes>> setp_caps = {{1, {{0x22, 0x00, 0x32, 0x22, 0x01, 0x2C}}},
                                                     {2, {{0x22, 0x00, 0x64, 0x22, 0x01, 0x2C}}}};
  uint8_t prot_local = 0, prot_rf = 0, prot_ec = 0, prot_tmout = 0;
  uint8_t pwr_lvl = 0, pwr_tmout = 0;
  uint8_t test_node = 0, test_sts = 0;
  uint16_t test_frames = 0;
  // Statuses the Test Node Gets after a Test Node Set answer in turn (0 failed, 1 success,
  // 2 still running; the last one stays; empty: success at once). Frames acknowledged:
  // all on success, half while running, none on failure.
  std::vector<uint8_t> test_plan;
  uint16_t test_req = 0;
  size_t test_step = 0;
  // Colour components by id: value.
  std::map<uint8_t, uint8_t> colors = {{0, 0}, {2, 0}, {3, 0}, {4, 0}};
  // Central scene Supported Report bytes after the command.
  Bytes csc_sup = {0x03, 0x83, 0x07};  // 3 scenes, identical, 1 mask byte, slow refresh
  // Indicators: id -> (next id, supported properties).
  std::map<uint8_t, std::pair<uint8_t, std::vector<uint8_t>>> indicators = {
      {0x43, {0x50, {0x02, 0x03, 0x04}}}, {0x50, {0x00, {0x03, 0x04, 0x05, 0x10}}}};
  // Z/IP Gateway.
  uint8_t gw_mode = 1;
  bool gw_has_peer = false;
  Bytes gw_peer;  // Peer Set bytes after the command
  uint8_t gw_lock = 0;
  Bytes portal_cfg = Bytes(66, 0);
  bool gw_silent = false;  // no Mode Report
};

class ClimateModel {
 public:
  // The hook for DeviceModels; the model must outlive it.
  ClassHook Hook() {
    return [this](const std::string& addr, uint8_t, const Bytes& c, std::vector<Bytes>& out) {
      return Apply(state_[addr], c, out);
    };
  }
  // Access under the device models' lock (DeviceModels::With keeps it).
  ClimateState& State(const std::string& addr) { return state_[addr]; }

 private:
  static Bytes Mask(const std::vector<uint8_t>& bits) {
    Bytes m;
    for (uint8_t b : bits) {
      if (m.size() <= b / 8u) m.resize(b / 8u + 1);
      m[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    return m;
  }

  static bool Apply(ClimateState& s, const Bytes& c, std::vector<Bytes>& out) {
    const uint8_t cls = c[0], cmd = c[1];
    auto rpt = [&](Bytes r) { out.push_back(std::move(r)); };
    switch (cls) {
      case 0x40:
        if (cmd == 0x01 && c.size() >= 3) {
          s.mode = c[2] & 0x1F;
          s.mode_mfr.assign(c.begin() + 3, c.end());
        } else if (cmd == 0x02) {
          Bytes r = {0x40, 0x03, static_cast<uint8_t>(s.mode | s.mode_mfr.size() << 5)};
          r.insert(r.end(), s.mode_mfr.begin(), s.mode_mfr.end());
          rpt(r);
        } else if (cmd == 0x04) {
          Bytes r = {0x40, 0x05};
          Bytes m = Mask(s.modes);
          r.insert(r.end(), m.begin(), m.end());
          rpt(r);
        }
        return true;
      case 0x44:
        if (cmd == 0x01 && c.size() >= 3) {
          s.fan_mode = c[2] & 0x0F;
          s.fan_off = c[2] & 0x80;
        } else if (cmd == 0x02) {
          rpt({0x44, 0x03, static_cast<uint8_t>(s.fan_mode | (s.fan_off ? 0x80 : 0))});
        } else if (cmd == 0x04) {
          Bytes r = {0x44, 0x05};
          Bytes m = Mask(s.fan_modes);
          r.insert(r.end(), m.begin(), m.end());
          rpt(r);
        }
        return true;
      case 0x45:
        if (cmd == 0x02) rpt({0x45, 0x03, s.fan_state});
        return true;
      case 0x42:
        if (cmd == 0x02) {
          rpt({0x42, 0x03, s.op_state});
        } else if (cmd == 0x01) {
          Bytes r = {0x42, 0x04};
          Bytes m = Mask(s.log_types);
          r.insert(r.end(), m.begin(), m.end());
          rpt(r);
        } else if (cmd == 0x05) {
          Bytes r = {0x42, 0x06, 0x00};
          for (size_t i = 2; i < c.size(); i++)
            for (int b = 0; b < 8; b++)
              if (c[i] & (1 << b))
                if (auto it = s.op_logs.find(static_cast<uint8_t>((i - 2) * 8 + b));
                    it != s.op_logs.end())
                  r.insert(r.end(), it->second.begin(), it->second.end());
          rpt(r);
        }
        return true;
      case 0x47:
        if (cmd == 0x01 && c.size() >= 4) {
          s.setb_type = c[2];
          s.setb_state = c[3];
        } else if (cmd == 0x02) {
          rpt({0x47, 0x03, s.setb_type, s.setb_state});
        }
        return true;
      case 0x43:
        if (cmd == 0x01 && c.size() >= 4) {
          s.setp[c[2] & 0x0F].assign(c.begin() + 3, c.end());
        } else if (cmd == 0x02 && c.size() >= 3) {
          Bytes r = {0x43, 0x03, c[2]};
          if (std::find(s.setp_zero.begin(), s.setp_zero.end(), c[2]) != s.setp_zero.end())
            r[2] = 0;
          auto it = s.setp.find(c[2]);
          const Bytes v = it != s.setp.end() ? it->second : Bytes{0x01, 0x00};
          r.insert(r.end(), v.begin(), v.end());
          rpt(r);
        } else if (cmd == 0x04) {
          Bytes r = {0x43, 0x05};
          r.insert(r.end(), s.setp_mask.begin(), s.setp_mask.end());
          rpt(r);
        } else if (cmd == 0x09 && c.size() >= 3) {
          for (const Bytes& cap : s.setp_caps[c[2]]) {
            Bytes r = {0x43, 0x0A, c[2]};
            r.insert(r.end(), cap.begin(), cap.end());
            rpt(r);
          }
        }
        return true;
      case 0x75:
        if (cmd == 0x01 && c.size() >= 3) {
          s.prot_local = c[2];
          s.prot_rf = c.size() >= 4 ? c[3] : 0;
        } else if (cmd == 0x02) {
          rpt({0x75, 0x03, s.prot_local, s.prot_rf});
        } else if (cmd == 0x04) {
          rpt({0x75, 0x05, 0x03, 0x07, 0x00, 0x03, 0x00});
        } else if (cmd == 0x06 && c.size() >= 3) {
          s.prot_ec = c[2];
        } else if (cmd == 0x07) {
          rpt({0x75, 0x08, s.prot_ec});
        } else if (cmd == 0x09 && c.size() >= 3) {
          s.prot_tmout = c[2];
        } else if (cmd == 0x0A) {
          rpt({0x75, 0x0B, s.prot_tmout});
        }
        return true;
      case 0x73:
        if (cmd == 0x01 && c.size() >= 4) {
          s.pwr_lvl = c[2];
          s.pwr_tmout = c[3];
        } else if (cmd == 0x02) {
          rpt({0x73, 0x03, s.pwr_lvl, s.pwr_tmout});
        } else if (cmd == 0x04 && c.size() >= 6) {
          // A link test: every frame acknowledged.
          s.test_node = c[2];
          s.test_sts = 0x01;
          s.test_frames = s.test_req = static_cast<uint16_t>(c[4] << 8 | c[5]);
          s.test_step = 0;
        } else if (cmd == 0x05) {
          if (!s.test_plan.empty()) {
            s.test_sts = s.test_plan[std::min(s.test_step++, s.test_plan.size() - 1)];
            s.test_frames = s.test_sts == 1 ? s.test_req : s.test_sts == 2 ? s.test_req / 2 : 0;
          }
          rpt({0x73, 0x06, s.test_node, s.test_sts, static_cast<uint8_t>(s.test_frames >> 8),
               static_cast<uint8_t>(s.test_frames)});
        }
        return true;
      case 0x33:
        if (cmd == 0x01) {
          std::vector<uint8_t> ids;
          for (auto& [id, _] : s.colors) ids.push_back(id);
          Bytes r = {0x33, 0x02};
          Bytes m = Mask(ids);
          m.resize(2);
          r.insert(r.end(), m.begin(), m.end());
          rpt(r);
        } else if (cmd == 0x03 && c.size() >= 3) {
          rpt({0x33, 0x04, c[2], s.colors[c[2]], s.colors[c[2]], 0x00});
        } else if (cmd == 0x05 && c.size() >= 3) {
          for (size_t k = 0; k < c[2] && 4 + 2 * k < c.size(); k++)
            s.colors[c[3 + 2 * k]] = c[4 + 2 * k];
        }
        return true;
      case 0x5B:
        if (cmd == 0x01) {
          Bytes r = {0x5B, 0x02};
          r.insert(r.end(), s.csc_sup.begin(), s.csc_sup.end());
          rpt(r);
        }
        return true;
      case 0x87:
        if (cmd == 0x02 && c.size() >= 3) {
          auto it = s.indicators.find(c[2]);
          const uint8_t prop =
              it != s.indicators.end() && !it->second.second.empty() ? it->second.second[0] : 0x01;
          rpt({0x87, 0x03, 0x00, 0x01, c[2], prop, 0x00});
        } else if (cmd == 0x04 && c.size() >= 3) {
          uint8_t id = c[2];
          if (id == 0 && !s.indicators.empty()) id = s.indicators.begin()->first;
          auto it = s.indicators.find(id);
          if (it == s.indicators.end()) {
            rpt({0x87, 0x05, 0x00, 0x00, 0x00});
          } else {
            Bytes m = Mask(it->second.second);
            Bytes r = {0x87, 0x05, id, it->second.first, static_cast<uint8_t>(m.size())};
            r.insert(r.end(), m.begin(), m.end());
            rpt(r);
          }
        }
        return true;
      case 0x5F:
        if (cmd == 0x01 && c.size() >= 3) {
          s.gw_mode = c[2];
        } else if (cmd == 0x02) {
          if (!s.gw_silent) rpt({0x5F, 0x03, s.gw_mode});
        } else if (cmd == 0x04 && c.size() >= 22) {
          s.gw_peer.assign(c.begin() + 2, c.end());
          s.gw_has_peer = true;
        } else if (cmd == 0x05) {
          Bytes r = {0x5F, 0x06, 0x01, static_cast<uint8_t>(s.gw_has_peer ? 1 : 0)};
          if (s.gw_has_peer) {
            r.insert(r.end(), s.gw_peer.begin() + 1, s.gw_peer.end());
          } else {
            r.resize(23, 0);
          }
          rpt(r);
        } else if (cmd == 0x07 && c.size() >= 3) {
          s.gw_lock = c[2];
        }
        return true;
      case 0x61:
        if (cmd == 0x01 && c.size() >= 68) {
          s.portal_cfg.assign(c.begin() + 2, c.end());
          rpt({0x61, 0x02, 0xFF});
        } else if (cmd == 0x03) {
          Bytes r = {0x61, 0x04};
          r.insert(r.end(), s.portal_cfg.begin(), s.portal_cfg.end());
          rpt(r);
        }
        return true;
      default:
        return false;
    }
  }

  std::map<std::string, ClimateState> state_;
};

}  // namespace hubwarden::zipsim
