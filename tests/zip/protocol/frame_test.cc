// Z/IP frame layer against the simulator: packet bytes, acknowledgement answers,
// keep-alives, retransmission and answer matching; and the header extension parser.
#include <gtest/gtest.h>

#include "zip/protocol/exact_copy.h"
#include "zip/protocol/frame_fixture.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib::testing {
namespace {

using zipsim::AckPolicy;
using zipsim::Bytes;
using zipsim::LogEntry;

// Drives the frame layer against a simulated gateway and nodes and compares the datagrams byte for
// byte. Each simulator gets its own number n, from which Gw, Node and Spare build its addresses. A
// test starts the simulator, then the harness, sends from one side and waits on the simulator's
// log or on the recorded callbacks before it checks anything, because delivery is asynchronous.
// The extension table at the end needs no network: it calls the parser directly on buffers of
// exact size.
std::string Gw(int n) { return zipsim::TestAddr("127.0." + std::to_string(n) + ".1"); }
std::string Node(int n) { return zipsim::TestAddr("127.0." + std::to_string(n) + ".2"); }
std::string Spare(int n) { return zipsim::TestAddr("127.0." + std::to_string(n) + ".3"); }

// Datagrams the simulator received at `at`.
std::vector<Bytes> ReceivedAt(zipsim::Simulator& sim, const std::string& at) {
  // Entries marked outgoing were sent by the simulator itself and are left out. The log's order is
  // kept, which is why tests can pick datagrams by index.
  std::vector<Bytes> out;
  for (auto& e : sim.Log()) {
    if (!e.outgoing && e.kind == "udp" && e.local == at) out.push_back(e.data);
  }
  return out;
}

bool WaitReceived(zipsim::Simulator& sim, const std::string& at, size_t n) {
  // The count runs over the whole log, so n is a total since the simulator started: a test that
  // has already waited for 1 waits for 2 next.
  return sim.WaitLog([&](const std::vector<LogEntry>& log) {
    size_t c = 0;
    for (auto& e : log) c += !e.outgoing && e.kind == "udp" && e.local == at;
    return c >= n;
  });
}

const uint8_t kBasicGet[] = {0x20, 0x02};
const uint8_t kBasicSet[] = {0x20, 0x01, 0xFF};

// Fields not named here stay zero: end points, encapsulation and multicast list. dst is filled in
// by FrmHarness::Send. The payload is kept as a pointer, so cmd must outlive the send.
_frm_snd_req Req(uint16_t flag, uint8_t seq, const uint8_t* cmd = kBasicGet, uint16_t len = 2) {
  _frm_snd_req r{};
  r.payload = cmd;
  r.len = len;
  r.flag = flag;
  r.seq_num = seq;
  return r;
}

TEST(ZipFrame, HeaderWithEncapsulationAndInstallationGet) {
  const int n = 60;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  auto r = Req(kFrmEncap | kFrmImaGet | kFrmSecure, 0x42, kBasicSet, 3);
  r.encap = 0x0102;
  r.src_ep = 1;
  r.dst_ep = 3;
  r.bit_addr = 1;
  ASSERT_EQ(h.Send(Node(n), r), 0);
  ASSERT_TRUE(WaitReceived(sim, Node(n), 1));
  // Byte 3, 0xD0, is 0x80 for the extension, 0x40 for the command and 0x10 for secure. The
  // destination 0x83 is end point 3 with the bit-address flag 0x80. The extension length 7 counts
  // itself, the encapsulation option 84 02 01 02 and the two-byte installation request 02 00; the
  // command follows.
  const Bytes want = {0x23, 0x02, 0x00, 0xD0, 0x42, 0x01, 0x83, 0x07, 0x84,
                      0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x01, 0xFF};
  EXPECT_EQ(ReceivedAt(sim, Node(n))[0], want);
}

TEST(ZipFrame, PacketBytesTable) {
  const int n = 61;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  struct Case {
    uint16_t flag;
    const uint8_t* payload;
    uint16_t len;
    Bytes want;
  };
  const uint8_t raw_ext[] = {0x03, 0x8A, 0x00};
  // Byte 2 is 0x40 for an acknowledgement and 0x24 for an option error; with both flags set the
  // acknowledgement wins. In byte 3, 0x80 marks an extension, 0x40 a command and 0x20 more
  // information, so the fifth row has 0x60. With kFrmRawExt the payload itself is the extension,
  // so 0x40 stays clear.
  const Case cases[] = {
      {0, nullptr, 0, {0x23, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00}},
      {kFrmAckRes, nullptr, 0, {0x23, 0x02, 0x40, 0x00, 0x07, 0x00, 0x00}},
      {kFrmAckRes | kFrmNackOptErr, nullptr, 0, {0x23, 0x02, 0x40, 0x00, 0x07, 0x00, 0x00}},
      {kFrmNackOptErr | kFrmRawExt,
       raw_ext,
       3,
       {0x23, 0x02, 0x24, 0x80, 0x07, 0x00, 0x00, 0x03, 0x8A, 0x00}},
      {kFrmMoreInfo, kBasicGet, 2, {0x23, 0x02, 0x00, 0x60, 0x07, 0x00, 0x00, 0x20, 0x02}},
      // No payload: no extension even when options are asked for.
      {kFrmImaGet, nullptr, 0, {0x23, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00}},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // No row sets kFrmAckReq, so no frame is held and the next row can be sent at once.
    ASSERT_EQ(h.Send(Node(n), Req(c.flag, 0x07, c.payload, c.len)), 0);
    // i is raised first, so the first row waits for one datagram and then reads index 0.
    ASSERT_TRUE(WaitReceived(sim, Node(n), ++i));
    EXPECT_EQ(ReceivedAt(sim, Node(n))[i - 1], c.want);
  }
}

TEST(ZipFrame, MulticastListSwitchesToExtendedForm) {
  const int n = 62;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  std::vector<uint8_t> list;
  for (int i = 0; i < 40; i++) {
    list.insert(list.end(), {0xFD, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)});
  }
  // kFrmEncap is asked for as well, yet the size checked below has no room for an encapsulation
  // option: the list travels alone.
  auto r = Req(kFrmMcast | kFrmEncap, 0x10);
  r.mcast_cnt = 40;
  r.mcast = list.data();
  ASSERT_EQ(h.Send(Node(n), r), 0);
  ASSERT_TRUE(WaitReceived(sim, Node(n), 1));
  Bytes got = ReceivedAt(sim, Node(n))[0];
  // Each of the 40 entries takes a 0x00 byte plus its 8 bytes, 360 in all. The option header adds
  // 3 (type and two length bytes) and the extended form 5 (FF 86 02 and a two-byte total). That
  // makes 368, or 0x0170, which a single length byte could not hold.
  const size_t ext = 40 * 9 + 3 + 5;
  ASSERT_EQ(got.size(), 7 + ext + 2);
  EXPECT_EQ(got[3], 0xC0);
  EXPECT_EQ(Bytes(got.begin() + 7, got.begin() + 14),
            (Bytes{0xFF, 0x86, 0x02, ext >> 8, ext & 0xFF, 0x87, (40 * 9) >> 8}));
  EXPECT_EQ(got[14], (40 * 9) & 0xFF);
  EXPECT_EQ(got[15], 0x00);  // differs from the destination: written whole
  EXPECT_EQ(Bytes(got.end() - 2, got.end()), Bytes(kBasicGet, kBasicGet + 2));

  // An entry equal to the destination's lower 64 bits (IPv4: 00 00 FF FF + address) in
  // its first 7 bytes is written as 0x01 and its last byte.
  const auto node4 = zipsim::TestAddrBytes(Node(n));
  // The node's address ends in .2 and this entry in 9, so only the last byte differs from the
  // destination. The entry shrinks to 01 09, and the extension is 1 + 3 + 2 = 6 bytes. Type 0x87
  // keeps its two-byte length, 00 02, even for so short a list.
  uint8_t same[8] = {0, 0, 0xFF, 0xFF, node4[0], node4[1], node4[2], 0x09};
  auto r2 = Req(kFrmMcast, 0x11);
  r2.mcast_cnt = 1;
  r2.mcast = same;
  ASSERT_EQ(h.Send(Node(n), r2), 0);
  ASSERT_TRUE(WaitReceived(sim, Node(n), 2));
  EXPECT_EQ(ReceivedAt(sim, Node(n))[1], (Bytes{0x23, 0x02, 0x00, 0xC0, 0x11, 0x00, 0x00, 0x06,
                                                0x87, 0x00, 0x02, 0x01, 0x09, 0x20, 0x02}));
}

// The library's answer that the simulator received from it at `from`.
std::vector<Bytes> AnswersAt(zipsim::Simulator& sim, const std::string& at) {
  return ReceivedAt(sim, at);
}

TEST(ZipFrame, AckAnswerSwapsEndpointsAndEchoesSecureOrigin) {
  const int n = 63;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  const Bytes in = {0x23, 0x02, 0x80, 0x50, 0x33, 0x01, 0x02, 0x25, 0x03, 0xFF};
  // Start was given port 0, so the port in use is read back from the context.
  ASSERT_TRUE(sim.SendTo(Node(n), "127.0.0.1", h.frm_.tpt_ctx.host_port, in));
  ASSERT_TRUE(WaitReceived(sim, Node(n), 1));
  // The request asks with 0x80 in byte 2 and is answered with 0x40. Of its 0x50 only the secure
  // bit 0x10 comes back, since the answer carries no command, and end points 1 and 2 change
  // places.
  EXPECT_EQ(AnswersAt(sim, Node(n))[0], (Bytes{0x23, 0x02, 0x40, 0x10, 0x33, 0x02, 0x01}));
  ASSERT_TRUE(h.WaitCmd(1));
  auto c = h.Cmds()[0];
  EXPECT_EQ(c.cmd, (Bytes{0x25, 0x03, 0xFF}));
  EXPECT_EQ(c.peer, Node(n));
  EXPECT_EQ(c.info.src_ep, 1);
  EXPECT_EQ(c.info.dst_ep, 2);
  EXPECT_EQ(c.flags, kFrmHost | kFrmSecure);
  ASSERT_TRUE(h.WaitExpect(1));
  // The expected-frame callback gets the whole datagram, header included, while the command
  // callback got only the three command bytes.
  EXPECT_EQ(h.Expected()[0], in);
}

TEST(ZipFrame, UnknownCriticalOptionAnsweredWithOptionError) {
  const int n = 64;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  // Extension: encapsulation (critical, accepted), then critical type 0x0A.
  const Bytes in = {0x23, 0x02, 0x80, 0xC0, 0x34, 0x00, 0x85, 0x08, 0x84,
                    0x02, 0x00, 0x07, 0x8A, 0x01, 0x55, 0x20, 0x03, 0x63};
  ASSERT_TRUE(sim.SendTo(Node(n), "127.0.0.1", h.frm_.tpt_ctx.host_port, in));
  ASSERT_TRUE(WaitReceived(sim, Node(n), 1));
  // The answer's extension holds only the option that was refused: length 4, then 8A 01 55. The
  // accepted encapsulation option is not repeated. The destination 0x85 comes back as the source
  // with its bit-address flag still set.
  EXPECT_EQ(AnswersAt(sim, Node(n))[0],
            (Bytes{0x23, 0x02, 0x24, 0x80, 0x34, 0x85, 0x00, 0x04, 0x8A, 0x01, 0x55}));
  ASSERT_TRUE(h.WaitCmd(1));  // the command is still delivered
  auto c = h.Cmds()[0];
  EXPECT_EQ(c.cmd, (Bytes{0x20, 0x03, 0x63}));
  // 0x85 is split on delivery: the low seven bits give end point 5 and the top bit sets bit_addr.
  EXPECT_EQ(c.info.dst_ep, 5);
  EXPECT_EQ(c.info.bit_addr, 1);
  EXPECT_EQ(c.flags, kFrmHost | kFrmEncap);
  EXPECT_EQ(c.encap, 7);
}

TEST(ZipFrame, KeepAliveAnsweredOnlyWhenAsked) {
  const int n = 65;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  const uint16_t port = h.frm_.tpt_ctx.host_port;
  ASSERT_TRUE(sim.SendTo(Node(n), "127.0.0.1", port, {0x23, 0x03, 0x00}));
  ASSERT_TRUE(sim.SendTo(Node(n), "127.0.0.1", port, {0x23, 0x03, 0x80}));
  ASSERT_TRUE(WaitReceived(sim, Node(n), 1));
  // A later acknowledged packet marks the end: by then both keep-alives were handled.
  ASSERT_TRUE(sim.SendTo(Node(n), "127.0.0.1", port, {0x23, 0x02, 0x80, 0x00, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(WaitReceived(sim, Node(n), 2));
  auto got = ReceivedAt(sim, Node(n));
  EXPECT_EQ(got[0], (Bytes{0x23, 0x03, 0x40}));
  // Had the first keep-alive been answered too, a second 23 03 40 would stand at this index.
  EXPECT_EQ(got[1], (Bytes{0x23, 0x02, 0x40, 0x00, 0x01, 0x00, 0x00}));
}

TEST(ZipFrame, UnansweredFrameSentTwiceThenReportedNoAnswer) {
  TimeScale ts(20);
  const int n = 66;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  // Taken before the send, so the measured time cannot come out shorter than the wait itself.
  const uint32_t t0 = plt_tmr_tick_get(&h.plt_);
  ASSERT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x51)), 0);
  // A second frame that asks for an acknowledgement is refused while one is held; one
  // that does not is sent.
  EXPECT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x52)), kFrmErrHeld);
  EXPECT_EQ(h.Send(Node(n), Req(0, 0x53)), 0);
  ASSERT_TRUE(h.WaitSts(1));
  const uint32_t t1 = plt_tmr_tick_get(&h.plt_);
  auto s = h.Sts()[0];
  EXPECT_EQ(s.sts, kFrmStsNoAnswer);
  EXPECT_EQ(s.seq, 0x51);
  EXPECT_EQ(s.peer, "");
  EXPECT_GE(t1 - t0, 50u);  // 5 s in 100 ms ticks: reported no earlier
  int copies = 0;
  // Byte 4 is the sequence number; the filter leaves out the frame 0x53 that went to the same
  // node. The two copies are the first send and one resend.
  for (auto& d : ReceivedAt(sim, Node(n))) copies += d[4] == 0x51;
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x54)), 0);  // nothing is held any more
}

TEST(ZipFrame, MoreRetransmissionsWithFlag) {
  TimeScale ts(50);
  const int n = 67;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  const uint32_t t0 = plt_tmr_tick_get(&h.plt_);
  ASSERT_EQ(h.Send(Node(n), Req(kFrmAckReq | kFrmMoreResend, 0x61)), 0);
  ASSERT_TRUE(h.WaitSts(1));
  // Six waits of 2500 ms make 15 s, or 150 ticks of 100 ms. They go with the six datagrams counted
  // below, one send and five resends; without the flag it is two waits and two datagrams.
  EXPECT_GE(plt_tmr_tick_get(&h.plt_) - t0, 150u);
  EXPECT_EQ(h.Sts()[0].sts, kFrmStsNoAnswer);
  EXPECT_EQ(ReceivedAt(sim, Node(n)).size(), 6u);
}

TEST(ZipFrame, AnswersReachTheHeldFrame) {
  struct Case {
    AckPolicy policy;
    int sts;
  };
  const Case cases[] = {{AckPolicy::Ack, kFrmStsAck}, {AckPolicy::Nack, kFrmStsNack}};
  int n = 68;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .ack_policy = c.policy});
    ASSERT_EQ(sim.Start(), "");
    // Declared after the simulator and so destroyed before it: the layer stops while its peer
    // still exists.
    FrmHarness h;
    ASSERT_EQ(h.Start(Gw(n)), 0);
    ASSERT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x71)), 0);
    ASSERT_TRUE(h.WaitSts(1));
    EXPECT_EQ(h.Sts()[0].sts, c.sts);
    EXPECT_EQ(h.Sts()[0].seq, 0x71);
    EXPECT_EQ(h.Sts()[0].peer, Node(n));
    EXPECT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x72)), 0);  // released
    // The second policy runs on addresses of its own, 69 instead of 68.
    n++;
  }
}

TEST(ZipFrame, NackWaitingExtendsTheWaitWithoutResending) {
  TimeScale ts(20);
  const int n = 70;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}, .ack_policy = AckPolicy::NackWaiting});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  const uint32_t t0 = plt_tmr_tick_get(&h.plt_);
  // One send and no resend is what shows that the NACK-waiting answer was matched to this frame:
  // an unanswered frame would have gone out twice.
  ASSERT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x81)), 0);
  ASSERT_TRUE(h.WaitSts(1));
  // The NACK-waiting answer is not reported; the wait restarts with 2 x 2500 ms and ends
  // with no answer, without a resend (an answer has arrived).
  EXPECT_GE(plt_tmr_tick_get(&h.plt_) - t0, 50u);
  ASSERT_EQ(h.Sts().size(), 1u);
  EXPECT_EQ(h.Sts()[0].sts, kFrmStsNoAnswer);
  EXPECT_EQ(ReceivedAt(sim, Node(n)).size(), 1u);
}

TEST(ZipFrame, AnswerFromAnotherAddressLeavesTheHeldFrame) {
  const int n = 71;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n), Spare(n)}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  // Time is not scaled here, so the held frame keeps its full wait while the two answers are sent
  // one after the other.
  ASSERT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x91)), 0);
  ASSERT_TRUE(sim.SendTo(Spare(n), "127.0.0.1", h.frm_.tpt_ctx.host_port,
                         {0x23, 0x02, 0x40, 0x00, 0x91, 0x00, 0x00}));
  // The stray answer must be reported before the gateway's is sent, otherwise the first entry
  // could be either of them.
  ASSERT_TRUE(h.WaitSts(1));
  EXPECT_EQ(h.Sts()[0].sts, kFrmStsAck);
  EXPECT_EQ(h.Sts()[0].peer, Spare(n));
  EXPECT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x92)), kFrmErrHeld);  // still held
  // The gateway's answer with the right sequence number releases it.
  ASSERT_TRUE(sim.SendTo(Gw(n), "127.0.0.1", h.frm_.tpt_ctx.host_port,
                         {0x23, 0x02, 0x40, 0x00, 0x91, 0x00, 0x00}));
  ASSERT_TRUE(h.WaitSts(2));
  EXPECT_EQ(h.Send(Node(n), Req(kFrmAckReq, 0x93)), 0);
}

TEST(ZipFrame, NodeDiscoveryRequests) {
  const int n = 72;
  zipsim::Simulator sim({.addresses = {Gw(n), Node(n)}});
  ASSERT_EQ(sim.Start(), "");
  FrmHarness h;
  ASSERT_EQ(h.Start(Gw(n)), 0);
  sockaddr_in gw = V4(Gw(n), kZipPort);
  auto* dst = reinterpret_cast<sockaddr*>(&gw);
  // 0, 234 and 2256 are refused here, while 233 and 0x0123 are accepted further down.
  EXPECT_EQ(frm_node_ipv6_get(&h.frm_, dst, 0), kFrmErrNodeId);
  EXPECT_EQ(frm_node_ipv6_get(&h.frm_, dst, 234), kFrmErrNodeId);
  EXPECT_EQ(frm_node_ipv6_get(&h.frm_, dst, 2256), kFrmErrNodeId);
  ASSERT_EQ(frm_node_ipv6_get(&h.frm_, dst, 12), 0);
  ASSERT_EQ(frm_node_ipv6_get(&h.frm_, dst, 233), 0);
  ASSERT_EQ(frm_node_ipv6_get(&h.frm_, dst, 0x0123), 0);
  uint8_t ip6[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  ASSERT_EQ(frm_node_id_get(&h.frm_, dst, ip6, 0), 0);
  const uint8_t nif[] = {0x01, 0x02};
  ASSERT_EQ(frm_gw_send(&h.frm_, 0x5F, 0x01, nif, 2), 0);
  std::vector<uint8_t> big(251);
  EXPECT_EQ(frm_gw_send(&h.frm_, 0x5F, 0x01, big.data(), 251), kFrmErrTooLong);
  ASSERT_TRUE(WaitReceived(sim, Gw(n), 5));
  // The three refused ids send nothing, so the accepted requests stand at index 0 to 4 in the
  // order of the calls.
  auto got = ReceivedAt(sim, Gw(n));
  EXPECT_EQ(got[0], (Bytes{0x58, 0x04, 0x00, 12, 0x00, 12}));
  // 12 fits the one-byte field and is written there and again in the two bytes after it. 233 and
  // 0x0123 have 0xFF in the one-byte field, and only the last two bytes name the node.
  EXPECT_EQ(got[1], (Bytes{0x58, 0x04, 0x00, 0xFF, 0x00, 233}));
  EXPECT_EQ(got[2], (Bytes{0x58, 0x04, 0x00, 0xFF, 0x01, 0x23}));
  Bytes sol = {0x58, 0x03, 0x00, 0x00};
  sol.insert(sol.end(), ip6, ip6 + 16);
  EXPECT_EQ(got[3], sol);
  EXPECT_EQ(got[4], (Bytes{0x5F, 0x01, 0x01, 0x02}));
}

TEST(ZipFrame, NotRunningRefusesEverything) {
  // A zeroed context that never went through frm_init counts as not running, and each call must
  // notice that before it uses anything in it.
  _frm_layer_ctx f{};
  sockaddr_in d = V4("127.0.0.1", kZipPort);
  _frm_snd_req r = Req(0, 1);
  r.dst = reinterpret_cast<sockaddr*>(&d);
  EXPECT_EQ(frm_send(&f, &r), kFrmErrNotRunning);
  EXPECT_EQ(frm_node_ipv6_get(&f, r.dst, 5), kFrmErrNotRunning);
  EXPECT_EQ(frm_gw_send(&f, 1, 2, nullptr, 0), kFrmErrNotRunning);
}

// ---- Header extension parser ----------------------------------------------------------

TEST(ZipFrameExt, ParseTable) {
  struct Case {
    const char* name;
    Bytes ext;  // the bytes from the extension's length byte to the end of the datagram
    int rc;
    // Compared, like the fields after it, only when rc is 0.
    uint16_t ext_len;
    uint16_t flags;
    uint16_t encap;
    Bytes ima;
    Bytes bad;
  };
  // The first byte is the extension's length and counts itself. In an option's type byte, 0x80
  // marks it critical and the other bits are the type; types 7 and 8 have a two-byte length. An
  // extension of length 2 is accepted without options, but a lone byte left after a complete
  // option is an error: in "option type only" the type 7 option fills bytes 1 to 4 and 0x20 is
  // left over. Of two unknown critical options the first is the one reported.
  std::vector<Case> cases = {
      {"empty", {}, -1, 0, 0, 0, {}, {}},
      {"zero length", {0x00, 0x20}, -1, 0, 0, 0, {}, {}},
      {"length past datagram", {0x05, 0x84, 0x02}, -1, 0, 0, 0, {}, {}},
      {"two bytes, no options", {0x02, 0x99, 0x20, 0x02}, 0, 2, 0, 0, {}, {}},
      {"encapsulation", {0x05, 0x84, 0x02, 0x12, 0x34}, 0, 5, kFrmEncap, 0x1234, {}, {}},
      {"encapsulation wrong length", {0x04, 0x84, 0x01, 0x12}, 0, 4, 0, 0, {}, {}},
      {"multicast", {0x04, 0x05, 0x01, 0x00}, 0, 4, kFrmMcastRx, 0, {}, {}},
      {"report", {0x06, 0x03, 0x03, 0x00, 0x01, 0x05}, 0, 6, 0, 0, {0x00, 0x01, 0x05}, {}},
      {"option past extension", {0x04, 0x03, 0x05, 0x00, 0x01, 0x02, 0x03}, -1, 0, 0, 0, {}, {}},
      {"option header cut", {0x02, 0x03}, 0, 2, 0, 0, {}, {}},
      {"option data cut", {0x03, 0x03, 0x20}, -1, 0, 0, 0, {}, {}},
      {"type 7 long length", {0x05, 0x87, 0x00, 0x01, 0xAA, 0x20}, 0, 5, 0, 0, {}, {}},
      {"option type only", {0x06, 0x87, 0x00, 0x01, 0xAA, 0x20}, -1, 0, 0, 0, {}, {}},
      {"type 8 long length cut", {0x04, 0x88, 0x00, 0x05}, -1, 0, 0, 0, {}, {}},
      {"unknown critical",
       {0x06, 0x8A, 0x01, 0x55, 0x8B, 0x00},
       0,
       6,
       0,
       0,
       {},
       {0x8A, 0x01, 0x55}},
      {"unknown non-critical", {0x04, 0x0A, 0x01, 0x55}, 0, 4, 0, 0, {}, {}},
      {"extended too short", {0xFF, 0x86, 0x02, 0x01}, -1, 0, 0, 0, {}, {}},
      {"extended total below 256", {0xFF, 0x86, 0x02, 0x00, 0xFF, 0x00}, -1, 0, 0, 0, {}, {}},
      {"extended wrong first option", {0xFF, 0x85, 0x02, 0x01, 0x00, 0x00}, -1, 0, 0, 0, {}, {}},
      {"extended past datagram", {0xFF, 0x86, 0x02, 0x01, 0x00, 0x00}, -1, 0, 0, 0, {}, {}},
  };
  Bytes ext_ok = {0xFF, 0x86, 0x02, 0x01, 0x02, 0x05, 0xFB};  // option 5, 251 data bytes
  // 5 bytes of extended header, 2 of option header and 251 of data make 258, or 0x102. The 0x20
  // added next lies after the extension and must not be counted.
  ext_ok.resize(0x102, 0x00);
  ext_ok.push_back(0x20);
  cases.push_back({"extended", ext_ok, 0, 0x102, kFrmMcastRx, 0, {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "empty" row gets a null buffer here, so the parser has to check the length before it
    // reads the length byte.
    auto buf = ExactCopy(c.ext);
    frm_ext_info info{};
    ASSERT_EQ(frm_ext_parse(buf.get(), static_cast<uint16_t>(c.ext.size()), &info), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(info.ext_len, c.ext_len);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.encap, c.encap);
    // ima_rpt and bad_opt point into buf and are null when no such option was found, which the
    // table writes as an empty list.
    EXPECT_EQ(info.ima_rpt ? Bytes(info.ima_rpt, info.ima_rpt + info.ima_len) : Bytes{}, c.ima);
    EXPECT_EQ(info.bad_opt ? Bytes(info.bad_opt, info.bad_opt + info.bad_opt_len) : Bytes{}, c.bad);
  }
}

}  // namespace
}  // namespace hubwarden::zwave::lib::testing
