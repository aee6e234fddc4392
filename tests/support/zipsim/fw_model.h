// Device model of a firmware-capable node (Firmware Update Meta Data): its Meta Data
// Report, the Request Get answered, fragment requests `per_req` at a time, the fragments it
// collects (frames kept whole for the test to check), the Status Report with a wait time,
// activation, and the download side: Prepare Report with the image's checksum and the
// fragments of its own image (optionally one with a bad checksum first). A ClassHook of
// DeviceModels; state per node address, read under the device models' lock (With). The
// battery gate can be held (Battery Gets unanswered: the test pushes the report), and
// `NopPolicy` makes the node refuse or hold the probe NOP that precedes a sleeping node's
// request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zipsim/device_model.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

// CRC-16 CCITT (polynomial 0x1021) from `crc`.
inline uint16_t FwCrc16(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; b++)
      crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return crc;
}

struct FwState {
  uint8_t ver = 5;  // of the class, as the node reports its fields
  uint16_t vid = 0x0086, fw_id = 0x1234, max_frag = 48;
  uint8_t per_req = 3;            // fragments asked for per Meta Data Get
  uint8_t req_status = 0xFF;      // Request Report status
  uint8_t end_status = 0xFE;      // Status Report status
  uint16_t wait_s = 2;            // its wait time
  Bytes request;                  // the Request Get's parameters
  std::vector<Bytes> frames;      // every fragment frame received, whole
  std::map<uint16_t, Bytes> got;  // fragment data by report number
  uint16_t next = 1;              // next report number to ask for
  bool done = false;
  uint16_t stall_at = 0;  // after this fragment the node asks for nothing more
  // Download side.
  Bytes image;                // the node's own firmware
  uint16_t dl_frag = 0;       // fragment size asked for by the Prepare Get
  bool bad_crc_once = false;  // the first copy of fragment 2 goes out with a bad checksum
  uint16_t prep_crc_xor = 0;  // a Prepare Report checksum that does not match
  std::vector<uint16_t> dl_asked;
  bool activated = false;
  bool batt_silent = false;  // Battery Gets go unanswered
};

// The answer policy of a node whose next probe NOPs (a packet carrying the one command
// byte 0) are answered `first` (and, after a NACK with waiting, `then` after `delay`), each
// of the next `times` of them; every other packet is acknowledged.
inline NodePolicy NopPolicy(AckPolicy first, AckPolicy then = AckPolicy::Silence,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                            int times = 1) {
  NodePolicy p;
  p.ack = first;
  p.then = then;
  p.delay = delay;
  p.only_cmd = {0x00};
  p.times = times;
  return p;
}

class FwModel {
 public:
  ClassHook Hook() {
    return [this](const std::string& addr, uint8_t, const Bytes& c, std::vector<Bytes>& out) {
      if (c.size() >= 2 && c[0] == 0x80 && c[1] == 0x02 && state_[addr].batt_silent) return true;
      if (c[0] != 0x7A) return false;
      Apply(state_[addr], c, out);
      return true;
    };
  }
  FwState& State(const std::string& addr) { return state_[addr]; }

 private:
  static void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  static Bytes Ask(uint8_t cnt, uint16_t num) {
    Bytes r = {0x7A, 0x05, cnt};
    Put16(r, num);
    return r;
  }

  static void Apply(FwState& s, const Bytes& c, std::vector<Bytes>& out) {
    switch (c[1]) {
      case 0x01: {
        Bytes r = {0x7A, 0x02};
        Put16(r, s.vid);
        Put16(r, s.fw_id);
        Put16(r, FwCrc16(0x1D0F, s.image.data(), s.image.size()));
        if (s.ver >= 3) {
          r.push_back(0xFF);  // upgradable
          r.push_back(0x00);  // no further targets
          Put16(r, s.max_frag);
          r.push_back(0x02);  // hardware version
          r.push_back(0x01);  // functional during the update
        }
        out.push_back(r);
        return;
      }
      case 0x03:
        s.request.assign(c.begin() + 2, c.end());
        s.frames.clear();
        s.got.clear();
        s.next = 1;
        s.done = false;
        out.push_back({0x7A, 0x04, s.req_status});
        if (s.req_status == 0xFF) out.push_back(Ask(s.per_req, s.next));
        return;
      case 0x06: {
        if (c.size() < 4 || s.done) return;
        s.frames.push_back(c);
        const bool last = c[2] & 0x80;
        const uint16_t num = static_cast<uint16_t>((c[2] & 0x7F) << 8 | c[3]);
        const size_t data_end = s.ver >= 2 ? c.size() - 2 : c.size();
        s.got[num].assign(c.begin() + 4, c.begin() + static_cast<long>(data_end));
        if (last) {
          s.done = true;
          Bytes r = {0x7A, 0x07, s.end_status};
          Put16(r, s.wait_s);
          out.push_back(r);
          return;
        }
        // A new request once the batch arrived.
        if (num == s.stall_at) return;
        if (num + 1u >= s.next + s.per_req) {
          s.next = static_cast<uint16_t>(num + 1);
          out.push_back(Ask(s.per_req, s.next));
        }
        return;
      }
      case 0x08:
        s.activated = true;
        if (c.size() >= 9) {
          Bytes r = {0x7A, 0x09};
          r.insert(r.end(), c.begin() + 2, c.begin() + 9);
          r.push_back(0xFF);
          if (c.size() >= 10) r.push_back(c[9]);
          out.push_back(r);
        }
        return;
      case 0x0A: {
        if (c.size() >= 9) s.dl_frag = static_cast<uint16_t>(c[7] << 8 | c[8]);
        Bytes r = {0x7A, 0x0B, 0xFF};
        Put16(r, static_cast<uint16_t>(FwCrc16(0x1D0F, s.image.data(), s.image.size()) ^
                                       s.prep_crc_xor));
        out.push_back(r);
        return;
      }
      case 0x05: {
        if (c.size() < 5 || !s.dl_frag) return;
        const uint16_t num = static_cast<uint16_t>(c[3] << 8 | c[4]);
        s.dl_asked.push_back(num);
        const size_t at = (num - 1u) * s.dl_frag;
        if (num == 0 || at >= s.image.size()) return;
        const size_t n = std::min<size_t>(s.dl_frag, s.image.size() - at);
        const bool last = at + n >= s.image.size();
        Bytes r = {0x7A, 0x06, static_cast<uint8_t>((num >> 8) | (last ? 0x80 : 0)),
                   static_cast<uint8_t>(num)};
        r.insert(r.end(), s.image.begin() + static_cast<long>(at),
                 s.image.begin() + static_cast<long>(at + n));
        uint16_t crc = FwCrc16(0x1D0F, r.data(), r.size());
        if (num == 2 && s.bad_crc_once) {
          s.bad_crc_once = false;
          crc ^= 0x5555;
        }
        Put16(r, crc);
        out.push_back(r);
        return;
      }
      default:
        return;
    }
  }

  std::map<std::string, FwState> state_;
};

}  // namespace hubwarden::zipsim
