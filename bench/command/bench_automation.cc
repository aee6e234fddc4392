// The automation engine's hot paths: one clock tick over 50 live macros of 5 triggers each
// (every trigger asked, none fires), and one device report from the report bus to the
// driver call of the macro it triggers (the worker's own thread in between), over the
// recording Z-Wave backend of the tests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "command/automation/factory.h"
#include "command/automation/manual_ticker.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "support/fake_zwave/fake_zwave.h"

namespace hubwarden::automation {
namespace {

// Drops each line, so the logger's own work is still timed but no output is. DoNotOptimize keeps
// the compiler from treating the line as unused.
class NullWriter : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

// The worker with its factory, buses and one lamp. Members are initialized in the order declared,
// so logger must stay above events_bus, which is built from it.
struct Engine {
  std::shared_ptr<hubwarden::testing::FakeZWave> zwave =
      std::make_shared<hubwarden::testing::FakeZWave>();
  std::shared_ptr<driver::Manager> manager = std::make_shared<driver::Manager>();
  log::LoggerPtr logger = log::NewLogfmt(std::make_shared<NullWriter>());
  std::shared_ptr<events::Bus> events_bus = std::make_shared<events::Bus>(logger);
  std::shared_ptr<bus::Bus> reports = std::make_shared<bus::Bus>();
  std::shared_ptr<Factory> factory;
  std::shared_ptr<Thread> worker;
  std::shared_ptr<core::Device> lamp = std::make_shared<core::Device>();

  Engine() {
    manager->ZWave = zwave;
    factory = NewFactory(logger, manager, nullptr, nullptr, nullptr, nullptr);
    ThreadOptions options;
    options.Ticker = ManualTicker();
    worker = std::make_shared<Thread>(logger, factory, events_bus, options);
    lamp->Metadata = std::make_shared<core::Metadata>();
    lamp->Metadata->ZWave = std::make_shared<core::ZWaveMetadata>();
    // Node 5 and channel 1 must match the ids in the report of BM_ReportToDriverCall; otherwise
    // its wait for the driver call would not end.
    lamp->Metadata->ZWave->DeviceID = 5;
    lamp->Metadata->ZWave->ChannelID = 1;
  }
  // BM_ReportToDriverCall has already stopped the worker by then, so Stop must accept a second
  // call.
  ~Engine() { worker->Stop(); }

  std::shared_ptr<core::MacroTrigger> Trigger(int64_t id, std::string event, std::string value) {
    auto t = std::make_shared<core::MacroTrigger>();
    t->ID = id;
    t->Event = std::move(event);
    t->Predicate = "eq";
    t->Value = std::move(value);
    return t;
  }
  // Adds an active macro with four triggers, or five if with_time is set. Its action switches on
  // the same lamp that its triggers watch.
  void Add(int64_t id, bool with_time) {
    core::Macro m;
    m.ID = id;
    m.Name = "macro";
    m.Active = true;
    auto sw = Trigger(1, "switch", "ON");
    sw->Device = lamp;
    auto motion = Trigger(2, "motion", "true");
    motion->Device = lamp;
    motion->Duration = std::chrono::seconds(30);
    m.Triggers = {sw, motion, Trigger(3, "battery", "10"), Trigger(4, "firstUserEnterSite", "")};
    if (with_time) {
      auto time = Trigger(5, "time", "");
      auto never = std::make_shared<core::Schedule>();  // no weekday: never inside
      time->Schedules = {never};
      m.Triggers.push_back(time);
    }
    auto action = std::make_shared<core::MacroAction>();
    action->ID = 1;
    action->Scene = std::make_shared<core::Scene>();
    auto on = std::make_shared<core::SceneComponent>();
    on->Device = lamp;
    on->Function = "switchOn";
    action->Scene->Components = {on};
    m.Actions = {action};
    (void)worker->AddMacro(Ctx(), m);
  }
};

void BM_TickOver50Macros(benchmark::State& state) {
  Engine e;
  for (int i = 1; i <= 50; ++i) e.Add(i, true);
  // Raised before each tick, so every tick is one second later than the last, from 1700000001 on.
  int64_t s = 1700000000;
  for (auto _ : state) e.worker->HandleTick(Ctx(), Time::Unix(++s));
  state.counters["triggers"] = 250;
}
BENCHMARK(BM_TickOver50Macros);

void BM_ReportToDriverCall(benchmark::State& state) {
  Engine e;
  e.Add(1, false);
  // Guards calls, which the driver hook raises while this thread waits for it.
  std::mutex mu;
  std::condition_variable cv;
  int64_t calls = 0;
  // The hook holds references to mu, cv and calls, which are destroyed before e. The worker must
  // therefore have ended before this function returns.
  e.zwave->OnCall([&](const hubwarden::testing::FakeCall& c) {
    if (c.op != "Switch.On") return;
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  auto unregister = e.reports->Register(e.worker);
  auto run = std::async(std::launch::async, [&] { return e.worker->Run(); });
  auto report = std::make_shared<ostrelpb::DeviceReport>();
  report->mutable_metadata()->mutable_zwave()->set_node_id(5);
  report->mutable_metadata()->mutable_zwave()->set_endpoint_id(1);
  report->mutable_switch_()->set_value(ostrelpb::SWITCH_ON);
  int64_t want = 0;
  // One report is under way at a time: the n-th pass waits for the n-th call. The predicate is
  // checked under the lock, so a call that comes before the wait is not missed.
  for (auto _ : state) {
    e.reports->Emit(report);
    ++want;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls >= want; });
    // Keeps the record of calls from growing with the iterations.
    e.zwave->ClearCalls();
  }
  // First cut the worker off from the bus, then stop it, then wait for Run to return.
  unregister();
  e.worker->Stop();
  (void)run.get();
}
// This thread mostly sleeps in the wait, so its own CPU time would leave out the worker's part.
BENCHMARK(BM_ReportToDriverCall)->UseRealTime();

}  // namespace
}  // namespace hubwarden::automation
