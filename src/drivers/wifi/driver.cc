/*
 * Joins a network, lists the networks in range, and caches interface and station readings for
 * callers. Update reads the backend and publishes the result under mu_, where Get and Err pick it
 * up; Run calls it on a timer and for requests that Query sends through requests_. Each request is
 * a Signal that Run closes once Update has returned, which wakes the caller. run_mu_ guards only
 * the state of the run, so Stop and Query do not contend with readers of the cache. Connect and
 * Scan work apart from this, through external tools.
 */
#include "drivers/wifi/driver.h"

#include <fmt/format.h>

#include <set>

#include "base/mutex.h"
#include "drivers/wifi/steps.h"
#include "ostrelpb/wifi.pb.h"
#include "util/exec/exec.h"

namespace hubwarden::wifi {

namespace {
constexpr size_t kMaxScanLine = 64 * 1024;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

std::shared_ptr<metrics::GaugeVec> SignalGauge() {
  static const std::shared_ptr<metrics::GaugeVec> gauge = [] {
    auto g = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"ostrel", "wifi", "signal_dbm", "WiFi signal in dBm.", {}},
        std::vector<std::string>{"ssid", "iface", "station"});
    metrics::Default().MustRegister(g);
    return g;
  }();
  return gauge;
}

Result<std::vector<std::string>> ParseScan(std::string_view output) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.size() > kMaxScanLine) return Fail(Error("scan: token too long"));
    size_t at = line.find("SSID:");
    if (at == std::string_view::npos) continue;
    // Five is the length of "SSID:", so a line "  SSID: home" gives "home".
    std::string_view name = Trim(line.substr(at + 5));
    if (name.empty() || seen.contains(name)) continue;
    seen.emplace(name);
    names.emplace_back(name);
  }
  return names;
}

std::string FormatMAC(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    // The cast keeps bytes of 0x80 and above positive where char is signed; 0x0A comes out as
    // "0a".
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

Driver::Driver(log::LoggerPtr logger, DriverOptions options, std::shared_ptr<Backend> backend,
               std::shared_ptr<metrics::GaugeVec> gauge)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      backend_(std::move(backend)),
      gauge_(std::move(gauge)) {}

Error CheckSetting(std::string_view what, std::string_view value) {
  // Read as unsigned, bytes of 0x80 and above pass, so a UTF-8 name is accepted; as signed char
  // they would be negative and fall below 0x20. The error names only `what`, so a key's text does
  // not get into it.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      return Error::WithCode(fmt::format("wifi {} has a control character", what),
                             ErrorCode{CodeDomain::kTransport, transport::kInvalidArgument});
    }
  }
  return {};
}

namespace {
// The caller's end in place of the failure it caused (a tool killed at the end).
Error Ended(const Ctx& ctx, Error err) {
  if (Error end = ctx.Err()) return Wrap(end, "wifi connect");
  return err;
}
}  // namespace

// Both settings are checked before the interface is touched, so a refused name or key leaves the
// present connection up. After that each Reload must succeed before the next group of changes
// starts; a failed one returns at once.
Error Driver::Connect(const Ctx& ctx, std::string_view ssid, std::string_view key,
                      driver::WiFiEncryption encryption) {
  // Both go into the router's configuration (and from there into the supplicant's file,
  // one setting a line): a line end or another control character is refused.
  if (Error err = CheckSetting("ssid", ssid)) return err;
  if (Error err = CheckSetting("key", key)) return err;
  Wireless wireless(ctx, options_.wireless_file);
  Network network(ctx);

  logger_->Infof("shutdown interface, iface={}", options_.iface);
  wireless.Down(options_.iface);
  logger_->Info("reset wireless");
  wireless.Reset();
  if (Error err = wireless.Reload()) {
    logger_->Infof("reset wireless, err={}", err);
    return Ended(ctx, err);
  }

  logger_->Info("configure network");
  network.Configure();
  if (Error err = network.Reload()) {
    logger_->Infof("configure network, err={}", err);
    return Ended(ctx, err);
  }

  // The key is never logged.
  logger_->Infof("configure wireless, ssid={},encryption={}", ssid, encryption);
  wireless.Configure(ssid, key, encryption);
  if (Error err = wireless.Reload()) {
    logger_->Debugf("configure wireless, err={}", err);
    return Ended(ctx, err);
  }

  // The limit counts retries, not pings: with a limit of 10 the loop pings for i from 0 to 10,
  // eleven times, and waits ten times between them.
  for (int i = 0;; ++i) {
    logger_->Infof("check wireless status, iface={}", options_.iface);
    Error err = wireless.Ping();
    logger_->Infof("wireless status, err={}", err);
    if (!err) return {};
    // Tested before the limit, so an ended context is reported as such even on the last try.
    if (ctx.Done()) return Ended(ctx, err);
    logger_->Infof("wireless retry, count={},limit={}", i, options_.connect_retry_limit);
    if (i >= options_.connect_retry_limit) return err;
    logger_->Infof("wireless retry, delay={}", FormatDuration(options_.connect_retry_delay));
    if (ctx.WaitFor(options_.connect_retry_delay)) return Ended(ctx, err);
  }
}

Result<std::vector<driver::Ptr<ostrelpb::WiFiBSS>>> Driver::Scan(const Ctx& ctx) {
  std::string out;
  if (Error err = exec::Output(ctx, "iw", {"dev", options_.iface, "scan"}, &out)) {
    if (Error end = ctx.Err()) return Fail(Wrap(end, "wifi scan"));
    return Fail(err);
  }
  auto names = ParseScan(out);
  if (!names) return Fail(names.error());
  std::vector<driver::Ptr<ostrelpb::WiFiBSS>> list;
  for (auto& name : *names) {
    auto bss = std::make_shared<ostrelpb::WiFiBSS>();
    bss->set_ssid(std::move(name));
    list.push_back(std::move(bss));
  }
  return list;
}

driver::WiFiReading Driver::Get() {
  MutexLock lock(mu_);
  return driver::WiFiReading{ifs_, timestamp_, err_};
}

Error Driver::Err() {
  MutexLock lock(mu_);
  return err_;
}

void Driver::Update(Time now) {
  // The read happens before mu_ is taken: netlink can block for seconds, and Get and Err must not
  // wait for it.
  auto read = backend_->Read();
  MutexLock lock(mu_);
  if (!read) {
    // A failure that repeats the last one (a machine without a radio, every minute) is
    // written once at error level, then at debug level until a query succeeds.
    bool again = err_ && err_.Message() == read.error().Message();
    auto l = logger_->With({{"err", read.error()}});
    if (again) {
      l->Debug("cannot query wifi");
    } else {
      l->Error("cannot query wifi");
    }
    err_ = read.error();
    ifs_.clear();
    return;
  }
  std::vector<driver::Ptr<ostrelpb::WiFiInterface>> ifs;
  for (const InterfaceInfo& info : *read) {
    auto msg = std::make_shared<ostrelpb::WiFiInterface>();
    msg->set_name(info.name);
    msg->set_hardware_addr(info.mac);
    auto* bss = msg->mutable_bss();
    bss->set_ssid(info.bss.ssid);
    bss->set_frequency(info.bss.frequency);
    bss->set_last_seen(info.bss.last_seen);
    const std::string iface_mac = FormatMAC(info.mac);
    for (const StationInfo& st : info.stations) {
      auto* s = msg->add_stations();
      s->set_hardware_addr(st.mac);
      s->set_signal(st.signal);
      s->set_connected(st.connected);
      s->set_inactive(st.inactive);
      gauge_->With({info.bss.ssid, iface_mac, FormatMAC(st.mac)})->Set(st.signal);
    }
    ifs.push_back(std::move(msg));
  }
  // On success the cache changes only from here on, after the whole list is built, so Get sees
  // list, time and error of the same refresh.
  ifs_ = std::move(ifs);
  timestamp_ = now;
  err_ = {};
}

Error Driver::Run() {
  Signal done;
  {
    MutexLock lock(run_mu_);
    // Copies of a Signal share one state: Stop closes run_done_ and the loop below sees `done`
    // closed.
    run_done_ = done;
    ended_ = false;
  }
  // A zero or negative period turns the timer off and leaves refreshes to Query. With a period,
  // the first timed refresh comes one full period after the start, not at once.
  const bool ticking = options_.query_period > options_.query_period.zero();
  auto next = std::chrono::steady_clock::now() + options_.query_period;
  for (;;) {
    Until until;
    until.Or(done);
    if (ticking) until.At(next);
    auto got = requests_.Recv(until);
    if (got.status == Chan<Signal>::Status::kValue) {
      // A request taken is always answered, also when a stop came meanwhile.
      Update(Time::Now());
      // Closed after Update, so the waiting Query returns with the new reading, or the new error,
      // already in the cache.
      got.value->Close();
      continue;
    }
    if (done.Closed()) break;
    if (ticking && std::chrono::steady_clock::now() >= next) {
      Update(Time::Now());
      // Ticks missed during a long refresh are dropped, as a ticker does.
      auto now = std::chrono::steady_clock::now();
      // The schedule keeps its phase: with a 60 s period, a tick due at 60 s whose refresh ends at
      // 190 s moves `next` past 120 and 180 to 240 s.
      do next += options_.query_period;
      while (next <= now);
    }
  }
  {
    MutexLock lock(run_mu_);
    run_done_.reset();
    ended_ = true;
  }
  return Err();
}

void Driver::Stop() {
  MutexLock lock(run_mu_);
  // Without a run in progress this does nothing; a later Run makes its own signal.
  if (run_done_) run_done_->Close();
}

void Driver::Query(const Ctx& ctx) {
  Signal complete;
  Until until;
  until.Or(ctx);
  {
    // Once the task has ended nobody takes the request: the cache is read as it is. Before
    // the first run the request waits for it (or for the caller's end).
    MutexLock lock(run_mu_);
    if (run_done_) {
      // Without this, Send could wait on a run that has already stopped and will not receive
      // again.
      until.Or(*run_done_);
    } else if (ended_) {
      return;
    }
  }
  if (!requests_.Send(complete, until)) return;
  // The run that took the request completes it, also when it is stopped meanwhile.
  complete.Wait(Until().Or(ctx));
}

std::shared_ptr<Driver> NewWiFiDriver(const log::LoggerPtr& logger, std::string iface,
                                      std::chrono::nanoseconds query_period,
                                      int connect_retry_limit,
                                      std::chrono::nanoseconds connect_retry_delay) {
  DriverOptions options;
  options.iface = std::move(iface);
  options.query_period = query_period;
  options.connect_retry_limit = connect_retry_limit;
  options.connect_retry_delay = connect_retry_delay;
  return std::make_shared<Driver>(logger->With({{"component", "wifi"}}), std::move(options),
                                  NewNetlinkBackend());
}

}  // namespace hubwarden::wifi
