// The cloud link through a real nats-server on loopback: the time to the ACK and to the
// one-shot reply of a command, the process's peak memory with 16 commands of 1 MB queued,
// and the HTTP tunnel's round trip for 1 KB and 500 KB bodies (python3 local server).
// The cloud's side is a second nats.c connection in this process.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "front/cloud/client.h"
#include "front/cloud/executor.h"
#include "front/proxy/http_proxy.h"
#include "support/fake_zwave/fake_platform.h"
#include "support/nats/nats_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace hubwarden;
using namespace std::chrono_literals;

// Runs both ends of the cloud link in one process and measures them through a NATS server started
// for each benchmark. Cloud plays the remote side: it owns the server and a plain connection, and
// times replies to a published request. Gateway connects the client under test to the same server.
// The command and tunnel benchmarks run their service loop on a second thread and stop it before
// closing the gateway, while the memory benchmark starts no loop, so its commands stay queued.
struct Cloud {
  testing::TempDir dir;
  std::unique_ptr<testing::NatsServer> server = testing::NatsServer::Start(dir.path());
  natsConnection* nc = nullptr;
  Cloud() {
    if (server) natsConnection_ConnectTo(&nc, server->url().c_str());
  }
  // This body runs before the members are destroyed, so the connection closes first, then the
  // server goes, and the directory it was started with goes last.
  ~Cloud() { natsConnection_Destroy(nc); }
  // Publishes with a fresh inbox; the arrival times of the first `n` replies.
  std::vector<std::chrono::nanoseconds> Request(const std::string& subject, const std::string& data,
                                                int n) {
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    natsSubscription* sub = nullptr;
    // Subscribing comes before publishing, or a quick reply could arrive with nobody listening.
    // The new inbox keeps late replies to an earlier request out of this count.
    natsConnection_SubscribeSync(&sub, nc, inbox);
    auto start = std::chrono::steady_clock::now();
    natsConnection_PublishRequest(nc, subject.c_str(), inbox, data.data(),
                                  static_cast<int>(data.size()));
    std::vector<std::chrono::nanoseconds> out;
    for (int i = 0; i < n; ++i) {
      natsMsg* m = nullptr;
      // Each wait lasts up to 30 s. A failed wait ends the loop, so a result shorter than n tells
      // the caller that replies are missing.
      if (natsSubscription_NextMsg(&m, sub, 30000) != NATS_OK) break;
      // Every time counts from the publish, not from the previous reply, so the second entry
      // includes the first.
      out.push_back(std::chrono::steady_clock::now() - start);
      natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    return out;
  }
};

std::shared_ptr<cloud::Client> Gateway(Cloud& c, const std::string& mac) {
  auto g = cloud::Client::Dial(log::Silent(), mac, c.server->url(), {});
  if (!g) return nullptr;
  while (!(*g)->Connected()) std::this_thread::sleep_for(1ms);
  return *g;
}

// Takes the vector by value so that sorting leaves the caller's samples in order. The index is p
// times the size, rounded down: 2000 samples at 0.5 give index 1000. The min keeps p = 1 on the
// last element.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Peak resident memory of the whole process in kB, or -1 if the line is absent. Being a high-water
// mark, it also carries peaks from benchmarks that ran earlier.
long VmHWMkB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_CommandAckAndReply(benchmark::State& state) {
  Cloud cloud;
  auto gw = Gateway(cloud, "aa:bb:cc:dd:ee:01");
  auto manager = std::make_shared<driver::Manager>();
  manager->Info = std::make_shared<testing::FakeInfo>();
  auto h = std::make_shared<commands::Handler>();
  h->Manager = manager;
  cloud::Handler exec;
  exec.Receiver = gw;
  exec.Commands = h;
  // Run occupies its own thread and uses exec by reference, so exec has to outlive the future.
  auto run = std::async(std::launch::async, [&] { return exec.Run(); });
  ostrelpb::CommandRequest req;
  req.set_method("Info/Info");
  std::string bytes;
  req.SerializeToString(&bytes);
  std::vector<double> ack, reply;
  for (auto _ : state) {
    auto t = cloud.Request(cloud::SubjectCommands("aa:bb:cc:dd:ee:01"), bytes, 2);
    // Only complete pairs are recorded, which keeps ack and reply the same length.
    if (t.size() == 2) {
      ack.push_back(std::chrono::duration<double, std::micro>(t[0]).count());
      reply.push_back(std::chrono::duration<double, std::micro>(t[1]).count());
    }
  }
  state.counters["ack_p50_us"] = Percentile(ack, 0.5);
  state.counters["ack_p99_us"] = Percentile(ack, 0.99);
  state.counters["reply_p50_us"] = Percentile(reply, 0.5);
  state.counters["reply_p99_us"] = Percentile(reply, 0.99);
  while (run.wait_for(20ms) != std::future_status::ready) exec.Stop();
  gw->Close();
}
BENCHMARK(BM_CommandAckAndReply)->Iterations(2000)->UseRealTime();

void BM_SixteenQueuedCommandsOfOneMegabyte(benchmark::State& state) {
  Cloud cloud;
  auto gw = Gateway(cloud, "aa:bb:cc:dd:ee:02");
  ostrelpb::CommandRequest req;
  req.set_method("Firmware/FirmwareUpload");
  // Leaves 64 bytes for the method name and the protobuf framing, so the serialized command stays
  // just under 1,000,000 bytes.
  req.set_payload(std::string(1000000 - 64, 'x'));
  std::string bytes;
  req.SerializeToString(&bytes);
  // Read after the command is built, so that the request and its serialized copy already count in
  // the baseline.
  long before = VmHWMkB();
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      natsConnection_Publish(cloud.nc, cloud::SubjectCommands("aa:bb:cc:dd:ee:02").c_str(),
                             bytes.data(), static_cast<int>(bytes.size()));
    }
    // The flush confirms that the server has processed the publishes, not that the gateway has
    // received them, hence the wait that follows.
    natsConnection_Flush(cloud.nc);
    std::this_thread::sleep_for(500ms);  // delivery into the queue (nothing takes from it)
  }
  state.counters["vmhwm_before_kB"] = static_cast<double>(before);
  state.counters["vmhwm_after_kB"] = static_cast<double>(VmHWMkB());
  gw->Close();
}
// A single iteration, since another would add 16 more commands to the same queue.
BENCHMARK(BM_SixteenQueuedCommandsOfOneMegabyte)->Iterations(1)->UseRealTime();

void BM_HTTPTunnelRoundTrip(benchmark::State& state) {
  Cloud cloud;
  auto gw = Gateway(cloud, "aa:bb:cc:dd:ee:03");
  std::string port_file = cloud.dir.File("http.port");
  testing::Proc local({"/usr/bin/python3",
                       std::string(HW_SOURCE_DIR) + "/tests/front/proxy/local_server.py", "http",
                       port_file, "/dev/null"});
  while (testing::TempDir::Read(port_file).empty()) std::this_thread::sleep_for(10ms);
  auto proxy = std::make_shared<proxy::HTTPProxy>(
      log::Silent(), gw, "http://127.0.0.1:" + testing::TempDir::Read(port_file));
  core::AccessToken tok;
  // The token matches the last part of the subject that the loop publishes to, proxy.http.bench.
  tok.Token = "bench";
  (void)proxy->Subscribe(tok);
  auto run = std::async(std::launch::async, [&] { return proxy->Run(); });
  std::this_thread::sleep_for(200ms);
  std::string body(static_cast<size_t>(state.range(0)), 'b');
  std::string req = "POST /api/v1/x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  for (auto _ : state) {
    // The returned time serves only to show that an answer came; the reported figure is the
    // benchmark's own wall time, which includes creating the inbox and the subscription.
    auto t = cloud.Request("proxy.http.bench", req, 1);
    if (t.size() != 1) state.SkipWithError("no answer");
  }
  while (run.wait_for(20ms) != std::future_status::ready) proxy->Stop();
  gw->Close();
}
BENCHMARK(BM_HTTPTunnelRoundTrip)
    ->Arg(1024)
    ->Arg(500 * 1024)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
