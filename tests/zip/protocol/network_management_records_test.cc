// Network-management reply decoders and request payloads. Every decode runs over a heap
// copy of exactly the reply's length, so ASan reports any read past the datagram.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zip/protocol/exact_copy.h"
#include "zip/protocol/network_management.h"
#include "zip/protocol/network_management_reply.h"

namespace hubwarden::zwave::lib {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::NmDecode;
using detail::NmKind;
using detail::NmReply;

// Feeds handmade replies to NmDecode and checks the resulting NmReply, then does the same for the
// statistics and provisioning TLV parsers, the name check and the request builders. Decode is the
// reply tests' way into the decoder: it copies the reply, decodes it and clears the pointers into
// the copy before the copy is freed, so a test can check bytes_len but not the bytes. KindCases is
// shared, and tests pick its rows by index, so its order matters.
std::unique_ptr<NmReply> Decode(const Bytes& b, uint16_t rx_flags = 0) {
  auto r = std::make_unique<NmReply>();
  auto buf = ExactCopy(b);
  NmDecode(buf.get(), static_cast<uint16_t>(b.size()), rx_flags, nullptr, r.get());
  // Pointers into the command must stay inside it.
  if (r->bytes) {
    EXPECT_GE(r->bytes, buf.get());
    EXPECT_LE(r->bytes + r->bytes_len, buf.get() + b.size());
    r->bytes = nullptr;  // the buffer goes away now
  }
  if (r->stat_tlv) {
    EXPECT_LE(r->stat_tlv + r->stat_tlv_len, buf.get() + b.size());
    // Cleared for the same reason as bytes; the length stays set.
    r->stat_tlv = nullptr;
  }
  // The class lists and DSKs are not cleared, and tests read them after the copy is gone, so the
  // decoder must not leave those pointing into buf.
  return r;
}

// Sixteen consecutive values make a shifted or cut DSK visible: Dsk(0xA0) runs from 0xA0 to 0xAF.
Bytes Dsk(uint8_t first) {
  Bytes d;
  for (int i = 0; i < 16; i++) d.push_back(static_cast<uint8_t>(first + i));
  return d;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A missing list and an empty one both come out as an empty vector; tests that need to tell them
// apart check kind first.
std::vector<uint16_t> Ids(const node_id_list* l) {
  return l ? std::vector<uint16_t>(l->ids, l->ids + l->cnt) : std::vector<uint16_t>{};
}

// Five header bytes, the last of them the controller's id 1, and a 29-byte mask make 34 bytes. The
// tail is for the long-range part: a two-byte mask length and the mask.
Bytes NodeList(std::initializer_list<uint8_t> tail = {}) {
  Bytes b = {0x52, 0x02, 0x21, 0x00, 0x01};
  // Bit b of byte k stands for node 8k + b + 1, so bit 7 of byte 28 is 224 + 7 + 1 = 232, the last
  // classic id.
  Bytes mask(29, 0);
  mask[0] = 0x01;   // node 1
  mask[28] = 0x80;  // node 232
  b = Cat(b, mask);
  b.insert(b.end(), tail);
  return b;
}

// ---- Each reply kind: the full reply decodes, every shorter prefix below its minimum is
// ignored, and no prefix reads past its end. ----

struct KindCase {
  const char* name;
  Bytes reply;
  // Prefixes shorter than this must decode to kNone. Longer ones are decoded too, but their kind
  // is not checked, since a cut optional part may or may not drop the reply.
  size_t min_len;
  NmKind kind;
};

// Other tests use rows by position, for example 6 for the node add status and 29 for the
// provisioning iteration, so a new row belongs at the end.
std::vector<KindCase> KindCases() {
  // The 0x08 at index 6 is the length of the node information and counts itself, so that part ends
  // before index 14. There follow the granted keys 0x87, the failure code 0x00, the DSK length
  // 0x10 at index 16 and the DSK itself: 33 bytes in all.
  Bytes add02 = {0x34, 0x02, 0x0B, 0x06, 0x00, 0x07, 0x08, 0x80, 0x80,
                 0x04, 0x10, 0x01, 0x25, 0x26, 0x87, 0x00, 0x10};
  add02 = Cat(add02, Dsk(0xA0));
  return {
      {"node list", NodeList(), 34, NmKind::kNodeList},
      {"failed node list", Cat({0x52, 0x0C, 0x22}, Bytes(29, 0x02)), 32, NmKind::kFailedNodeList},
      {"node info cached",
       {0x52, 0x04, 0x07, 0x23, 0x80, 0xE0, 0x87, 0x04, 0x10, 0x01, 0x25, 0x26, 0xEF, 0x20, 0xF1,
        0x00, 0x98},
       7,
       NmKind::kNodeInfoCached},
      {"end point count", {0x52, 0x06, 0x08, 0x05, 0x00, 0x03, 0x02}, 7, NmKind::kEpCount},
      {"end point capability",
       {0x52, 0x08, 0x09, 0x05, 0x02, 0x01, 0x10, 0x01, 0x25, 0x26, 0x00, 0x05},
       6,
       NmKind::kEpCap},
      {"aggregated members",
       {0x52, 0x0A, 0x0A, 0x05, 0x03, 0x02, 0x01, 0x02, 0x00, 0x05},
       6,
       NmKind::kAggrMembers},
      {"node add status", add02, 7, NmKind::kNodeAdd},
      {"extended node add status",
       {0x34, 0x16, 0x0C, 0x06, 0x01, 0x2C, 0x03, 0x80, 0x00},
       7,
       NmKind::kNodeAdd},
      {"failed node replace status",
       {0x34, 0x0A, 0x0D, 0x06, 0x05, 0x87, 0x00},
       5,
       NmKind::kNodeAdd},
      {"keys report", {0x34, 0x11, 0x0E, 0x01, 0x87}, 4, NmKind::kNodeAdd},
      {"DSK report (inclusion)", Cat({0x34, 0x13, 0x0F, 0x05}, Dsk(1)), 20, NmKind::kNodeAdd},
      {"node remove status", {0x34, 0x04, 0x10, 0x06, 0x05}, 5, NmKind::kNodeRemove},
      {"failed node remove status", {0x34, 0x08, 0x11, 0x00, 0x05}, 5, NmKind::kFailedRemove},
      {"neighbour update status", {0x34, 0x0C, 0x12, 0x22}, 4, NmKind::kNeighborUpdate},
      {"return route assign complete", {0x34, 0x0E, 0x13, 0x00}, 4, NmKind::kRouteAssign},
      {"return route delete complete", {0x34, 0x10, 0x14, 0x00}, 4, NmKind::kRouteDelete},
      {"SmartStart join started", Cat({0x34, 0x15, 0x15, 0x10}, Dsk(2)), 20, NmKind::kSmartStart},
      {"included NIF", Cat({0x34, 0x19, 0x15, 0x30}, Dsk(2)), 20, NmKind::kIncludedNif},
      {"learn mode status", Cat({0x4D, 0x02, 0x16, 0x06, 0x00, 0x05, 0x87}, Dsk(3)), 6,
       NmKind::kLearnMode},
      {"network update status", {0x4D, 0x04, 0x17, 0x00}, 4, NmKind::kNetUpdate},
      {"default set complete", {0x4D, 0x07, 0x18, 0x06}, 4, NmKind::kDefaultSet},
      {"DSK report", Cat({0x4D, 0x09, 0x19, 0x01}, Dsk(4)), 19, NmKind::kDskReport},
      {"controller change status",
       {0x54, 0x02, 0x1A, 0x06, 0x00, 0x07, 0x03, 0x80, 0x00},
       6,
       NmKind::kCtlChange},
      {"node advertisement", Cat(Cat({0x58, 0x01, 0x06, 0x07}, Dsk(5)), {0xC0, 0xFF, 0xEE, 0x01}),
       24, NmKind::kNodeAdvt},
      {"statistics", {0x67, 0x05, 0x05, 0x00, 0x01, 0x07}, 6, NmKind::kImaStat},
      {"statistics (long range)", {0x67, 0x0C, 0x01, 0x2C, 0x01, 0x01, 0x09}, 7, NmKind::kImaStat},
      {"RSSI report", {0x67, 0x08, 0xA0, 0xA1, 0xA2}, 4, NmKind::kRssi},
      {"S2 resynchronisation", {0x67, 0x09, 0x05, 0x01}, 4, NmKind::kS2Resync},
      {"long-range channel", {0x67, 0x0E, 0x02}, 3, NmKind::kLrChannel},
      {"provisioning iteration",
       Cat(Cat({0x78, 0x04, 0x1B, 0x03, 0x10}, Dsk(6)), {0x64, 0x03, 'a', 'b', 'c'}), 5,
       NmKind::kPlIter},
      {"provisioning report", Cat(Cat({0x78, 0x06, 0x1C, 0x10}, Dsk(7)), {0x68, 0x01, 0x01}), 4,
       NmKind::kPlReport},
      {"application status", {0x22, 0x01, 0x00}, 2, NmKind::kApplStatus},
      {"RSSI report, two channels", {0x67, 0x08, 0xA0, 0xA1}, 4, NmKind::kRssi},
  };
}

TEST(NmDecode, EveryKindDecodesAndShortRepliesAreIgnored) {
  for (const auto& c : KindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.reply)->kind, c.kind);
    // Starts at 0, where Decode passes a null pointer, and stops one short of the full reply,
    // which was decoded just above.
    for (size_t n = 0; n < c.reply.size(); n++) {
      Bytes p(c.reply.begin(), c.reply.begin() + n);
      auto r = Decode(p);
      if (n < c.min_len) {
        EXPECT_EQ(r->kind, NmKind::kNone) << n;
      }
    }
  }
}

// Every count byte of every reply set to its extremes: decoding stays inside the reply.
TEST(NmDecode, ExtremeCountsStayInsideTheReply) {
  for (const auto& c : KindCases()) {
    SCOPED_TRACE(c.name);
    // The class and command bytes are left alone, so the reply still reaches its own decoder. All
    // the bytes after them are varied, counts or not.
    for (size_t i = 2; i < c.reply.size(); i++) {
      // Small counts (every length a short reply can hold), and the extremes.
      std::vector<int> values;
      for (int v = 0; v <= 24; v++) values.push_back(v);
      for (int v : {0x7F, 0x80, 0xEF, 0xF1, 0xFE, 0xFF}) values.push_back(v);
      for (int v : values) {
        Bytes b = c.reply;
        b[i] = static_cast<uint8_t>(v);
        // Each changed reply is also cut to every length from 2 up. The results are not compared;
        // the checks are the pointer bounds in Decode and ASan.
        for (size_t n = 2; n <= b.size(); n++) Decode(Bytes(b.begin(), b.begin() + n));
      }
    }
  }
}

TEST(NmDecode, NotNetworkManagementIsPassedOn) {
  for (const Bytes& b : std::vector<Bytes>{{0x25, 0x03, 0xFF},
                                           {0x34, 0x01, 0x00},
                                           {0x4D, 0x7F},
                                           {0x54, 0x01, 0x00},
                                           {0x58, 0x02, 0x00},
                                           {0x67, 0x04, 0x05},
                                           {0x78, 0x01, 0x00}}) {
    // kOther leaves the command to other receivers, while kNone means that the decoder took it and
    // dropped it. Here a known class comes with a command that is not one of the replies, as in 34
    // 01, and 25 03 is of another class altogether.
    EXPECT_EQ(Decode(b)->kind, NmKind::kOther);
  }
  // Every command of the proxy class is the decoder's, known or not.
  EXPECT_EQ(Decode({0x52, 0x7F, 0x00})->kind, NmKind::kNone);
  // The class byte alone is enough to claim the command, even with no command byte after it.
  EXPECT_EQ(Decode({0x52})->kind, NmKind::kNone);
}

TEST(NmDecode, NodeListBitmasks) {
  // 34 bytes: classic ids only.
  auto r = Decode(NodeList());
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  EXPECT_EQ(r->seq, 0x21);
  EXPECT_EQ(r->ctl_node_id, 1);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232}));
  // Long-range length 0 is accepted.
  r = Decode(NodeList({0x00, 0x00, 0xFF}));
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  // The 0xFF lies after a mask of length 0 and must not be read as eight more ids.
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232}));
  // A long-range mask that fits.
  r = Decode(NodeList({0x00, 0x02, 0x05, 0x80}));
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  // Long-range masks start at 256 with bit 0 of byte 0. 0x05 has bits 0 and 2, giving 256 and 258;
  // bit 7 of byte 1 gives 256 + 8 + 7 = 271.
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232, 256, 258, 271}));
  // A long-range length past the end: the classic ids are delivered, the mask unused.
  r = Decode(NodeList({0x00, 0x04, 0x05}));
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232}));
  r = Decode(NodeList({0xFF, 0xFF, 0x05}));
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232}));
  // A mask that fits but runs past id 2255 names invalid ids: the report is dropped.
  Bytes big = NodeList({0x00, 0xFB});
  // 0xFB is 251 bytes. The bit set in the last of them, byte 250, stands for 256 + 250 x 8 = 2256,
  // one past the highest id. The valid ids before it do not save the report.
  big.resize(big.size() + 251, 0x01);
  EXPECT_EQ(Decode(big)->kind, NmKind::kNone);
  // 250 bytes end at 2255 and are accepted.
  Bytes edge = NodeList({0x00, 0xFA});
  // Byte 249 is the last here, and its bit 7 stands for 256 + 249 x 8 + 7 = 2255.
  edge.resize(edge.size() + 250, 0x00);
  edge.back() = 0x80;
  r = Decode(edge);
  ASSERT_EQ(r->kind, NmKind::kNodeList);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{1, 232, 2255}));
}

TEST(NmDecode, FailedNodeListBitmasks) {
  Bytes b = {0x52, 0x0C, 0x22};
  Bytes mask(29, 0);
  mask[0] = 0x06;  // 2, 3
  b = Cat(b, mask);
  auto r = Decode(b);
  ASSERT_EQ(r->kind, NmKind::kFailedNodeList);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{2, 3}));
  r = Decode(Cat(b, {0x00, 0x01, 0x01}));
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{2, 3, 256}));
  r = Decode(Cat(b, {0x00, 0x09, 0x01}));  // does not fit
  // The classic ids survive a long-range length of 9 with one mask byte behind it, as in the node
  // list.
  ASSERT_EQ(r->kind, NmKind::kFailedNodeList);
  EXPECT_EQ(Ids(r->nlist.get()), (std::vector<uint16_t>{2, 3}));
}

TEST(NmDecode, NodeInfoCachedReport) {
  auto r = Decode(KindCases()[2].reply);
  const appl_node_info& ni = r->ni;
  EXPECT_EQ(r->seq, 0x07);
  // One byte holds both values: 0x23 is status 2 in the high four bits and age 3 in the low four.
  EXPECT_EQ(ni.status, 2);
  EXPECT_EQ(ni.age, 3);
  EXPECT_EQ(ni.listen, 1);
  // optional and sensor share the byte 0xE0. The node add reply has 0x80 in the same place and
  // yields optional without sensor.
  EXPECT_EQ(ni.optional, 1);
  EXPECT_EQ(ni.sensor, 1);
  EXPECT_EQ(ni.grnt_keys, 0x87);
  EXPECT_EQ(ni.basic, 0x04);
  EXPECT_EQ(ni.generic, 0x10);
  EXPECT_EQ(ni.specific, 0x01);
  // The bytes 25 26 EF 20 F1 00 98 are split at their marks. 25 and 26 stand before EF and are
  // counted, 20 after it is not, and 98 after F1 00 goes to the secure list.
  ASSERT_EQ(ni.cc_cnt, 2);
  EXPECT_EQ(ni.cc_list[0], 0x25);
  EXPECT_EQ(ni.cc_list[1], 0x26);
  ASSERT_EQ(ni.sec_cc_cnt, 1);
  EXPECT_EQ(ni.sec_cc_list[0], 0x98);
  // 7 bytes: no device classes, no class lists.
  r = Decode({0x52, 0x04, 0x07, 0x23, 0x00, 0x00, 0x00});
  ASSERT_EQ(r->kind, NmKind::kNodeInfoCached);
  EXPECT_EQ(r->ni.cc_cnt, 0);
  // With no classes received the list pointer is null, so callers must go by cc_cnt.
  EXPECT_EQ(r->ni.cc_list, nullptr);
}

TEST(NmDecode, EndPointReports) {
  auto r = Decode({0x52, 0x06, 0x08, 0x05, 0x00, 0x83, 0x82});
  EXPECT_EQ(r->node_id, 5);
  // The top bit is not part of either count: 0x83 gives 3 and 0x82 gives 2.
  EXPECT_EQ(r->ep_ind, 3);
  EXPECT_EQ(r->ep_aggr, 2);
  r = Decode({0x52, 0x06, 0x08, 0xFF, 0x00, 0x03, 0x02, 0x01, 0x2C});  // long range
  // 0xFF in the one-byte id field sends the decoder to the two bytes at the end, 0x012C = 300.
  EXPECT_EQ(r->node_id, 300);

  r = Decode(KindCases()[4].reply);
  ASSERT_EQ(r->kind, NmKind::kEpCap);
  EXPECT_EQ(r->ep_cap.node_id, 5);
  EXPECT_EQ(r->ep_cap.ep, 1);
  EXPECT_EQ(r->ep_cap.generic, 0x10);
  EXPECT_EQ(r->ep_cap.specific, 0x01);
  ASSERT_EQ(r->ep_cap.cc_cnt, 2);
  EXPECT_EQ(r->ep_cap.cc_list[1], 0x26);
  // A class-list length far past the end: the list is cut to what was received.
  r = Decode({0x52, 0x08, 0x09, 0x05, 0xFF, 0x01, 0x10, 0x01, 0x25, 0x26, 0x27, 0x28});
  ASSERT_EQ(r->kind, NmKind::kEpCap);
  EXPECT_EQ(r->ep_cap.node_id, 5);
  // Twelve bytes came. Less 8 before the list and 2 for the 16-bit id at the end, that leaves room
  // for two classes, so 0x27 and 0x28 are not taken as classes.
  EXPECT_EQ(r->ep_cap.cc_cnt, 2);  // length - 10 bytes
  // Shorter than 10 bytes: the room comes out negative, so no list at all.
  r = Decode({0x52, 0x08, 0x09, 0x05, 0x02, 0x01, 0x10, 0x01, 0x25});
  ASSERT_EQ(r->kind, NmKind::kEpCap);
  EXPECT_EQ(r->ep_cap.cc_cnt, 0);
  EXPECT_EQ(r->ep_cap.cc_list, nullptr);

  r = Decode(KindCases()[5].reply);
  EXPECT_EQ(r->node_id, 5);
  EXPECT_EQ(r->ep, 3);
  EXPECT_EQ(r->bytes_len, 2);
  // The same cut with a shorter header: 6 bytes before the list and 2 for the 16-bit id leave one
  // of the nine.
  r = Decode({0x52, 0x0A, 0x0A, 0x06, 0x03, 0xFF, 0x01, 0x02, 0x03});  // count past the end
  ASSERT_EQ(r->kind, NmKind::kAggrMembers);
  EXPECT_EQ(r->node_id, 6);
  EXPECT_EQ(r->bytes_len, 1);  // length - 8
  r = Decode({0x52, 0x0A, 0x0A, 0x06, 0x03, 0x09, 0x01});
  EXPECT_EQ(r->bytes_len, 0);  // length - 8 is negative
}

TEST(NmDecode, NodeAddStatus) {
  auto r = Decode(KindCases()[6].reply, 0x0100);
  // The command decides which member of rpt is filled: add for 0x02 and 0x16, rplc for 0x0A, keys
  // for 0x11 and dsk for 0x13. Reading a member that belongs to another command gives no
  // meaningful value.
  const auto& a = r->add.rpt.add;
  EXPECT_EQ(r->add.cmd, 0x02);
  // The receive flags are passed through unchanged from the call, not taken from the reply.
  EXPECT_EQ(r->add.rx_flags, 0x0100);
  EXPECT_EQ(a.status, 0x06);
  EXPECT_EQ(a.node_id, 7);
  EXPECT_EQ(a.listen, 1);
  EXPECT_EQ(a.optional, 1);
  EXPECT_EQ(a.sensor, 0);
  EXPECT_EQ(a.basic, 0x04);
  EXPECT_EQ(a.generic, 0x10);
  ASSERT_EQ(a.cc_cnt, 2);
  EXPECT_EQ(a.cc_list[0], 0x25);
  EXPECT_EQ(a.keys_valid, 1);
  EXPECT_EQ(a.grnt_keys, 0x87);
  EXPECT_EQ(a.kex_fail, 0x00);
  ASSERT_EQ(a.dsk_len, 16);
  EXPECT_EQ(a.dsk[0], 0xA0);
  EXPECT_EQ(a.dsk[15], 0xAF);

  // The DSK length names more bytes than came: no DSK.
  const Bytes full = KindCases()[6].reply;
  // The DSK starts at index 17, so 25 bytes hold only 8 of its 16. The keys at index 14 were
  // received whole and stay valid.
  Bytes cut(full.begin(), full.begin() + 25);
  r = Decode(cut);
  ASSERT_EQ(r->kind, NmKind::kNodeAdd);
  EXPECT_EQ(r->add.rpt.add.dsk_len, 0);
  EXPECT_EQ(r->add.rpt.add.keys_valid, 1);
  // A DSK length above 16 counts as 16.
  Bytes over = KindCases()[6].reply;
  // 0x1F asks for 31 bytes. The length is capped first and then compared with what came, otherwise
  // this reply, with exactly 16 bytes left, would lose its DSK.
  over[16] = 0x1F;
  r = Decode(over);
  EXPECT_EQ(r->add.rpt.add.dsk_len, 16);

  // A node information length past the end: status and node only.
  r = Decode({0x34, 0x02, 0x0B, 0x06, 0x00, 0x07, 0xFF, 0x80, 0x80, 0x04, 0x10, 0x01});
  ASSERT_EQ(r->kind, NmKind::kNodeAdd);
  EXPECT_EQ(r->add.rpt.add.node_id, 7);
  EXPECT_EQ(r->add.rpt.add.listen, 0);
  EXPECT_EQ(r->add.rpt.add.cc_cnt, 0);
  // The keys are found by stepping over the node information, so a length that cannot be trusted
  // leaves them unread too.
  EXPECT_EQ(r->add.rpt.add.keys_valid, 0);

  r = Decode(KindCases()[7].reply);
  EXPECT_EQ(r->add.cmd, 0x16);
  // The extended form has a 16-bit id in bytes 4 and 5, 0x012C = 300, in place of a one-byte id,
  // which moves the node information one byte on.
  EXPECT_EQ(r->add.rpt.add.node_id, 300);
  EXPECT_EQ(r->add.rpt.add.listen, 1);

  r = Decode(KindCases()[8].reply);
  EXPECT_EQ(r->add.rpt.rplc.status, 6);
  EXPECT_EQ(r->add.rpt.rplc.node_id, 5);
  EXPECT_EQ(r->add.rpt.rplc.keys_valid, 1);
  EXPECT_EQ(r->add.rpt.rplc.grnt_keys, 0x87);
  r = Decode({0x34, 0x0A, 0x0D, 0x06, 0x05});
  // Without the sixth byte there are no granted keys to report, and keys_valid says so; a
  // grnt_keys of 0 alone could not.
  EXPECT_EQ(r->add.rpt.rplc.keys_valid, 0);

  // Where the keys stand depends on the length. In a 4-byte report they are byte 3 and there is no
  // CSA request; in a 5-byte one byte 3 is the CSA flag and the keys follow in byte 4.
  r = Decode({0x34, 0x11, 0x0E, 0x87});
  EXPECT_EQ(r->add.rpt.keys.req_keys, 0x87);
  EXPECT_EQ(r->add.rpt.keys.req_csa, 0);
  r = Decode(KindCases()[9].reply);
  EXPECT_EQ(r->add.rpt.keys.req_keys, 0x87);
  EXPECT_EQ(r->add.rpt.keys.req_csa, 1);

  r = Decode(KindCases()[10].reply);
  // dsk_len is 5 from byte 3 of the reply, not the number of DSK bytes that follow, which is 16.
  EXPECT_EQ(r->add.rpt.dsk.dsk_len, 5);
  EXPECT_EQ(r->add.rpt.dsk.dsk[0], 1);
}

TEST(NmDecode, RemoveStatusNodeIds) {
  struct {
    Bytes b;
    NmKind kind;
    uint16_t node;
  } cases[] = {
      {{0x34, 0x04, 0x10, 0x06, 0x00}, NmKind::kNodeRemove, 0},  // node 0 reaches the slot
      {{0x34, 0x04, 0x10, 0x06, 0xE8}, NmKind::kNodeRemove, 232},
      {{0x34, 0x04, 0x10, 0x06, 0xFF, 0x01, 0x2C}, NmKind::kNodeRemove, 300},
      {{0x34, 0x04, 0x10, 0x06, 0xFF, 0x01}, NmKind::kNone, 0},        // long range cut short
      {{0x34, 0x04, 0x10, 0x06, 0xFF, 0x00, 0x05}, NmKind::kNone, 0},  // not a long-range id
      {{0x34, 0x04, 0x10, 0x06, 0xE9}, NmKind::kNone, 0},
      {{0x34, 0x08, 0x11, 0x00, 0x00}, NmKind::kNone, 0},  // failed remove of node 0: ignored
      {{0x34, 0x08, 0x11, 0x00, 0x05}, NmKind::kFailedRemove, 5},
      {{0x34, 0x08, 0x11, 0x00, 0xFF, 0x08, 0xCF}, NmKind::kFailedRemove, 2255},
  };
  // The rows mark the edges of the id ranges. 0xE8 = 232 is the last classic id and 0xE9 is
  // refused. 0xFF needs two more bytes with an id from 256 up: 0x012C is 300 and 0x08CF is 2255,
  // the last one. Node 0 is accepted for a removal but not for a failed removal.
  for (const auto& c : cases) {
    auto r = Decode(c.b);
    EXPECT_EQ(r->kind, c.kind);
    // A dropped reply promises nothing about node_id, so it is not compared.
    if (c.kind != NmKind::kNone) {
      EXPECT_EQ(r->node_id, c.node);
    }
  }
}

TEST(NmDecode, BasicAndControllerReplies) {
  auto r = Decode({0x4D, 0x02, 0x16, 0x06, 0x00, 0x05});
  EXPECT_EQ(r->learn.status, 6);
  EXPECT_EQ(r->learn.node_id, 5);
  // The six-byte form ends after the node id. valid stays 0 and tells the caller that keys and DSK
  // were not sent.
  EXPECT_EQ(r->learn.valid, 0);
  r = Decode(KindCases()[18].reply);
  EXPECT_EQ(r->learn.valid, 1);
  EXPECT_EQ(r->learn.grnt_keys, 0x87);
  EXPECT_EQ(r->learn.dsk[0], 3);

  Bytes dsk19 = Cat({0x4D, 0x09, 0x19}, Dsk(4));
  r = Decode(dsk19);
  // At 19 bytes the DSK follows the sequence number directly and there is no mode byte. 0xFF
  // stands for "not told", which differs from the real modes such as the 1 below.
  EXPECT_EQ(r->add_mode, 0xFF);
  r = Decode(KindCases()[21].reply);
  EXPECT_EQ(r->add_mode, 1);
  EXPECT_EQ(r->bytes_len, 16);

  r = Decode(KindCases()[22].reply);
  ASSERT_EQ(r->kind, NmKind::kCtlChange);
  EXPECT_EQ(r->ni.node_id, 7);
  EXPECT_EQ(r->ni.status, 6);
  EXPECT_EQ(r->ni.listen, 1);
  // Node information of length 2 at the very end: the second capability byte was not
  // received and is not read.
  r = Decode({0x54, 0x02, 0x1A, 0x06, 0x08, 0x04, 0x02, 0x80});
  ASSERT_EQ(r->kind, NmKind::kCtlChange);
  EXPECT_EQ(r->ni.listen, 1);
  EXPECT_EQ(r->ni.optional, 0);
  // Status other than 6: no node information.
  r = Decode({0x54, 0x02, 0x1A, 0x07, 0x00, 0x07, 0x03, 0x80, 0x00});
  // The same bytes with status 6 gave listen 1 above.
  EXPECT_EQ(r->ni.listen, 0);
}

TEST(NmDecode, NodeAdvertisement) {
  auto r = Decode(KindCases()[23].reply);
  // Byte 2 is 0x06: the 0x04 bit is the local flag and the two low bits are the validity, 2.
  EXPECT_EQ(r->advt.local, 1);
  EXPECT_EQ(r->advt.valid, 2);
  EXPECT_EQ(r->advt.node_id, 7);
  EXPECT_EQ(r->advt.ipv6[0], 5);
  EXPECT_EQ(r->advt.home_id, 0xC0FFEE01u);
  Bytes lr = KindCases()[23].reply;
  // 0xFF moves the id to two bytes after the home id, so 24 bytes are no longer enough: 4 + 16 + 4
  // + 2 = 26.
  lr[3] = 0xFF;
  EXPECT_EQ(Decode(lr)->kind, NmKind::kNone);  // long range needs 26 bytes
  r = Decode(Cat(lr, {0x01, 0x2C}));
  EXPECT_EQ(r->advt.node_id, 300);
  Bytes bad = KindCases()[23].reply;
  bad[3] = 0xE9;
  EXPECT_EQ(Decode(bad)->kind, NmKind::kNone);
  bad[3] = 0x00;
  EXPECT_EQ(Decode(bad)->kind, NmKind::kNone);
}

TEST(NmDecode, InstallationAndMaintenance) {
  auto r = Decode({0x67, 0x09, 0x00, 0x01});  // node 0
  EXPECT_EQ(r->kind, NmKind::kNone);
  r = Decode({0x67, 0x09, 0xFF, 0x01, 0x01, 0x2C});
  EXPECT_EQ(r->node_id, 300);
  // The status keeps its place at byte 3 in the long-range form, and the 16-bit id comes after it.
  EXPECT_EQ(r->status, 1);
  // Only one of the two id bytes arrived, so the reply is dropped rather than read as a shorter
  // id.
  EXPECT_EQ(Decode({0x67, 0x09, 0xFF, 0x01, 0x01})->kind, NmKind::kNone);
  EXPECT_EQ(Decode({0x67, 0x05, 0x00, 0x00, 0x01, 0x07})->kind, NmKind::kNone);  // node 0
  r = Decode({0x67, 0x0E, 0x02});
  EXPECT_EQ(r->channel, 2);
}

TEST(NmDecode, StatisticsTlvs) {
  struct {
    const char* name;
    Bytes tlv;
    std::vector<std::pair<uint8_t, uint8_t>> items;
  } cases[] = {
      {"known types",
       {0x00, 0x01, 0x07, 0x01, 0x01, 0x08, 0x03, 0x01, 0x09},
       {{0, 7}, {1, 8}, {3, 9}}},
      {"neighbour count", {0x02, 0x06, 1, 2, 3, 4, 5, 6}, {{2, 3}}},
      {"other types and lengths skipped",
       {0x04, 0x01, 0x05, 0x00, 0x02, 0x05, 0x06, 0x01, 0x01, 0x01},
       {{1, 1}}},
      {"stops at a TLV that does not fit", {0x00, 0x01, 0x07, 0x01, 0x05, 0x08}, {{0, 7}}},
      {"a lone type byte", {0x00, 0x01, 0x07, 0x01}, {{0, 7}}},
      {"at most eight",
       {0, 1, 1, 0, 1, 2, 0, 1, 3, 0, 1, 4, 0, 1, 5, 0, 1, 6, 0, 1, 7, 0, 1, 8, 0, 1, 9},
       {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}},
  };
  // Types 0, 1 and 3 must have one data byte. Type 2 is a list with two bytes per neighbour, and
  // its value is the number of neighbours: length 6 gives 3. A TLV of another type or length is
  // stepped over by its own length, so the ones after it are still found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.tlv.size()]);
    memcpy(buf.get(), c.tlv.data(), c.tlv.size());
    // The parser is not told how long this array is, so it must stop at kImaStatMax by itself. The
    // last row has nine TLVs and gets eight items.
    appl_ima_stat_item items[kImaStatMax];
    const int n = appl_ima_stat_tlv_parse(buf.get(), static_cast<uint16_t>(c.tlv.size()), items);
    std::vector<std::pair<uint8_t, uint8_t>> got;
    for (int i = 0; i < n; i++) got.emplace_back(items[i].type, items[i].value);
    EXPECT_EQ(got, c.items);
  }
}

// ---- Provisioning TLVs ----

struct PlTlvResult {
  int rc;
  std::vector<appl_pl_item> items;
};

PlTlvResult ParseTlv(const Bytes& b) {
  auto buf = ExactCopy(b);
  appl_pl_item* items = nullptr;
  uint8_t cnt = 0;
  PlTlvResult r;
  r.rc = appl_pl_tlv_parse(buf.get(), static_cast<uint16_t>(b.size()), &items, &cnt);
  if (items) r.items.assign(items, items + cnt);
  // The parser hands over an allocated array that its caller frees, hence the copy into r first.
  // When no array was made the pointer is still null, which free accepts.
  free(items);
  return r;
}

TEST(NmProvisioningTlv, DecodesEveryType) {
  Bytes b = {0x00, 0x04, 0x10, 0x01, 0x06, 0x00,                          // product type
             0x02, 0x08, 0x00, 0x86, 0x01, 0x02, 0x00, 0x5A, 0x03, 0x04,  // product id
             0x04, 0x01, 0x0A,                                            // interval
             0x08, 0x02, 0x03, 0xFF,                                      // protocols
             0x65, 0x02, 'h',  'i',                                       // name (critical)
             0x69, 0x01, 0x01,                                            // inclusion setting
             0x6E, 0x04, 0x00, 0x02, 0x01, 0x2C};                         // network status
  b = Cat(b, Cat({0x06, 0x11, 0x05}, Dsk(9)));                            // UUID16
  auto r = ParseTlv(b);
  ASSERT_EQ(r.rc, 0);
  // Seven TLVs in the literal and the UUID added after it.
  ASSERT_EQ(r.items.size(), 8u);
  EXPECT_EQ(r.items[0]._type, kPlProductType);
  EXPECT_EQ(r.items[0].info.prod_type.generic, 0x10);
  // The two icon bytes 06 00 are read high byte first.
  EXPECT_EQ(r.items[0].info.prod_type.icon_type, 0x0600);
  EXPECT_EQ(r.items[1].info.prod_id.manf_id, 0x0086);
  EXPECT_EQ(r.items[1].info.prod_id.prod_type, 0x0102);
  EXPECT_EQ(r.items[1].info.prod_id.prod_id, 0x005A);
  EXPECT_EQ(r.items[1].info.prod_id.app_ver, 3);
  EXPECT_EQ(r.items[1].info.prod_id.app_sub_ver, 4);
  EXPECT_EQ(r.items[2].info.value, 0x0A);
  // The TLV has two data bytes, 03 FF, and only the first becomes the value.
  EXPECT_EQ(r.items[3].info.value, 0x03);
  // Bit 0 of the type byte is the critical flag: 0x65 here and 0x64 in the provisioning iteration
  // both come out as kPlName.
  EXPECT_EQ(r.items[4]._type, kPlName);
  EXPECT_STREQ(r.items[4].info.text, "hi");
  EXPECT_EQ(r.items[5]._type, kPlInclSetting);
  EXPECT_EQ(r.items[6]._type, kPlNetworkStatus);
  EXPECT_EQ(r.items[6].info.net_status.node_id, 300);  // byte 2 is 0: the 16-bit id
  EXPECT_EQ(r.items[6].info.net_status.status, 2);
  // The length 0x11 is 17: one byte for the presentation format, then the 16 of the UUID.
  EXPECT_EQ(r.items[7].info.uuid16.pres_fmt, 5);
  EXPECT_EQ(r.items[7].info.uuid16.uuid[15], 9 + 15);
}

TEST(NmProvisioningTlv, MalformedLists) {
  struct {
    const char* name;
    Bytes tlv;
    std::vector<uint8_t> types;
  } cases[] = {
      {"empty", {}, {}},
      {"complete TLVs before an incomplete one are kept",
       {0x04, 0x01, 0x0A, 0x08, 0x01, 0x03, 0x6D, 0x05, 0x01},
       {kPlInclInterval, kPlSupportedProtocols}},
      {"a lone type byte at the end", {0x04, 0x01, 0x0A, 0x6D}, {kPlInclInterval}},
      {"a first TLV past the end", {0x04, 0xFF, 0x0A}, {}},
      {"wrong lengths are skipped",
       {0x00, 0x03, 1, 2, 3, 0x04, 0x02, 1, 2, 0x08, 0x00, 0x6D, 0x01, 0x02},
       {kPlBootMode}},
      {"unknown types are skipped", {0x7E, 0x01, 0x00, 0x6B, 0x01, 0x01}, {kPlAdvJoining}},
      {"network status of length 2", {0x6E, 0x02, 0x05, 0x01}, {kPlNetworkStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTlv(c.tlv);
    // A malformed list is no error. The caller gets the items that could be read, possibly none,
    // and rc stays 0.
    EXPECT_EQ(r.rc, 0);
    // Only the types are compared, as the rows are about which TLVs survive. In "wrong lengths are
    // skipped" the first three have 3, 2 and 0 data bytes where others are needed, and the boot
    // mode behind them is still reached.
    std::vector<uint8_t> types;
    for (const auto& it : r.items) types.push_back(it._type);
    EXPECT_EQ(types, c.types);
  }
}

TEST(NmProvisioningTlv, LongNameIsCutAndTerminated) {
  Bytes b = {0x66, 100};
  // Two bytes of header and 100 of text, so the TLV itself is complete and only the item is too
  // small for it.
  b.resize(102, 'x');
  auto r = ParseTlv(b);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0]._type, kPlLocation);
  // 63 characters and the terminating zero; the std::string made from text would run on if that
  // zero were missing.
  EXPECT_EQ(std::string(r.items[0].info.text), std::string(63, 'x'));
}

TEST(NmDecode, ProvisioningReplies) {
  auto r = Decode(KindCases()[29].reply);
  ASSERT_EQ(r->kind, NmKind::kPlIter);
  // In an iteration reply byte 3 is the number of remaining entries and byte 4 the DSK length. The
  // provisioning report has no such number, and its DSK length is byte 3.
  EXPECT_EQ(r->pl_remaining, 3);
  EXPECT_EQ(r->pl.dsk_len, 16);
  EXPECT_EQ(r->pl.dsk[0], 6);
  ASSERT_EQ(r->pl_item_cnt, 1);
  EXPECT_STREQ(r->pl_items[0].info.text, "abc");
  // An entry without DSK.
  r = Decode({0x78, 0x04, 0x1B, 0x00, 0x00});
  ASSERT_EQ(r->kind, NmKind::kPlIter);
  // A DSK length of 0 is a reply of its own kind and is delivered with pl_no_dsk set, even though
  // it holds no TLV.
  EXPECT_TRUE(r->pl_no_dsk);
  // A DSK with no decodable TLV is not delivered; so is a DSK length other than 0 and 16.
  EXPECT_EQ(Decode(Cat({0x78, 0x04, 0x1B, 0x03, 0x10}, Dsk(6)))->kind, NmKind::kNone);
  EXPECT_EQ(Decode(Cat(Cat({0x78, 0x04, 0x1B, 0x03, 0x08}, Dsk(6)), {0x04, 0x01, 0x01}))->kind,
            NmKind::kNone);
  r = Decode(KindCases()[30].reply);
  ASSERT_EQ(r->kind, NmKind::kPlReport);
  EXPECT_EQ(r->pl_item_cnt, 1);
  // The TLV was received as 0x68, without the critical bit; the decoding test above has the same
  // setting as 0x69.
  EXPECT_EQ(r->pl_items[0]._type, kPlInclSetting);
  r = Decode({0x78, 0x06, 0x1C, 0x00});
  EXPECT_TRUE(r->pl_no_dsk);
}

TEST(NmNameCheck, Cases) {
  // The umlaut literal is split because a hex escape takes every hex digit after it, and the c of
  // "che" is one.
  struct {
    const char* s;
    int ok;
  } cases[] = {
      {"Kitchen", 1},
      {"", 1},
      {"a-b", 1},
      {"ab-", 0},
      {"a_b", 0},
      {"a.b", 0},
      {"a\\.b", 1},
      {"\\.", 1},
      {".", 0},
      {"K\xC3\xBC"
       "che",
       1},
      {"\xC3\xBC-", 0},
      {"\xC3", 0},
      {"\xE2\x82\xAC.", 0},
      {"x\\\\.", 1},
  };
  // A dot needs a backslash before it, an underscore is refused, and the last character may not be
  // a hyphen, also after a multi-byte character. A lone 0xC3 is the start of a UTF-8 character
  // without its second byte and is refused.
  for (const auto& c : cases) EXPECT_EQ(appl_pl_name_chk(c.s), c.ok) << c.s;
  // Null is refused while the empty string above passes.
  EXPECT_EQ(appl_pl_name_chk(nullptr), 0);
}

// ---- Request payloads, byte by byte ----

using detail::NmBytes;

TEST(NmPayload, EveryRequest) {
  const Bytes dsk = Dsk(0x10);
  zip_node_info_rec nif{0, 0xFF, 0x25, nullptr, nullptr};
  struct Case {
    const char* name;
    int rc;
    NmBytes got;
    Bytes want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, int rc, NmBytes got, Bytes want) {
    // got arrives by value, so the same o can be filled again for the next request while the table
    // keeps its own copy.
    cases.push_back({name, rc, std::move(got), std::move(want)});
  };
  // One buffer serves all the builders, so each must replace the old contents; bytes left from the
  // request before would fail the comparison. rc and o are set before add is called, by a comma or
  // a separate statement, because the order of evaluation inside one argument list is not fixed.
  NmBytes o;
  int rc;
  rc = detail::NmNodeListGet(0x41, &o), add("node list", rc, o, {0x52, 0x01, 0x41});
  rc = detail::NmFailedNodeListGet(0x42, &o), add("failed list", rc, o, {0x52, 0x0B, 0x42});
  rc = detail::NmNodeInfoCachedGet(0x43, 5, 20, &o);
  // The age 20 is cut to 15, the most that four bits hold. A classic id is written twice, as 05
  // and again as 00 05.
  add("node info, age capped", rc, o, {0x52, 0x03, 0x43, 0x0F, 0x05, 0x00, 0x05});
  rc = detail::NmNodeInfoCachedGet(0x43, 1000, 3, &o);
  // 1000 does not fit the one-byte field, which becomes 0xFF, and 03 E8 carries the id.
  add("node info, long range", rc, o, {0x52, 0x03, 0x43, 0x03, 0xFF, 0x03, 0xE8});
  rc = detail::NmEpCountGet(0x44, 300, &o),
  add("ep count", rc, o, {0x52, 0x05, 0x44, 0xFF, 0x01, 0x2C});
  rc = detail::NmEpCapGet(0x45, 5, 0x83, &o);
  // The top bit of the end point 0x83 is dropped, leaving 3.
  add("ep capability", rc, o, {0x52, 0x07, 0x45, 0x05, 0x03, 0x00, 0x05});
  rc = detail::NmAggrMembersGet(0x46, 300, 2, &o);
  add("aggregated members", rc, o, {0x52, 0x09, 0x46, 0xFF, 0x02, 0x01, 0x2C});
  rc = detail::NmDefaultSet(0x47, &o), add("default set", rc, o, {0x4D, 0x06, 0x47});
  rc = detail::NmLearnModeSet(0x48, 0x02, &o),
  add("learn mode", rc, o, {0x4D, 0x01, 0x48, 0x01, 0x02});
  rc = detail::NmDskGet(0x49, 1, &o), add("DSK get", rc, o, {0x4D, 0x08, 0x49, 0x01});
  rc = detail::NmNodeInfoSend(0x4A, nif, &o);
  add("node information send", rc, o, {0x4D, 0x05, 0x4A, 0x00, 0xFF, 0x25});
  rc = detail::NmNetworkUpdate(0x4B, &o), add("network update", rc, o, {0x4D, 0x03, 0x4B});
  rc = detail::NmAddNode(0x4C, 0x07, 0x20, &o);
  add("add node", rc, o, {0x34, 0x01, 0x4C, 0x00, 0x07, 0x20});
  rc = detail::NmRemoveNode(0x4D, 0x01, &o),
  add("remove node", rc, o, {0x34, 0x03, 0x4D, 0x00, 0x01});
  rc = detail::NmRemoveFailed(0x4E, 7, &o);
  add("remove failed", rc, o, {0x34, 0x07, 0x4E, 0x07, 0x00, 0x07});
  rc = detail::NmRemoveFailed(0x4E, 300, &o);
  add("remove failed, long range", rc, o, {0x34, 0x07, 0x4E, 0xFF, 0x01, 0x2C});
  rc = detail::NmReplaceFailed(0x4F, 9, 0x20, 0x01, &o);
  add("replace failed", rc, o, {0x34, 0x09, 0x4F, 0x09, 0x20, 0x01});
  rc = detail::NmNeighborUpdate(0x50, 9, &o),
  add("neighbour update", rc, o, {0x34, 0x0B, 0x50, 0x09});
  rc = detail::NmReturnRouteAssign(0x51, 3, 4, &o);
  add("return route assign", rc, o, {0x34, 0x0D, 0x51, 0x03, 0x04});
  rc = detail::NmReturnRouteDelete(0x52, 3, &o),
  add("return route delete", rc, o, {0x34, 0x0F, 0x52, 0x03});
  // The byte before the keys is built from the last two arguments: 0x02 for CSA and 0x01 for the
  // other, so 1, 1 gives 0x03 and 0, 1 gives 0x01.
  rc = detail::NmS2KeySet(0x53, 0x87, 1, 1, &o),
  add("key set", rc, o, {0x34, 0x12, 0x53, 0x03, 0x87});
  rc = detail::NmS2KeySet(0x53, 0x01, 0, 1, &o),
  add("key set, no CSA", rc, o, {0x34, 0x12, 0x53, 0x01, 0x01});
  rc = detail::NmS2DskSet(0x54, 1, 2, dsk.data(), &o);
  // 0x82 is the accept flag 0x80 with the length 2, and only the first two bytes of the DSK
  // follow.
  add("DSK set", rc, o, {0x34, 0x14, 0x54, 0x82, 0x10, 0x11});
  rc = detail::NmS2DskSet(0x54, 0, 2, dsk.data(), &o);
  // A refusal sends neither length nor DSK, although the same two bytes were passed in.
  add("DSK set, refused", rc, o, {0x34, 0x14, 0x54, 0x00});
  rc = detail::NmControllerChange(0x55, 0x02, 0x20, &o);
  add("controller change", rc, o, {0x54, 0x01, 0x55, 0x00, 0x02, 0x20});
  rc = detail::NmPlDel(0x56, dsk.data(), 16, &o),
  add("pl delete", rc, o, Cat({0x78, 0x02, 0x56, 0x10}, dsk));
  // Length 0 is the one case where the DSK pointer may be null.
  rc = detail::NmPlDel(0x56, nullptr, 0, &o), add("pl delete all", rc, o, {0x78, 0x02, 0x56, 0x00});
  rc = detail::NmPlIterGet(0x57, 0xFF, &o), add("pl iteration", rc, o, {0x78, 0x03, 0x57, 0xFF});
  rc = detail::NmPlGet(0x58, dsk.data(), 16, &o),
  add("pl get", rc, o, Cat({0x78, 0x05, 0x58, 0x10}, dsk));
  rc = detail::NmImaStatGet(5, &o), add("statistics", rc, o, {0x67, 0x04, 0x05});
  // Long-range ids use another command, 0x0B instead of 0x04, with just the two-byte id and no
  // 0xFF mark.
  rc = detail::NmImaStatGet(300, &o),
  add("statistics, long range", rc, o, {0x67, 0x0B, 0x01, 0x2C});
  rc = detail::NmGwRssiGet(&o), add("RSSI", rc, o, {0x67, 0x07});
  rc = detail::NmLrChannelSet(2, &o), add("LR channel set", rc, o, {0x67, 0x0A, 0x02});
  rc = detail::NmLrChannelGet(&o), add("LR channel get", rc, o, {0x67, 0x0D});
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, 0) << c.name;
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(NmPayload, ArgumentsOutOfRange) {
  const Bytes dsk = Dsk(0);
  NmBytes o;
  // 240, 233, 254 and 250 lie in the gap between the classic ids, which end at 232, and the
  // long-range ids, which start at 256.
  EXPECT_EQ(detail::NmNodeInfoCachedGet(1, 240, 0, &o), -1);
  EXPECT_EQ(detail::NmEpCountGet(1, 233, &o), -1);
  EXPECT_EQ(detail::NmEpCapGet(1, 254, 1, &o), -1);
  EXPECT_EQ(detail::NmAggrMembersGet(1, 250, 1, &o), -1);
  // The four ids sit just outside the two valid ranges, 1 to 232 and 256 to 2255, on each side.
  for (uint16_t id : {0, 233, 255, 2256}) EXPECT_EQ(detail::NmRemoveFailed(1, id, &o), -1) << id;
  EXPECT_EQ(detail::NmS2DskSet(1, 1, 17, dsk.data(), &o), -1);
  // A DSK here is whole or absent: 16 and 0 were accepted above, 8 and 15 are not.
  EXPECT_EQ(detail::NmPlDel(1, dsk.data(), 8, &o), -1);
  EXPECT_EQ(detail::NmPlGet(1, dsk.data(), 15, &o), -1);
  EXPECT_EQ(detail::NmPlSet(1, dsk.data(), 15, nullptr, 0, &o), -1);
  // Unlike the other builders, this one reports a bad id as -117, so a caller cannot test for -1
  // alone.
  for (uint16_t id : {0, 233, 255, 2256}) EXPECT_EQ(detail::NmImaStatGet(id, &o), -117) << id;
  for (uint8_t ch : {0, 3}) EXPECT_EQ(detail::NmLrChannelSet(ch, &o), -1);
  // 0 and 0xFF were accepted in these two fields above; 233 and 240 are refused, whichever of the
  // two holds them.
  zip_node_info_rec bad_node{0, 233, 0, nullptr, nullptr};
  EXPECT_EQ(detail::NmNodeInfoSend(1, bad_node, &o), -1);
  zip_node_info_rec bad_dst{240, 5, 0, nullptr, nullptr};
  EXPECT_EQ(detail::NmNodeInfoSend(1, bad_dst, &o), -1);
}

appl_pl_item Item(uint8_t type) {
  appl_pl_item it{};
  it._type = type;
  return it;
}

appl_pl_item Text(uint8_t type, const char* s) {
  appl_pl_item it = Item(type);
  // At most one byte less than the array is copied. Item zeroed the whole array, so the last byte
  // is still zero and a long text stays terminated.
  strncpy(it.info.text, s, sizeof it.info.text - 1);
  return it;
}

TEST(NmPayload, ProvisioningSet) {
  const Bytes dsk = Dsk(0x20);
  std::vector<appl_pl_item> items;
  appl_pl_item pt = Item(kPlProductType);
  pt.info.prod_type = {0x10, 0x01, 0x0600};
  items.push_back(pt);
  appl_pl_item pid = Item(kPlProductId);
  pid.info.prod_id = {0x0086, 0x0102, 0x005A, 3, 4};
  items.push_back(pid);
  appl_pl_item v = Item(kPlInclInterval);
  v.info.value = 0x0A;
  items.push_back(v);
  appl_pl_item uuid = Item(kPlUuid16);
  uuid.info.uuid16.pres_fmt = 5;
  memset(uuid.info.uuid16.uuid, 0xAB, 16);
  items.push_back(uuid);
  // push_back stores a copy, so v can be changed and added again for the other one-byte types.
  v._type = kPlSupportedProtocols, v.info.value = 0x03, items.push_back(v);
  items.push_back(Text(kPlName, "Lamp"));
  items.push_back(Text(kPlLocation, "Hall"));
  v._type = kPlInclSetting, v.info.value = 0x01, items.push_back(v);
  v._type = kPlAdvJoining, v.info.value = 0x07, items.push_back(v);
  v._type = kPlBootMode, v.info.value = 0x01, items.push_back(v);
  items.push_back(Item(kPlNetworkStatus));  // not sent
  NmBytes o;
  ASSERT_EQ(
      detail::NmPlSet(0x60, dsk.data(), 16, items.data(), static_cast<uint8_t>(items.size()), &o),
      0);
  // These 4 bytes and the 16 of the DSK are the 20 that are skipped when the request is parsed
  // back further down.
  Bytes want = Cat({0x78, 0x01, 0x60, 0x10}, dsk);
  want = Cat(want, {0x00, 0x04, 0x10, 0x01, 0x06, 0x00});
  want = Cat(want, {0x02, 0x08, 0x00, 0x86, 0x01, 0x02, 0x00, 0x5A, 0x03, 0x04});
  want = Cat(want, {0x04, 0x01, 0x0A});
  want = Cat(want, {0x06, 0x11, 0x05});
  want.insert(want.end(), 16, 0xAB);
  want = Cat(want, {0x08, 0x01, 0x03});
  want = Cat(want, {0x64, 0x04, 'L', 'a', 'm', 'p'});
  want = Cat(want, {0x66, 0x04, 'H', 'a', 'l', 'l'});
  want = Cat(want, {0x69, 0x01, 0x01, 0x6B, 0x01, 0x07, 0x6D, 0x01, 0x01});
  EXPECT_EQ(o, want);

  // What the gateway reads back is what was set.
  auto back = ParseTlv(Bytes(o.begin() + 20, o.end()));
  // Eleven items went in and ten come back, because the network status is left out. The rest keep
  // their order, so the location is at index 6.
  ASSERT_EQ(back.items.size(), 10u);
  EXPECT_EQ(back.items[1].info.prod_id.prod_id, 0x005A);
  EXPECT_STREQ(back.items[6].info.text, "Hall");

  struct {
    const char* name;
    std::vector<appl_pl_item> items;
  } bad[] = {
      {"name with '_'", {Text(kPlName, "my_lamp")}},
      {"name ending in '-'", {Text(kPlName, "lamp-")}},
      {"location with '.'", {Text(kPlLocation, "a.b")}},
      {"name and location of 63 bytes together",
       {Text(kPlName, std::string(40, 'n').c_str()),
        Text(kPlLocation, std::string(23, 'l').c_str())}},
      {"unknown type", {Item(0x20)}},
  };
  // Bad items give -2, a bad DSK length gave -1. One bad item refuses the whole request; an
  // unknown type is not left out quietly as the network status is.
  for (const auto& c : bad) {
    EXPECT_EQ(detail::NmPlSet(0x60, dsk.data(), 16, c.items.data(),
                              static_cast<uint8_t>(c.items.size()), &o),
              -2)
        << c.name;
  }
  // Name and location share one limit: 40 + 22 = 62 bytes pass, while 40 + 23 = 63 were refused
  // above, although each text is short enough by itself.
  std::vector<appl_pl_item> ok62 = {Text(kPlName, std::string(40, 'n').c_str()),
                                    Text(kPlLocation, std::string(22, 'l').c_str())};
  EXPECT_EQ(detail::NmPlSet(0x60, dsk.data(), 16, ok62.data(), 2, &o), 0);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
