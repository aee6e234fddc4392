// A real nats-server on loopback for a test, and the cloud's side of the link (a python3
// peer speaking the NATS text protocol, tests/support/nats/nats_peer.py).
//
//   HW_REQUIRE_PROGRAM("nats-server");
//   auto server = testing::NatsServer::Start(dir.path());   // -a 127.0.0.1 -p -1 -m -1
//   auto replies = testing::PeerRequest(server->addr(), "commands.aa", bytes, 3);
//   auto sub = testing::PeerSub(server->addr(), "presence.>", 1);  // ready when returned
//   ... sub->Wait() ...
//
// Ports come from the server's log. Restart() starts it again on the same client port.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace hubwarden::testing {

// Waits up to 30 s for `pred` (checked every 10 ms); its last answer.
template <typename Pred>
bool Eventually(Pred pred) {
  return TempDir::Eventually(pred);
}

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class NatsServer {
 public:
  // `dir` holds the log; `config` (optional) is a configuration file (TLS settings).
  static std::unique_ptr<NatsServer> Start(const std::string& dir, const std::string& config = "") {
    auto s = std::unique_ptr<NatsServer>(new NatsServer(dir, config));
    if (!s->Launch("-1")) return nullptr;
    return s;
  }
  ~NatsServer() { Stop(); }

  int port() const { return port_; }
  int monitor_port() const { return monitor_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const char* scheme = "nats") const {
    return std::string(scheme) + "://" + addr();
  }
  const std::string& log_path() const { return log_; }

  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(std::chrono::seconds(20));
    proc_.reset();
  }
  bool Restart() { return Launch(std::to_string(port_)); }

  // The monitor's answer for a path ("/subsz?subs=1"), through curl.
  std::string Monitor(const std::string& path) const {
    auto r =
        RunProc({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(monitor_) + path});
    return r.out;
  }

 private:
  NatsServer(std::string dir, std::string config)
      : dir_(std::move(dir)), config_(std::move(config)) {}

  bool Launch(const std::string& port) {
    log_ = dir_ + "/nats-server-" + std::to_string(++launches_) + ".log";
    std::vector<std::string> argv = {"/usr/sbin/nats-server",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     port,
                                     "-m",
                                     monitor_ ? std::to_string(monitor_) : "-1",
                                     "-l",
                                     log_};
    if (!config_.empty()) {
      argv.push_back("-c");
      argv.push_back(config_);
    }
    proc_ = std::make_unique<Proc>(argv);
    std::regex client(R"(Listening for client connections on [0-9.]+:([0-9]+))");
    std::regex monitor(R"(http monitor on [0-9.]+:([0-9]+))");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::string text = TempDir::Read(log_);
      std::smatch m1, m2;
      if (std::regex_search(text, m1, client) && std::regex_search(text, m2, monitor) &&
          text.find("Server is ready") != std::string::npos) {
        port_ = std::stoi(m1[1]);
        monitor_ = std::stoi(m2[1]);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_, config_, log_;
  int launches_ = 0;
  int port_ = 0, monitor_ = 0;
  std::unique_ptr<Proc> proc_;
};

inline std::string PeerScript() {
  return std::string(HW_SOURCE_DIR) + "/tests/support/nats/nats_peer.py";
}

// Publishes `data` on `subject` with a reply inbox; the first `count` replies.
inline std::vector<std::string> PeerRequest(const std::string& addr, const std::string& subject,
                                            std::string_view data, int count, double timeout = 30) {
  auto r = RunProc({"/usr/bin/python3", PeerScript(), "request", addr, subject, ToHex(data),
                    std::to_string(count), std::to_string(timeout)});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(FromHex(line));
  return out;
}

inline void PeerPublish(const std::string& addr, const std::string& subject, std::string_view data,
                        int times = 1) {
  (void)RunProc(
      {"/usr/bin/python3", PeerScript(), "pub", addr, subject, ToHex(data), std::to_string(times)});
}

// A subscription of the cloud's side, ready when made.
class PeerSub {
 public:
  PeerSub(const std::string& addr, const std::string& subject, int count, const std::string& dir,
          double timeout = 30) {
    ready_ = dir + "/peer-ready-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    ::unlink(ready_.c_str());
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/python3", PeerScript(), "sub",
                                                            addr, subject, std::to_string(count),
                                                            std::to_string(timeout), ready_});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st {};
    while (::stat(ready_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Every message received: (subject, bytes).
  std::vector<std::pair<std::string, std::string>> Wait() {
    auto r = proc_->Wait(std::chrono::seconds(120));
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      out.emplace_back(line.substr(0, sp), FromHex(line.substr(sp + 1)));
    }
    return out;
  }

 private:
  std::string ready_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace hubwarden::testing
