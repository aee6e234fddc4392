// A report's way from the radio to the report store, against its floor (not a Google
// Benchmark program): context switches and CPU of this process per stored report while
// reports arrive at a steady rate.
//
//   bench_report_hops [--rates 100,1000] [--reports N] [--nodes N] [--runs N] [--threads]
//                     [--gather MS] [--group-wait MS] [--group-reports N]
//
// - floor: one UDP receive thread that turns each datagram into its reports and hands them
//   straight to the report store's queue (ReportStore::Consume), nothing else.
// - path: the Z/IP library on the simulated gateway's nodes (plain UDP, as the daemon runs
//   without a key), the Z-Wave driver's network with the backend's visitors, the report bus
//   and the daemon's consumers on it: the report store (over NewestReports, as the daemon
//   wires it), the report worker with user activity, alerts, the security processor and the
//   event websocket, and the automation worker (no macros).
// Both store into a reports database of their own (the daemon's pragmas and grouping: up to
// 300 reports or 5 s, unless --group-*) and
// write the same rows. The sender is a child process (this program, "--send"), so only the
// receiving side is counted: getrusage(RUSAGE_SELF) from the first report sent to the last
// one stored (ru_nvcsw, ru_nivcsw, ru_utime + ru_stime), divided by the reports stored. The
// nodes (5, 6, ...) send in turn a switch (two reports: switch and level), a temperature and a
// power reading (the driver makes a level report of the switch too, which has no history).
// --threads adds each thread's share (from /proc/self/task) of the path. --gather sets how
// long the two workers wait for more of a stream of reports (default: the daemon's, 50 ms
// for the report worker, 20 ms for the automation worker).
// --cpu N puts the receiving side on core N alone and the sender on the other cores this
// program may use (the daemon on one core, the load beside it).
// Medians of --runs runs.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/cond_var.h"
#include "base/mutex.h"
#include "command/automation/thread.h"
#include "command/consumers/activity.h"
#include "command/consumers/alert.h"
#include "command/consumers/report_worker.h"
#include "command/consumers/security.h"
#include "drivers/zwave/network.h"
#include "drivers/zwave/node_file.h"
#include "drivers/zwave/visitors.h"
#include "front/rest/event_service.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/reports/activity_store.h"
#include "services/reports/handlers.h"
#include "services/reports/newest_reports.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/open.h"
#include "services/store/security_store.h"
#include "services/store/site_store.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"
#include "util/pbtext/pbtext.h"
#include "zipsim/device_model.h"
#include "zipsim/gw_model.h"
#include "zipsim/sensor_model.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace {

using namespace hubwarden;  // NOLINT
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace zs = hubwarden::zipsim;

constexpr uint32_t kHome = 0xC0FFEE01;  // the gateway model's home id
constexpr int kFirstNode = 5;

void Fail(const std::string& what) {
  fmt::print(stderr, "bench_report_hops: {}\n", what);
  std::exit(1);
}
void Must(const Error& err) {
  if (err) Fail(err.Message());
}
template <typename T>
T Must(Result<T> r) {
  if (!r) Must(r.error());
  return std::move(*r);
}

// The frame node `node` sends as its i-th: a switch, a temperature, a power reading in turn.
zs::Bytes Frame(uint64_t i) {
  switch (i % 3) {
    case 0:
      return {0x25, 0x03, static_cast<uint8_t>((i / 3) % 2 ? 0xFF : 0x00)};
    case 1:
      return zipsim::codec::TemperatureReport(static_cast<uint16_t>(180 + (i / 3) % 80));
    default:
      return zipsim::codec::PowerReport(static_cast<uint32_t>((i / 3) % 2500) * 1000);
  }
}

// ---- the sender (child process) --------------------------------------------------------

// Reads one line of the parent's; empty at the end of input.
std::string Line() {
  std::string s;
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c == '\n') return s;
    s += c;
  }
  return s;
}
void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Pushes `count` frames at `rate` a second from the nodes in turn through `send`.
template <typename Send>
void Paced(double rate, uint64_t count, size_t nodes, uint64_t& seq, Send send) {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (uint64_t k = 0; k < count; ++k, ++seq) {
    send(static_cast<size_t>(seq % nodes), Frame(seq / nodes));
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// --send zip <rate> <gateway> <node>...: the simulated gateway and nodes; "ready" once the
// library gave the gateway its unsolicited destination.
// --send udp <rate> <to-ip:port> <node>...: the same frames as bare Z/IP packets.
// Then, for each line "go <count>": the frames, and "sent".
int Sender(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string mode = argv[2];
  const double rate = std::atof(argv[3]);
  std::vector<std::string> nodes(argv + 5, argv + argc);
  uint64_t seq = 0;
  if (mode == "udp") {
    const std::string to = argv[4];
    const size_t colon = to.rfind(':');
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(to.substr(colon + 1))));
    inet_pton(AF_INET, to.substr(0, colon).c_str(), &dst.sin_addr);
    std::vector<int> fds;
    for (const auto& n : nodes) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, n.c_str(), &a.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
      fds.push_back(fd);
    }
    Say("ready");
    uint8_t zseq = 0;
    for (std::string l = Line(); l.starts_with("go "); l = Line()) {
      Paced(rate, std::stoull(l.substr(3)), nodes.size(), seq, [&](size_t n, const zs::Bytes& f) {
        const zs::Bytes p = zs::codec::Packet(f, zseq++, false);
        (void)!::sendto(fds[n], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                        sizeof dst);
      });
      Say("sent");
    }
    return 0;
  }
  const std::string gw = argv[4];
  zs::Config c{.addresses = {gw}};
  c.addresses.insert(c.addresses.end(), nodes.begin(), nodes.end());
  c.answer_nd = false;
  c.answer_probe = false;
  zs::Simulator sim(c);
  if (std::string err = sim.Start(); !err.empty()) Fail("simulator: " + err);
  zs::GwModelConfig g{.gateway = gw};
  std::vector<zs::NodeModel> models;
  zs::EpModel ep;
  ep.classes = {{0x25, 1}, {0x31, 5}, {0x32, 4}, {0x5E, 2}, {0x86, 1}};
  for (size_t i = 0; i < nodes.size(); ++i) {
    g.nodes.push_back(zs::GwNode{static_cast<uint16_t>(kFirstNode + i), nodes[i]});
    models.push_back(zs::NodeModel{nodes[i], {{0, ep}}});
  }
  zs::GatewayModel model(sim, g);
  zs::DeviceModels devices(sim, std::move(models), zs::SensorHook());
  Say("listening");
  for (;;) {
    const zs::GwModelConfig now = model.Config();
    if (now.unsol_port != 0 && now.unsol_ip[12] != 0) {
      devices.SetUnsolicited(fmt::format("{}.{}.{}.{}:{}", now.unsol_ip[12], now.unsol_ip[13],
                                         now.unsol_ip[14], now.unsol_ip[15], now.unsol_port));
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  Say("ready");
  for (std::string l = Line(); l.starts_with("go "); l = Line()) {
    Paced(rate, std::stoull(l.substr(3)), nodes.size(), seq,
          [&](size_t n, const zs::Bytes& f) { devices.Push(nodes[n], f); });
    Say("sent");
  }
  sim.Stop();
  return 0;
}

// With --cpu: the cores the sender runs on.
cpu_set_t g_sender_cpus;
bool g_pin_sender = false;

// The child, with a pipe each way.
struct Child {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;

  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
    pid = ::fork();
    if (pid == 0) {
      if (g_pin_sender) ::sched_setaffinity(0, sizeof g_sender_cpus, &g_sender_cpus);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> av;
      std::string self = "/proc/self/exe";
      av.push_back(self.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv("/proc/self/exe", av.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to >= 0) ::close(to);
    if (from) std::fclose(from);
    int st;
    if (pid > 0) ::waitpid(pid, &st, 0);
  }
  void Send(const std::string& l) {
    std::string s = l + "\n";
    if (::write(to, s.data(), s.size()) != static_cast<ssize_t>(s.size())) Fail("child gone");
  }
  std::string Expect(const std::string& want) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, from)) {
      std::string l(buf);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      if (l == want) return l;
    }
    Fail("child: no \"" + want + "\"");
    return {};
  }
};

// ---- the receiving side ----------------------------------------------------------------

// Counts what the store stored, and wakes the waiter once `target` is reached.
class Counting final : public core::ReportService {
 public:
  explicit Counting(std::shared_ptr<core::ReportService> inner) : inner_(std::move(inner)) {}
  Error Create(const ostrelpb::DeviceReport& report, const core::ReportMapper& mapper) override {
    Error err = inner_->Create(report, mapper);
    if (!err) Add(1);
    return err;
  }
  Error CreateAll(std::span<core::ReportWrite> writes) override {
    Error err = inner_->CreateAll(writes);
    if (!err) {
      uint64_t n = 0;
      for (const auto& w : writes) n += w.Err ? 0 : 1;
      Add(n);
    }
    return err;
  }
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> Last(
      const core::Metadata& metadata, const core::ReportMapper& mapper) override {
    return inner_->Last(metadata, mapper);
  }
  Error Range(const core::Metadata& metadata, const Time& from, const Time& to,
              const core::ReportMapper& mapper, const core::Pagination& pagination,
              const RangeFunc& callback) override {
    return inner_->Range(metadata, from, to, mapper, pagination, callback);
  }
  uint64_t Stored() {
    MutexLock l(mu_);
    return stored_;
  }
  // Waits until `n` are stored, 120 s at most.
  bool WaitFor(uint64_t n) {
    MutexLock l(mu_);
    target_ = n;
    return cv_.wait_for(l.Native(), 120s, [&] {
      mu_.AssertHeld();
      return stored_ >= n;
    });
  }

 private:
  void Add(uint64_t n) {
    MutexLock l(mu_);
    stored_ += n;
    if (target_ && stored_ >= target_) cv_.notify_all();
  }
  std::shared_ptr<core::ReportService> inner_;
  Mutex mu_;
  CondVar cv_;
  uint64_t stored_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t target_ ABSL_GUARDED_BY(mu_) = 0;
};

// The automation worker's factory without macros.
class NoMacros final : public automation::Builder {
 public:
  Result<automation::TriggerPtr> CreateTrigger(const Ctx&, const core::MacroTrigger&) override {
    return automation::TriggerPtr{};
  }
  Result<std::vector<automation::ActionPtr>> CreateActions(
      const core::List<core::SceneComponent>&) override {
    return std::vector<automation::ActionPtr>{};
  }
  Result<automation::ScheduleFunc> CreateSchedule(const core::Schedule&) override {
    return automation::ScheduleFunc{};
  }
  Result<std::vector<automation::NotificationPtr>> CreateNotifications(
      const Ctx&, const core::Macro&, const core::MacroNotification&) override {
    return std::vector<automation::NotificationPtr>{};
  }
  // The daemon's factory's text: made for every report's "handle report" line.
  std::string ReportText(const ostrelpb::DeviceReport& r) const override {
    return pbtext::Short(r);
  }
  std::shared_ptr<core::Site> GatewaySite() override { return nullptr; }
};

// The ids of this process's threads.
std::vector<int> Tids() {
  std::vector<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}
// Names the threads started since `before` (their own code names none), for --threads.
void NameNew(const std::vector<int>& before, const char* name) {
  for (int tid : Tids()) {
    if (std::binary_search(before.begin(), before.end(), tid)) continue;
    std::ofstream(fmt::format("/proc/self/task/{}/comm", tid)) << name;
  }
}

// What a run measures besides the rate.
struct Options {
  int nodes = 4;
  bool threads = false;
  bool consumers = true;  // the daemon's other report consumers on the path's bus
  reports::Grouping grouping;
  std::chrono::nanoseconds gather = consumers::ReportWorker::kGather;
  std::chrono::nanoseconds automation_gather = automation::ThreadOptions{}.Gather;
};

// A registered home with one device per node, its reports database and the report store;
// with `consumers` the daemon's other report consumers on the bus.
struct Home {
  Home(int nodes, bool consumers, reports::Grouping grouping, std::chrono::nanoseconds gather,
       std::chrono::nanoseconds automation_gather) {
    db = Must(store::Open(*log::Silent(), dir.File("main.db")));
    auto reg = store::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF");
    auto owner = Must(reg->Register({"Home", "owner", "owner-pass"}));
    auto room = std::make_shared<core::Location>();
    room->Name = "hall";
    room->Site = owner.Site;
    Must(store::NewLocationService(db)->Create(*room));
    devices = store::NewDeviceService(log::Silent(), db);
    core::List<core::Device> list;
    for (int i = 0; i < nodes; ++i) {
      auto d = std::make_shared<core::Device>();
      d->Name = fmt::format("plug {}", i);
      d->Site = owner.Site;
      d->Location = room;
      d->Capabilities = {"switch", "temperature", "powerMeter"};
      d->Metadata = std::make_shared<core::Metadata>();
      d->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
      d->Metadata->ZWave->DeviceID = kFirstNode + i;
      list.push_back(std::move(d));
    }
    Must(devices->CreateAll(list));
    context = std::make_shared<gateway::GatewayContext>();
    context->GatewayService = store::NewGatewayService(db);
    context->DeviceService = devices;
    context->Mac = "AA:BB:CC:DD:EE:FF";

    reports_db = Must(reports::Register("sqlite3_reports")->Open(dir.File("reports.db")));
    Must(reports::Migrate(*reports_db));
    auto reader = Must(reports::OpenReader(reports_db));
    auto newest = std::make_shared<reports::NewestReports>(
        std::make_shared<reports::ReportService>(reports_db, reader));
    Must(newest->Fill());
    counting = std::make_shared<Counting>(newest);
    std::vector<int> before = Tids();
    store_ =
        std::make_shared<reports::ReportStore>(log::Silent(), counting, reports::RetryStrategy{},
                                               reports::ReportStore::kDefaultCapacity, grouping);
    NameNew(before, "store-writer");
    unregister.push_back(bus->Register(store_));
    if (!consumers) return;
    events = std::make_shared<events::Bus>(log::Silent());
    auto svc = std::make_shared<rest::EventService>();
    svc->DeviceService = devices;
    svc->Pusher = std::make_shared<rest::Pusher>();
    svc->AgentContext = context;
    before = Tids();
    worker = std::make_shared<consumers::ReportWorker>(
        log::Silent(), devices,
        std::vector<std::shared_ptr<consumers::LookupConsumer>>{
            consumers::NewUserActivityConsumer(
                log::Silent(), std::make_shared<reports::UserActivityService>(reports_db, reader),
                context, devices),
            consumers::NewAlertConsumer(log::Silent(),
                                        std::make_shared<reports::AlertService>(reports_db, reader),
                                        context, devices),
            consumers::NewSecurityProcessor(log::Silent(), context, store::NewSecurityService(db),
                                            devices, events),
            svc},
        consumers::ReportWorker::kDefaultCapacity, gather);
    NameNew(before, "report-worker");
    unregister.push_back(bus->Register(worker));
    before = Tids();
    automation = std::make_shared<automation::Thread>(
        log::Silent(), std::make_shared<NoMacros>(), events,
        automation::ThreadOptions{.Gather = automation_gather});
    automation_run = std::thread([a = automation] { (void)a->Run(); });
    while (Tids().size() < before.size() + 2) std::this_thread::yield();  // ticker and worker
    NameNew(before, "automation");
    unregister.push_back(bus->Register(automation));
  }
  ~Home() {
    for (auto it = unregister.rbegin(); it != unregister.rend(); ++it) (*it)();
    if (automation) {
      automation->Stop();
      automation_run.join();
    }
    store_->Stop();
    (void)reports_db->Close();
    (void)db->Close();
  }

  hubwarden::testing::TempDir dir;
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<store::DeviceService> devices;
  std::shared_ptr<gateway::GatewayContext> context;
  std::shared_ptr<sqlite::DB> reports_db;
  std::shared_ptr<Counting> counting;
  std::shared_ptr<reports::ReportStore> store_;
  std::shared_ptr<events::Bus> events;
  std::shared_ptr<consumers::ReportWorker> worker;
  std::shared_ptr<automation::Thread> automation;
  std::thread automation_run;
  std::shared_ptr<bus::Bus> bus = std::make_shared<bus::Bus>();
  std::vector<bus::Unregister> unregister;
};

// One thread's counts, from /proc/self/task/<tid>.
struct ThreadCounts {
  std::string name;
  uint64_t vol = 0, invol = 0;
  double cpu_s = 0;
};
std::map<int, ThreadCounts> Threads() {
  std::map<int, ThreadCounts> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    ThreadCounts c;
    std::ifstream st(fmt::format("/proc/self/task/{}/status", tid));
    for (std::string l; std::getline(st, l);) {
      if (l.starts_with("Name:")) c.name = l.substr(l.find_first_not_of(" \t", 5));
      if (l.starts_with("voluntary_ctxt_switches:")) c.vol = std::stoull(l.substr(24));
      if (l.starts_with("nonvoluntary_ctxt_switches:")) c.invol = std::stoull(l.substr(27));
    }
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const size_t rp = all.rfind(')');
    if (rp != std::string::npos) {
      std::istringstream rest(all.substr(rp + 2));
      std::string f;
      std::vector<std::string> fields;
      while (rest >> f) fields.push_back(f);
      if (fields.size() > 12) c.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    }
    // The scheduler's own count, in nanoseconds, where the kernel keeps one: the clock
    // ticks above are 10 ms apiece, coarse for a thread that runs a few µs a report.
    std::ifstream sched(fmt::format("/proc/self/task/{}/schedstat", tid));
    if (double ns = 0; sched >> ns) c.cpu_s = ns / 1e9;
    out[tid] = c;
  }
  ::closedir(d);
  return out;
}

struct Usage {
  uint64_t vol = 0, invol = 0;
  double cpu_us = 0;
};
Usage Now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {static_cast<uint64_t>(u.ru_nvcsw), static_cast<uint64_t>(u.ru_nivcsw),
          us(u.ru_utime) + us(u.ru_stime)};
}

struct Share {
  double vol = 0, invol = 0, cpu_us = 0;  // per stored report
};
struct Figures {
  Share all;
  std::map<std::string, Share> threads;  // by name
};

// Sends `frames` frames, waits until `home` stored what they make; the usage meanwhile.
Figures Measure(Child& child, Home& home, uint64_t frames, bool threads) {
  // One stored report a frame (the level report a switch also makes has no history).
  const uint64_t from = home.counting->Stored();
  const uint64_t want = from + frames;
  const auto t0 = threads ? Threads() : std::map<int, ThreadCounts>{};
  const Usage u0 = Now();
  child.Send(fmt::format("go {}", frames));
  child.Expect("sent");
  if (!home.counting->WaitFor(want)) {
    Fail(fmt::format("stored {} of {}", home.counting->Stored() - from, want - from));
  }
  const Usage u1 = Now();
  const auto t1 = threads ? Threads() : std::map<int, ThreadCounts>{};
  const double n = static_cast<double>(want - from);
  Figures f{{static_cast<double>(u1.vol - u0.vol) / n, static_cast<double>(u1.invol - u0.invol) / n,
             (u1.cpu_us - u0.cpu_us) / n},
            {}};
  for (const auto& [tid, c] : t1) {
    ThreadCounts d = c;
    if (auto it = t0.find(tid); it != t0.end()) {
      d.vol -= it->second.vol;
      d.invol -= it->second.invol;
      d.cpu_s -= it->second.cpu_s;
    }
    Share& s = f.threads[c.name];
    s.vol += static_cast<double>(d.vol) / n;
    s.invol += static_cast<double>(d.invol) / n;
    s.cpu_us += d.cpu_s * 1e6 / n;
  }
  return f;
}

// The floor: a UDP receive thread straight into the store's queue.
Figures Floor(double rate, uint64_t frames, const Options& o) {
  const int nodes = o.nodes;
  Home home(nodes, false, o.grouping, o.gather, o.automation_gather);
  const std::string net = zs::TestNet("127.25.2.");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, (net + "1").c_str(), &a.sin_addr);
  socklen_t al = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    Fail("floor socket");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Fail("pipe");
  const std::vector<int> before = Tids();
  std::thread rx([&] {
    uint8_t buf[1500];
    int64_t ts = 1700000000;
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t r = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (r < 9) continue;
      const int node = static_cast<int>(ntohl(from.sin_addr.s_addr) & 0xFF);
      const uint8_t* c = buf + 7;
      auto report = [&] {
        auto rep = std::make_shared<ostrelpb::DeviceReport>();
        rep->mutable_metadata()->mutable_zwave()->set_node_id(node);
        rep->mutable_timestamp()->set_seconds(++ts);
        return rep;
      };
      if (c[0] == 0x25) {
        auto s = report();
        s->mutable_switch_()->set_value(c[2] ? ostrelpb::SWITCH_ON : ostrelpb::SWITCH_OFF);
        home.store_->Consume(s);
      } else if (c[0] == 0x31) {
        auto t = report();
        t->mutable_temperature()->set_unit(ostrelpb::CELSIUS);
        t->mutable_temperature()->set_value((c[4] << 8 | c[5]) / 10.0);
        home.store_->Consume(t);
      } else {
        auto m = report();
        m->mutable_power_meter()->set_unit(ostrelpb::WATT);
        m->mutable_power_meter()->set_value(
            static_cast<double>(static_cast<uint32_t>(c[4] << 24 | c[5] << 16 | c[6] << 8 | c[7])) /
            1000.0);
        home.store_->Consume(m);
      }
    }
  });
  while (Tids().size() < before.size() + 1) std::this_thread::yield();
  NameNew(before, "floor-rx");
  char to[64];
  inet_ntop(AF_INET, &a.sin_addr, to, sizeof to);
  std::vector<std::string> args = {"--send", "udp", fmt::format("{}", rate),
                                   fmt::format("{}:{}", to, ntohs(a.sin_port))};
  for (int i = 0; i < nodes; ++i) args.push_back(net + std::to_string(kFirstNode + i));
  Figures f;
  {
    Child child(args);
    child.Expect("ready");
    (void)Measure(child, home, static_cast<uint64_t>(nodes) * 3, false);  // warm
    f = Measure(child, home, frames, o.threads);
  }
  (void)!::write(wake[1], "x", 1);
  rx.join();
  ::close(wake[0]);
  ::close(wake[1]);
  ::close(fd);
  return f;
}

// The report's way through the library, the driver and the bus.
Figures Path(double rate, uint64_t frames, const Options& o) {
  const int nodes = o.nodes;
  Home home(nodes, o.consumers, o.grouping, o.gather, o.automation_gather);
  const std::string net = zs::TestNet("127.25.1.");
  const std::string gw = net + "1";
  std::vector<zwave::FileNode> file;
  // Z-Wave Plus v2 nodes: the library's device poll reads nothing of its own.
  const std::vector<std::pair<uint16_t, uint8_t>> classes = {
      {0x25, 1}, {0x31, 5}, {0x32, 4}, {0x5E, 2}, {0x86, 1}};
  std::vector<std::string> args = {"--send", "zip", fmt::format("{}", rate), gw};
  for (int i = 0; i < nodes; ++i) {
    args.push_back(net + std::to_string(kFirstNode + i));
    file.push_back(zwave::FileNode{.id = static_cast<uint16_t>(kFirstNode + i),
                                   .vid = 0x0086,
                                   .vtype = 0x0003,
                                   .pid = 0x0062,
                                   .generic = 0x10,
                                   .specific = 0x01,
                                   .classes = classes});
  }
  const std::string work = home.dir.File("zw");
  std::filesystem::create_directories(work);
  zwave::WriteNodeFile(work, kHome, file);
  Child child(args);
  child.Expect("listening");
  auto port = zwave::NewLibraryPort([](std::string_view) {});
  auto network =
      std::make_shared<zwave::Network>(zwave::Network::Options{.Logger = log::Silent(),
                                                               .Dir = work,
                                                               .Addr = Chan<zwave::Addr>(1),
                                                               .Emitter = home.bus,
                                                               .Port = port,
                                                               .HomeIDPoll = 20ms,
                                                               .Visitors = zwave::NewVisitors()});
  port->SetNetworkEvents(network->Events());
  in_addr ga{};
  inet_pton(AF_INET, gw.c_str(), &ga);
  std::vector<uint8_t> ip(4);
  std::memcpy(ip.data(), &ga, 4);
  Chan<Error> verdict(1);
  network->Init(1, ip, verdict);
  auto got = verdict.Recv();
  if (got.status == Chan<Error>::Status::kValue && *got.value) Fail(got.value->Message());
  const auto until = Clock::now() + 60s;
  while (network->Tree().Nodes().size() != static_cast<size_t>(nodes) + 1) {
    if (Clock::now() > until) Fail("the network's nodes were not listed");
    std::this_thread::sleep_for(20ms);
  }
  child.Expect("ready");
  (void)Measure(child, home, static_cast<uint64_t>(nodes) * 3, false);  // warm
  Figures f = Measure(child, home, frames, o.threads);
  network->Shutdown();
  port->SetNetworkEvents(nullptr);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--send") return Sender(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<double> rates = {100, 1000};
  uint64_t reports = 0;
  int runs = 3;
  std::string only;
  Options o;
  const char* usage =
      "usage: bench_report_hops [--rates 100,1000] [--reports N] [--nodes N] [--runs N] "
      "[--threads] [--store-only] [--only floor|path] [--gather MS] [--group-wait MS] "
      "[--group-reports N] [--cpu N]";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) Fail(usage);
      return std::string(argv[++i]);
    };
    if (a == "--rates") {
      rates.clear();
      std::stringstream s(next());
      for (std::string r; std::getline(s, r, ',');) rates.push_back(std::stod(r));
    } else if (a == "--reports") {
      reports = std::stoull(next());
    } else if (a == "--nodes") {
      o.nodes = std::stoi(next());
    } else if (a == "--runs") {
      runs = std::stoi(next());
    } else if (a == "--threads") {
      o.threads = true;
    } else if (a == "--store-only") {
      o.consumers = false;
    } else if (a == "--only") {
      only = next();
    } else if (a == "--gather") {
      o.gather = o.automation_gather = std::chrono::milliseconds(std::stoi(next()));
    } else if (a == "--group-wait") {
      o.grouping.Wait = std::chrono::milliseconds(std::stoi(next()));
    } else if (a == "--group-reports") {
      o.grouping.Reports = std::stoul(next());
    } else if (a == "--cpu") {
      const int cpu = std::stoi(next());
      if (::sched_getaffinity(0, sizeof g_sender_cpus, &g_sender_cpus) != 0) Fail("affinity");
      if (!CPU_ISSET(cpu, &g_sender_cpus) || CPU_COUNT(&g_sender_cpus) < 2)
        Fail("--cpu: a core of this program's set, and another for the sender");
      CPU_CLR(cpu, &g_sender_cpus);
      g_pin_sender = true;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) Fail("affinity");
    } else {
      Fail(usage);
    }
  }
  fmt::print(
      "groups of up to {} reports or {} ms; {} nodes; {} on the path's bus (gathering {} and {} "
      "ms); medians of {}\n",
      o.grouping.Reports,
      std::chrono::duration_cast<std::chrono::milliseconds>(o.grouping.Wait).count(), o.nodes,
      o.consumers ? "the daemon's consumers" : "the report store alone",
      std::chrono::duration_cast<std::chrono::milliseconds>(o.gather).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(o.automation_gather).count(), runs);
  fmt::print("{:>6} {:>6} {:>27} {:>14} {:>14}\n", "rate/s", "", "switches/report (vol+invol)",
             "CPU µs/report", "x floor");
  for (double rate : rates) {
    // 20 s of reports, at least 2,000 frames.
    const uint64_t frames =
        reports ? reports : std::max<uint64_t>(2000, static_cast<uint64_t>(rate * 20));
    std::vector<double> fv, fi, fc, pv, pi, pc;
    Figures last, last_floor;
    for (int r = 0; r < runs; ++r) {
      if (only != "path") {
        last_floor = Floor(rate, frames, o);
        fv.push_back(last_floor.all.vol);
        fi.push_back(last_floor.all.invol);
        fc.push_back(last_floor.all.cpu_us);
      }
      if (only != "floor") {
        last = Path(rate, frames, o);
        pv.push_back(last.all.vol);
        pi.push_back(last.all.invol);
        pc.push_back(last.all.cpu_us);
      }
    }
    double fs = 0, ps = 0;
    if (!fv.empty()) {
      fs = Median(fv) + Median(fi);
      fmt::print("{:>6} {:>6} {:>12.2f} ({:.2f}+{:.2f}) {:>14.1f}\n", rate, "floor", fs, Median(fv),
                 Median(fi), Median(fc));
    }
    if (!pv.empty()) {
      ps = Median(pv) + Median(pi);
      fmt::print("{:>6} {:>6} {:>12.2f} ({:.2f}+{:.2f}) {:>14.1f}", rate, "path", ps, Median(pv),
                 Median(pi), Median(pc));
      if (fs > 0) fmt::print(" {:>8.1f} / {:.1f}", ps / fs, Median(pc) / Median(fc));
      fmt::print("\n");
    }
    if (o.threads) {
      for (const auto* f : {&last_floor, &last}) {
        if (f->threads.empty()) continue;
        fmt::print("{:>13} {}\n", "", f == &last ? "path, by thread:" : "floor, by thread:");
        for (const auto& [name, c] : f->threads) {
          if (c.vol + c.invol < 0.005 && c.cpu_us < 0.05) continue;
          fmt::print("{:>13} {:<18} {:>6.2f}+{:<6.2f} {:>10.1f}\n", "", name, c.vol, c.invol,
                     c.cpu_us);
        }
      }
    }
  }
  return 0;
}
