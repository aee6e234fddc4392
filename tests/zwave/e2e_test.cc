// The daemon finds the simulated gateway and starts the network on it: the daemon runs in
// one network namespace, the simulator (with its mDNS responder) in another, joined by a
// veth pair the test makes; nothing leaves the two namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "zipsim/gw_model.h"
#include "zipsim/netns_pair.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave {
namespace {

using namespace std::chrono_literals;

// Namespace A runs the daemon, B the gateway.
using zipsim::NetnsPair;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `agent daemon` in the daemon's namespace with its log in a file.
struct DaemonProc {
  testing::TempDir dir;
  std::string log = dir.File("daemon.log");
  std::string tmp = dir.File("tmp");
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<testing::Proc> proc;

  DaemonProc(const NetnsPair& link, const std::vector<std::string>& extra) {
    std::filesystem::create_directories(tmp);
    std::string cmd = "exec ip netns exec " + link.A() + " " HW_AGENT_PATH " daemon";
    std::vector<std::string> args = {
        "-i",           link.DevA(),         "-db-path",       dir.File("main.db"),
        "-http-tls-addr=", "-addr",            "127.0.0.1:3001", "-http-addr",
        "127.0.0.1:8080", "-reports-live",     dir.File("reports.db"), "-reports-backup",
        dir.File("reports.bak"), "-zwave-workdir", dir.File("zw")};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>'" + log + "'";
    started = std::chrono::steady_clock::now();
    proc = std::make_unique<testing::Proc>(
        std::vector<std::string>{"/bin/sh", "-c", cmd},
        std::vector<std::string>{"ZWAVE_DISCOVERY_DELAY=1s", "TMPDIR=" + tmp});
  }
  std::string Log() const { return ReadAll(log); }
  int Count(const std::string& text) const {
    const std::string l = Log();
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, int n = 1, std::chrono::seconds bound = 90s) const {
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (Count(text) >= n) return true;
    }
    return false;
  }
  // SIGTERM; the exit status.
  int Terminate() {
    proc->Signal(SIGTERM);
    return proc->Wait(std::chrono::seconds(60)).status;
  }
};

#define LINK_OR_SKIP(link)                                                         \
  if (!(link).Ok()) {                                                  \
    if ((link).Reason().rfind("cannot", 0) == 0) HW_SKIP_OR_FAIL((link).Reason()); \
    FAIL() << (link).Reason();                                                     \
  }

zipsim::Config MdnsGateway(const NetnsPair& link) {
  zipsim::Config c{.addresses = {link.Gw4()}};
  c.answer_nd = false;
  c.answer_probe = false;
  c.mdns_instance = "Static Controller [e2e]._z-wave._udp.local";
  c.mdns_host = "zipgw.local";
  c.mdns_ifname = link.DevB();
  c.mdns_address = link.Gw4();
  return c;
}

// Found by mDNS, accepted, started: the home id, the initialisation and the node read;
// SIGTERM ends the task and the instance.
TEST(ZWaveEndToEnd, MdnsGatewayStartsTheNetwork) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  NetnsPair link(41);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  std::unique_ptr<zipsim::GatewayModel> model;
  link.RunIn(false, [&] {
    sim = std::make_unique<zipsim::Simulator>(MdnsGateway(link));
    ASSERT_EQ(sim->Start(), "");
    model = std::make_unique<zipsim::GatewayModel>(*sim,
                                                   zipsim::GwModelConfig{.gateway = link.Gw4()});
  });
  ASSERT_TRUE(sim && model);
  DaemonProc d(link, {"-zwave-subnet", "10.77.41.0/24"});
  ASSERT_TRUE(d.WaitLog("task=zwave status=running")) << d.Log();
  const auto task_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.WaitLog("network init status: OperationStatusDone")) << d.Log();
  std::printf("task start to OP_INITIALIZE done: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - task_start)
                                         .count()));
  EXPECT_TRUE(d.WaitLog("network, home id: 3237998081")) << d.Log();
  EXPECT_TRUE(d.WaitLog("msg=\"read nodes\"")) << d.Log();
  EXPECT_EQ(d.Count("cannot read nodes"), 0);
  EXPECT_EQ(d.Count("discovery-addr=10.77.41.2"), 1);
  EXPECT_EQ(d.Terminate(), 0) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(d.Count("msg=\"network exit\""), 1) << log;
  EXPECT_TRUE(std::filesystem::is_empty(d.tmp)) << "a device-record file was left";
  model.reset();
  sim->Stop();
}

// A gateway outside the allowed subnet is refused in every pass; nothing is started.
TEST(ZWaveEndToEnd, GatewayOutsideTheSubnetIsRefused) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  NetnsPair link(42);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  link.RunIn(false, [&] {
    sim = std::make_unique<zipsim::Simulator>(MdnsGateway(link));
    ASSERT_EQ(sim->Start(), "");
  });
  ASSERT_TRUE(sim);
  DaemonProc d(link, {"-zwave-subnet", "10.99.0.0/16"});
  EXPECT_TRUE(d.WaitLog("err=\"address outside subnet 10.99.0.0/16\"", 2)) << d.Log();
  EXPECT_EQ(d.Terminate(), 0) << d.Log();
  EXPECT_EQ(d.Count("network_init"), 0);
  EXPECT_EQ(d.Count("network exit"), 0);
  sim->Stop();
}

// Found by the UDP probe; the instance started on it (the simulator does not answer the
// start-up) is ended by SIGTERM.
TEST(ZWaveEndToEnd, ProbeFindsTheGateway) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  NetnsPair link(43);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  link.RunIn(false, [&] {
    sim = std::make_unique<zipsim::Simulator>(
        zipsim::Config{.addresses = {link.Gw4()}, .bind_wildcard = true});
    ASSERT_EQ(sim->Start(), "");
  });
  ASSERT_TRUE(sim);
  DaemonProc d(link, {"-zwave-mdns=false"});
  ASSERT_TRUE(d.WaitLog("msg=\"discovery success\"")) << d.Log();
  EXPECT_EQ(d.Count("discovery-addr=10.77.43.2"), 1);
  EXPECT_EQ(d.Terminate(), 0) << d.Log();
  EXPECT_EQ(d.Count("msg=\"network exit\""), 1) << d.Log();
  EXPECT_TRUE(std::filesystem::is_empty(d.tmp));
  sim->Stop();
}

}  // namespace
}  // namespace hubwarden::zwave
