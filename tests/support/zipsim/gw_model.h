// A Z/IP gateway model for the simulator: answers, from the gateway's address, what a
// client asks a gateway at start-up — its own node id and address (Z/IP ND), its node
// information, the versions of its classes, its version, DSK, mailbox and manufacturer data,
// the unsolicited destination (get and set), the Application Node Info Set, the node list
// and the failed node list (classic and long-range bitmasks; a node in it reports status 1 in
// its cached node information) and each node's address (found,
// obsolete, not found, empty for a while, or silent). On demand it answers with Application
// Status busy first, pushes a node list, or changes its home id.
//
// Built on the simulator's public interface (its log and SendTo), like the scripted
// replies: the simulator itself must run with answer_nd and answer_probe off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zipsim/zipsim.h"

namespace hubwarden::zipsim {

enum class NdMode { kFound, kObsolete, kNotFound, kEmpty, kSilent };

// An end point's capability as the gateway reports it.
struct GwEpCap {
  uint8_t generic = 0x10, specific = 0x01;
  std::vector<uint16_t> classes{};
};

struct GwNode {
  uint16_t id;
  std::string ip;  // IPv4 (advertised IPv4-mapped) or IPv6 text
  NdMode nd = NdMode::kFound;
  int empty_first = 0;  // kFound: answers this many times with an all-zero address first
  // The node's information (Node Info Cached Report; the gateway's own for its id).
  bool listening = true;
  bool flirs = false;  // frequently listening (the sensor bits of the second byte)
  uint8_t basic = 0x04, generic = 0x10, specific = 0x01;
  std::vector<uint16_t> classes{};
  std::vector<uint16_t> sec_classes{};
  std::map<uint8_t, GwEpCap> ep_caps{};                    // End Point Capability Reports
  std::map<uint8_t, std::vector<uint8_t>> aggr_members{};  // Aggregated Members Reports
};

struct GwModelConfig {
  std::string gateway;  // the gateway's address (the simulator's first)
  bool dtls = false;
  uint16_t ctl_id = 1;
  uint32_t home_id = 0xC0FFEE01;
  uint8_t suc_id = 1;
  uint8_t basic = 0x02, generic = 0x02, specific = 0x07;
  uint8_t grnt_keys = 0x00;
  // Node information: non-secure classes, then (after the mark) secure ones.
  std::vector<uint16_t> classes{0x5F, 0x52, 0x34, 0x4D, 0x86, 0x72, 0x23};
  std::vector<uint16_t> sec_classes{};
  // Class versions the gateway reports (a class not named: version 1).
  std::map<uint16_t, uint8_t> versions{{0x52, 3}, {0x34, 3}, {0x4D, 2}, {0x23, 3},
                                       {0x86, 2}, {0x72, 2}, {0x5F, 1}};
  std::vector<uint8_t> unsol_ip = std::vector<uint8_t>(16, 0);  // unsolicited destination
  uint16_t unsol_port = 0;
  std::vector<GwNode> nodes{};
  std::vector<uint16_t> failed{};
  int busy_node_list = 0;  // answers Application Status busy this many times first
  int busy_node_info = 0;
  bool silent_node_list = false;
  bool silent_nd_ctl = false;
  bool silent_dsk = false;  // DSK Get goes unanswered
  uint16_t manf_id = 0x0000, prod_type = 0x0003, prod_id = 0x0001;
};

class GatewayModel {
 public:
  struct Seen {
    std::vector<uint8_t> data;  // the command (or the raw ND datagram)
    std::string peer;
  };

  GatewayModel(Simulator& sim, GwModelConfig cfg);
  ~GatewayModel();
  GatewayModel(const GatewayModel&) = delete;
  GatewayModel& operator=(const GatewayModel&) = delete;

  // What the client sent to the gateway, in order.
  std::vector<Seen> Requests();
  // Waits until pred(requests) holds.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Index of the first request starting with these bytes, or -1.
  static int Find(const std::vector<Seen>& seen, const std::vector<uint8_t>& prefix, int from = 0);

  // Changes of the gateway's state while it runs.
  void SetNodes(std::vector<GwNode> nodes);
  void SetHomeId(uint32_t home_id);
  void SetSilentDsk(bool silent);
  // Sends an unsolicited node list to the client's last address.
  void PushNodeList();
  GwModelConfig Config();

 private:
  void Run();
  void Handle(const Bytes& in, const std::string& peer);
  void Send(const std::string& peer, const Bytes& cmd, bool raw);
  Bytes NodeListReport(uint8_t seq);
  Bytes NodeInfoReport(uint8_t seq, uint16_t node_id);

  Simulator& sim_;
  std::mutex mu_;
  std::condition_variable cv_;
  GwModelConfig cfg_;
  std::vector<Seen> seen_;
  std::map<uint16_t, int> empty_left_;
  std::string last_peer_;
  std::map<std::string, std::pair<uint8_t, Bytes>> last_rx_;  // per peer: Z/IP seq, command
  uint8_t zip_seq_ = 0x60;
  uint8_t nl_seq_ = 0x80;
  std::atomic<bool> stop_{false};
  std::thread thr_;
};

}  // namespace hubwarden::zipsim
