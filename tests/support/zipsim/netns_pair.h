// Two network namespaces joined by a veth pair, for tests whose peers must not share the
// host's addresses: A has 10.77.<n>.1 and fd77:<n>::1, B the .2 and ::2. Needs root and
// iproute2; Ok() and Reason() tell whether the set-up worked.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

namespace hubwarden::zipsim {

inline bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetnsPair {
 public:
  explicit NetnsPair(int n) : n_(n) {
    std::string id = std::to_string(getpid()) + "_" + std::to_string(n);
    a_ = "hwzA" + id;
    b_ = "hwzB" + id;
    if (!Sh("ip netns add " + a_)) {
      reason_ = "cannot create a network namespace (needs root and iproute2)";
      return;
    }
    created_ = true;
    bool ok = Sh("ip netns add " + b_) &&
              Sh("ip link add va" + std::to_string(n) + " netns " + a_ + " type veth peer name vb" +
                 std::to_string(n) + " netns " + b_);
    for (auto [ns, dev, host] : {std::tuple{a_, "va", 1}, std::tuple{b_, "vb", 2}}) {
      std::string d = dev + std::to_string(n);
      std::string x = "ip -n " + ns + " ";
      ok = ok && Sh(x + "link set lo up") && Sh(x + "link set " + d + " up") &&
           Sh(x + "addr add 10.77." + std::to_string(n) + "." + std::to_string(host) + "/24 dev " +
              d) &&
           Sh(x + "-6 addr add fd77:" + std::to_string(n) + "::" + std::to_string(host) +
              "/64 dev " + d + " nodad");
    }
    // The gateway side acts as a router so that it is a member of ff02::2.
    ok = ok && Sh("ip netns exec " + b_ + " sysctl -w net.ipv6.conf.all.forwarding=1");
    if (!ok) reason_ = "network namespace set-up failed";
  }
  ~NetnsPair() {
    if (created_) {
      Sh("ip netns del " + a_);
      Sh("ip netns del " + b_);
    }
  }
  bool Ok() const { return reason_.empty(); }
  const std::string& Reason() const { return reason_; }
  std::string Gw4() const { return "10.77." + std::to_string(n_) + ".2"; }
  std::string Gw6() const { return "fd77:" + std::to_string(n_) + "::2"; }
  std::string DevA() const { return "va" + std::to_string(n_); }
  std::string DevB() const { return "vb" + std::to_string(n_); }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

  // Runs f on a thread that has entered namespace A or B; threads it creates stay there.
  void RunIn(bool in_a, const std::function<void()>& f) const {
    std::string path = "/var/run/netns/" + (in_a ? a_ : b_);
    std::thread t([&] {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      f();
    });
    t.join();
  }

 private:
  int n_;
  std::string a_, b_, reason_;
  bool created_ = false;
};

}  // namespace hubwarden::zipsim
