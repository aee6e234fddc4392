// Device model of the sensor-like and access classes for the simulator's nodes: binary
// sensor (types 1 and 6), multilevel sensor from version 5 (types 1 and 3 with their
// scales), meter version 4 (import and export, scales 0, 2 and 9), notification (types 6
// and 7 with their events), door lock version 4 (operation, configuration, capabilities),
// user code version 2 (users, capabilities, keypad mode, checksum, master code) and alarm
// sensor (types 0 and 1). Plugged into DeviceModels as its ClassHook; every node answers
// the same. Sets are recorded only (the node's received log keeps them).
#pragma once

#include <cstdint>
#include <vector>

#include "zipsim/device_model.h"

namespace hubwarden::zipsim {

inline ClassHook SensorHook() {
  return [](const std::string&, uint8_t, const Bytes& c, std::vector<Bytes>& out) -> bool {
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
          Bytes r = {0x32, 0x02, static_cast<uint8_t>(rate << 5 | 0x01 | (scale & 4) << 5),
                     static_cast<uint8_t>(0x20 | (scale & 3) << 3 | 1), 0x07, 0x00, 0x00};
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
        if (cmd == 0x05) out.push_back({0x62, 0x06, 0x01, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00});
        if (cmd == 0x07) out.push_back({0x62, 0x08, 0x01, 0x06, 0x02, 0x00, 0xFF, 0x31, 0x07, 0x0B});
        return true;
      case 0x63:
        if (cmd == 0x04) out.push_back({0x63, 0x05, 0x05});
        if (cmd == 0x06) out.push_back({0x63, 0x07, 0x81, 0x07, 0xE1, 0x03, 0x01, 0x30});
        if (cmd == 0x09) out.push_back({0x63, 0x0A, 0x01});
        if (cmd == 0x11) out.push_back({0x63, 0x12, 0x12, 0x34});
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
