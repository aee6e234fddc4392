// The port over the real library: what it hands the library (the start record), what its
// callbacks print and pass on, and networks started on the simulator's gateway.
// Each case binds its own 127.19.N.0/24.
#include "drivers/zwave/port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "drivers/zwave/network.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"
#include "zipsim/gw_model.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave {
namespace {

using namespace std::chrono_literals;

// What the start recorder saw.
struct StartSeen {
  // RecordStart and the recording start function of RecordingPort both take this lock before they
  // touch the lists, as a start may come from another thread than the test's.
  std::mutex mu;
  // These are shallow copies: the pointers inside still refer to the caller's memory. The text of
  // the two paths is therefore copied as well, into dirs and files, while the call is still
  // running.
  std::vector<zl::zwnet_init_prm> records;
  std::vector<std::string> dirs, files;
  int answer = zl::kZwErrMemory;  // no instance: nothing to end
} g_start;

// The instance out-parameter is left unwritten, which fits the error in answer: network_init hands
// that code back, and the record can be examined without any library thread having started.
int RecordStart(zl::zwnet_init_prm* p, zl::zwnet_p*) {
  std::lock_guard l(g_start.mu);
  g_start.records.push_back(*p);
  g_start.dirs.push_back(p->net_info_dir ? p->net_info_dir : "<null>");
  g_start.files.push_back(p->dev_cfg_file ? p->dev_cfg_file : "<null>");
  return g_start.answer;
}

struct DiscvrSeen {
  zl::gw_discvr_cb_t cb = nullptr;
  void* user = nullptr;
  // The -1 lets a test tell a flag passed as 0 from a start that was never called.
  int ipv4 = -1, mdns = -1;
  int stops = 0;
} g_discvr;

void* RecordDiscvrStart(zl::gw_discvr_cb_t cb, void* user, int ipv4, int mdns) {
  // Assigning the whole record also sets stops back to 0, so each start begins a new count. The
  // record's own address serves as the discovery handle that the test later gives to
  // discovery_stop.
  g_discvr = DiscvrSeen{cb, user, ipv4, mdns, 0};
  return &g_discvr;
}
int RecordDiscvrStop(void*) {
  ++g_discvr.stops;
  return 0;
}

// The events the port passes on, as text.
class EventLog : public DiscoveryEvents, public NetworkEvents {
 public:
  // Events of both interfaces land in one list, so a comparison of the whole list checks their
  // order and that nothing extra came. There is no lock: the tests that use this log call the
  // callbacks on their own thread and read the list right after.
  std::vector<std::string> lines;
  void discoveryCb(int ipv4, std::vector<uint8_t> addr, std::string name) override {
    // Without a name the line ends in a space, and DiscoveryReports expects that space.
    lines.push_back(fmt::format("discoveryCb {} {} {}", ipv4, IPText(addr), name));
  }
  void discoveryCompleteCb() override { lines.push_back("discoveryCompleteCb"); }
  void networkNotifyCb(uint8_t op, uint32_t status) override {
    lines.push_back(fmt::format("networkNotifyCb {} {}", op, status));
  }
  void networkNotifyHealthCheckProgressCb(uint8_t op, uint32_t status, uint16_t count,
                                          uint16_t total) override {
    lines.push_back(fmt::format("progress {} {} {}/{}", op, status, count, total));
  }
  void networkNotifyHealthCheckCompletedCb(uint8_t op, uint32_t status,
                                           std::vector<HealthEntry> nodes) override {
    std::string s = fmt::format("completed {} {}", op, status);
    // Each entry becomes node:category:value, so node 4 with category 1 and value 5 adds " 4:1:5".
    for (auto& n : nodes) s += fmt::format(" {}:{}:{}", n.node_id, n.category, n.value);
    lines.push_back(s);
  }
  void networkNodeCb(uint16_t node_id, int status) override {
    lines.push_back(fmt::format("networkNodeCb {} {}", node_id, status));
  }
  void networkApplTxCb(uint8_t status) override {
    lines.push_back(fmt::format("networkApplTxCb {}", status));
  }
  void networkUnhandledCmdCb(uint16_t node_id, uint8_t ep_id, std::vector<uint8_t> frame) override {
    // Of the frame just the length is kept, so a test of this event does not notice changed bytes.
    lines.push_back(fmt::format("networkUnhandledCmdCb {} {} {}", node_id, ep_id, frame.size()));
  }
  void switchReportCb(uint16_t node_id, uint8_t ep_id, uint8_t value, int64_t ts) override {
    lines.push_back(fmt::format("switchReportCb {} {} {} {}", node_id, ep_id, value, ts));
  }
  void levelReportCb(uint16_t node_id, uint8_t ep_id, uint8_t current, uint8_t target,
                     uint8_t duration, int64_t ts) override {
    lines.push_back(fmt::format("levelReportCb {} {} {} {} {} {}", node_id, ep_id, current, target,
                                duration, ts));
  }
  void levelSupCb(uint16_t node_id, uint8_t ep_id, uint8_t primary, uint8_t secondary) override {
    lines.push_back(fmt::format("levelSupCb {} {} {} {}", node_id, ep_id, primary, secondary));
  }
  void lockReportCb(uint16_t node_id, uint8_t ep_id, uint8_t mode, int64_t ts) override {
    lines.push_back(fmt::format("lockReportCb {} {} {} {}", node_id, ep_id, mode, ts));
  }
};

struct PortRig {
  // The port's print function captures this rig, so a rig must stay where it was built and not be
  // copied or moved. With trace and events declared before port, the rig's reference to the port
  // is dropped first on destruction.
  std::vector<std::string> trace;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<Port> port =
      NewLibraryPort([this](std::string_view l) { trace.emplace_back(l); },
                     LibraryEntry{&RecordStart, &RecordDiscvrStart, &RecordDiscvrStop});
  PortRig() {
    port->SetDiscoveryEvents(events);
    port->SetNetworkEvents(events);
  }
};

TEST(LibraryPort, StartRecordFieldByField) {
  struct Case {
    int ipv4;
    std::vector<uint8_t> addr;
    std::vector<uint8_t> psk;
  } cases[] = {
      {1, {10, 0, 0, 9}, std::vector<uint8_t>(16, 0xA5)},
      {0, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, {}},
      {1, {192, 168, 1, 1}, std::vector<uint8_t>(32, 0x11)},
  };
  // The cases cover both address lengths and three key lengths: 16 bytes, none, and 32, the
  // longest one accepted. A new port for each case keeps one start from affecting the next.
  for (const auto& c : cases) {
    PortRig r;
    g_start.records.clear();
    // For the case without a key, data() may be null, so the length of 0 alone has to tell the
    // port that there is nothing to copy.
    EXPECT_EQ(r.port->network_init(c.ipv4, c.addr.data(), "/var/zw", "/tmp/records", c.psk.data(),
                                   static_cast<uint8_t>(c.psk.size())),
              zl::kZwErrMemory);
    ASSERT_EQ(g_start.records.size(), 1u);
    zl::zwnet_init_prm p = g_start.records[0];
    EXPECT_EQ(p.user, r.port.get()) << "callbacks find their port through the user context";
    EXPECT_EQ(p.use_ipv4, c.ipv4);
    // The router field is compared over 16 bytes whatever the family. For an IPv4 case the address
    // fills the first 4 and the other 12 must be zero.
    uint8_t want_addr[16] = {};
    std::memcpy(want_addr, c.addr.data(), c.addr.size());
    EXPECT_EQ(std::memcmp(p.zip_router, want_addr, 16), 0);
    EXPECT_EQ(g_start.dirs[0], "/var/zw");
    EXPECT_STREQ(p.pref_dir, p.net_info_dir);
    EXPECT_EQ(g_start.files[0], "/tmp/records");
    EXPECT_EQ(p.dtls_psk_len, c.psk.size());
    if (!c.psk.empty()) {
      EXPECT_EQ(std::memcmp(p.dtls_psk, c.psk.data(), c.psk.size()), 0);
    }
    // The rest of the key field must be zero, so no stray bytes follow a short key: with 16 bytes
    // the check starts at index 16, and without a key it covers the whole field from index 0.
    for (size_t i = c.psk.size(); i < sizeof p.dtls_psk; ++i) EXPECT_EQ(p.dtls_psk[i], 0);
    // CallbacksTraceAndPassOn and S2AnswersReachTheStartedInstance call these through a recorded
    // copy, so a null one would crash there; here it shows as a plain failure.
    EXPECT_TRUE(p.notify && p.node && p.appl_tx && p.inif_cb && p.unhandled_cmd &&
                p.s2_unsolicited_cb);
    // Nothing else is set.
    EXPECT_EQ(p.instance, 0);
    EXPECT_EQ(p.host_port, 0);
    EXPECT_EQ(p.print_txt_fn, nullptr);
    EXPECT_EQ(p.av_set, nullptr);
    EXPECT_EQ(p.av_sup_bitmask, nullptr);
    EXPECT_EQ(p.av_sup_bitmask_len, 0);
    EXPECT_EQ(p.cmd_cls_cfg_file, nullptr);
    EXPECT_EQ(p.dev_cfg_usr, nullptr);
    EXPECT_EQ(p.sup_cmd_cls, nullptr);
    EXPECT_EQ(p.sup_cmd_cls_cnt, 0);
    EXPECT_EQ(p.err_loc.dev_ent + p.err_loc.ep_ent + p.err_loc.if_ent, 0u);
  }
  // A key over 32 bytes never reaches the library.
  PortRig r;
  // Emptying the list first makes the final check mean something: it stays empty just when
  // network_init turns the key down before calling the start function.
  g_start.records.clear();
  std::vector<uint8_t> long_psk(33, 1);
  const uint8_t addr[4] = {10, 0, 0, 1};
  EXPECT_EQ(r.port->network_init(1, addr, "/d", "/f", long_psk.data(), 33), zl::kZwErrValue);
  EXPECT_TRUE(g_start.records.empty());
}

// The callbacks of the record print their trace lines and pass copies on.
TEST(LibraryPort, CallbacksTraceAndPassOn) {
  PortRig r;
  g_start.records.clear();
  const uint8_t addr[4] = {10, 0, 0, 1};
  r.port->network_init(1, addr, "/d", "/f", nullptr, 0);
  ASSERT_EQ(g_start.records.size(), 1u);
  // The start was answered with an error, but the recorded copy still holds the callbacks and the
  // port as user context. That is enough to play the library's part by hand.
  zl::zwnet_init_prm p = g_start.records[0];

  // With a null information pointer the port must fall back to the plain notification, and the
  // trace has no type line for this call.
  p.notify(p.user, zl::OP_INITIALIZE, 0, nullptr);
  // One information record is reused for the next three calls. Its type decides which part of the
  // payload the port reads, so the type has to be changed along with the data.
  auto info = std::make_unique<zl::zwnet_notify_info>();
  info->type = zl::kZwNotifyHealthPrg;
  info->payload.health_prg = {3, 9};
  p.notify(p.user, zl::OP_HEALTH_CHK, 2, info.get());
  info->type = zl::kZwNotifyHealthRpt;
  info->payload.health_rpt.cnt = 2;
  info->payload.health_rpt.ent[0] = {4, 1, 5};
  info->payload.health_rpt.ent[1] = {6, 0, 10};
  p.notify(p.user, zl::OP_HEALTH_CHK, 3, info.get());
  // The health data of the previous call is still in the record. The expected plain event
  // "networkNotifyCb 2 1" shows that the port goes by the type and leaves that data alone.
  info->type = zl::kZwNotifyNodeId;  // another type: as without information
  p.notify(p.user, zl::OP_ADD_NODE, 1, info.get());
  // Just the id is filled in, as the event carries the node's id and status and not the library's
  // node structure.
  zl::_zwnoded node{};
  node.nodeid = 12;
  p.node(p.user, &node, 4);
  p.appl_tx(p.user, 1);
  uint8_t frame[3] = {0x25, 0x03, 0xFF};
  p.unhandled_cmd(p.user, 12, 1, frame, 3);
  // This callback gets a null interface and must do no more than print its one line: the event
  // list below has no entry for it.
  p.inif_cb(p.user, nullptr);

  EXPECT_EQ(r.events->lines,
            (std::vector<std::string>{"networkNotifyCb 1 0", "progress 20 2 3/9",
                                      "completed 20 3 4:1:5 6:0:10", "networkNotifyCb 2 1",
                                      "networkNodeCb 12 4", "networkApplTxCb 1",
                                      "networkUnhandledCmdCb 12 1 3"}));
  // The health check calls end with their own line and without the "complete" line that the plain
  // notifications print. The list is compared as a whole, so a reworded, added or reordered line
  // fails here.
  EXPECT_EQ(r.trace, (std::vector<std::string>{
                         "network_notify_cb, op: 1, status: 0\n",
                         "network_notify_cb, complete\n",
                         "network_notify_cb, op: 20, status: 2\n",
                         "network_notify_cb, type: 2\n",
                         "network_notify_cb, healthcheck progress, count=3, total=9\n",
                         "network_notify_cb, op: 20, status: 3\n",
                         "network_notify_cb, type: 3\n",
                         "network_notify_cb, healthcheck completed, count=2\n",
                         "network_notify_cb, op: 2, status: 1\n",
                         "network_notify_cb, type: 4\n",
                         "network_notify_cb, complete\n",
                         "network_node_cb, node:12, status:4\n",
                         "network_node_cb, complete\n",
                         "network_appl_tx_cb, status:1\n",
                         "network_appl_tx_cb, complete\n",
                         "unhandled_cmd_cb, node: 12, ep: 1, len: 3\n",
                         "unhandled_cmd_cb, complete\n",
                         "inif_cb\n",
                     }));

  // S2 requests: the keys asked for, never client-side authentication; a DSK that needs a
  // PIN is refused. (The library's answers are not built yet: their codes are printed.)
  r.trace.clear();
  zl::sec2_add_req keys{};
  keys.kind = zl::kSec2ReqKeys;
  keys.u.key.req_keys = 0x87;
  keys.u.key.csa = 1;
  // The 11 characters are copied without a terminator. The end of the string comes from the
  // zeroing of keys above.
  std::memcpy(keys.u.key.csa_pin, "12345-67890", 11);
  p.s2_unsolicited_cb(p.user, &keys);
  zl::sec2_add_req dsk{};
  dsk.kind = zl::kSec2ReqDsk;
  dsk.u.dsk.pin_required = 1;
  dsk.u.dsk.dsk = "-23456-34567";
  p.s2_unsolicited_cb(p.user, &dsk);
  // Lines are picked by their index, so printing one more line earlier in either request shifts
  // them and breaks these checks.
  EXPECT_EQ(r.trace[1], "add_node_sec2_cb, req keys: 0x87, req csa: 1, csa pin: 12345-67890\n");
  EXPECT_EQ(r.trace[5], "zwnet_add_sec2_accept, dsk: -23456-34567, pin req: 1\n");
  EXPECT_EQ(r.trace.back(), "add_node_sec2_cb, complete\n");
}

// A port whose instance is a handle of the recorders (never touched by the library).
struct SetupSeen {
  // The three codes and the local address are what the recorders answer with, and calls is what
  // they saw, in order. Since 0 means success, a freshly made record lets each step of the set-up
  // succeed.
  int local_rc = 0;
  uint8_t local[16] = {};
  int if_rc = 0;
  int set_rc = 0;
  std::vector<std::string> calls;
} g_setup;
// Just the address matters: the recorders compare it with Handle() and print true when the port
// passed on the instance it was given. The alignment makes the address fit for a structure
// pointer.
alignas(8) char g_handle[8];
zl::zwnet_p Handle() { return reinterpret_cast<zl::zwnet_p>(g_handle); }

// Unlike RecordStart, this one succeeds and hands out an instance, which gateway_setup and the S2
// answers need to work with.
int StartWithHandle(zl::zwnet_init_prm*, zl::zwnet_p* net) {
  *net = Handle();
  return 0;
}
int RecordLocalAddr(zl::zwnet_p net, uint8_t* dest, uint8_t* local, int ipv4) {
  g_setup.calls.push_back(fmt::format("local_addr {} {} {}", net == Handle(),
                                      IPText(std::vector<uint8_t>(dest, dest + (ipv4 ? 4 : 16))),
                                      ipv4));
  // The destination is read as 4 or 16 bytes according to the ipv4 flag, but the local address is
  // written as 16 bytes in both cases, so the port's buffer must have that room. On IPv4 the
  // address is in the first 4 bytes. The buffer is filled even when the code says failure, so the
  // port has to go by the code.
  std::memcpy(local, g_setup.local, 16);
  return g_setup.local_rc;
}
// This fixed port number must come back in the "unsolicit_set" lines that GatewaySetup expects.
uint16_t RecordListenPort(zl::zwnet_p) { return 41230; }
int RecordGetIf(zl::zwnet_p, uint16_t node, uint8_t ep, uint16_t cls, zl::zwifd_p ifd) {
  g_setup.calls.push_back(fmt::format("get_if {} {} {:#x}", node, ep, cls));
  // The ids are stored in the caller's interface record because RecordUnsolicit prints the node
  // from it. This proves that the record looked up here is the one used for setting the
  // destination.
  ifd->nodeid = node;
  ifd->epid = ep;
  ifd->cls = cls;
  return g_setup.if_rc;
}
int RecordUnsolicit(zl::zwifd_p ifd, const uint8_t* ip, uint16_t port) {
  g_setup.calls.push_back(fmt::format("unsolicit_set {} {} {}", ifd->nodeid,
                                      IPText(std::vector<uint8_t>(ip, ip + 16)), port));
  return g_setup.set_rc;
}
int RecordGrant(zl::zwnet_p net, uint8_t keys, uint8_t csa) {
  g_setup.calls.push_back(fmt::format("grant {} {:#x} {}", net == Handle(), keys, csa));
  return 0;
}
int RecordAccept(zl::zwnet_p net, int accept, const char* dsk) {
  g_setup.calls.push_back(
      fmt::format("accept {} {} {}", net == Handle(), accept, dsk ? dsk : "<none>"));
  return 0;
}

std::shared_ptr<Port> RecordingPort(std::vector<std::string>& trace,
                                    zl::zwnet_init_prm* start = nullptr) {
  // The first three functions are given by position and the rest by name, so a change in the order
  // of LibraryEntry's members matters here.
  LibraryEntry e{&StartWithHandle, &RecordDiscvrStart, &RecordDiscvrStop};
  e.local_addr_get = &RecordLocalAddr;
  e.listen_port_get = &RecordListenPort;
  e.get_if_by_id = &RecordGetIf;
  e.unsolicit_set = &RecordUnsolicit;
  e.grant_key = &RecordGrant;
  e.accept = &RecordAccept;
  if (start) {
    // The lambda captures nothing and works through the globals. It keeps the start record, whose
    // callbacks the S2 test calls, and then succeeds with the same handle as StartWithHandle.
    e.init = [](zl::zwnet_init_prm* p, zl::zwnet_p* net) {
      std::lock_guard l(g_start.mu);
      g_start.records.push_back(*p);
      return StartWithHandle(p, net);
    };
  }
  // The caller's trace is held by reference, so it must outlive the port. Both callers declare it
  // before the port for this reason.
  return NewLibraryPort([&trace](std::string_view l) { trace.emplace_back(l); }, e);
}

// The unsolicited destination: the local address that reaches the gateway (IPv4-mapped
// on an IPv4 network, as returned on IPv6) and the library's listening port; each failing
// step prints its line (the look-up none).
TEST(LibraryPort, GatewaySetup) {
  struct Case {
    std::string what;
    std::vector<uint8_t> gw, local;
    // These are the answers of the three steps and then the expected result, which is the first
    // code that is not 0: with if_rc set to kZwErrIntfNotFound, gateway_setup returns just that.
    int local_rc, if_rc, set_rc, want;
    // The calls also show where the set-up stops. A failing local address leaves one call, a
    // failing look-up two, and a refusal comes after three.
    std::vector<std::string> calls;
    std::string line;  // the printed error, "" for none
  } const cases[] = {
      {"ipv4",
       {10, 0, 0, 1},
       {192, 168, 1, 10},
       0,
       0,
       0,
       0,
       {"local_addr true 10.0.0.1 1", "get_if 1 0 0x5f",
        "unsolicit_set 1 ::ffff:192.168.1.10 41230"},
       ""},
      {"ipv6",
       {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
       0,
       0,
       0,
       0,
       {"local_addr true fd00::1 0", "get_if 1 0 0x5f", "unsolicit_set 1 fd00::2 41230"},
       ""},
      {"no local address",
       {10, 0, 0, 1},
       {},
       zl::kZwErrIpAddr,
       0,
       0,
       zl::kZwErrIpAddr,
       {"local_addr true 10.0.0.1 1"},
       fmt::format("error: couldn't get local Z/IP client listening address: {}\n",
                   zl::kZwErrIpAddr)},
      {"no gateway interface",
       {10, 0, 0, 1},
       {192, 168, 1, 10},
       0,
       zl::kZwErrIntfNotFound,
       0,
       zl::kZwErrIntfNotFound,
       {"local_addr true 10.0.0.1 1", "get_if 1 0 0x5f"},
       ""},
      {"refused",
       {10, 0, 0, 1},
       {192, 168, 1, 10},
       0,
       0,
       zl::kZwErrNoResp,
       zl::kZwErrNoResp,
       {"local_addr true 10.0.0.1 1", "get_if 1 0 0x5f",
        "unsolicit_set 1 ::ffff:192.168.1.10 41230"},
       fmt::format("error: couldn't set unsolicited address: {}\n", zl::kZwErrNoResp)},
  };
  for (const auto& c : cases) {
    // Starting from a new record drops the previous case's calls and codes, which would otherwise
    // be mixed into this one.
    g_setup = SetupSeen{};
    // The case without a local address has an empty vector, whose data() may be null and must not
    // go to memcpy. The zeroed address then stays as it is.
    if (!c.local.empty()) std::memcpy(g_setup.local, c.local.data(), c.local.size());
    g_setup.local_rc = c.local_rc;
    g_setup.if_rc = c.if_rc;
    g_setup.set_rc = c.set_rc;
    std::vector<std::string> trace;
    auto port = RecordingPort(trace);
    // The length of the gateway address decides the family, and the flag turns up again as the
    // last number of the "local_addr" line: 1 for 4 bytes, 0 for 16.
    const bool v4 = c.gw.size() == 4;
    ASSERT_EQ(port->network_init(v4, c.gw.data(), "/d", "/f", nullptr, 0), 0);
    EXPECT_EQ(port->gateway_setup(1, 0), c.want) << c.what;
    EXPECT_EQ(g_setup.calls, c.calls) << c.what;
    // The trace began before network_init, so a successful case also requires that the start
    // itself printed nothing.
    EXPECT_EQ(trace, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.what;
  }
}

// The S2 answers go to the instance the library was started for, by either road: the
// keys asked for and never client-side authentication; a DSK without PIN accepted, one
// with a PIN refused without a DSK.
TEST(LibraryPort, S2AnswersReachTheStartedInstance) {
  g_setup = SetupSeen{};
  std::vector<std::string> trace;
  zl::zwnet_init_prm seen{};
  auto port = RecordingPort(trace, &seen);
  const uint8_t gw[4] = {10, 0, 0, 1};
  ASSERT_EQ(port->network_init(1, gw, "/d", "/f", nullptr, 0), 0);
  zl::zwnet_init_prm p;
  {
    std::lock_guard l(g_start.mu);
    // The list is not emptied in this test and may hold records of earlier ones, so the last entry
    // is the one of this port.
    p = g_start.records.back();
  }
  struct Case {
    zl::sec2_add_req req;
    std::string want;
  };
  // The vector value-initialises its elements, so request fields not set below are zero.
  std::vector<Case> cases(3);
  cases[0].req.kind = zl::kSec2ReqKeys;
  cases[0].req.u.key.req_keys = 0x87;
  cases[0].req.u.key.csa = 1;
  cases[0].want = "grant true 0x87 0";
  cases[1].req.kind = zl::kSec2ReqDsk;
  cases[1].req.u.dsk.pin_required = 1;
  cases[1].req.u.dsk.dsk = "-23456-34567";
  cases[1].want = "accept true 0 <none>";
  cases[2].req.kind = zl::kSec2ReqDsk;
  cases[2].req.u.dsk.pin_required = 0;
  cases[2].req.u.dsk.dsk = "12345-23456";
  cases[2].want = "accept true 1 12345-23456";
  for (auto& c : cases) {
    // With the calls emptied before each request, comparing with a one-element list checks that a
    // request gets exactly one answer. The word true in it means that the answer went to the
    // instance from the start.
    g_setup.calls.clear();
    p.s2_unsolicited_cb(p.user, &c.req);
    EXPECT_EQ(g_setup.calls, std::vector<std::string>{c.want});
  }
}

TEST(LibraryPort, DiscoveryReports) {
  PortRig r;
  ASSERT_NE(r.port->discovery_start(0, 1), nullptr);
  EXPECT_EQ(g_discvr.ipv4, 0);
  EXPECT_EQ(g_discvr.mdns, 1);
  // This is an assertion that ends the test, because the callbacks below hand the pointer back as
  // the port and would work on a wrong object otherwise.
  ASSERT_EQ(g_discvr.user, r.port.get());
  // No interface to ask: the pass ends at once.
  g_discvr.cb(nullptr, 0, 1, g_discvr.user, 0, 0, nullptr);
  // Two IPv4 answers in report 1 of 2, then one IPv6 answer with a name in report 2.
  uint8_t v4[8] = {10, 0, 0, 5, 10, 0, 0, 6};
  // The addresses lie back to back, so the port has to step by 4 bytes here and by 16 in the IPv6
  // report. Report 1 of 2 gives two events and no completion; completion follows when the report
  // number reaches the total, as for 0/0 and 2/2.
  g_discvr.cb(v4, 2, 1, g_discvr.user, 1, 2, nullptr);
  uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  char name[] = "Static Controller";
  char* names[] = {name};
  g_discvr.cb(v6, 1, 0, g_discvr.user, 2, 2, names);
  EXPECT_EQ(r.events->lines,
            (std::vector<std::string>{
                "discoveryCompleteCb", "discoveryCb 1 10.0.0.5 ", "discoveryCb 1 10.0.0.6 ",
                "discoveryCb 0 fd00::2 Static Controller", "discoveryCompleteCb"}));
  EXPECT_EQ(r.trace[0], "discovery_cb, report: 0/0, count: 0\n");
  EXPECT_EQ(r.trace[1], "discovery_complete_cb\n");
  EXPECT_EQ(r.trace[2], "discovery_cb, report: 1/2, count: 2\n");
  EXPECT_EQ(r.trace[3], "discovery_cb, index: 0\n");
  EXPECT_EQ(r.port->discovery_stop(&g_discvr), 0);
  EXPECT_EQ(g_discvr.stops, 1);
}

// ---- the real library on the simulator

int Threads() {
  // Linux lists each thread of the process as a directory entry here; names starting with a dot
  // are not threads. If the directory can't be opened the count is 0.
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A network over the real port on the simulator's gateway; TMPDIR is a fresh directory
// so that the device-record files can be counted.
struct SimRig {
  // The temporary directory is apart from the network's own one, so Files() doesn't see what is
  // stored for the network. Declared first, both directories are destroyed last, after the network
  // has ended.
  testing::TempDir tmp;
  testing::TempDir work;
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<Port> port = NewLibraryPort([](std::string_view) {});
  std::unique_ptr<zipsim::Simulator> sim;
  std::unique_ptr<zipsim::GatewayModel> model;
  std::shared_ptr<Network> net;
  std::string gw;

  // The gateway model (with_model) lists `nodes` besides its own, `failed` of them failed.
  SimRig(const std::string& gateway, bool with_model, std::vector<uint8_t> psk = {},
         std::vector<zipsim::GwNode> nodes = {}, std::vector<uint16_t> failed = {})
      : gw(zipsim::TestAddr(gateway)) {
    // The variable belongs to the whole process, so two rigs alive at once would share the later
    // one's directory. It has to be set before Offer starts the library.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    zipsim::Config sc{.addresses = {gw}};
    // The simulator must own the nodes' addresses too. This loop has to run before nodes is moved
    // into the model's configuration below.
    for (const auto& n : nodes) sc.addresses.push_back(n.ip);
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim = std::make_unique<zipsim::Simulator>(sc);
    // An empty string means success. An ASSERT macro can't be used in a constructor, as it returns
    // from the function, so a failure is noted and construction goes on.
    EXPECT_EQ(sim->Start(), "");
    if (with_model) {
      zipsim::GwModelConfig mc{.gateway = gw};
      mc.nodes = std::move(nodes);
      mc.failed = std::move(failed);
      model = std::make_unique<zipsim::GatewayModel>(*sim, mc);
    }
    net = std::make_shared<Network>(Network::Options{.Logger = log::NewLogfmt(out),
                                                     .Dir = work.path(),
                                                     .PSK = std::move(psk),
                                                     .Addr = Chan<Addr>(1),
                                                     .Port = port,
                                                     // five looks: a second in all, so
                                                     // that a slow start still shows it
                                                     .HomeIDPoll = 200ms});
    // The network needs the port in its options and the port needs the network's events, so this
    // link can be made just after both exist, and before an address is offered.
    port->SetNetworkEvents(net->Events());
  }
  ~SimRig() {
    // The order matters: the network ends while its gateway is still there, then the port lets go
    // of the events, and the model goes before the simulator it refers to. Most tests have already
    // called Shutdown themselves, so this is then a second call.
    net->Shutdown();
    port->SetNetworkEvents(nullptr);
    model.reset();
    sim->Stop();
    unsetenv("TMPDIR");
  }
  // The verdict on the gateway's address: no error for success.
  Error Offer() {
    in_addr a{};
    inet_pton(AF_INET, gw.c_str(), &a);
    std::vector<uint8_t> ip(4);
    std::memcpy(ip.data(), &a, 4);
    // Room for one value lets the verdict be sent before this thread gets to Recv, which then
    // waits for it.
    Chan<Error> verdict(1);
    net->Init(1, ip, verdict);
    auto got = verdict.Recv();
    // A channel that ends without a value counts as success, so both a closed channel and an empty
    // error give no error.
    return got.status == Chan<Error>::Status::kValue ? *got.value : Error();
  }
  int LinesWith(const std::string& text) {
    int n = 0;
    // A line counts once however often it contains the text.
    for (const auto& l : out->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Files() { return !std::filesystem::is_empty(tmp.path()); }
};

// An accepted address starts an instance; a shutdown before the gateway answered the
// start-up ends it: no library thread and no device-record file stay.
TEST(LibraryOnSimulator, ShutdownBeforeInitialisationEndsTheInstance) {
  {
    SimRig r(zipsim::TestAddr("127.19.1.1"), /*with_model=*/false);
    // The count is taken after the rig is built, so threads of the simulator belong to the
    // baseline and the difference is due to the network and the library.
    const int before = Threads();
    EXPECT_OK(r.Offer());
    EXPECT_FALSE(r.net->Initialized());
    // More than one extra thread is required: with 3 before, at least 5 now.
    EXPECT_GT(Threads(), before + 1) << "the library's threads run";
    EXPECT_FALSE(r.Files()) << "the device-record file is removed once the library read it";
    // The shutdown is called here and not left to the rig's destructor, so that the simulator
    // still runs when the threads are compared with the baseline.
    r.net->Shutdown();
    EXPECT_EQ(r.LinesWith("msg=\"network exit\""), 1);
    EXPECT_FALSE(r.Files());
    EXPECT_EQ(Threads(), before) << "every library thread has ended";
  }
}

TEST(LibraryOnSimulator, ShortKeyIsRefused) {
  // The key is one byte shorter than the 16-byte one in StartRecordFieldByField. The refusal comes
  // back through the verdict.
  SimRig r(zipsim::TestAddr("127.19.2.1"), false, std::vector<uint8_t>(15, 7));
  EXPECT_EQ(r.Offer().Message(), "network init: ErrorCodePskTooShort");
  r.net->Shutdown();
  // No instance was started, so the shutdown has nothing to end and logs no exit.
  EXPECT_EQ(r.LinesWith("network exit"), 0);
  EXPECT_FALSE(r.Files());
}

// With the gateway answering the start-up: the network initialises, logs the home id
// and holds the controller's node.
TEST(LibraryOnSimulator, StartUpReadsTheController) {
  SimRig r(zipsim::TestAddr("127.19.3.1"), /*with_model=*/true);
  // The three waits below share this starting point, so together they get 60 seconds and not 60
  // each.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_OK(r.Offer());
  for (auto until = t0 + 60s; !r.net->Initialized() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  // The loop ends on success or at the deadline, and this check tells which of the two it was.
  ASSERT_TRUE(r.net->Initialized());
  std::cout << "start to initialised: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count()
            << " ms\n";
  // The home id is read by looks of its own, which may end after the initialisation did.
  for (auto until = t0 + 60s;
       r.LinesWith("network, home id: ") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.LinesWith("network, home id: 3237998081"), 1);
  // The tree is waited for separately, since being initialised does not yet mean that the nodes
  // are stored.
  for (auto until = t0 + 60s;
       r.net->Tree().Nodes().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(r.net->Tree().Nodes().empty());
  EXPECT_EQ(r.net->Tree().Nodes()[0]->NodeID, 1);
  auto fresh = r.net->ReadNode(Ctx::Background(), 1);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->Endpoints.empty());
  r.net->Shutdown();
  EXPECT_FALSE(r.net->Initialized());
  EXPECT_EQ(r.LinesWith("msg=\"network exit\""), 1);
}

// A node that the gateway lists as failed at start-up: its down status reaches the driver
// before the start-up has read the tree, and the tree the start-up stores shows it down
// (as a fresh read does), while the controller stays as read.
TEST(LibraryOnSimulator, FailedNodeIsDownAfterStartUp) {
  zipsim::GwNode node{5, zipsim::TestAddr("127.19.4.5")};
  node.classes = {0x25};
  SimRig r("127.19.4.1", /*with_model=*/true, {}, {node}, {5});
  // The simulator is already running, so the node has to be silenced before Offer; otherwise it
  // could still answer during the start-up.
  r.sim->SetNodePolicy(node.ip,
                       zipsim::NodePolicy{.ack = zipsim::AckPolicy::Silence});  // it is gone
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_OK(r.Offer());
  // Two nodes are the controller and node 5, so this becomes true once the start-up has stored the
  // full tree.
  auto stored = [&] { return r.net->Tree().Nodes().size() == 2; };
  for (auto until = t0 + 120s; !stored() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stored());
  auto status = [](const std::vector<Node>& nodes, int id) {
    for (const Node& n : nodes)
      if (n.NodeID == id) return static_cast<int>(n.Status);
    // A node that is not in the list gives -1, so a lost node fails the comparison and isn't
    // mistaken for one with some status.
    return -1;
  };
  // The stored tree holds pointers while ReadNodes yields plain nodes. Copying them out lets the
  // same look-up serve both.
  std::vector<Node> tree;
  for (const NodePtr& n : r.net->Tree().Nodes()) tree.push_back(*n);
  EXPECT_EQ(status(tree, 5), NodeStatusDown);
  EXPECT_EQ(status(tree, 1), NodeStatusAdded);
  auto fresh = r.net->ReadNodes(Ctx::Background());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(status(*fresh, 5), NodeStatusDown);
  // Exactly one line is expected, so handling the same down status twice would fail the test as
  // well.
  EXPECT_EQ(r.LinesWith("handle node status, node: 5, status: NodeStatusDown"), 1);
  r.net->Shutdown();
}

}  // namespace
}  // namespace hubwarden::zwave
