// The local gRPC API in-process over the recording Z-Wave backend: a unary SwitchOn through
// the whole chain (stub, server wrapper, command layer, manager, class driver, the device's
// report on the bus), reports delivered to two subscribers, and the process's resident
// memory and threads idle and with 5 open streams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "front/rpc/runtime.h"
#include "front/rpc/server.h"
#include "ostrelpb/reports.grpc.pb.h"
#include "ostrelpb/switch.grpc.pb.h"
#include "support/fake_zwave/fake_zwave.h"

namespace {

using namespace hubwarden;

// One server on 127.0.0.1 with a port of its own, the handler over the fake backend.
struct Api {
  Api() {
    zwave = std::make_shared<testing::FakeZWave>();
    reports = std::make_shared<bus::Bus>();
    zwave->SetEmitter(reports);
    auto manager = std::make_shared<driver::Manager>();
    manager->ZWave = zwave;
    auto events = std::make_shared<events::Bus>(log::Silent());
    auto handler = std::make_shared<commands::Handler>();
    handler->Manager = manager;
    handler->Events = events;
    server =
        rpc::NewServer(log::Silent(), "127.0.0.1:0", manager, handler, reports, events, nullptr);
    thread = std::thread([this] { (void)server->Run(); });
    while (server->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                  grpc::InsecureChannelCredentials());
  }
  ~Api() {
    server->Stop();
    thread.join();
  }
  std::shared_ptr<testing::FakeZWave> zwave;
  std::shared_ptr<bus::Bus> reports;
  std::shared_ptr<rpc::Server> server;
  std::thread thread;
  std::shared_ptr<grpc::Channel> channel;
};

ostrelpb::SwitchRequest Request() {
  ostrelpb::SwitchRequest req;
  req.mutable_metadata()->mutable_zwave()->set_node_id(5);
  return req;
}

class NullWriter : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    last.assign(line);
    return {};
  }
  std::string last;
};

// A call's log record through the daemon's logger (with its caller pair), made by the
// server's appends (0) and, as the yardstick, by the logger's formatted form (1); the two
// lines are the same bytes.
void BM_CallRecord(benchmark::State& state) {
  auto writer = std::make_shared<NullWriter>();
  auto logger = log::NewLogfmt(writer);
  const std::string method = "/serverpb.UserService/List";
  const auto took = std::chrono::nanoseconds(123456);
  const Error none;
  auto formatted = [&] {
    logger->Printf("RPC, method={},duration={},error={}", method, FormatDuration(took), none);
  };
  auto appended = [&] { rpc::LogCall(*logger, method, took, none); };
  formatted();
  std::string want = writer->last.substr(writer->last.find(" msg="));
  appended();
  if (writer->last.substr(writer->last.find(" msg=")) != want) state.SkipWithError("lines differ");
  for (auto _ : state) state.range(0) == 0 ? appended() : formatted();
}
BENCHMARK(BM_CallRecord)->Arg(0)->Arg(1);

// What the wrapper of every method adds to a call that does nothing: its Ctx and the watch
// that cancels it, the call's log record through the daemon's logger, the metric's sample
// and the status.
void BM_CallWrapper(benchmark::State& state) {
  rpc::Runtime rt;
  rt.Logger = log::NewLogfmt(std::make_shared<NullWriter>());
  grpc::ServerContext sc;
  for (auto _ : state) {
    auto status = rt.Call(&sc, "/ostrelpb.Info/Info", false, [](const Ctx&) { return Error(); });
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_CallWrapper);

void BM_SwitchOnThroughTheApi(benchmark::State& state) {
  Api api;
  auto stub = ostrelpb::Switch::NewStub(api.channel);
  auto req = Request();
  for (auto _ : state) {
    grpc::ClientContext c;
    ostrelpb::SwitchResponse resp;
    if (!stub->SwitchOn(&c, req, &resp).ok()) state.SkipWithError("SwitchOn failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwitchOnThroughTheApi)->UseRealTime();

// One subscriber that counts what it reads until its call ends.
struct Subscriber {
  explicit Subscriber(const std::shared_ptr<grpc::Channel>& ch)
      : stub(ostrelpb::Reports::NewStub(ch)),
        stream(stub->Subscribe(&ctx, ostrelpb::ReportRequest())) {
    reader = std::thread([this] {
      ostrelpb::DeviceReport r;
      while (stream->Read(&r)) ++got;
    });
  }
  ~Subscriber() {
    ctx.TryCancel();
    reader.join();
    (void)stream->Finish();
  }
  std::unique_ptr<ostrelpb::Reports::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<ostrelpb::DeviceReport>> stream;
  std::atomic<int64_t> got{0};
  std::thread reader;
};

void BM_ReportsToTwoSubscribers(benchmark::State& state) {
  Api api;
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < 2; ++i) subs.push_back(std::make_unique<Subscriber>(api.channel));
  // Until both are registered.
  auto report = testing::FakeZWave::Report(
      5, 0, [](ostrelpb::DeviceReport& r) { r.mutable_switch_()->set_value(ostrelpb::SWITCH_ON); });
  while (subs[0]->got == 0 || subs[1]->got == 0) {
    api.zwave->Emit(report);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first reports drain
  const int64_t batch = 64;  // below the per-call queue, so a burst never overflows
  for (auto _ : state) {
    int64_t base0 = subs[0]->got, base1 = subs[1]->got;
    for (int64_t i = 0; i < batch; ++i) api.zwave->Emit(report);
    while (subs[0]->got < base0 + batch || subs[1]->got < base1 + batch) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["reports_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReportsToTwoSubscribers)->UseRealTime();

// VmRSS (kB) and Threads of this process.
std::pair<double, double> Footprint() {
  std::ifstream f("/proc/self/status");
  std::string key;
  double rss = 0, threads = 0;
  while (f >> key) {
    if (key == "VmRSS:") f >> rss;
    if (key == "Threads:") f >> threads;
  }
  return {rss, threads};
}

void BM_Footprint(benchmark::State& state) {
  for (auto _ : state) {
    Api api;
    {
      auto stub = ostrelpb::Switch::NewStub(api.channel);
      grpc::ClientContext c;
      ostrelpb::SwitchResponse resp;
      (void)stub->SwitchOn(&c, Request(), &resp);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [rss_idle, threads_idle] = Footprint();
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < 5; ++i) subs.push_back(std::make_unique<Subscriber>(api.channel));
    while (true) {
      api.zwave->Emit(testing::FakeZWave::Report(5, 0, nullptr));
      bool all = true;
      for (const auto& s : subs) all = all && s->got > 0;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [rss_open, threads_open] = Footprint();
    state.counters["rss_idle_kB"] = rss_idle;
    state.counters["threads_idle"] = threads_idle;
    state.counters["rss_5_streams_kB"] = rss_open;
    state.counters["threads_5_streams"] = threads_open;
  }
}
BENCHMARK(BM_Footprint)->Iterations(1)->UseRealTime();

}  // namespace
