// DTLS link against real peers that are not ours (openssl s_server / s_client,
// gnutls-cli) and against the simulator. Every test uses its own 127.0.<n>.0/24.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/require.h"
#include "zip/support/transport_fixture.h"
#include "zipsim/peer_process.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib::testing {
namespace {

using zipsim::Bytes;
using zipsim::LogEntry;
using zipsim::PeerProcess;

const std::string kPskHex = "00112233445566778899aabbccddeeff";
const std::vector<uint8_t> kPsk = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kCiphers = "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Restores real time when a test that scaled it ends.
struct TimeScale {
  explicit TimeScale(uint32_t f) { plt_test_time_scale_set(f); }
  ~TimeScale() { plt_test_time_scale_set(1); }
};

std::unique_ptr<PeerProcess> OpensslServer(const std::string& ip, const std::string& psk_hex) {
  auto p = std::make_unique<PeerProcess>(
      std::vector<std::string>{"openssl", "s_server", "-dtls", "-accept", ip + ":41230", "-psk",
                               psk_hex, "-nocert", "-cipher", kCiphers, "-naccept", "1"});
  return p;
}

TEST(DtlsClient, OpensslServerGetsTwoDatagramsOnOneConnection) {
  HW_REQUIRE_PROGRAM("openssl");
  const std::string gw = zipsim::TestAddr("127.0.50.1");
  auto server = OpensslServer(gw, kPskHex);
  ASSERT_TRUE(server->WaitOutput("ACCEPT")) << server->Output();
  TptHarness h;
  ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
  ASSERT_EQ(h.Send(gw, kZipDtlsPort, Text("hello-one\n")), 0);
  ASSERT_TRUE(server->WaitOutput("hello-one")) << server->Output() << h.Traces();
  EXPECT_EQ(h.State(gw, DTLS_SSL_TYPE_CLIENT), kDtlsStateEstablished);
  // -naccept 1: the server takes exactly one connection, so the second datagram can only
  // arrive on the first one.
  ASSERT_EQ(h.Send(gw, kZipDtlsPort, Text("hello-two\n")), 0);
  EXPECT_TRUE(server->WaitOutput("hello-two")) << server->Output() << h.Traces();
  EXPECT_FALSE(h.HasTrace("SSL connect failed"));
  // An explicit close shuts the connection down: the entry is freed and the server, which
  // takes one connection only, ends.
  uint8_t ip[4];
  inet_pton(AF_INET, gw.c_str(), ip);
  dtls_close_conn(&h.tpt_, ip, 4);
  EXPECT_EQ(h.State(gw, DTLS_SSL_TYPE_CLIENT), -1);
  EXPECT_GE(server->Wait(), 0) << server->Output();
}

TEST(DtlsClient, WrongPskFailsAndDropsDatagram) {
  HW_REQUIRE_PROGRAM("openssl");
  const std::string gw = zipsim::TestAddr("127.0.51.1");
  auto server = OpensslServer(gw, "ffeeddccbbaa99887766554433221100");
  ASSERT_TRUE(server->WaitOutput("ACCEPT")) << server->Output();
  TptHarness h;
  ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
  ASSERT_EQ(h.Send(gw, kZipDtlsPort, Text("secret-data\n")), 0);
  ASSERT_TRUE(h.WaitTrace("SSL connect failed")) << h.Traces();
  EXPECT_EQ(h.State(gw, DTLS_SSL_TYPE_CLIENT), -1);
  EXPECT_EQ(server->Output().find("secret-data"), std::string::npos);
}

// A peer's client connects to the library's host port: cookie exchange, the captured first
// ClientHello, then data both ways on the server connection.
void PeerClientRoundTrip(TptHarness& h, PeerProcess& peer, const std::string& ready_marker) {
  ASSERT_TRUE(peer.WaitOutput(ready_marker)) << peer.Output() << h.Traces();
  peer.Write("ping-from-peer\n");
  ASSERT_TRUE(h.WaitRx(1)) << peer.Output() << h.Traces();
  auto rx = h.Received()[0];
  EXPECT_EQ(rx.data, Text("ping-from-peer\n"));
  EXPECT_EQ(rx.via_host, 1);
  EXPECT_EQ(rx.peer_ip, "127.0.0.1");
  EXPECT_EQ(h.State("127.0.0.1", DTLS_SSL_TYPE_SERVER), kDtlsStateEstablished);
  ASSERT_EQ(h.Send(rx.peer_ip, 0, Text("pong-from-library\n"), kTptFlagHost), 0);
  EXPECT_TRUE(peer.WaitOutput("pong-from-library")) << peer.Output() << h.Traces();
}

TEST(DtlsServer, OpensslClientThroughCookieExchange) {
  HW_REQUIRE_PROGRAM("openssl");
  TptHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.52.1"), 0, kPsk), 0);
  PeerProcess peer({"openssl", "s_client", "-dtls", "-connect",
                    "127.0.0.1:" + std::to_string(h.tpt_.host_port), "-psk", kPskHex,
                    "-psk_identity", "", "-cipher", kCiphers});
  PeerClientRoundTrip(h, peer, "Cipher is PSK-AES");
}

// A ClientHello that offers every cipher suite is far longer than 256 bytes: it must
// reach OpenSSL whole after it was read from the listening socket.
TEST(DtlsServer, LongFirstClientHelloIsPassedWhole) {
  HW_REQUIRE_PROGRAM("openssl");
  TptHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.59.1"), 0, kPsk), 0);
  PeerProcess peer({"openssl", "s_client", "-dtls", "-connect",
                    "127.0.0.1:" + std::to_string(h.tpt_.host_port), "-psk", kPskHex,
                    "-psk_identity", "", "-cipher", "ALL:" + kCiphers + ":@SECLEVEL=0", "-msg"});
  PeerClientRoundTrip(h, peer, "Cipher is PSK-AES");
  // -msg prints every message sent; the first handshake message (content type 22) is the
  // ClientHello, its length in hexadecimal: it was longer than 256 bytes.
  std::string out = peer.Output();
  const std::string mark = "content_type=22) [length ";
  size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 400);
  EXPECT_GT(std::stoi(out.substr(at + mark.size(), 4), nullptr, 16), 256) << out.substr(at, 60);
}

TEST(DtlsServer, GnutlsClientThroughCookieExchange) {
  HW_REQUIRE_PROGRAM("gnutls-cli");
  TptHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.53.1"), 0, kPsk), 0);
  PeerProcess peer(
      {"gnutls-cli", "--udp", "-p", std::to_string(h.tpt_.host_port), "--pskusername", "hubwarden",
       "--pskkey", kPskHex, "--priority",
       "NORMAL:-VERS-ALL:+VERS-DTLS1.2:+VERS-DTLS1.0:-KX-ALL:+PSK:+AES-256-CBC:+AES-128-CBC:+SHA1",
       "127.0.0.1"});
  PeerClientRoundTrip(h, peer, "Handshake was completed");
}

TEST(DtlsServer, NonClientHelloAndShortDatagramsAreIgnored) {
  TptHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.54.1"), 0, kPsk), 0);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in dst = V4("127.0.0.1", h.tpt_.host_port);
  Bytes dtls12(20, 0);
  dtls12[0] = 0x16;
  dtls12[1] = 0xFE;
  dtls12[2] = 0xFD;  // DTLS 1.2 record version
  dtls12[13] = 0x01;
  const Bytes short_hello = {0x16, 0xFE, 0xFF};
  for (const Bytes* d : std::vector<const Bytes*>{&dtls12, &short_hello}) {
    ASSERT_EQ(sendto(fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(d->size()));
  }
  ASSERT_TRUE(h.WaitTrace("16 FE FF \n")) << h.Traces();
  EXPECT_TRUE(h.HasTrace("Warning: received non client hello msg:"));
  EXPECT_TRUE(h.HasTrace("16 FE FD 00 00 00 00 00 00 00 \n"));
  EXPECT_EQ(h.State("127.0.0.1", DTLS_SSL_TYPE_SERVER), -1);
  close(fd);
}

bool IsKa(const LogEntry& e) {
  return !e.outgoing && e.kind == "dtls" && zipsim::codec::IsKeepAliveRequest(e.data);
}

// A simulated DTLS gateway at `gw` and the library's transport, whose client connection to it
// Open establishes.
struct DtlsLink {
  explicit DtlsLink(const std::string& gw)
      : gw(gw), sim({.addresses = {gw}, .dtls = true, .psk = kPsk}) {}
  void Open() {
    ASSERT_EQ(sim.Start(), "");
    ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
    ASSERT_EQ(h.Send(gw, kZipDtlsPort, Text("first")), 0);
    ASSERT_TRUE(h.WaitState(gw, DTLS_SSL_TYPE_CLIENT, kDtlsStateEstablished)) << h.Traces();
  }
  const std::string gw;
  zipsim::Simulator sim;
  TptHarness h;
};

TEST(DtlsKeepAlive, AnsweredKeepsConnectionUnansweredClosesIt) {
  TimeScale scale(20);  // one protocol second = 50 ms
  DtlsLink link(zipsim::TestAddr("127.0.55.1"));
  ASSERT_NO_FATAL_FAILURE(link.Open());
  const std::string& gw = link.gw;
  auto& sim = link.sim;
  auto& h = link.h;
  // Answered keep-alives every 50 protocol seconds keep the connection.
  ASSERT_TRUE(sim.WaitLog(
      [](const std::vector<LogEntry>& l) {
        int n = 0;
        for (auto& e : l) n += IsKa(e);
        return n >= 3;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(h.State(gw, DTLS_SSL_TYPE_CLIENT), kDtlsStateEstablished);
  sim.SetAnswerKeepAlive(false);
  size_t mark = sim.Log().size();
  ASSERT_TRUE(h.WaitState(gw, DTLS_SSL_TYPE_CLIENT, -1, std::chrono::seconds(120))) << h.Traces();
  auto log = sim.Log();
  int unanswered = 0;
  for (size_t i = mark; i < log.size(); i++) unanswered += IsKa(log[i]);
  EXPECT_EQ(unanswered, 3);  // the keep-alive and its two repeats, then the close
}

// Datagrams that keep coming on the server connection (the gateway's reports, faster than
// the read thread's idle wait) leave the client connection's keep-alive its time.
TEST(DtlsKeepAlive, AStreamOfReportsLeavesTheClientsKeepAlive) {
  TimeScale scale(5);  // the keep-alive after 10 s; the read thread's idle wait 40 ms
  DtlsLink link(zipsim::TestAddr("127.0.61.1"));
  ASSERT_NO_FATAL_FAILURE(link.Open());
  const std::string& gw = link.gw;
  auto& sim = link.sim;
  auto& h = link.h;
  ASSERT_TRUE(sim.SendTo(gw, "127.0.0.1", h.tpt_.host_port, Text("report")));
  ASSERT_TRUE(h.WaitRx(1)) << h.Traces();
  std::atomic<bool> done{false};
  // A report a millisecond, far below the read thread's idle wait.
  std::thread stream([&] {
    while (!done.load()) {
      if (!sim.SendTo(gw, "127.0.0.1", h.tpt_.host_port, Text("report"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool kept = sim.WaitLog(
      [](const std::vector<LogEntry>& l) {
        for (auto& e : l) {
          if (IsKa(e)) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  done = true;
  stream.join();
  EXPECT_TRUE(kept) << h.Traces();
  EXPECT_GT(h.Received().size(), 100u);  // the stream flowed all along
}

TEST(DtlsServer, SimulatorClientExpiryAndReopenFromHostPort) {
  TimeScale scale(20);
  const std::string gw = zipsim::TestAddr("127.0.56.1");
  zipsim::Simulator sim({.addresses = {gw}, .dtls = true, .psk = kPsk, .answer_ack = false});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
  // The gateway's own client (DTLS_client_method: first record version 0xFEFF) connects
  // to the host port through the cookie exchange.
  ASSERT_TRUE(sim.SendTo(gw, "127.0.0.1", h.tpt_.host_port, Text("unsolicited")));
  ASSERT_TRUE(h.WaitRx(1)) << h.Traces();
  EXPECT_EQ(h.Received()[0].via_host, 1);
  EXPECT_EQ(h.Received()[0].peer_ip, gw);
  ASSERT_EQ(h.Send(gw, 0, Text("reply"), kTptFlagHost), 0);
  ASSERT_TRUE(sim.WaitLog([](const std::vector<LogEntry>& l) {
    for (auto& e : l) {
      if (!e.outgoing && e.data == Text("reply")) return true;
    }
    return false;
  }));
  // Sixty protocol seconds without a datagram close the server connection.
  ASSERT_TRUE(h.WaitState(gw, DTLS_SSL_TYPE_SERVER, -1, std::chrono::seconds(120))) << h.Traces();
  ASSERT_TRUE(sim.WaitLog([](const std::vector<LogEntry>& l) {
    for (auto& e : l) {
      if (e.kind == "event" && e.text == "closed by peer") return true;
    }
    return false;
  }));
  // A reply on the closed server connection opens a new one from the host port.
  ASSERT_EQ(h.Send(gw, 0, Text("late-reply"), kTptFlagHost), 0);
  ASSERT_TRUE(sim.WaitLog([](const std::vector<LogEntry>& l) {
    for (auto& e : l) {
      if (!e.outgoing && e.data == Text("late-reply")) return true;
    }
    return false;
  })) << h.Traces();
  EXPECT_EQ(h.State(gw, DTLS_SSL_TYPE_SERVER), kDtlsStateEstablished);
  for (auto& e : sim.Log()) {
    if (!e.outgoing && e.data == Text("late-reply")) {
      EXPECT_EQ(PortOf(e.peer), h.tpt_.host_port);
    }
  }
}

// A late copy of the first ClientHello reaching the listening socket after the handshake
// must not replace the working server connection (the data that follows would be lost).
TEST(DtlsServer, RepeatedFirstClientHelloIsIgnored) {
  const std::string gw = zipsim::TestAddr("127.0.58.1");
  zipsim::Simulator sim({.addresses = {gw},
                         .dtls = true,
                         .psk = kPsk,
                         .answer_ack = false,
                         .repeat_first_hello = true});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
  // Right after start the read thread still waits (up to 1 s) for the first write
  // request, so both copies are queued on the listening socket before it reads one.
  ASSERT_TRUE(sim.SendTo(gw, "127.0.0.1", h.tpt_.host_port, Text("after-repeat")));
  ASSERT_TRUE(h.WaitRx(1)) << h.Traces();
  EXPECT_EQ(h.Received()[0].data, Text("after-repeat"));
  ASSERT_TRUE(h.WaitTrace("DTLS: repeated client hello ignored")) << h.Traces();
  EXPECT_FALSE(h.HasTrace("ssl_accept failed"));
}

TEST(DtlsClient, SimulatorWrongPskDropsDatagram) {
  const std::string gw = zipsim::TestAddr("127.0.57.1");
  zipsim::Simulator sim({.addresses = {gw}, .dtls = true, .psk = kPsk, .wrong_psk = true});
  ASSERT_EQ(sim.Start(), "");
  TptHarness h;
  ASSERT_EQ(h.Start(gw, 0, kPsk), 0);
  ASSERT_EQ(h.Send(gw, kZipDtlsPort, Text("x")), 0);
  ASSERT_TRUE(h.WaitTrace("SSL connect failed")) << h.Traces();
  for (auto& e : sim.Log()) EXPECT_NE(e.kind, "dtls");
  auto unknown = zipsim::TestAddrBytes("127.0.57.99");
  dtls_close_conn(&h.tpt_, unknown.data(), 4);  // nothing to close
}

}  // namespace
}  // namespace hubwarden::zwave::lib::testing
