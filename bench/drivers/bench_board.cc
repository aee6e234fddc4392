// Board services: one "/metrics" answer (host collectors and 50 Wi-Fi signal gauges),
// its body alone and through the endpoint over loopback, and the parse of a canned nl80211
// station dump of one interface with 20 stations.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "drivers/wifi/nl80211.h"
#include "util/log/logger.h"
#include "util/metrics/host.h"
#include "util/metrics/registry.h"
#include "util/metrics/service.h"

namespace {

using namespace hubwarden;

// The default registry as the daemon fills it: host metrics and 50 station gauges.
void FillDefaultRegistry() {
  // The initializer of a static runs once per process, so the collectors are registered once
  // although both metrics benchmarks call this, each perhaps several times.
  static bool done = [] {
    auto host = metrics::HostCollector::New({});
    if (host) (void)metrics::Default().Register(*host);
    auto gauge = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"ostrel", "wifi", "signal_dbm", "WiFi signal in dBm.", {}},
        std::vector<std::string>{"ssid", "iface", "station"});
    (void)metrics::Default().Register(gauge);
    // Values run from -40 down to -79 and start again at i = 40; the last one, i = 49, is -49. The
    // labels follow the order ssid, iface, station.
    for (int i = 0; i < 50; ++i) {
      gauge->With({"Home", "02:00:00:00:00:01", fmt::format("0a:00:00:00:00:{:02x}", i)})
          ->Set(-40 - i % 40);
    }
    return true;
  }();
  (void)done;
}

void BM_MetricsBody(benchmark::State& state) {
  FillDefaultRegistry();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = metrics::TextFormat(metrics::Default().Gather());
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsBody)->Unit(benchmark::kMicrosecond);

// One GET /metrics over loopback (a new connection each time, as a scraper does).
void BM_MetricsHTTP(benchmark::State& state) {
  FillDefaultRegistry();
  // Port 0 lets the system choose a free port; the loop below waits until the service reports
  // which.
  auto service = std::make_shared<metrics::Service>(log::Silent(), "127.0.0.1:0", "");
  auto run = std::async(std::launch::async, [&] { return service->Run(); });
  while (service->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // "Connection: close" asks the server to close after its answer, and that close is what ends the
  // read loop.
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t bytes = 0;
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(service->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      break;
    }
    (void)!::write(fd, request.data(), request.size());
    size_t got = 0;
    // An answer may come in several pieces. They overwrite each other in buf, as only their sizes
    // are summed, until read returns 0 or an error.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    // Includes the HTTP header, unlike the count of BM_MetricsBody.
    bytes = got;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) service->Stop();
}
BENCHMARK(BM_MetricsHTTP)->Unit(benchmark::kMicrosecond);

// Appends one netlink attribute. Its length field counts header and data but not the padding: a
// 1-byte signal is written as length 5 and takes 8 bytes. The padding is reckoned from the start
// of out, so out must begin on an attribute boundary.
void PutAttr(std::string& out, uint16_t type, const void* data, size_t len) {
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
  out.append(reinterpret_cast<const char*>(&a), sizeof a);
  out.append(static_cast<const char*>(data), len);
  out.resize(NLA_ALIGN(out.size()), '\0');
}

// What the kernel answers a station dump of one interface with 20 stations.
std::vector<uint8_t> StationDump() {
  std::string stream;
  for (int i = 0; i < 20; ++i) {
    std::string info;
    int8_t signal = static_cast<int8_t>(-40 - i);
    uint32_t connected = 100u + static_cast<uint32_t>(i), inactive = 10u * static_cast<uint32_t>(i);
    PutAttr(info, NL80211_STA_INFO_SIGNAL, &signal, 1);
    PutAttr(info, NL80211_STA_INFO_CONNECTED_TIME, &connected, 4);
    PutAttr(info, NL80211_STA_INFO_INACTIVE_TIME, &inactive, 4);
    std::string attrs;
    uint32_t ifindex = 3;
    const char mac[6] = {0x0a, 0, 0, 0, 0, static_cast<char>(i)};
    PutAttr(attrs, NL80211_ATTR_IFINDEX, &ifindex, 4);
    PutAttr(attrs, NL80211_ATTR_MAC, mac, 6);
    // The nested attribute's header needs the size of its content, so info is finished first. It
    // is 24 bytes here, three attributes of 8.
    PutAttr(attrs, NL80211_ATTR_STA_INFO | NLA_F_NESTED, info.data(), info.size());
    std::string body(GENL_HDRLEN, '\0');
    body[0] = static_cast<char>(NL80211_CMD_NEW_STATION);
    body += attrs;
    // The length is 16 for this header, 4 for the generic one and 48 of attributes, 68 in all.
    // NLM_F_MULTI marks it as one part of an answer that NLMSG_DONE closes.
    nlmsghdr h{static_cast<uint32_t>(NLMSG_HDRLEN + body.size()), 28, NLM_F_MULTI, 1, 0};
    stream.append(reinterpret_cast<const char*>(&h), sizeof h);
    stream += body;
    stream.resize(NLMSG_ALIGN(stream.size()), '\0');
  }
  // The closing message carries a 4-byte status, appended below as zero. The whole dump is 20 * 68
  // + 20 = 1,380 bytes.
  nlmsghdr done{NLMSG_HDRLEN + 4, NLMSG_DONE, NLM_F_MULTI, 1, 0};
  stream.append(reinterpret_cast<const char*>(&done), sizeof done);
  stream.append(4, '\0');
  return std::vector<uint8_t>(stream.begin(), stream.end());
}

void BM_StationDumpParse(benchmark::State& state) {
  const auto dump = StationDump();
  for (auto _ : state) {
    // Reset for each pass, so the check below shows that this parse reached the closing message.
    bool end = false;
    auto msgs = wifi::ParseStream(dump.data(), dump.size(), &end);
    std::vector<wifi::StationInfo> stations;
    for (const auto& m : *msgs) stations.push_back(*wifi::ParseStation(m.attrs, m.attrs_len));
    // A parser that dropped stations would look faster, so a wrong result is reported as an error
    // instead of a time.
    if (stations.size() != 20 || !end) state.SkipWithError("wrong parse");
    benchmark::DoNotOptimize(stations);
  }
  state.counters["bytes"] = static_cast<double>(dump.size());
}
BENCHMARK(BM_StationDumpParse);

}  // namespace
