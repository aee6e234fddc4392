// Plain UDP transport against the simulator's plain endpoints on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "zip/support/transport_fixture.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib::testing {
namespace {

using zipsim::Bytes;
using zipsim::LogEntry;

// Each test uses its own 127.0.<net>.0/24 so that parallel tests never share 4123.
struct Net {
  explicit Net(int n)
      : gw(zipsim::TestAddr("127.0." + std::to_string(n) + ".1")),
        node(zipsim::TestAddr("127.0." + std::to_string(n) + ".2")),
        spare(zipsim::TestAddr("127.0." + std::to_string(n) + ".3")) {}
  // The tests run simulator endpoints on gw and node; spare serves only as a source address that
  // no endpoint owns.
  std::string gw, node, spare;
};

const Bytes kAckReq = {0x23, 0x02, 0x80, 0x40, 0x11,
                       0x00, 0x00, 0x20, 0x02};  // Basic Get, ack requested

TEST(UdpTransport, HostPortZeroBindsSystemChosenPort) {
  TptHarness h;
  // No simulator runs here: Start succeeds with nobody listening at the gateway address.
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.40.1"), 0), 0);
  EXPECT_NE(h.tpt_.host_port, 0);
  // The requested port stays 0 in host_cfg_port, while host_port holds the one actually bound.
  EXPECT_EQ(h.tpt_.host_cfg_port, 0);
  EXPECT_GE(h.tpt_.sock_fd, 0);
  EXPECT_GE(h.tpt_.app_sck_fd, 0);
  EXPECT_TRUE(h.HasTrace("Bound to host port:" + std::to_string(h.tpt_.host_port) + ", app port:"));
}

TEST(UdpTransport, Ipv4GatewayStoredMapped) {
  TptHarness h;
  ASSERT_EQ(h.Start("192.168.1.10", 0), 0);
  // The IPv4-mapped IPv6 form: ten zero bytes, two 0xFF, then the four IPv4 bytes.
  const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
  EXPECT_EQ(memcmp(h.tpt_.zip_router, want, 16), 0);
}

TEST(UdpTransport, OversizedPskRefusedBeforeCopy) {
  _tpt_layer_ctx t{};
  std::vector<uint8_t> key(33, 0xAB);
  // One byte over the 32 that are accepted. The context starts zeroed and the key is all 0xAB, so
  // a zero first byte afterwards shows that the refusal came before any copying.
  EXPECT_EQ(tpt_psk_set(&t, key.data(), 33), -25);
  EXPECT_EQ(t.dtls_psk_len, 0);
  EXPECT_EQ(t.dtls_psk[0], 0);
  EXPECT_EQ(tpt_psk_set(&t, key.data(), 32), 0);
  EXPECT_EQ(t.dtls_psk_len, 32);
}

TEST(UdpTransport, AppSocketRequestAndAnswer) {
  Net n(41);
  zipsim::Simulator sim({.addresses = {n.gw}});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(n.gw, 0), 0);
  // Without kTptFlagHost the datagram leaves through the application socket, so the answer returns
  // there and via_host is 0.
  ASSERT_EQ(h.Send(n.gw, kZipPort, kAckReq), 0);
  ASSERT_TRUE(h.WaitRx(1));
  auto rx = h.Received()[0];
  EXPECT_EQ(rx.data, zipsim::codec::AckFor(kAckReq));
  EXPECT_EQ(rx.peer_ip, n.gw);
  EXPECT_EQ(rx.via_host, 0);
  EXPECT_FALSE(rx.dst_ip.empty());
  auto log = sim.Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].data, kAckReq);
  EXPECT_NE(PortOf(log[0].peer), h.tpt_.host_port);  // came from the application socket
}

TEST(UdpTransport, HostSocketUnsolicitedAndReply) {
  Net n(42);
  // With automatic acknowledgements off, the report pushed below is the only datagram the harness
  // receives.
  zipsim::Simulator sim({.addresses = {n.gw, n.node}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(n.gw, 0), 0);
  const Bytes report = {0x23, 0x02, 0x00, 0x40, 0x05, 0x00, 0x00, 0x25, 0x03, 0xFF};
  ASSERT_TRUE(sim.SendTo(n.node, "127.0.0.1", h.tpt_.host_port, report));
  ASSERT_TRUE(h.WaitRx(1));
  auto rx = h.Received()[0];
  EXPECT_EQ(rx.data, report);
  EXPECT_EQ(rx.peer_ip, n.node);
  EXPECT_EQ(rx.dst_ip, "127.0.0.1");
  EXPECT_EQ(rx.via_host, 1);
  // The reply goes out through the host socket, from the address the datagram came to.
  ASSERT_EQ(h.Send(n.node, kZipPort, {0x23, 0x02, 0x40, 0x00, 0x05, 0x00, 0x00},
                   kTptFlagHost | kTptFlagSrcAddr, rx.dst_ip.c_str()),
            0);
  // Send returning 0 does not mean the datagram has arrived, so the log is polled. Entries the
  // simulator sent itself are skipped, as are those for other local addresses.
  ASSERT_TRUE(sim.WaitLog([&](const std::vector<LogEntry>& l) {
    for (auto& e : l) {
      if (!e.outgoing && e.local == n.node) return true;
    }
    return false;
  }));
  for (auto& e : sim.Log()) {
    if (!e.outgoing && e.local == n.node) {
      EXPECT_EQ(e.peer, "127.0.0.1:" + std::to_string(h.tpt_.host_port));
    }
  }
}

TEST(UdpTransport, SourceAddressSelection) {
  Net n(43);
  zipsim::Simulator sim({.addresses = {n.gw}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(n.gw, 0), 0);
  ASSERT_EQ(h.Send(n.gw, kZipPort, {1}, kTptFlagSrcAddr, n.spare.c_str()), 0);
  ASSERT_EQ(h.Send(n.gw, kZipPort, {2}), 0);
  // Both datagrams must be logged before indexing; log[0] is the one with the chosen source
  // because it was sent first.
  ASSERT_TRUE(sim.WaitLog([](const std::vector<LogEntry>& l) { return l.size() >= 2; }));
  auto log = sim.Log();
  // A peer is written as address:port, so cutting at the last colon leaves the address.
  EXPECT_EQ(log[0].peer.substr(0, log[0].peer.rfind(':')), n.spare);
  EXPECT_NE(log[1].peer.substr(0, log[1].peer.rfind(':')), n.spare);  // the system's choice
}

TEST(UdpTransport, QueuedBurstArrivesInOrderAndLongDatagramIsCut) {
  Net n(44);
  zipsim::Simulator sim({.addresses = {n.gw}, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(n.gw, 0), 0);
  // Each payload is its own index, so the position in the log can be compared directly with the
  // byte received.
  for (uint8_t i = 0; i < 20; i++) ASSERT_EQ(h.Send(n.gw, kZipPort, {i}), 0);
  ASSERT_TRUE(sim.WaitLog([](const std::vector<LogEntry>& l) { return l.size() >= 20; }));
  auto log = sim.Log();
  for (uint8_t i = 0; i < 20; i++) EXPECT_EQ(log[i].data, Bytes{i});
  // 1400 bytes exceed the 1280 that reach the application, so the last 120 are dropped and the
  // rest still arrives as one datagram.
  Bytes big(1400, 0x5A);
  ASSERT_TRUE(sim.SendTo(n.gw, "127.0.0.1", h.tpt_.host_port, big));
  ASSERT_TRUE(h.WaitRx(1));
  EXPECT_EQ(h.Received()[0].data.size(), 1280u);
}

// The only test on ::1 (IPv6 loopback has one address, so port 4123 is used once): another
// suite running on the machine at the same time takes its turn through a lock file.
TEST(UdpTransport, Ipv6LoopbackBothSockets) {
  const int turn = open("/tmp/hubwarden-ipv6-zip-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(turn, 0);
  // Blocks until any other holder lets go. The lock belongs to the open file, so a leftover lock
  // file from an earlier run does no harm.
  ASSERT_EQ(flock(turn, LOCK_EX), 0);
  struct Release {
    int fd;
    // Closing the descriptor drops the lock, also when an ASSERT returns early. Since release is
    // declared before sim and h, it is destroyed after them, and the next suite gets its turn only
    // once both are gone.
    ~Release() { close(fd); }
  } release{turn};
  zipsim::Simulator sim({.addresses = {"::1"}});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start("::1", 0), 0);
  // ::1 is fifteen zero bytes and a final 1, so the last byte identifies it.
  EXPECT_EQ(h.tpt_.listen_addr[15], 1);  // the local address towards the gateway
  ASSERT_EQ(h.Send("::1", kZipPort, kAckReq), 0);
  ASSERT_TRUE(h.WaitRx(1));
  EXPECT_EQ(h.Received()[0].peer_ip, "::1");
  EXPECT_EQ(h.Received()[0].dst_ip, "::1");
  EXPECT_EQ(h.Received()[0].via_host, 0);
  ASSERT_TRUE(sim.SendTo("::1", "::1", h.tpt_.host_port,
                         {0x23, 0x02, 0x00, 0x40, 0x01, 0, 0, 0x20, 0x01, 0xFF}));
  // Received keeps earlier datagrams, so the acknowledgement stays at index 0 and the pushed
  // report is at index 1.
  ASSERT_TRUE(h.WaitRx(2));
  EXPECT_EQ(h.Received()[1].via_host, 1);
}

TEST(UdpTransport, ExitWhileTrafficIsFlowing) {
  Net n(45);
  zipsim::Simulator sim({.addresses = {n.gw}});
  ASSERT_EQ(sim.Start(), "");
  // The simulator outlives the rounds while each round builds a new harness, so acknowledgements
  // for a stopped round may still be on their way when the next one starts.
  for (int round = 0; round < 3; round++) {
    TptHarness h;
    ASSERT_EQ(h.Start(n.gw, 0), 0);
    // Results are not checked, and Stop follows without waiting for the answers, so it can run
    // with requests still queued and acknowledgements arriving. The test passes if each round ends
    // without a crash or a hang.
    for (int i = 0; i < 50; i++) h.Send(n.gw, kZipPort, kAckReq);
    h.Stop();
  }
}

}  // namespace
}  // namespace hubwarden::zwave::lib::testing
