// A Z-Wave backend that records every call of the class drivers it hands out and fails the
// calls a test names: each call is one line "<node>.<endpoint> <Class>.<Op> [args]", e.g.
// "5.1 Switch.On", "5.1 Level.Set 49", "5.1 Color.Set red=ff,green=80 0s",
// "5.1 Thermostat.SetpointSet THERMOSTAT_SETPOINT_TYPE_HEAT 21.5 CELSIUS". A hook runs
// inside every call, on the caller's thread (a driver that emits reports while it works).
// The network operations of the backend answer ErrUnsupportedOperation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "color/color.h"
#include "driver/driver.h"
#include "ostrelpb/lock.pb.h"
#include "ostrelpb/siren.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "ostrelpb/units.pb.h"

namespace hubwarden::testing {

class RecordingZWave final : public driver::ZWave {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->calls.clear();
  }
  // Every later call whose line starts with `prefix` fails with `err` (after recording).
  void FailOn(const std::string& prefix, Error err) {
    std::lock_guard lock(state_->mu);
    state_->failures[prefix] = std::move(err);
  }
  // Resolving fails with `err` (an empty error resolves again).
  void FailResolve(Error err) {
    std::lock_guard lock(state_->mu);
    state_->resolve_error = std::move(err);
  }
  void OnCall(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(state_->mu);
    state_->hook = std::move(hook);
  }

  struct State {
    mutable std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, Error> failures;
    Error resolve_error;
    std::function<void(const std::string&)> hook;

    Error Record(std::string line) {
      std::function<void(const std::string&)> hook_copy;
      Error err;
      {
        std::lock_guard lock(mu);
        calls.push_back(line);
        for (const auto& [prefix, e] : failures)
          if (line.starts_with(prefix)) err = e;
        hook_copy = hook;
      }
      if (hook_copy) hook_copy(line);
      return err;
    }
  };

 private:
  struct Base {
    std::shared_ptr<State> s;
    std::string at;
    Error R(const std::string& what) const { return s->Record(at + " " + what); }
  };
  struct FakeSwitch final : driver::Switch, Base {
    Error On(const Ctx&) override { return R("Switch.On"); }
    Error Off(const Ctx&) override { return R("Switch.Off"); }
  };
  struct FakeLevel final : driver::Level, Base {
    Error Decrease(const Ctx&, std::chrono::nanoseconds, std::chrono::nanoseconds) override { return R("Level.Decrease"); }
    Error Down(const Ctx&, std::chrono::nanoseconds, std::chrono::nanoseconds) override { return R("Level.Down"); }
    Result<int32_t> Get(const Ctx&) override { return 0; }
    Result<int32_t> GetStep(const Ctx&) override { return 1; }
    Error Increase(const Ctx&, std::chrono::nanoseconds, std::chrono::nanoseconds) override { return R("Level.Increase"); }
    Error Off(const Ctx&) override { return R("Level.Off"); }
    Error On(const Ctx&) override { return R("Level.On"); }
    Error Set(const Ctx&, int32_t level) override { return R(fmt::format("Level.Set {}", level)); }
    Error Up(const Ctx&, std::chrono::nanoseconds, std::chrono::nanoseconds) override { return R("Level.Up"); }
  };
  struct FakeColor final : driver::Color, Base {
    Error Set(const Ctx&, const color::Color& c, std::chrono::nanoseconds d) override {
      return R(fmt::format("Color.Set {} {}", c.String(), FormatDuration(d)));
    }
  };
  struct FakeThermostat final : driver::Thermostat, Base {
    Error FanModeSet(const Ctx&, ostrelpb::ThermostatFanMode) override { return R("Thermostat.FanModeSet"); }
    Error ModeSet(const Ctx&, ostrelpb::ThermostatMode m) override {
      return R("Thermostat.ModeSet " + ostrelpb::ThermostatMode_Name(m));
    }
    Result<std::vector<ostrelpb::ThermostatMode>> ModeSupGet(const Ctx&) override { return {}; }
    Error SetpointSet(const Ctx&, ostrelpb::ThermostatSetpointType t,
                      const ostrelpb::ThermostatSetpoint& s) override {
      return R(fmt::format("Thermostat.SetpointSet {} {} {}", ostrelpb::ThermostatSetpointType_Name(t),
                           FormatFloat(s.value()), ostrelpb::Unit_Name(s.unit())));
    }
  };
  struct FakeRollerShutter final : driver::RollerShutter, Base {
    Error Close(const Ctx&) override { return R("RollerShutter.Close"); }
    Error Open(const Ctx&) override { return R("RollerShutter.Open"); }
    Error Set(const Ctx&, int32_t level) override { return R(fmt::format("RollerShutter.Set {}", level)); }
  };
  struct FakeLock final : driver::Lock, Base {
    Error Set(const Ctx&, ostrelpb::LockMode m) override { return R("Lock.Set " + ostrelpb::LockMode_Name(m)); }
  };
  struct FakeSiren final : driver::Siren, Base {
    Result<driver::Ptr<ostrelpb::SirenTone>> GetDefaultTone() override { return Fail(driver::ErrUnsupportedOperation); }
    Result<std::vector<driver::Ptr<ostrelpb::SirenTone>>> GetTones() override { return {}; }
    Result<int32_t> GetVolume() override { return 0; }
    Error PlayDefaultTone() override { return R("Siren.PlayDefaultTone"); }
    Error PlayTone(const ostrelpb::SirenTone& t) override { return R(fmt::format("Siren.PlayTone {}", t.index())); }
    Error SetDefaultTone(const ostrelpb::SirenTone& t) override {
      return R(fmt::format("Siren.SetDefaultTone {}", t.index()));
    }
    Error SetVolume(int32_t v) override { return R(fmt::format("Siren.SetVolume {}", v)); }
  };

  template <typename D>
  Result<driver::Ptr<D>> Make(const driver::MetadataPtr& md) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->resolve_error) return Fail(state_->resolve_error);
    }
    if (!md || !md->ZWave) return Fail(driver::ErrDriverNotFound);
    auto d = std::make_shared<D>();
    d->s = state_;
    d->at = fmt::format("{}.{}", md->ZWave->DeviceID, md->ZWave->ChannelID);
    return d;
  }
  template <typename T>
  static Result<T> Unsupported() {
    return Fail(driver::ErrUnsupportedOperation);
  }

 public:
  Result<driver::Ptr<driver::Switch>> Switch(const driver::MetadataPtr& md) override { return Make<FakeSwitch>(md); }
  Result<driver::Ptr<driver::Level>> Level(const driver::MetadataPtr& md) override { return Make<FakeLevel>(md); }
  Result<driver::Ptr<driver::Color>> Color(const driver::MetadataPtr& md) override { return Make<FakeColor>(md); }
  Result<driver::Ptr<driver::Thermostat>> Thermostat(const driver::MetadataPtr& md) override {
    return Make<FakeThermostat>(md);
  }
  Result<driver::Ptr<driver::RollerShutter>> RollerShutter(const driver::MetadataPtr& md) override {
    return Make<FakeRollerShutter>(md);
  }
  Result<driver::Ptr<driver::Lock>> Lock(const driver::MetadataPtr& md) override { return Make<FakeLock>(md); }
  Result<driver::Ptr<driver::Siren>> Siren(const driver::MetadataPtr& md) override { return Make<FakeSiren>(md); }

  Result<driver::Ptr<driver::Battery>> Battery(const driver::MetadataPtr&) override { return Unsupported<driver::Ptr<driver::Battery>>(); }
  Result<driver::Ptr<driver::CarbonMonoxide>> CarbonMonoxide(const driver::MetadataPtr&) override {
    return Unsupported<driver::Ptr<driver::CarbonMonoxide>>();
  }
  Result<driver::Ptr<driver::Configuration>> Configuration(const driver::MetadataPtr&) override {
    return Unsupported<driver::Ptr<driver::Configuration>>();
  }
  Result<driver::Ptr<driver::Gate>> Gate(const driver::MetadataPtr&) override { return Unsupported<driver::Ptr<driver::Gate>>(); }
  Result<driver::Ptr<driver::Meter>> Meter(const driver::MetadataPtr&) override { return Unsupported<driver::Ptr<driver::Meter>>(); }
  Result<driver::Ptr<driver::Remote>> Remote(const driver::MetadataPtr&) override { return Unsupported<driver::Ptr<driver::Remote>>(); }
  Result<driver::Ptr<driver::Nudgle>> Nudgle(const driver::MetadataPtr&) override { return Unsupported<driver::Ptr<driver::Nudgle>>(); }
  Result<driver::Ptr<driver::Temperature>> Temperature(const driver::MetadataPtr&) override {
    return Unsupported<driver::Ptr<driver::Temperature>>();
  }
  Result<driver::Ptr<driver::Ultraviolet>> Ultraviolet(const driver::MetadataPtr&) override {
    return Unsupported<driver::Ptr<driver::Ultraviolet>>();
  }

  Error Abort(const Ctx&) override { return driver::ErrUnsupportedOperation; }
  Error AddEntry(const Ctx&, std::string_view, const std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningInfo>>&) override {
    return driver::ErrUnsupportedOperation;
  }
  Result<std::vector<driver::Ptr<ostrelpb::Device>>> Devices(const Ctx&) override { return {}; }
  Result<driver::Ptr<driver::ZWaveExcludeClient>> Exclude(const Ctx&) override {
    return Unsupported<driver::Ptr<driver::ZWaveExcludeClient>>();
  }
  Result<driver::Ptr<driver::ZWaveHealthCheckClient>> HealthCheck(const Ctx&) override {
    return Unsupported<driver::Ptr<driver::ZWaveHealthCheckClient>>();
  }
  Result<driver::Ptr<driver::ZWaveIncludeClient>> Include(const Ctx&, bool) override {
    return Unsupported<driver::Ptr<driver::ZWaveIncludeClient>>();
  }
  Result<std::vector<driver::Ptr<ostrelpb::ZWaveProvisioningEntry>>> ListEntries(const Ctx&) override { return {}; }
  Result<std::vector<int32_t>> NotificationItems(const Ctx&, int32_t, int32_t, int32_t) override { return {}; }
  Result<driver::Ptr<ostrelpb::ZWaveNode>> ReadNode(const Ctx&, int32_t) override {
    return Unsupported<driver::Ptr<ostrelpb::ZWaveNode>>();
  }
  Result<std::vector<driver::Ptr<ostrelpb::ZWaveNode>>> ReadNodes(const Ctx&) override { return {}; }
  Error RemoveEntry(const Ctx&, std::string_view) override { return driver::ErrUnsupportedOperation; }
  Error RemoveFailed(const Ctx&, int32_t) override { return driver::ErrUnsupportedOperation; }
  Result<std::shared_future<Error>> Reset(const Ctx&) override { return Unsupported<std::shared_future<Error>>(); }
  Result<driver::Ptr<driver::ZWaveUpdateClient>> Update(const Ctx&) override {
    return Unsupported<driver::Ptr<driver::ZWaveUpdateClient>>();
  }
  Error UpdateNode(const Ctx&, int32_t) override { return driver::ErrUnsupportedOperation; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hubwarden::testing
