// A recording stand-in for the Z-Wave backend (driver::ZWave) and its class drivers, for
// tests of everything above the driver manager: the command layer, the gRPC and HTTP
// front ends, the automation engine, the cloud link.
//
//   auto zw = std::make_shared<testing::FakeZWave>();
//   manager->ZWave = zw;
//   zw->SetEmitter(report_bus);                 // On/Off/Set then emit the device's report
//   zw->Fail("Level.Get", driver::ErrUnsupportedOperation);
//   zw->ScriptInclude({ready, found, added});   // the next Include's status stream
//   ... run the code under test ...
//   EXPECT_EQ(zw->Ops(), (std::vector<std::string>{"Switch.On"}));
//
// Every call is recorded, in order, as {op, device, args}: op is "<Class>.<Operation>" for
// class-driver calls ("Switch.On", "Level.Set", "Siren.PlayTone") and "<Class>" for a
// resolver ("Switch": the manager asked for the device's switch driver); backend calls are
// their bare names ("Include", "ReadNodes", "Reset"). device is the address's text form
// ("zwave(5,0)"), "" for backend calls; args are the arguments in text form.
//
// Failures: Fail(op, err) makes every later call of op answer err (FailOnce: the next one
// only); Absent(cls) makes the resolver of that class answer neither a driver nor an error.
// Results: the Set... operations give what the getters answer. Streams: Script... gives the
// statuses that the next stream of that kind delivers, then its end (ErrEOF, or the given
// error); Hold() makes later Recv calls wait until Release() or the caller's context ends.
// Reports: with an emitter set, a successful switch On/Off emits a SwitchReport and a level
// Set a LevelReport for the device (the simulated device answers), stamped with the wall
// clock; Emit sends any report. Hooks: OnCall(fn) runs fn for each recorded call on the
// caller's thread, after recording and before answering.
//
// Safe for concurrent use: every call may come from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/devices.pb.h"
#include "ostrelpb/meter.pb.h"
#include "ostrelpb/reports.pb.h"
#include "ostrelpb/siren.pb.h"
#include "ostrelpb/zwave.pb.h"
#include "services/bus/report_bus.h"
#include "services/driver/driver.h"

namespace hubwarden::testing {

struct FakeCall {
  std::string op;
  std::string device;
  std::vector<std::string> args;
  bool operator==(const FakeCall&) const = default;
};

class FakeZWave : public driver::ZWave, public std::enable_shared_from_this<FakeZWave> {
 public:
  FakeZWave() = default;

  // --- what was called ---
  std::vector<FakeCall> Calls() const;
  std::vector<std::string> Ops() const;
  size_t Count(std::string_view op) const;
  void ClearCalls();
  // Waits until op has been called at least n times; false after the timeout.
  bool WaitForCount(std::string_view op, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // --- failures ---
  void Fail(const std::string& op, Error err);
  void FailOnce(const std::string& op, Error err);
  void ClearFailures();
  // The resolver of `cls` ("Siren", "Level") answers no driver and no error.
  void Absent(const std::string& cls);

  // --- results ---
  void SetLevel(int32_t level);
  void SetStep(int32_t step);
  void SetBattery(int32_t level);
  void SetReading(driver::Reading reading);  // temperature, ultraviolet, carbon monoxide
  void SetMeterReport(const ostrelpb::MeterReport& report);
  void SetModes(std::vector<ostrelpb::ThermostatMode> modes);
  void SetConfigurationValue(const ostrelpb::ConfigurationValue& value);
  void SetConfigurationOptions(std::vector<ostrelpb::ConfigurationOption> options);
  void SetTones(std::vector<ostrelpb::SirenTone> tones, int32_t default_index);
  void SetVolume(int32_t volume);
  void SetDevices(std::vector<ostrelpb::Device> devices);
  void SetNodes(std::vector<ostrelpb::ZWaveNode> nodes);
  void SetEntries(std::vector<ostrelpb::ZWaveProvisioningEntry> entries);
  void SetNotificationItems(std::vector<int32_t> items);

  // --- reports ---
  void SetEmitter(std::shared_ptr<bus::Emitter> emitter);
  void Emit(const ostrelpb::DeviceReport& report);
  // A report of the Z-Wave device (node, endpoint) stamped now, with `fill` setting its case.
  static ostrelpb::DeviceReport Report(int32_t node, int32_t endpoint,
                                       const std::function<void(ostrelpb::DeviceReport&)>& fill);

  // --- streams ---
  void ScriptInclude(std::vector<ostrelpb::ZWaveIncludeStatus> statuses, Error end = {});
  void ScriptExclude(std::vector<ostrelpb::ZWaveExcludeStatus> statuses, Error end = {});
  void ScriptUpdate(std::vector<ostrelpb::ZWaveUpdateStatus> statuses, Error end = {});
  void ScriptHealthCheck(std::vector<ostrelpb::ZWaveHealthCheckStatus> statuses, Error end = {});
  void Hold();
  void Release();
  // Streams handed out and not closed yet.
  int OpenStreams() const;
  // The reset's answer: an error, or none (success); nullopt: it never answers.
  void ScriptReset(std::optional<Error> result);

  // --- hooks ---
  void OnCall(std::function<void(const FakeCall&)> fn);

  // --- driver::System ---
  Result<driver::Ptr<driver::Battery>> Battery(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::CarbonMonoxide>> CarbonMonoxide(
      const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Color>> Color(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Configuration>> Configuration(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Gate>> Gate(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Level>> Level(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Lock>> Lock(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Meter>> Meter(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Remote>> Remote(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::RollerShutter>> RollerShutter(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Siren>> Siren(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Switch>> Switch(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Nudgle>> Nudgle(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Temperature>> Temperature(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Thermostat>> Thermostat(const driver::MetadataPtr& md) override;
  Result<driver::Ptr<driver::Ultraviolet>> Ultraviolet(const driver::MetadataPtr& md) override;

  // --- driver::ZWave ---
  Error Abort(const Ctx& ctx) override;
  Error AddEntry(const Ctx& ctx, std::string_view dsk,
                 const std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningInfo>>& info) override;
  Result<std::vector<driver::Owned<ostrelpb::Device>>> Devices(const Ctx& ctx) override;
  Result<driver::Ptr<driver::ZWaveExcludeClient>> Exclude(const Ctx& ctx) override;
  Result<driver::Ptr<driver::ZWaveHealthCheckClient>> HealthCheck(const Ctx& ctx) override;
  Result<driver::Ptr<driver::ZWaveIncludeClient>> Include(const Ctx& ctx, bool secure) override;
  Result<std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningEntry>>> ListEntries(
      const Ctx& ctx) override;
  Result<std::vector<int32_t>> NotificationItems(const Ctx& ctx, int32_t node, int32_t endpoint,
                                                 int32_t type) override;
  Result<driver::Ptr<ostrelpb::ZWaveNode>> ReadNode(const Ctx& ctx, int32_t node) override;
  Result<std::vector<driver::Ptr<ostrelpb::ZWaveNode>>> ReadNodes(const Ctx& ctx) override;
  Error RemoveEntry(const Ctx& ctx, std::string_view dsk) override;
  Error RemoveFailed(const Ctx& ctx, int32_t node) override;
  Result<std::shared_future<Error>> Reset(const Ctx& ctx) override;
  Result<driver::Ptr<driver::ZWaveUpdateClient>> Update(const Ctx& ctx) override;
  Error UpdateNode(const Ctx& ctx, int32_t node) override;

  // Records the call and answers its scripted failure (no error when none); used by the
  // class drivers.
  Error Record(std::string op, const driver::MetadataPtr& md, std::vector<std::string> args = {});
  // Emits the scripted report of a successful device operation.
  void Answer(const driver::MetadataPtr& md,
              const std::function<void(ostrelpb::DeviceReport&)>& fill);

  struct Canned {
    int32_t level = 0, step = 1, battery = 100, volume = 0, default_tone = 0;
    driver::Reading reading;
    ostrelpb::MeterReport meter;
    std::vector<ostrelpb::ThermostatMode> modes;
    ostrelpb::ConfigurationValue config_value;
    std::vector<ostrelpb::ConfigurationOption> config_options;
    std::vector<ostrelpb::SirenTone> tones;
    std::vector<ostrelpb::Device> devices;
    std::vector<ostrelpb::ZWaveNode> nodes;
    std::vector<ostrelpb::ZWaveProvisioningEntry> entries;
    std::vector<int32_t> items;
  };
  Canned Results() const;

  // One scripted stream's statuses and end; shared with the stream objects.
  template <typename Status>
  struct Script {
    std::deque<Status> statuses;
    Error end;
  };
  // Blocks while held; the caller's context ends the wait with its error.
  Error WaitWhileHeld(const Ctx& ctx);
  void StreamClosed();

 private:
  template <typename Status>
  Result<driver::Ptr<driver::StreamClient<Status>>> OpenStream(std::string op,
                                                               std::vector<std::string> args,
                                                               Script<Status>& script);
  template <typename T>
  Result<driver::Ptr<T>> Resolve(const char* cls, const driver::MetadataPtr& md);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeCall> calls_;
  std::map<std::string, Error, std::less<>> failures_;
  std::map<std::string, Error, std::less<>> once_;
  std::set<std::string, std::less<>> absent_;
  Canned canned_;
  std::shared_ptr<bus::Emitter> emitter_;
  Script<ostrelpb::ZWaveIncludeStatus> include_;
  Script<ostrelpb::ZWaveExcludeStatus> exclude_;
  Script<ostrelpb::ZWaveUpdateStatus> update_;
  Script<ostrelpb::ZWaveHealthCheckStatus> health_;
  bool held_ = false;
  int open_streams_ = 0;
  std::optional<Error> reset_{Error()};
  std::vector<std::function<void(const FakeCall&)>> hooks_;
  std::vector<std::shared_ptr<std::promise<Error>>> hooks_keepalive_;  // unanswered resets
};

}  // namespace hubwarden::testing
