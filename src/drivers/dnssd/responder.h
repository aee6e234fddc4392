// A multicast DNS responder of our own that announces one service instance: probing
// (three probes 250 ms apart, a new name "<name> (2)" ... on a conflict), two
// announcements one second apart, answers to PTR, SRV, TXT, A, AAAA and ANY questions
// (multicast, unicast for the unicast-response bit, and legacy unicast for queries from
// a port other than 5353), and a goodbye (TTL 0) when it stops. Port 5353 is shared with
// other responders (SO_REUSEADDR, SO_REUSEPORT). Every interface that is up and has
// multicast, except loopback, is used; the host record holds the addresses of them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "drivers/dnssd/message.h"
#include "util/log/logger.h"

namespace hubwarden::dnssd {

struct ServiceEntry {
  std::string Instance;  // "Gateway 00:11:22:AA:BB:CC"
  std::string Service;   // "_kdswgw._tcp"
  std::string Domain = "local";
  std::string Host;  // "" = this system's host name
  uint16_t Port = 0;
  std::vector<std::string> Text;  // TXT entries, "API=v1"
};

// What the responder answers with: the records of the entry for the given addresses.
struct RecordSet {
  Name Service;   // _kdswgw._tcp.local
  Name Instance;  // <instance>._kdswgw._tcp.local
  Name Host;      // <host>.local
  Record PTR, ServicesPTR, SRV, TXT;
  std::vector<Record> Addresses;  // A and AAAA

  static RecordSet Build(const ServiceEntry& entry, const std::vector<std::vector<uint8_t>>& addrs);
  // The answers and additional records for the questions of `query` (empty: not ours).
  void Answer(const Message& query, std::vector<Record>& answers,
              std::vector<Record>& additionals) const;
};

// The host name announced when the entry names none: this system's, up to its first dot
// ("hubwarden" when it has none); its record is "<it>.local".
std::string HostLabel();

// Checks the entry (failure: the cause of "create service: ...").
Error ValidateEntry(const ServiceEntry& entry);

class Responder {
 public:
  explicit Responder(log::LoggerPtr logger) : logger_(std::move(logger)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Opens the sockets (failure: the cause of "new responder: ...").
  Error Open();
  void Add(ServiceEntry entry) { entry_ = std::move(entry); }
  // Probes, announces and answers until ctx ends, then says goodbye.
  Error Serve(const Ctx& ctx);

 private:
  struct Iface {
    unsigned index;
    std::string name;
  };
  void Interfaces();
  void SendAll(const std::vector<uint8_t>& packet);
  void Probe();
  void Announce(uint32_t ttl_scale);
  void Handle(int fd, bool v6);

  log::LoggerPtr logger_;
  ServiceEntry entry_;
  RecordSet records_;
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  std::vector<Iface> ifaces_;
  std::vector<std::vector<uint8_t>> addrs_;
  bool probing_ = false;
  bool conflict_ = false;
};

}  // namespace hubwarden::dnssd
