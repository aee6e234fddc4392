/*
 * Stands in for a Z-Wave backend in tests: calls on it and on the class drivers it hands out are
 * recorded, then answered with injected errors, canned values or scripted streams. The class
 * drivers come from the resolvers, share ownership of the backend and record before anything else,
 * so an injected failure stops them before they read canned data or emit a report. One mutex
 * guards the backend's state, and one condition variable wakes both tests that wait for a call
 * count and streams that are held. Hooks and the emitter run outside that lock, so they can call
 * back into the fake.
 */
#include "support/fake_zwave/fake_zwave.h"

#include <algorithm>
#include <utility>

#include "base/io.h"
#include "base/text.h"
#include "ostrelpb/level.pb.h"
#include "ostrelpb/switch.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "util/color/color.h"

namespace hubwarden::testing {

namespace {

using driver::MetadataPtr;
using driver::Ptr;
using std::chrono::nanoseconds;

std::string Text(nanoseconds d) { return FormatDuration(d); }
// Takes int32_t and the protobuf enums alike, so modes, types and units are recorded by number and
// not by name.
std::string Text(int64_t v) { return std::to_string(v); }
// The single-line form, so a whole message fits into one recorded argument.
std::string Text(const google::protobuf::Message& m) { return m.ShortDebugString(); }

// The base of every fake class driver: its device and the backend that records.
class FakeClass {
 public:
  FakeClass(std::shared_ptr<FakeZWave> zw, MetadataPtr md, const char* cls)
      : zw_(std::move(zw)), md_(std::move(md)), cls_(cls) {}

 protected:
  // Joins class and method: "Switch" and "On" give "Switch.On", which is the key that Fail,
  // FailOnce, Count and WaitForCount expect for this call.
  Error Rec(const char* op, std::vector<std::string> args = {}) {
    return zw_->Record(std::string(cls_) + "." + op, md_, std::move(args));
  }
  // A fresh copy on each call, so a value the test sets later is seen by drivers that were
  // resolved earlier.
  FakeZWave::Canned Canned() const { return zw_->Results(); }
  void Answer(const std::function<void(ostrelpb::DeviceReport&)>& fill) { zw_->Answer(md_, fill); }

  // Shared ownership keeps the backend alive for as long as the code under test holds a driver.
  std::shared_ptr<FakeZWave> zw_;
  MetadataPtr md_;
  // Not copied, so the text must outlive the driver; the resolvers pass string literals.
  const char* cls_;
};

class FakeSwitch final : public driver::Switch, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Off(const Ctx&) override { return Turn(false); }
  Error On(const Ctx&) override { return Turn(true); }

 private:
  // On success it emits a report of the new state, as a device would. Hooks run inside Rec, so
  // they see the call before the report goes out; after an injected failure there is no report.
  Error Turn(bool on) {
    if (Error err = Rec(on ? "On" : "Off")) return err;
    Answer([on](ostrelpb::DeviceReport& r) {
      r.mutable_switch_()->set_value(on ? ostrelpb::SWITCH_ON : ostrelpb::SWITCH_OFF);
    });
    return {};
  }
};

class FakeLevel final : public driver::Level, FakeClass {
 public:
  using FakeClass::FakeClass;
  // Dimming calls only record their two durations as text; unlike Set they emit no report.
  Error Decrease(const Ctx&, nanoseconds dim, nanoseconds down) override {
    return Rec("Decrease", {Text(dim), Text(down)});
  }
  Error Down(const Ctx&, nanoseconds dim, nanoseconds down) override {
    return Rec("Down", {Text(dim), Text(down)});
  }
  Result<int32_t> Get(const Ctx&) override {
    if (Error err = Rec("Get")) return Fail(err);
    return Canned().level;
  }
  Result<int32_t> GetStep(const Ctx&) override {
    if (Error err = Rec("GetStep")) return Fail(err);
    return Canned().step;
  }
  Error Increase(const Ctx&, nanoseconds dim, nanoseconds down) override {
    return Rec("Increase", {Text(dim), Text(down)});
  }
  Error Off(const Ctx&) override { return Rec("Off"); }
  Error On(const Ctx&) override { return Rec("On"); }
  // The report carries the new level, but the canned level stays: after SetLevel(10), Set(50)
  // reports 50 and Get still answers 10. The range isn't checked.
  Error Set(const Ctx&, int32_t level) override {
    if (Error err = Rec("Set", {Text(level)})) return err;
    Answer([level](ostrelpb::DeviceReport& r) { r.mutable_level()->set_value(level); });
    return {};
  }
  Error Up(const Ctx&, nanoseconds dim, nanoseconds down) override {
    return Rec("Up", {Text(dim), Text(down)});
  }
};

class FakeColor final : public driver::Color, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Set(const Ctx&, const color::Color& c, nanoseconds duration) override {
    return Rec("Set", {c.String(), Text(duration)});
  }
};

class FakeBattery final : public driver::Battery, FakeClass {
 public:
  using FakeClass::FakeClass;
  Result<int32_t> Get(const Ctx&) override {
    if (Error err = Rec("Get")) return Fail(err);
    return Canned().battery;
  }
};

// Serves driver interfaces whose one method to implement is Get. The instances share the canned
// reading with FakeTemperature and are told apart only by the class name in the record.
template <typename Base>
class FakeReading final : public Base, FakeClass {
 public:
  using FakeClass::FakeClass;
  Result<driver::Reading> Get(const Ctx&) override {
    if (Error err = Rec("Get")) return Fail(err);
    return Canned().reading;
  }
};

class FakeTemperature final : public driver::Temperature, FakeClass {
 public:
  using FakeClass::FakeClass;
  Result<driver::Reading> Get(const Ctx&) override {
    if (Error err = Rec("Get")) return Fail(err);
    return Canned().reading;
  }
  // Answers the same canned reading as Get; a test tells the two apart by the op,
  // "Temperature.Refresh" or "Temperature.Get".
  Result<driver::Reading> Refresh(const Ctx&) override {
    if (Error err = Rec("Refresh")) return Fail(err);
    return Canned().reading;
  }
};

class FakeMeter final : public driver::Meter, FakeClass {
 public:
  using FakeClass::FakeClass;
  // The unit is recorded but doesn't select anything: the same canned report comes back for each
  // unit, as a new copy the caller may change.
  Result<Ptr<ostrelpb::MeterReport>> Get(const Ctx&, ostrelpb::Unit unit) override {
    if (Error err = Rec("Get", {Text(unit)})) return Fail(err);
    return std::make_shared<ostrelpb::MeterReport>(Canned().meter);
  }
  Error Reset(const Ctx&) override { return Rec("Reset"); }
};

class FakeLock final : public driver::Lock, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Set(const Ctx&, ostrelpb::LockMode mode) override { return Rec("Set", {Text(mode)}); }
};

class FakeGate final : public driver::Gate, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Close(const Ctx&) override { return Rec("Close"); }
  Error Cycle(const Ctx&) override { return Rec("Cycle"); }
  Error Open(const Ctx&) override { return Rec("Open"); }
};

class FakeRollerShutter final : public driver::RollerShutter, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Close(const Ctx&) override { return Rec("Close"); }
  Error Open(const Ctx&) override { return Rec("Open"); }
  Error Set(const Ctx&, int32_t level) override { return Rec("Set", {Text(level)}); }
};

class FakeRemote final : public driver::Remote, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error Down(const Ctx&, int32_t key) override { return Rec("Down", {Text(key)}); }
  Error Up(const Ctx&, int32_t key) override { return Rec("Up", {Text(key)}); }
};

class FakeNudgle final : public driver::Nudgle, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error SetSensitivity(const Ctx&, int32_t s) override { return Rec("SetSensitivity", {Text(s)}); }
};

class FakeConfiguration final : public driver::Configuration, FakeClass {
 public:
  using FakeClass::FakeClass;
  // The parameter number is only recorded; the one canned value answers for all parameters.
  Result<Ptr<ostrelpb::ConfigurationValue>> Get(const Ctx&, int32_t parameter) override {
    if (Error err = Rec("Get", {Text(parameter)})) return Fail(err);
    return std::make_shared<ostrelpb::ConfigurationValue>(Canned().config_value);
  }
  Result<std::vector<Ptr<ostrelpb::ConfigurationOption>>> List(const Ctx&) override {
    if (Error err = Rec("List")) return Fail(err);
    std::vector<Ptr<ostrelpb::ConfigurationOption>> out;
    // Binding the loop to a member of the temporary keeps the whole Canned copy alive until the
    // loop ends.
    for (const auto& o : Canned().config_options) {
      out.push_back(std::make_shared<ostrelpb::ConfigurationOption>(o));
    }
    return out;
  }
  // Records only. A later Get still answers what SetConfigurationValue stored, not this value.
  Error Set(const Ctx&, int32_t parameter, const ostrelpb::ConfigurationValue& value) override {
    return Rec("Set", {Text(parameter), Text(value)});
  }
};

class FakeSiren final : public driver::Siren, FakeClass {
 public:
  using FakeClass::FakeClass;
  Result<Ptr<ostrelpb::SirenTone>> GetDefaultTone() override {
    if (Error err = Rec("GetDefaultTone")) return Fail(err);
    // Taken once, so the tone list and the default index come from the same moment even if
    // SetTones runs in between.
    auto c = Canned();
    for (const auto& t : c.tones) {
      if (t.index() == c.default_tone) return std::make_shared<ostrelpb::SirenTone>(t);
    }
    // No listed tone has the default index, so the answer carries the index alone: tones 1 and 2
    // with default 5 give a tone with index 5 and no other field set.
    auto t = std::make_shared<ostrelpb::SirenTone>();
    t->set_index(c.default_tone);
    return t;
  }
  Result<std::vector<Ptr<ostrelpb::SirenTone>>> GetTones() override {
    if (Error err = Rec("GetTones")) return Fail(err);
    std::vector<Ptr<ostrelpb::SirenTone>> out;
    for (const auto& t : Canned().tones) out.push_back(std::make_shared<ostrelpb::SirenTone>(t));
    return out;
  }
  Result<int32_t> GetVolume() override {
    if (Error err = Rec("GetVolume")) return Fail(err);
    return Canned().volume;
  }
  Error PlayDefaultTone() override { return Rec("PlayDefaultTone"); }
  Error PlayTone(const ostrelpb::SirenTone& tone) override {
    return Rec("PlayTone", {Text(tone.index())});
  }
  // Doesn't move the canned default, so GetDefaultTone goes on answering what SetTones stored.
  Error SetDefaultTone(const ostrelpb::SirenTone& tone) override {
    return Rec("SetDefaultTone", {Text(tone.index())});
  }
  Error SetVolume(int32_t volume) override { return Rec("SetVolume", {Text(volume)}); }
};

class FakeThermostat final : public driver::Thermostat, FakeClass {
 public:
  using FakeClass::FakeClass;
  Error FanModeSet(const Ctx&, ostrelpb::ThermostatFanMode mode) override {
    return Rec("FanModeSet", {Text(mode)});
  }
  Error ModeSet(const Ctx&, ostrelpb::ThermostatMode mode) override {
    return Rec("ModeSet", {Text(mode)});
  }
  Result<std::vector<ostrelpb::ThermostatMode>> ModeSupGet(const Ctx&) override {
    if (Error err = Rec("ModeSupGet")) return Fail(err);
    return Canned().modes;
  }
  Error SetpointSet(const Ctx&, ostrelpb::ThermostatSetpointType type,
                    const ostrelpb::ThermostatSetpoint& setpoint) override {
    return Rec("SetpointSet", {Text(type), Text(setpoint)});
  }
};

// A scripted status stream: the statuses, then the end; Recv waits while the fake holds.
template <typename Status>
class FakeStream final : public driver::StreamClient<Status> {
 public:
  FakeStream(std::shared_ptr<FakeZWave> zw, FakeZWave::Script<Status> script)
      : zw_(std::move(zw)), script_(std::move(script)) {}
  // Dropping a stream without closing it still lowers the open count.
  ~FakeStream() override { (void)Close(); }
  Error Close() override {
    std::lock_guard l(mu_);
    // Close may be called again, and the destructor always does so; the flag makes sure the
    // backend counts the stream down once only.
    if (!closed_) {
      closed_ = true;
      // Takes the backend's lock while this stream's lock is held. Keep that order: backend code
      // that called into a stream under its own lock could deadlock.
      zw_->StreamClosed();
    }
    return {};
  }
  Result<Ptr<Status>> Recv(const Ctx& ctx) override {
    // Waits before taking mu_, so that Close isn't blocked by a Recv that is being held.
    if (Error err = zw_->WaitWhileHeld(ctx)) return Fail(err);
    std::lock_guard l(mu_);
    if (closed_) return Fail(Error("stream closed"));
    // A closed stream fails even if statuses are left. Once the script runs dry, each further Recv
    // gives the same end: the scripted error, or ErrEOF if none was set.
    if (script_.statuses.empty()) return Fail(script_.end ? script_.end : ErrEOF);
    auto s = std::make_shared<Status>(std::move(script_.statuses.front()));
    script_.statuses.pop_front();
    return s;
  }

 private:
  std::shared_ptr<FakeZWave> zw_;
  std::mutex mu_;
  FakeZWave::Script<Status> script_;
  bool closed_ = false;
};

}  // namespace

// --- recording ---

Error FakeZWave::Record(std::string op, const MetadataPtr& md, std::vector<std::string> args) {
  // Backend calls have no device and pass null metadata, which is recorded as an empty string.
  FakeCall call{std::move(op), md ? md->String() : std::string(), std::move(args)};
  Error err;
  std::vector<std::function<void(const FakeCall&)>> hooks;
  {
    std::lock_guard l(mu_);
    calls_.push_back(call);
    // A one-time failure wins over a lasting one and is used up: with FailOnce(op, A) and Fail(op,
    // B), the first call gets A and later calls get B.
    if (auto it = once_.find(call.op); it != once_.end()) {
      err = it->second;
      once_.erase(it);
    } else if (auto f = failures_.find(call.op); f != failures_.end()) {
      err = f->second;
    }
    // Copied so the hooks can run after the lock is released; a hook may then read the record, add
    // failures or make further calls.
    hooks = hooks_;
  }
  // Wakes WaitForCount before the hooks run, so a waiting test may go on while a hook is still
  // busy. The result is already chosen too: a Fail set inside a hook counts from the next call.
  cv_.notify_all();
  for (const auto& h : hooks) h(call);
  return err;
}

std::vector<FakeCall> FakeZWave::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> FakeZWave::Ops() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

// Matches the whole op: "Switch" counts how often the driver was resolved, while "Switch.On"
// counts the calls on it.
size_t FakeZWave::Count(std::string_view op) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const FakeCall& c) { return c.op == op; }));
}

// Failures, hooks and canned results stay. Counts start again from zero, which also matters to a
// WaitForCount in progress.
void FakeZWave::ClearCalls() {
  std::lock_guard l(mu_);
  calls_.clear();
}

// Returns true at once if the count has already been reached, counting from the last ClearCalls,
// and false if the timeout passes first.
bool FakeZWave::WaitForCount(std::string_view op, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    // Counts here instead of calling Count, which would take the lock that the wait already holds.
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const FakeCall& c) { return c.op == op; })) >= n;
  });
}

void FakeZWave::Fail(const std::string& op, Error err) {
  std::lock_guard l(mu_);
  failures_[op] = std::move(err);
}

// Holds one error per op: a second FailOnce before the call replaces the first and doesn't queue
// behind it.
void FakeZWave::FailOnce(const std::string& op, Error err) {
  std::lock_guard l(mu_);
  once_[op] = std::move(err);
}

// Makes absent classes resolvable again as well; canned results, scripts and hooks are left alone.
void FakeZWave::ClearFailures() {
  std::lock_guard l(mu_);
  failures_.clear();
  once_.clear();
  absent_.clear();
}

// Takes the resolver's name, such as "Siren". It affects later resolutions only; drivers already
// handed out keep working.
void FakeZWave::Absent(const std::string& cls) {
  std::lock_guard l(mu_);
  absent_.insert(cls);
}

// Hooks add up and run in the order they were added, on the thread that makes the call.
void FakeZWave::OnCall(std::function<void(const FakeCall&)> fn) {
  std::lock_guard l(mu_);
  hooks_.push_back(std::move(fn));
}

// --- results ---

#define HW_FAKE_SETTER(name, type, field) \
  void FakeZWave::name(type v) {          \
    std::lock_guard l(mu_);               \
    canned_.field = std::move(v);         \
  }
HW_FAKE_SETTER(SetLevel, int32_t, level)
HW_FAKE_SETTER(SetStep, int32_t, step)
HW_FAKE_SETTER(SetBattery, int32_t, battery)
HW_FAKE_SETTER(SetReading, driver::Reading, reading)
HW_FAKE_SETTER(SetModes, std::vector<ostrelpb::ThermostatMode>, modes)
HW_FAKE_SETTER(SetConfigurationOptions, std::vector<ostrelpb::ConfigurationOption>, config_options)
HW_FAKE_SETTER(SetVolume, int32_t, volume)
HW_FAKE_SETTER(SetDevices, std::vector<ostrelpb::Device>, devices)
HW_FAKE_SETTER(SetNodes, std::vector<ostrelpb::ZWaveNode>, nodes)
HW_FAKE_SETTER(SetEntries, std::vector<ostrelpb::ZWaveProvisioningEntry>, entries)
HW_FAKE_SETTER(SetNotificationItems, std::vector<int32_t>, items)
#undef HW_FAKE_SETTER

void FakeZWave::SetMeterReport(const ostrelpb::MeterReport& report) {
  std::lock_guard l(mu_);
  canned_.meter = report;
}

void FakeZWave::SetConfigurationValue(const ostrelpb::ConfigurationValue& value) {
  std::lock_guard l(mu_);
  canned_.config_value = value;
}

void FakeZWave::SetTones(std::vector<ostrelpb::SirenTone> tones, int32_t default_index) {
  std::lock_guard l(mu_);
  canned_.tones = std::move(tones);
  canned_.default_tone = default_index;
}

FakeZWave::Canned FakeZWave::Results() const {
  std::lock_guard l(mu_);
  return canned_;
}

// --- reports ---

void FakeZWave::SetEmitter(std::shared_ptr<bus::Emitter> emitter) {
  std::lock_guard l(mu_);
  emitter_ = std::move(emitter);
}

// The emitter is copied under the lock and used outside it, so receivers can call the fake, and
// replacing the emitter meanwhile can't destroy it in mid-call. Without an emitter the report is
// dropped.
void FakeZWave::Emit(const ostrelpb::DeviceReport& report) {
  std::shared_ptr<bus::Emitter> e;
  {
    std::lock_guard l(mu_);
    e = emitter_;
  }
  if (e) e->Emit(std::make_shared<const ostrelpb::DeviceReport>(report));
}

ostrelpb::DeviceReport FakeZWave::Report(int32_t node, int32_t endpoint,
                                         const std::function<void(ostrelpb::DeviceReport&)>& fill) {
  ostrelpb::DeviceReport r;
  r.mutable_metadata()->mutable_zwave()->set_node_id(node);
  r.mutable_metadata()->mutable_zwave()->set_endpoint_id(endpoint);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the count into whole seconds and the rest: 1500000000 ns becomes 1 second and 500000000
  // nanos.
  r.mutable_timestamp()->set_seconds(ns / 1000000000);
  r.mutable_timestamp()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  // Runs last, so a test can overwrite the address or the timestamp as well as add the value.
  if (fill) fill(r);
  return r;
}

void FakeZWave::Answer(const MetadataPtr& md,
                       const std::function<void(ostrelpb::DeviceReport&)>& fill) {
  // Without a Z-Wave address there is no device to report for, so nothing is emitted.
  if (!md || !md->ZWave) return;
  Emit(Report(md->ZWave->DeviceID, md->ZWave->ChannelID, fill));
}

// --- streams ---

void FakeZWave::ScriptInclude(std::vector<ostrelpb::ZWaveIncludeStatus> s, Error end) {
  // Replaces the whole script for the next Include. A stream that is already open keeps its own
  // statuses, because OpenStream moved them out.
  std::lock_guard l(mu_);
  include_ = {{s.begin(), s.end()}, std::move(end)};
}
void FakeZWave::ScriptExclude(std::vector<ostrelpb::ZWaveExcludeStatus> s, Error end) {
  std::lock_guard l(mu_);
  exclude_ = {{s.begin(), s.end()}, std::move(end)};
}
void FakeZWave::ScriptUpdate(std::vector<ostrelpb::ZWaveUpdateStatus> s, Error end) {
  std::lock_guard l(mu_);
  update_ = {{s.begin(), s.end()}, std::move(end)};
}
void FakeZWave::ScriptHealthCheck(std::vector<ostrelpb::ZWaveHealthCheckStatus> s, Error end) {
  std::lock_guard l(mu_);
  health_ = {{s.begin(), s.end()}, std::move(end)};
}

// Stops Recv only; calls, hooks and the opening of streams go on as usual.
void FakeZWave::Hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeZWave::Release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

Error FakeZWave::WaitWhileHeld(const Ctx& ctx) {
  // Registered before the lock: a context that has ended runs the function at once.
  auto done = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    // Taking and dropping the lock just before this means a waiter is either asleep or has yet to
    // check the context. Without that, the wake could fall between its check and its sleep and be
    // lost.
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !held_ || ctx.Done(); });
  // While nothing is held, the result is success even if the context has ended, so scripted
  // statuses can still be read.
  return held_ ? ctx.Err() : Error();
}

void FakeZWave::StreamClosed() {
  {
    std::lock_guard l(mu_);
    --open_streams_;
  }
  cv_.notify_all();
}

// Lets a test check that the code under test gave back each stream it opened.
int FakeZWave::OpenStreams() const {
  std::lock_guard l(mu_);
  return open_streams_;
}

// No value leaves the future of a later Reset pending, an empty Error completes it with success,
// and any other error completes it with that error.
void FakeZWave::ScriptReset(std::optional<Error> result) {
  std::lock_guard l(mu_);
  reset_ = std::move(result);
}

template <typename Status>
Result<Ptr<driver::StreamClient<Status>>> FakeZWave::OpenStream(std::string op,
                                                                std::vector<std::string> args,
                                                                Script<Status>& script) {
  // An injected failure returns before the script is touched, so the next successful open still
  // gets it, and nothing is added to the open count.
  if (Error err = Record(std::move(op), nullptr, std::move(args))) return hubwarden::Fail(err);
  Script<Status> taken;
  {
    std::lock_guard l(mu_);
    taken = std::move(script);
    // A script serves one stream: opening again without a new script gives a stream that ends at
    // once with ErrEOF.
    script = {};
    ++open_streams_;
  }
  // The fake must itself be owned by a shared_ptr; otherwise shared_from_this throws.
  return std::make_shared<FakeStream<Status>>(shared_from_this(), std::move(taken));
}

// --- resolvers ---

template <typename T>
Result<Ptr<T>> FakeZWave::Resolve(const char* cls, const MetadataPtr& md) {
  // Recorded under the bare class name, so Fail("Switch", err) breaks the resolution and
  // Fail("Switch.On", err) the later call.
  if (Error err = Record(cls, md)) return hubwarden::Fail(err);
  {
    std::lock_guard l(mu_);
    // An absent class gives a null pointer without an error, which a caller can tell apart from a
    // failed resolution.
    if (absent_.contains(cls)) return Ptr<T>();
  }
  // A new object each time, which is harmless because the state lives in the backend.
  return std::make_shared<T>(shared_from_this(), md, cls);
}

#define HW_FAKE_RESOLVER(cls, impl)                                \
  Result<Ptr<driver::cls>> FakeZWave::cls(const MetadataPtr& md) { \
    auto r = Resolve<impl>(#cls, md);                              \
    if (!r) return hubwarden::Fail(r.error());                     \
    return Ptr<driver::cls>(*r);                                   \
  }
HW_FAKE_RESOLVER(Battery, FakeBattery)
HW_FAKE_RESOLVER(CarbonMonoxide, FakeReading<driver::CarbonMonoxide>)
HW_FAKE_RESOLVER(Color, FakeColor)
HW_FAKE_RESOLVER(Configuration, FakeConfiguration)
HW_FAKE_RESOLVER(Gate, FakeGate)
HW_FAKE_RESOLVER(Level, FakeLevel)
HW_FAKE_RESOLVER(Lock, FakeLock)
HW_FAKE_RESOLVER(Meter, FakeMeter)
HW_FAKE_RESOLVER(Remote, FakeRemote)
HW_FAKE_RESOLVER(RollerShutter, FakeRollerShutter)
HW_FAKE_RESOLVER(Siren, FakeSiren)
HW_FAKE_RESOLVER(Switch, FakeSwitch)
HW_FAKE_RESOLVER(Nudgle, FakeNudgle)
HW_FAKE_RESOLVER(Temperature, FakeTemperature)
HW_FAKE_RESOLVER(Thermostat, FakeThermostat)
HW_FAKE_RESOLVER(Ultraviolet, FakeReading<driver::Ultraviolet>)
#undef HW_FAKE_RESOLVER

// --- backend ---

Error FakeZWave::Abort(const Ctx&) { return Record("Abort", nullptr); }

// The arguments are the key followed by one text per info; a null entry becomes "<nil>", so the
// positions still match the input.
Error FakeZWave::AddEntry(const Ctx&, std::string_view dsk,
                          const std::vector<Ptr<ostrelpb::ZWaveProvisioningInfo>>& info) {
  std::vector<std::string> args{std::string(dsk)};
  for (const auto& i : info) args.push_back(i ? Text(*i) : "<nil>");
  return Record("AddEntry", nullptr, std::move(args));
}

Result<std::vector<driver::Owned<ostrelpb::Device>>> FakeZWave::Devices(const Ctx&) {
  if (Error err = Record("Devices", nullptr)) return hubwarden::Fail(err);
  std::vector<driver::Owned<ostrelpb::Device>> out;
  for (const auto& d : Results().devices) out.push_back(std::make_unique<ostrelpb::Device>(d));
  return out;
}

Result<Ptr<driver::ZWaveExcludeClient>> FakeZWave::Exclude(const Ctx&) {
  return OpenStream("Exclude", {}, exclude_);
}

Result<Ptr<driver::ZWaveHealthCheckClient>> FakeZWave::HealthCheck(const Ctx&) {
  return OpenStream("HealthCheck", {}, health_);
}

Result<Ptr<driver::ZWaveIncludeClient>> FakeZWave::Include(const Ctx&, bool secure) {
  return OpenStream("Include", {secure ? "true" : "false"}, include_);
}

Result<std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>>> FakeZWave::ListEntries(const Ctx&) {
  if (Error err = Record("ListEntries", nullptr)) return hubwarden::Fail(err);
  std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>> out;
  for (const auto& e : Results().entries) {
    out.push_back(std::make_shared<ostrelpb::ZWaveProvisioningEntry>(e));
  }
  return out;
}

// The arguments are recorded but don't filter: each node, endpoint and type gets the same canned
// list.
Result<std::vector<int32_t>> FakeZWave::NotificationItems(const Ctx&, int32_t node,
                                                          int32_t endpoint, int32_t type) {
  if (Error err = Record("NotificationItems", nullptr, {Text(node), Text(endpoint), Text(type)})) {
    return hubwarden::Fail(err);
  }
  return Results().items;
}

Result<Ptr<ostrelpb::ZWaveNode>> FakeZWave::ReadNode(const Ctx&, int32_t node) {
  if (Error err = Record("ReadNode", nullptr, {Text(node)})) return hubwarden::Fail(err);
  for (const auto& n : Results().nodes) {
    if (n.node_id() == node) return std::make_shared<ostrelpb::ZWaveNode>(n);
  }
  // No canned node has this id; the call is in the record all the same.
  return hubwarden::Fail(driver::ErrDriverNotFound);
}

Result<std::vector<Ptr<ostrelpb::ZWaveNode>>> FakeZWave::ReadNodes(const Ctx&) {
  if (Error err = Record("ReadNodes", nullptr)) return hubwarden::Fail(err);
  std::vector<Ptr<ostrelpb::ZWaveNode>> out;
  for (const auto& n : Results().nodes) out.push_back(std::make_shared<ostrelpb::ZWaveNode>(n));
  return out;
}

// The canned entries stay, so ListEntries still returns the removed one until the test calls
// SetEntries.
Error FakeZWave::RemoveEntry(const Ctx&, std::string_view dsk) {
  return Record("RemoveEntry", nullptr, {std::string(dsk)});
}

Error FakeZWave::RemoveFailed(const Ctx&, int32_t node) {
  return Record("RemoveFailed", nullptr, {Text(node)});
}

// Fails in two separate ways: Fail("Reset", err) refuses the call itself, while an error given to
// ScriptReset arrives later through the future.
Result<std::shared_future<Error>> FakeZWave::Reset(const Ctx&) {
  if (Error err = Record("Reset", nullptr)) return hubwarden::Fail(err);
  std::optional<Error> result;
  {
    std::lock_guard l(mu_);
    // Fixed at the time of the call: a later ScriptReset doesn't complete a future that is already
    // pending.
    result = reset_;
  }
  auto p = std::make_shared<std::promise<Error>>();
  std::shared_future<Error> f = p->get_future().share();
  if (result) {
    p->set_value(*result);
  } else {
    // Never answered: the promise lives as long as the fake, so the future stays pending.
    std::lock_guard l(mu_);
    // If the last reference to the promise went away here, the future would become ready with a
    // broken-promise exception instead of staying pending.
    hooks_keepalive_.push_back(p);
  }
  return f;
}

Result<Ptr<driver::ZWaveUpdateClient>> FakeZWave::Update(const Ctx&) {
  return OpenStream("Update", {}, update_);
}

Error FakeZWave::UpdateNode(const Ctx&, int32_t node) {
  return Record("UpdateNode", nullptr, {Text(node)});
}

}  // namespace hubwarden::testing
