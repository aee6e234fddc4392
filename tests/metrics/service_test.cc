// The metrics endpoint on loopback, read with curl and checked with promtool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "metrics/host.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "support/require.h"
#include "support/service_conformance.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

namespace hubwarden::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using hubwarden::testing::RunProc;
using hubwarden::testing::TempDir;

// A running service on 127.0.0.1 and an ephemeral port.
struct RunningService {
  explicit RunningService(std::string cmdline = "agent\0daemon")
      : service(std::make_shared<Service>(log::Silent(), "127.0.0.1:0", std::move(cmdline))) {
    // Run blocks until the service stops, so it gets its own thread. The lambda keeps this
    // object's address, so the object must stay where it was built.
    run = std::async(std::launch::async, [this] { return service->Run(); });
    // Port stays 0 until the service is listening; a URL built earlier would carry port 0.
    EXPECT_TRUE(TempDir::Eventually([&] { return service->Port() != 0; }));
  }
  ~RunningService() {
    // A test that has already called get on the future leaves it invalid, and then there is
    // nothing left to stop.
    if (run.valid()) {
      EXPECT_TRUE(hubwarden::testing::StopUntilReturned(*service, run));
    }
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(service->Port()) + path;
  }
  hubwarden::testing::ProcResult Curl(std::vector<std::string> args) const {
    // The -w text puts a line such as "200 text/plain" after the body, which is why the tests look
    // for a newline before the status. Without -f, curl exits with 0 for a 404 or 501 too, so a
    // zero exit only means that the transfer worked.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-w", "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProc(argv);
  }
  std::shared_ptr<Service> service;
  std::future<Error> run;
};

TEST(MetricsService, MetricsPassPromtool) {
  HW_REQUIRE_PROGRAM("/usr/bin/curl");
  HW_REQUIRE_PROGRAM("/usr/bin/promtool");
  // Static, like the gauge below, because both go into a process-wide registry: repeating the test
  // in one process reuses the same objects.
  static auto host = HostCollector::New({});
  ASSERT_TRUE(host) << host.error().Message();
  (void)Default().Register(*host);
  static auto gauge = std::make_shared<GaugeVec>(
      Opts{"ostrel", "wifi", "signal_dbm", "WiFi signal in dBm.", {}},
      std::vector<std::string>{"ssid", "iface", "station"});
  (void)Default().Register(gauge);
  // Values follow the order of the label names above: ssid, iface, station. The quotes in the
  // first one exercise escaping.
  gauge->With({"Home \"net\"", "02:00:00:00:00:01", "0a:00:00:00:00:02"})->Set(-51);

  RunningService s;
  auto got = s.Curl({s.URL("/metrics")});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("\n200 text/plain; version=0.0.4; charset=utf-8"));
  EXPECT_THAT(got.out, HasSubstr("node_load1 "));
  // The labels come out sorted by name, so iface precedes ssid although it was declared second,
  // and each quote has a backslash before it.
  EXPECT_THAT(got.out, HasSubstr("ostrel_wifi_signal_dbm{iface=\"02:00:00:00:00:01\",ssid=\"Home \\\"net\\\"\",station=\"0a:00:00:00:00:02\"} -51"));
  TempDir dir;
  // Cuts off curl's status line at the last newline and keeps that newline, since a status line is
  // not valid metrics text.
  std::string body = got.out.substr(0, got.out.rfind('\n') + 1);
  std::string file = dir.Write("metrics.txt", body);
  // promtool reads the metrics from standard input, so a shell does the redirection.
  auto check = RunProc({"/bin/sh", "-c", "/usr/bin/promtool check metrics < '" + file + "'"});
  // promtool's lint notes (counter names, units) are fine; a parse error is not.
  EXPECT_THAT(check.out + check.err, Not(HasSubstr("error while linting")));
  EXPECT_THAT(check.out + check.err, Not(HasSubstr("text format parsing error")));
}

TEST(MetricsService, ProfilingRoutes) {
  HW_REQUIRE_PROGRAM("/usr/bin/curl");
  // The explicit length keeps the null bytes: 5+1 for agent, 6+1 for daemon, 10+1 for the option
  // and 2 for its value make 26. The octal escape ends after three digits, so \00016 is a null
  // byte followed by "16".
  RunningService s(std::string("agent\0daemon\0-zwave-psk\00016", 26));
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  } cases[] = {
      {"/debug/pprof/", "200 text/html; charset=utf-8", "cmdline"},
      {"/debug/pprof/cmdline", "200 text/plain; charset=utf-8", std::string("daemon\0-zwave-psk\00016", 20)},
      {"/debug/pprof/symbol", "200 text/plain; charset=utf-8", "num_symbols: 1"},
      {"/debug/pprof/profile", "501 text/plain; charset=utf-8", "not available"},
      {"/debug/pprof/trace", "501 text/plain; charset=utf-8", "not available"},
      {"/nothing", "404 text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto got = s.Curl({s.URL(c.path)});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.out, HasSubstr("\n" + c.status)) << c.path;
    EXPECT_THAT(got.out, HasSubstr(c.body)) << c.path;
  }
  // Symbol lookup of an address in the C library, by POST and by query.
  std::string addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&::sysconf));
  // With -d curl sends a POST. The body joins two addresses with a plus sign, and the reply must
  // show the first one followed by a space.
  auto post = s.Curl({"-d", addr + "+0x1", s.URL("/debug/pprof/symbol")});
  EXPECT_THAT(post.out, HasSubstr(addr + " "));
  EXPECT_THAT(post.out, HasSubstr("sysconf"));
  auto get = s.Curl({s.URL("/debug/pprof/symbol?" + addr)});
  EXPECT_THAT(get.out, HasSubstr("sysconf"));
}

TEST(MetricsService, StopClosesIdleConnectionsAndBusyPortFails) {
  auto s = std::make_unique<RunningService>();
  int port = s->service->Port();
  // An idle keep-alive client does not hold the stop.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client connects and sends nothing, and its socket stays open until after the stop.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  Service busy(log::Silent(), "127.0.0.1:" + std::to_string(port), "");
  // Run is called directly here because a failed bind makes it return at once.
  Error err = busy.Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("bind: Address already in use"));

  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(*s->service, s->run));
  // A requested stop is reported as kErrServerClosed, not as an empty error. Calling get also
  // empties the future, so the destructor does not stop the service again.
  EXPECT_TRUE(Is(s->run.get(), kErrServerClosed));
  ::close(fd);

  Service no_port(log::Silent(), "localhost", "");
  EXPECT_THAT(no_port.Run().Message(), HasSubstr("missing port in address"));
}

// The checks receive a factory, so they can build new services; port 0 keeps those from competing
// for one port.
TEST(MetricsService, Conformance) {
  hubwarden::testing::ExpectServiceConformance(
      [] { return std::make_shared<Service>(log::Silent(), "127.0.0.1:0", ""); });
}

}  // namespace
}  // namespace hubwarden::metrics
