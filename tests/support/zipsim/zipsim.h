// Z/IP gateway simulator for tests: plays a Z/IP gateway and its nodes on loopback.
//
// Every simulated address (the gateway and each node; 127.A.B.x, one /24 per test so that
// parallel tests never share the fixed ports 4123 / 41230; tests name them through
// TestAddr/TestNet, test_net.h, so that two runs at once never meet) gets its own endpoint:
//   - plain UDP mode: a socket on <addr>:4123,
//   - DTLS mode: a DTLS server on <addr>:41230 (cookie exchange, one connected socket per
//     peer, replies from the node's own address) and, on request, DTLS client sessions
//     from <addr> towards the library's host port.
// It has its own small Z/IP codec (keep-alive, acknowledgement, node-info-cached probe),
// independent of the library's, so that a mistake is not mirrored on both sides.
// Every datagram in and out is logged with a time stamp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zipsim/test_net.h"

namespace hubwarden::zipsim {

using Bytes = std::vector<uint8_t>;

// How a simulated node answers a Z/IP packet that asks for an acknowledgement.
enum class AckPolicy { Ack, Nack, NackWaiting, Silence };

// Per-address answer policy (overrides Config::ack_policy for that address).
struct NodePolicy {
  AckPolicy ack = AckPolicy::Ack;
  std::chrono::milliseconds delay{0};  // the answer leaves this much later
  bool duplicate = false;              // the answer is sent twice
  bool wrong_seq = false;              // the answer carries the sequence number + 1
  // NackWaiting only: after the NACK-waiting answer, send this final answer later
  // (delay above); Silence keeps quiet after the NACK-waiting answer.
  AckPolicy then = AckPolicy::Silence;
  // The policy answers only packets carrying exactly this command (others are acknowledged);
  // empty: every packet.
  Bytes only_cmd{};
  // The policy answers this many packets, then the address acknowledges again; 0: all.
  int times = 0;
  // Installation-and-maintenance items (type, length, value) that an acknowledgement
  // carries as its IMA report option (type 3) when the packet asked for them (option 2).
  Bytes ima{};
};

// A node the gateway knows for Z/IP ND (node solicitation and inverse solicitation).
struct NdNode {
  uint16_t node_id;
  std::string ip;  // IPv4 (advertised as ::ffff:a.b.c.d) or IPv6 text
};

struct Config {
  std::vector<std::string> addresses{};  // IPv4 or IPv6 text; the first is the gateway
  bool dtls = false;
  Bytes psk{};             // DTLS pre-shared key
  bool wrong_psk = false;  // use a different key than configured (handshakes fail)
  bool answer_keep_alive = true;
  bool answer_ack = true;                 // acknowledge Z/IP packets that ask for it
  AckPolicy ack_policy = AckPolicy::Ack;  // with answer_ack: the kind of answer
  bool answer_probe = true;               // answer the node-info-cached probe of gateway discovery
  // Plain mode: bind the first address's port 4123 as a wildcard socket (receives the
  // discovery broadcast or multicast); replies leave from the address the system picks.
  bool bind_wildcard = false;
  // mDNS responder (off when mdns_instance is empty), on the interface mdns_ifname.
  std::string mdns_instance{};  // e.g. "Static Controller [abc]._z-wave._udp.local"
  std::string mdns_host{};      // e.g. "zipgw.local"
  std::string mdns_ifname{};
  std::string mdns_address{};         // the A or AAAA address answered for mdns_host
  bool mdns_all_in_one = true;        // PTR, SRV and address in one answer; else one by one
  std::string mdns_decoy_instance{};  // a further instance (answered like the first)
  // DTLS client role: after each handshake, send the first ClientHello once more (a late
  // retransmission, as a slow network produces), before any data.
  bool repeat_first_hello = false;
  // Z/IP ND answers at the gateway's address (the first one); off: a model answers them.
  bool answer_nd = true;
  std::vector<NdNode> nd_nodes{};
  uint32_t home_id = 0xC0FFEE01;
};

struct LogEntry {
  std::chrono::steady_clock::time_point at;
  bool outgoing;
  std::string kind;   // "udp", "dtls", "event"
  std::string local;  // our address
  std::string peer;   // "addr:port"
  Bytes data;         // datagram (empty for events)
  std::string text;   // event text
};

// Z/IP codec of the simulator.
namespace codec {
bool IsKeepAliveRequest(const Bytes& b);
bool IsKeepAliveAnswer(const Bytes& b);
Bytes KeepAliveAnswer();
bool WantsAck(const Bytes& b);  // Z/IP packet with the ack-request flag
Bytes AckFor(const Bytes& b);
// Z/IP packet whose header extension asks for the IMA report (option type 2).
bool WantsIma(const Bytes& b);
// An acknowledgement carrying `items` as its IMA report option.
Bytes AckWithIma(const Bytes& b, const Bytes& items);
Bytes NackFor(const Bytes& b, bool waiting);
// Node Info Cached Get inside a Z/IP packet: the proxy sequence number, if it is one.
bool IsProbe(const Bytes& b, uint8_t& proxy_seq);
Bytes ProbeAnswer(const Bytes& probe, uint8_t proxy_seq);
// A Z/IP packet carrying a command (no header extension).
Bytes Packet(const Bytes& cmd, uint8_t seq, bool ack_req, uint8_t src_ep = 0, uint8_t dst_ep = 0);
// Z/IP ND Node Advertisement: validity 0 (found) or 2 (not found).
Bytes NodeAdvertisement(uint16_t node_id, const uint8_t ipv6[16], uint32_t home_id,
                        uint8_t validity);
// Answer of the gateway to a Z/IP ND request, if the datagram is one.
bool NdAnswer(const Bytes& in, const std::vector<NdNode>& nodes, uint32_t home_id, Bytes& out);
}  // namespace codec

class Simulator {
 public:
  explicit Simulator(Config cfg);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds every endpoint and starts the serving thread; an error text or "".
  std::string Start();
  void Stop();

  // Sends a datagram from one simulated address to a peer. Plain mode: from <from>:4123.
  // DTLS mode: on the DTLS client session from <from> to <to>:<port> (opened first when
  // there is none, with DTLS_client_method) or, with via_server, on the server session the
  // peer opened towards <from>. False when it could not be sent.
  bool SendTo(const std::string& from, const std::string& to, uint16_t port, const Bytes& data,
              bool via_server = false);
  // Closes the DTLS client session from <from> to <to>:<port>, if any.
  void CloseClient(const std::string& from, const std::string& to, uint16_t port);

  void SetAnswerKeepAlive(bool on);
  void SetNodePolicy(const std::string& addr, const NodePolicy& p);
  // Called on the serving thread for every datagram received at `at` (plain or DTLS), before
  // it is answered, with the simulator's lock held: it may look at the sender's state while
  // the sender still waits for the answer. Cleared with an empty function.
  void SetReceiveHook(std::function<void(const std::string& at, const Bytes& in)> hook);
  // Z/IP packets received at `at` with this sequence number (retransmissions included).
  int ReceivedWithSeq(const std::string& at, uint8_t seq);
  // Datagrams received at `at` (plain or DTLS).
  std::vector<Bytes> ReceivedAt(const std::string& at);
  std::vector<LogEntry> Log();
  // Waits until pred(log) holds or the timeout passes.
  bool WaitLog(const std::function<bool(const std::vector<LogEntry>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Number of DTLS server sessions currently open.
  int ServerSessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `sim` or throws: a test's helper that cannot start its simulator stops the test at
// once (its tear-down runs). An ASSERT there would leave only the helper, and the test would
// go on with no simulator and no gateway model behind its pointers.
inline void StartOrThrow(Simulator& sim) {
  if (std::string e = sim.Start(); !e.empty()) throw std::runtime_error("simulator start: " + e);
}

}  // namespace hubwarden::zipsim
