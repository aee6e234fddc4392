// Bounded fuzz smoke over the frame receive path: a fixed seed set of datagrams, mutated
// deterministically, fed to the receive callback (ASan/UBSan catch any read past the
// datagram). Every datagram is a heap copy of exactly its length.
#include <gtest/gtest.h>

#include <random>

#include "zip/protocol/exact_copy.h"
#include "zip/protocol/frame_fixture.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib::testing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ZipFrameFuzz, MutatedDatagramsNeverReadPastTheirEnd) {
  FrmHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.90.1")), 0);
  const std::vector<Bytes> seeds = {
      {0x23, 0x03, 0x80},
      {0x23, 0x02, 0x80, 0xD0, 0x01, 0x00, 0x00, 0x05, 0x84, 0x02, 0x00, 0x01, 0x20, 0x02},
      {0x23, 0x02, 0x40, 0x80, 0x02, 0x00, 0x00, 0x06, 0x03, 0x03, 0x00, 0x01, 0x05},
      {0x23, 0x02, 0x80, 0xC0, 0x03, 0x00, 0x00, 0xFF, 0x86, 0x02, 0x01, 0x00, 0x20},
      {0x23, 0x02, 0x30, 0x00, 0x04, 0x00, 0x00},
      {0x58, 0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  // The peer is an address nobody listens on: answers go nowhere.
  sockaddr_in peer = V4(zipsim::TestAddr("127.0.90.9"), 4123);
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; i++) {
    Bytes d = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 3) {
        case 0:
          if (!d.empty()) d[rng() % d.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          if (!d.empty()) d.resize(rng() % d.size());
          break;
        default:
          d.push_back(static_cast<uint8_t>(rng()));
      }
    }
    auto buf = ExactCopy(d);
    frm_rx(&h.frm_.tpt_ctx, buf.get(), static_cast<uint16_t>(d.size()),
           reinterpret_cast<sockaddr*>(&peer), nullptr, i & 1);
  }
  SUCCEED();
}

}  // namespace
}  // namespace hubwarden::zwave::lib::testing
