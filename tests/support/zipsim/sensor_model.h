// Device model of the sensor-like and access classes for the simulator's nodes: binary
// sensor (types 1 and 6), multilevel sensor from version 5 (types 1 and 3 with their
// scales), meter version 4 (import and export, scales 0, 2 and 9), notification (types 6
// and 7 with their events), door lock version 4 (operation, configuration, capabilities),
// user code versions 1 and 2 (five users, capabilities, keypad mode, checksum, master code,
// codes one or two to an extended report) and alarm sensor (types 0 and 1). Plugged into
// DeviceModels as its ClassHook; every node answers the same. Sets are recorded only (the
// node's received log keeps them).
#pragma once

#include <cstdint>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

// What the user-code side of the model announces and answers.
struct SensorOpts {
  bool usr_master = true;     // master code supported
  bool usr_chksum = true;     // checksum supported
  bool usr_multi = true;      // an extended report holds up to two codes when asked for more
  uint16_t usr_sum = 0x1234;  // the checksum answered
  uint16_t usr_next = 0;      // not 0: every extended report announces this next user id
};

// The user codes of the model: users 1 to 5, each set to "123<id>".
inline Bytes SensorUsrExtRpt(const SensorOpts& o, const Bytes& c) {
  constexpr uint16_t kUsers = 5;
  const uint16_t id = static_cast<uint16_t>(c[2] << 8 | c[3]);
  const int n = id > kUsers ? 1 : (o.usr_multi && (c[4] & 1) && id < kUsers ? 2 : 1);
  Bytes r = {0x63, 0x0D, static_cast<uint8_t>(n)};
  for (int k = 0; k < n; k++) {
    const uint16_t u = static_cast<uint16_t>(id + k);
    r.insert(r.end(), {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
    if (u > kUsers) {
      r.insert(r.end(), {0x00, 0x00});
    } else {
      r.insert(r.end(), {0x01, 0x04, '1', '2', '3', static_cast<uint8_t>('0' + u)});
    }
  }
  uint16_t next = static_cast<uint16_t>(id + n);
  if (next > kUsers) next = 0;
  if (o.usr_next) next = o.usr_next;
  r.insert(r.end(), {static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
  return r;
}

inline ClassHook SensorHook(SensorOpts o = {}) {
  return [o](const std::string&, uint8_t, const Bytes& c, std::vector<Bytes>& out) -> bool {
    if (c.size() < 2) return false;
    const uint8_t cls = c[0], cmd = c[1];
    const uint8_t a = c.size() > 2 ? c[2] : 0;
    switch (cls) {
      case 0x30:
        if (cmd == 0x01) out.push_back({0x30, 0x04, 0x42});
        if (cmd == 0x02) out.push_back({0x30, 0x03, 0x00, a});
        return true;
      case 0x31:
        if (cmd == 0x01) out.push_back({0x31, 0x02, 0x05});
        if (cmd == 0x03) out.push_back({0x31, 0x06, a, static_cast<uint8_t>(a == 1 ? 0x03 : 0x01)});
        if (cmd == 0x04 && c.size() >= 4)
          out.push_back({0x31, 0x05, a, static_cast<uint8_t>(0x22 | (c[3] & 0x18)), 0x00, 0x15});
        return true;
      case 0x32:
        if (cmd == 0x03) out.push_back({0x32, 0x04, 0xE1, 0x85, 0x01, 0x02});
        if (cmd == 0x01 && c.size() >= 3) {
          const uint8_t rate = a >> 6;
          uint8_t scale = (a >> 3) & 7;
          Bytes r = {0x32,
                     0x02,
                     static_cast<uint8_t>(rate << 5 | 0x01 | (scale & 4) << 5),
                     static_cast<uint8_t>(0x20 | (scale & 3) << 3 | 1),
                     0x07,
                     0x00,
                     0x00};
          if (scale == 7 && c.size() >= 4) r.push_back(c[3]);
          out.push_back(r);
        }
        return true;
      case 0x71:
        if (cmd == 0x07) out.push_back({0x71, 0x08, 0x01, 0xC0});
        if (cmd == 0x01) out.push_back({0x71, 0x02, a, 0x01, 0x06});
        return true;
      case 0x62:
        if (cmd == 0x02) out.push_back({0x62, 0x03, 0x00, 0x00, 0x00, 0xFE, 0xFE, 0xFE, 0xFE});
        if (cmd == 0x05)
          out.push_back({0x62, 0x06, 0x01, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00});
        if (cmd == 0x07)
          out.push_back({0x62, 0x08, 0x01, 0x06, 0x02, 0x00, 0xFF, 0x31, 0x07, 0x0B});
        return true;
      case 0x63:
        if (cmd == 0x04) out.push_back({0x63, 0x05, 0x05});
        if (cmd == 0x06)
          out.push_back(
              {0x63, 0x07, static_cast<uint8_t>(o.usr_master ? 0x81 : 0x01), 0x07,
               static_cast<uint8_t>((o.usr_chksum ? 0x80 : 0) | (o.usr_multi ? 0x40 : 0) | 0x21),
               0x03, 0x01, 0x30});
        if (cmd == 0x09) out.push_back({0x63, 0x0A, 0x01});
        if (cmd == 0x11)
          out.push_back(
              {0x63, 0x12, static_cast<uint8_t>(o.usr_sum >> 8), static_cast<uint8_t>(o.usr_sum)});
        if (cmd == 0x02)
          out.push_back({0x63, 0x03, a, 0x01, '1', '2', '3', static_cast<uint8_t>('0' + a % 10)});
        if (cmd == 0x0C && c.size() >= 5) out.push_back(SensorUsrExtRpt(o, c));
        if (cmd == 0x0F) out.push_back({0x63, 0x10, 0x04, '1', '2', '3', '4'});
        return true;
      case 0x9C:
        if (cmd == 0x03) out.push_back({0x9C, 0x04, 0x01, 0x03});
        if (cmd == 0x01) out.push_back({0x9C, 0x02, 0x00, a, 0x00, 0x00, 0x00});
        return true;
      default:
        return false;
    }
  };
}

}  // namespace hubwarden::zipsim
