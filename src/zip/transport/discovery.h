// Gateway discovery: a Z/IP probe (IPv4 broadcast or the IPv6 group ff02::2, port 4123)
// and an mDNS query for "_z-wave._udp.local". Each discovery runs on its own thread and
// calls the callback on it once per local address (probe, IPv4 mDNS) or interface (IPv6
// mDNS). Progress lines go to the library's standard-output sink.
//
// A stop call clears the run flag and waits until the thread has really ended before it
// frees the context (the thread finishes the address it is working on: at most about
// 2.2 s for mDNS, 2 s after the last answer for probes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zip/platform/address_file.h"
#include "zip/platform/platform.h"

namespace hubwarden::zwave::lib {

// (addresses, count, IPv4 flag, user parameter, number of this address or interface
// (from 1; 0 for the end call), total, instance names or null). Nothing passed is owned
// by the callback.
typedef void (*gw_discvr_cb_t)(uint8_t* gw_addr, uint8_t gw_cnt, int ipv4, void* usr_param,
                               int rpt_num, int total_rpt, char** gw_name);

constexpr uint32_t kMdnsCtxMagic = 0x01BABA38;
constexpr int kMaxGwAnswers = 100;

struct util_gw_discvr_ctx {
  int run;
  int sts;
  plt_thrd_t* thrd;  // joined by the stop
  int use_ipv4;
  gw_discvr_cb_t cb;
  void* usr_prm;
};

struct mdns_gw_discvr_ctx {
  uint32_t magic;
  int run;
  int sts;
  plt_thrd_t* thrd;  // joined by the stop
  int use_ipv4;
  gw_discvr_cb_t cb;
  void* usr_prm;
};

void* util_gw_discvr_start(gw_discvr_cb_t cb, void* usr_prm, int ipv4);
int util_gw_discvr_stop(void* ctx);
void* mdns_gw_discvr_start(gw_discvr_cb_t cb, void* usr_prm, int ipv4);
int mdns_gw_discvr_stop(void* ctx);
int mdns_nw_intf_get(const util_ipv6_addr_ent* ents, int cnt, int max, uint32_t* out);

// Checks a probe answer against the probe's proxy sequence number: 1 valid, 0 not.
int util_gw_probe_answer_chk(const uint8_t* buf, size_t len, uint8_t proxy_seq);

// ---- mDNS message parsing (pure functions, used by the thread and by the fuzz target) --

constexpr int kMdnsNameMax = 256;

struct mdns_rr {
  char name[kMdnsNameMax];
  uint16_t type;
  uint16_t cls;
  char target[kMdnsNameMax];  // PTR and SRV
  uint16_t priority, weight, port;
  uint8_t addr[16];  // A (4 bytes) and AAAA (16 bytes)
  uint8_t addr_len;
};

// Decodes the name at `off`: labels of at most 63 bytes, compression pointers only
// backwards. 0 with the dotted name and the offset after it, or a negative code.
int mdns_parse_name(const uint8_t* msg, size_t len, size_t off, char* out, size_t out_sz,
                    size_t* next);
// Parses the answer section of a response. 0 with the records, or a negative code:
// -1 not a usable response (short, flags, questions), -2 no answers, -3 bad name,
// -4 empty record data. A record of another class or with data past the end ends the
// parse (what was read before is kept).
int mdns_parse_answers(const uint8_t* msg, size_t len, mdns_rr* out, int max, int* cnt);
// Builds a query for (name, type); its length, or a negative code when it does not fit.
int mdns_query_build(const char* name, uint16_t type, uint8_t* buf, size_t buf_sz);

}  // namespace hubwarden::zwave::lib
