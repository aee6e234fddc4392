/*
 * Plays the gateway's own side of the simulated network. One thread takes arriving datagrams, and
 * Handle records each accepted request and builds its answer from the configuration. The
 * configuration, the recorded requests and the peer state are shared with the test's thread under
 * mu_. The report builders expect the caller to hold that lock, while Send takes it itself, so
 * answers are collected first and sent after it is released. Tests watch the recorded requests and
 * may change the configuration between them.
 */
#include "zipsim/gw_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "zipsim/nm_script.h"
#include "zipsim/resend.h"

namespace hubwarden::zipsim {

namespace {

bool Ipv6Text(const std::string& ip, uint8_t out[16]) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, &a4, 4);
    return true;
  }
  return inet_pton(AF_INET6, ip.c_str(), out) == 1;
}

// Classic (ids 1..232, 29 bytes) and long-range (from 256) bitmasks of a list.
void Bitmasks(const std::vector<uint16_t>& ids, Bytes& out) {
  // Bit 0 of byte 0 is id 1, so id 10 sets bit 1 of byte 1 and id 232 the top bit of byte 28. Ids
  // 0 and 233..255 fit neither mask and are dropped; a duplicate changes nothing.
  uint8_t classic[29] = {};
  std::vector<uint8_t> lr;
  for (uint16_t id : ids) {
    if (id >= 1 && id <= 232) {
      classic[(id - 1) / 8] |= static_cast<uint8_t>(1 << ((id - 1) % 8));
    } else if (id >= 256) {
      // The long-range mask grows to the highest id present: id 265 is bit 9, so the mask becomes
      // two bytes with bit 1 of the second set.
      const size_t bit = id - 256;
      if (lr.size() <= bit / 8) lr.resize(bit / 8 + 1, 0);
      lr[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
  out.insert(out.end(), classic, classic + 29);
  // The long-range length is written high byte first even when it is zero, so a list of classic
  // ids ends in 00 00.
  out.push_back(static_cast<uint8_t>(lr.size() >> 8));
  out.push_back(static_cast<uint8_t>(lr.size()));
  out.insert(out.end(), lr.begin(), lr.end());
}

// Classes above 0xFF take two bytes, high byte first: 0x25 adds one byte, 0xF100 adds F1 00.
void PutClass(Bytes& b, uint16_t c) {
  if (c > 0xFF) b.push_back(static_cast<uint8_t>(c >> 8));
  b.push_back(static_cast<uint8_t>(c));
}

}  // namespace

// The thread enters Run at once, so the members it uses must be declared before thr_:
// initialisation follows declaration order, not this list.
GatewayModel::GatewayModel(Simulator& sim, GwModelConfig cfg)
    : sim_(sim), cfg_(std::move(cfg)), thr_([this] { Run(); }) {}

GatewayModel::~GatewayModel() {
  stop_ = true;
  thr_.join();
}

std::vector<GatewayModel::Seen> GatewayModel::Requests() {
  std::lock_guard g(mu_);
  return seen_;
}

// The predicate runs with mu_ held, so it should look at the list it is given and not call
// Requests, which locks again. On timeout the result is the predicate's last value.
bool GatewayModel::WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                           std::chrono::milliseconds limit) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, limit, [&] { return pred(seen_); });
}

// Returns the index of the first match at or after `from`, or -1. To look for the next one, pass
// the result plus 1, but check for -1 first, since that would restart at 0. The prefix {0x52,
// 0x01} matches whatever sequence number follows.
int GatewayModel::Find(const std::vector<Seen>& seen, const std::vector<uint8_t>& prefix,
                       int from) {
  for (size_t i = static_cast<size_t>(from); i < seen.size(); i++) {
    const Bytes& d = seen[i].data;
    if (d.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), d.begin()))
      return static_cast<int>(i);
  }
  return -1;
}

void GatewayModel::SetNodes(std::vector<GwNode> nodes) {
  std::lock_guard g(mu_);
  cfg_.nodes = std::move(nodes);
}

void GatewayModel::SetHomeId(uint32_t home_id) {
  std::lock_guard g(mu_);
  cfg_.home_id = home_id;
}

void GatewayModel::SetSilentDsk(bool silent) {
  std::lock_guard g(mu_);
  cfg_.silent_dsk = silent;
}

GwModelConfig GatewayModel::Config() {
  std::lock_guard g(mu_);
  return cfg_;
}

// Goes to the sender of the latest datagram handled; before the first one there is no peer and
// nothing is sent, though a sequence number is still used up.
void GatewayModel::PushNodeList() {
  std::string peer;
  Bytes rpt;
  {
    std::lock_guard g(mu_);
    peer = last_peer_;
    rpt = NodeListReport(nl_seq_++);
  }
  if (!peer.empty()) Send(peer, rpt, false);
}

void GatewayModel::Run() {
  Arrivals in(sim_);
  while (!stop_) {
    for (const LogEntry& e : in.Next(stop_, std::chrono::milliseconds(100))) {
      // The simulator's log also holds datagrams for other simulated addresses, which are not the
      // gateway's to answer.
      if (e.local != cfg_.gateway) continue;
      Handle(e.data, e.peer);
    }
  }
}

void GatewayModel::Send(const std::string& peer, const Bytes& data, bool raw) {
  // The last colon separates the port, because an IPv6 address has colons of its own.
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return;
  const std::string ip = peer.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
  uint8_t seq;
  {
    std::lock_guard g(mu_);
    // Raw data uses up a number too, so the numbers seen in Z/IP packets can skip.
    seq = zip_seq_++;
  }
  sim_.SendTo(cfg_.gateway, ip, port, raw ? data : codec::Packet(data, seq, false), cfg_.dtls);
}

// Call with mu_ held. The controller is listed along with the configured nodes.
Bytes GatewayModel::NodeListReport(uint8_t seq) {
  std::vector<uint16_t> ids{cfg_.ctl_id};
  for (const GwNode& n : cfg_.nodes) ids.push_back(n.id);
  Bytes b{0x52, 0x02, seq, 0x00, cfg_.suc_id};
  Bitmasks(ids, b);
  return b;
}

// Call with mu_ held. An id that matches no configured node, including the 0 that NodeField gives
// for a short request, gets the gateway's own report.
Bytes GatewayModel::NodeInfoReport(uint8_t seq, uint16_t node_id) {
  for (const GwNode& n : cfg_.nodes) {
    if (n.id != node_id) continue;
    // The status (high nibble): 1 for a node the gateway lists failed, as a gateway does.
    const bool failed =
        std::find(cfg_.failed.begin(), cfg_.failed.end(), n.id) != cfg_.failed.end();
    Bytes b{0x52,
            0x04,
            seq,
            static_cast<uint8_t>(failed ? 0x10 : 0x00),
            static_cast<uint8_t>(n.listening ? 0x80 : 0x00),
            static_cast<uint8_t>(n.flirs ? 0x20 : 0x00),
            0x00,
            n.basic,
            n.generic,
            n.specific};
    for (uint16_t c : n.classes) PutClass(b, c);
    // The F1 00 mark separates the classes supported only securely from those before it, and is
    // left out when there are none.
    if (!n.sec_classes.empty()) {
      b.push_back(0xF1);
      b.push_back(0x00);
      for (uint16_t c : n.sec_classes) PutClass(b, c);
    }
    return b;
  }
  Bytes b{0x52, 0x04,           seq,        0x00,         0x80,
          0x00, cfg_.grnt_keys, cfg_.basic, cfg_.generic, cfg_.specific};
  for (uint16_t c : cfg_.classes) PutClass(b, c);
  if (!cfg_.sec_classes.empty()) {
    b.push_back(0xF1);
    b.push_back(0x00);
    for (uint16_t c : cfg_.sec_classes) PutClass(b, c);
  }
  return b;
}

namespace {
// The node id of a network-management request whose node field starts at `at` (8-bit, or
// 0xFF followed by the 16-bit id).
uint16_t NodeField(const Bytes& cmd, size_t at) {
  // For example, 05 gives 5 and FF 01 02 gives 258. An FF without two bytes after it is taken as
  // the plain id 255.
  if (cmd.size() <= at) return 0;
  if (cmd[at] == 0xFF && cmd.size() >= at + 3)
    return static_cast<uint16_t>(cmd[at + 1] << 8 | cmd[at + 2]);
  return cmd[at];
}
}  // namespace

void GatewayModel::Handle(const Bytes& in, const std::string& peer) {
  std::vector<std::pair<Bytes, bool>> out;  // (data, raw)
  {
    std::lock_guard g(mu_);
    // Set before any parsing, so even a datagram that is then ignored makes its sender the target
    // of PushNodeList.
    last_peer_ = peer;
    // Z/IP ND.
    if (in.size() >= 2 && in[0] == 0x58) {
      // Neighbour discovery messages are recorded whole, Z/IP requests further down as the
      // unwrapped command; prefixes given to Find must allow for that.
      seen_.push_back({in, peer});
      uint8_t ip[16] = {};
      if (in[1] == 0x03 && in.size() >= 20) {  // node solicitation: the gateway's own address
        if (!cfg_.silent_nd_ctl) {
          // The address asked for is echoed back, whatever it is, with the controller's id.
          memcpy(ip, in.data() + 4, 16);
          out.push_back({codec::NodeAdvertisement(cfg_.ctl_id, ip, cfg_.home_id, 0), true});
        }
      } else if (in[1] == 0x04 && in.size() >= 6) {  // inverse: a node's address
        const uint16_t id = static_cast<uint16_t>(in[4] << 8 | in[5]);
        const GwNode* node = nullptr;
        for (const GwNode& n : cfg_.nodes)
          if (n.id == id) node = &n;
        if (!node) {
          out.push_back({codec::NodeAdvertisement(id, ip, cfg_.home_id, 2), true});
        } else if (node->nd != NdMode::kSilent) {
          uint8_t validity = 0;
          switch (node->nd) {
            case NdMode::kFound: {
              // The count starts from empty_first at the node's first query and is kept by id:
              // with 2, two answers carry an all-zero address and the third the real one. SetNodes
              // does not reset it.
              int& left = empty_left_.try_emplace(id, node->empty_first).first->second;
              if (left > 0) {
                left--;
              } else {
                Ipv6Text(node->ip, ip);
              }
              break;
            }
            case NdMode::kObsolete:
              validity = 1;
              Ipv6Text(node->ip, ip);
              break;
            case NdMode::kNotFound:
              validity = 2;
              break;
            // Validity 0 with an all-zero address. The silent mode was already excluded above.
            case NdMode::kEmpty:
            case NdMode::kSilent:
              break;
          }
          out.push_back({codec::NodeAdvertisement(id, ip, cfg_.home_id, validity), true});
        }
      }
    } else {
      Bytes cmd;
      if (!ZipCommand(in, cmd) || cmd.size() < 2) return;
      // A retransmission (same Z/IP sequence number and command from the same peer) is the
      // request already answered: a gateway answers it once.
      auto& last = last_rx_[peer];
      // Just the latest command per peer is remembered, so A, B, A is answered three times. A new
      // peer's entry has an empty command, so a first request numbered 0 is not mistaken for a
      // repeat.
      if (last.first == in[4] && last.second == cmd) return;
      last = {in[4], cmd};
      seen_.push_back({cmd, peer});
      const uint8_t cls = cmd[0], op = cmd[1];
      const uint8_t seq = cmd.size() >= 3 ? cmd[2] : 0;
      // Counts down in the configuration itself: with 2, two requests are answered busy and the
      // third normally.
      auto busy = [&](int& left) {
        if (left <= 0) return false;
        left--;
        out.push_back({Bytes{0x22, 0x01, 0x01, 0x02}, false});
        return true;
      };
      if (cls == 0x52 && op == 0x01) {
        // Busy is tested first, so a gateway set to stay silent still sends its busy answers
        // before falling silent.
        if (!busy(cfg_.busy_node_list) && !cfg_.silent_node_list)
          out.push_back({NodeListReport(seq), false});
      } else if (cls == 0x52 && op == 0x0B) {
        Bytes b{0x52, 0x0C, seq};
        Bitmasks(cfg_.failed, b);
        out.push_back({b, false});
      } else if (cls == 0x52 && op == 0x03) {
        if (!busy(cfg_.busy_node_info))
          out.push_back({NodeInfoReport(seq, NodeField(cmd, 4)), false});
      } else if (cls == 0x52 && (op == 0x07 || op == 0x09) && cmd.size() >= 5) {
        // End Point Capability Get, Aggregated Members Get: {.., seq, node, end point, ...}.
        const uint16_t id = cmd[3];
        const uint8_t ep = cmd[4] & 0x7F;
        for (const GwNode& n : cfg_.nodes) {
          if (n.id != id) continue;
          if (op == 0x07) {
            auto it = n.ep_caps.find(ep);
            // An end point without a configured entry leaves the request recorded but unanswered.
            if (it == n.ep_caps.end()) break;
            // Encoded first because the report states the length in bytes, not classes: 0x25 and
            // 0xF100 make 3.
            Bytes cl;
            for (uint16_t c : it->second.classes) PutClass(cl, c);
            Bytes b{0x52,
                    0x08,
                    seq,
                    static_cast<uint8_t>(id),
                    static_cast<uint8_t>(cl.size()),
                    ep,
                    it->second.generic,
                    it->second.specific};
            b.insert(b.end(), cl.begin(), cl.end());
            // The full 16-bit id follows the variable part, as the field near the start holds just
            // its low byte.
            b.push_back(static_cast<uint8_t>(id >> 8));
            b.push_back(static_cast<uint8_t>(id));
            out.push_back({b, false});
          } else {
            auto it = n.aggr_members.find(ep);
            if (it == n.aggr_members.end()) break;
            Bytes b{0x52, 0x0A,
                    seq,  static_cast<uint8_t>(id),
                    ep,   static_cast<uint8_t>(it->second.size())};
            b.insert(b.end(), it->second.begin(), it->second.end());
            b.push_back(static_cast<uint8_t>(id >> 8));
            b.push_back(static_cast<uint8_t>(id));
            out.push_back({b, false});
          }
          break;
        }
      } else if (cls == 0x86 && op == 0x13 && cmd.size() >= 3) {
        const auto it = cfg_.versions.find(cmd[2]);
        const uint8_t ver = it == cfg_.versions.end() ? 1 : it->second;
        out.push_back({Bytes{0x86, 0x14, cmd[2], ver}, false});
      } else if (cls == 0x86 && op == 0x11) {
        out.push_back(
            {Bytes{0x86, 0x12, 0x07, 0x07, 0x12, 0x07, 0x12, 0x01, 0x01, 0x07, 0x12}, false});
      } else if (cls == 0x72 && op == 0x04) {
        out.push_back(
            {Bytes{0x72, 0x05, static_cast<uint8_t>(cfg_.manf_id >> 8),
                   static_cast<uint8_t>(cfg_.manf_id), static_cast<uint8_t>(cfg_.prod_type >> 8),
                   static_cast<uint8_t>(cfg_.prod_type), static_cast<uint8_t>(cfg_.prod_id >> 8),
                   static_cast<uint8_t>(cfg_.prod_id)},
             false});
      } else if (cls == 0x72 && op == 0x06) {
        out.push_back({Bytes{0x72, 0x07, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, false});
      } else if (cls == 0x69 && op == 0x01) {
        Bytes b{0x69, 0x03, 0x08};  // supports mode 1 (bit 3), mode 0
        b.resize(23, 0);
        out.push_back({b, false});
      } else if (cls == 0x4D && op == 0x08 && !cfg_.silent_dsk) {
        // The key is fixed, the bytes 0x10 to 0x1F, so tests can compare against it.
        Bytes b{0x4D, 0x09, seq, 0x01};
        for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(0x10 + i));
        out.push_back({b, false});
      } else if (cls == 0x5F && op == 0x09) {
        Bytes b{0x5F, 0x0A};
        b.insert(b.end(), cfg_.unsol_ip.begin(), cfg_.unsol_ip.end());
        b.push_back(static_cast<uint8_t>(cfg_.unsol_port >> 8));
        b.push_back(static_cast<uint8_t>(cfg_.unsol_port));
        out.push_back({b, false});
      } else if (cls == 0x5F && op == 0x08 && cmd.size() >= 20) {
        // Stored without an answer; a later Get and Config both show the new destination. The port
        // is high byte first: 10 23 is 4131.
        cfg_.unsol_ip.assign(cmd.begin() + 2, cmd.begin() + 18);
        cfg_.unsol_port = static_cast<uint16_t>(cmd[18] << 8 | cmd[19]);
      }
    }
  }
  // Waiters wake before the answers go out, so a test that saw a request cannot assume its answer
  // was sent.
  cv_.notify_all();
  for (auto& [data, raw] : out) Send(peer, data, raw);
}

}  // namespace hubwarden::zipsim
