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

#include "support/netns.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "zipsim/gw_model.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave {
namespace {

using namespace std::chrono_literals;

bool Run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Namespace D (the daemon, 10.78.<n>.1) and G (the gateway, 10.78.<n>.2) joined by veth.
class GatewayLink {
 public:
  explicit GatewayLink(int n) : n_(n) {
    const std::string id = std::to_string(getpid()) + "_" + std::to_string(n);
    d_ = "hweD" + id;
    g_ = "hweG" + id;
    if (!Run("ip netns add " + d_)) {
      reason_ = "cannot create a network namespace (needs root and iproute2)";
      return;
    }
    made_ = true;
    bool ok = Run("ip netns add " + g_) &&
              Run("ip link add " + Dev('d') + " netns " + d_ + " type veth peer name " + Dev('g') +
                  " netns " + g_);
    for (auto [ns, side, host] : {std::tuple{d_, 'd', 1}, std::tuple{g_, 'g', 2}}) {
      const std::string ip = "ip -n " + ns + " ";
      ok = ok && Run(ip + "link set lo up") && Run(ip + "link set " + Dev(side) + " up") &&
           Run(ip + "addr add 10.78." + std::to_string(n_) + "." + std::to_string(host) +
               "/24 dev " + Dev(side));
    }
    if (!ok) reason_ = "network namespace set-up failed";
  }
  ~GatewayLink() {
    if (made_) {
      Run("ip netns del " + d_);
      Run("ip netns del " + g_);
    }
  }
  const std::string& Reason() const { return reason_; }
  std::string Dev(char side) const { return std::string("hwe") + side + std::to_string(n_); }
  std::string Gateway() const { return "10.78." + std::to_string(n_) + ".2"; }
  const std::string& DaemonNs() const { return d_; }
  // Runs f on a thread inside the gateway's namespace; threads it starts stay there.
  void InGateway(const std::function<void()>& f) const { testing::RunInNetns(g_, f); }

 private:
  int n_;
  std::string d_, g_, reason_;
  bool made_ = false;
};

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

  DaemonProc(const GatewayLink& link, const std::vector<std::string>& extra) {
    std::filesystem::create_directories(tmp);
    std::string cmd = "exec ip netns exec " + link.DaemonNs() + " " HW_AGENT_PATH " daemon";
    std::vector<std::string> args = {
        "-i",           link.Dev('d'),         "-db-path",       dir.File("main.db"),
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
  if (!(link).Reason().empty()) {                                                  \
    if ((link).Reason().rfind("cannot", 0) == 0) HW_SKIP_OR_FAIL((link).Reason()); \
    FAIL() << (link).Reason();                                                     \
  }

zipsim::Config MdnsGateway(const GatewayLink& link) {
  zipsim::Config c{.addresses = {link.Gateway()}};
  c.answer_nd = false;
  c.answer_probe = false;
  c.mdns_instance = "Static Controller [e2e]._z-wave._udp.local";
  c.mdns_host = "zipgw.local";
  c.mdns_ifname = link.Dev('g');
  c.mdns_address = link.Gateway();
  return c;
}

// Found by mDNS, accepted, started: the home id, the initialisation and the node read;
// SIGTERM ends the task and the instance.
TEST(ZWaveEndToEnd, MdnsGatewayStartsTheNetwork) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  GatewayLink link(1);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  std::unique_ptr<zipsim::GatewayModel> model;
  link.InGateway([&] {
    sim = std::make_unique<zipsim::Simulator>(MdnsGateway(link));
    ASSERT_EQ(sim->Start(), "");
    model = std::make_unique<zipsim::GatewayModel>(*sim,
                                                   zipsim::GwModelConfig{.gateway = link.Gateway()});
  });
  ASSERT_TRUE(sim && model);
  DaemonProc d(link, {"-zwave-subnet", "10.78.1.0/24"});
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
  EXPECT_EQ(d.Count("discovery-addr=10.78.1.2"), 1);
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
  GatewayLink link(2);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  link.InGateway([&] {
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
  GatewayLink link(3);
  LINK_OR_SKIP(link);
  std::unique_ptr<zipsim::Simulator> sim;
  link.InGateway([&] {
    sim = std::make_unique<zipsim::Simulator>(
        zipsim::Config{.addresses = {link.Gateway()}, .bind_wildcard = true});
    ASSERT_EQ(sim->Start(), "");
  });
  ASSERT_TRUE(sim);
  DaemonProc d(link, {"-zwave-mdns=false"});
  ASSERT_TRUE(d.WaitLog("msg=\"discovery success\"")) << d.Log();
  EXPECT_EQ(d.Count("discovery-addr=10.78.3.2"), 1);
  EXPECT_EQ(d.Terminate(), 0) << d.Log();
  EXPECT_EQ(d.Count("msg=\"network exit\""), 1) << d.Log();
  EXPECT_TRUE(std::filesystem::is_empty(d.tmp));
  sim->Stop();
}

}  // namespace
}  // namespace hubwarden::zwave
