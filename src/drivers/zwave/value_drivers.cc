/*
 * Carries out API requests against one device address by calling the network's command object,
 * converting enums, units and byte strings on the way in and out. Drivers built on ValueDriver
 * check n_ before they use it and hand the network's errors back as they are. ConfigurationDriver
 * works through ConfigParams instead, whose adapter does that check, and adds its own context to
 * errors. A driver keeps no state but its target, so its calls need no particular order.
 */
#include "drivers/zwave/value_drivers.h"

#include "drivers/zwave/error_code.h"
#include "drivers/zwave/port.h"
#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/reports.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "util/color/color.h"

namespace hubwarden::zwave {

namespace pb = ::ostrelpb;

// Light and humidity percentages both become PERCENTAGE, so the result alone does not tell which
// sensor it came from. The visitors use this too, for capabilities and for reports.
pb::Unit SensorUnitToAPI(SensorUnit u) {
  switch (u) {
    case SensorUnitTempCel:
      return pb::CELSIUS;
    case SensorUnitTempFahr:
      return pb::FAHRENHEIT;
    case SensorUnitLumPerc:
      return pb::PERCENTAGE;
    case SensorUnitLumLux:
      return pb::LUX;
    case SensorUnitHumdPerc:
      return pb::PERCENTAGE;
    case SensorUnitDirDeg:
      return pb::DEGREES;
    default:
      return pb::UNKNOWN;
  }
}

namespace {

// Built on first use and then shared, so the refusals here carry the same text.
const Error& NoNetwork() {
  static const Error e("network not initialized");
  return e;
}

// n_ may be null and nothing here guards it: a method that talks to the network has to test it
// first and return NoNetwork().
class ValueDriver {
 public:
  ValueDriver(NodeCommandsPtr n, core::Metadata md) : n_(std::move(n)), md_(std::move(md)) {}

 protected:
  NodeCommandsPtr n_;
  core::Metadata md_;
};

class ColorDriver final : public driver::Color, public ValueDriver {
 public:
  using ValueDriver::ValueDriver;
  // The change is instant: the duration is not used.
  Error Set(const Ctx& ctx, const color::Color& c, driver::nanoseconds) override {
    if (!n_) return NoNetwork();
    std::vector<NodeCommands::ColorEntry> entries;
    // The values go out together in one SetColor call, each component as its plain API number; no
    // table is applied here.
    for (const auto& v : c.Values())
      entries.push_back({static_cast<int>(v->component()), v->value()});
    return n_->SetColor(ctx, md_, entries);
  }
};

class BatteryDriver final : public driver::Battery, public ValueDriver {
 public:
  using ValueDriver::ValueDriver;
  Result<int32_t> Get(const Ctx& ctx) override {
    if (!n_) return Fail(NoNetwork());
    // The error tests true on failure. On success the 0 below only says that the request went out
    // and must not be taken for an empty battery.
    if (Error err = n_->GetBattery(ctx, md_)) return Fail(err);
    return 0;
  }
};

class MeterDriver final : public driver::Meter, public ValueDriver {
 public:
  using ValueDriver::ValueDriver;
  // A success may carry a null pointer: when the network gives no report, or one that is not a
  // power, gas or water meter. Callers test the pointer as well as the result.
  Result<driver::Ptr<pb::MeterReport>> Get(const Ctx& ctx, pb::Unit unit) override {
    if (!n_) return Fail(NoNetwork());
    auto got = n_->GetMeter(ctx, md_, static_cast<int>(unit));
    if (!got) return Fail(got.error());
    const std::shared_ptr<const pb::DeviceReport>& r = *got;
    if (!r) return driver::Ptr<pb::MeterReport>();
    switch (r->report_case()) {
      case pb::DeviceReport::kPowerMeter:
        return std::make_shared<pb::MeterReport>(r->power_meter());
      case pb::DeviceReport::kGasMeter:
        return std::make_shared<pb::MeterReport>(r->gas_meter());
      case pb::DeviceReport::kWaterMeter:
        return std::make_shared<pb::MeterReport>(r->water_meter());
      default:
        return driver::Ptr<pb::MeterReport>();
    }
  }
  Error Reset(const Ctx& ctx) override { return n_ ? n_->ResetMeter(ctx, md_) : NoNetwork(); }
};

class TemperatureDriver final : public driver::Temperature, public ValueDriver {
 public:
  using ValueDriver::ValueDriver;
  Result<driver::Reading> Get(const Ctx& ctx) override { return Read(ctx, false); }
  Result<driver::Reading> Refresh(const Ctx& ctx) override { return Read(ctx, true); }

 private:
  // Get and Refresh differ only in the network call chosen here; errors and units are treated
  // alike.
  Result<driver::Reading> Read(const Ctx& ctx, bool refresh) {
    if (!n_) return Fail(NoNetwork());
    // Zero stands for no particular unit; the answer's own unit is converted below and can come
    // out as UNKNOWN.
    constexpr auto kAnyUnit = static_cast<SensorUnit>(0);
    auto v = refresh ? n_->RefreshSensor(ctx, md_, SensorTypeTemp, kAnyUnit)
                     : n_->GetSensor(ctx, md_, SensorTypeTemp, kAnyUnit);
    if (!v) return Fail(v.error());
    return driver::Reading{v->Value, SensorUnitToAPI(v->Unit)};
  }
};

// A type without a case goes on with its number unchanged and is not refused here.
ThermostatSetpointType SetpointTypeOf(pb::ThermostatSetpointType t) {
  switch (t) {
    case pb::THERMOSTAT_SETPOINT_TYPE_HEAT:
      return ThermostatSetpointTypeHeating;
    case pb::THERMOSTAT_SETPOINT_TYPE_COOL:
      return ThermostatSetpointTypeCooling;
    case pb::THERMOSTAT_SETPOINT_TYPE_AUTO:
      return ThermostatSetpointTypeAutoChangeover;
    default:
      return static_cast<ThermostatSetpointType>(t);
  }
}

ThermostatSetpointUnit SetpointUnitOf(pb::Unit u) {
  switch (u) {
    case pb::CELSIUS:
      return ThermostatSetpointUnitC;
    case pb::FAHRENHEIT:
      return ThermostatSetpointUnitF;
    default:
      return static_cast<ThermostatSetpointUnit>(u);
  }
}

// Modes without a case, AUTO_LOW among them, become AutoLo.
ThermostatFanMode FanModeOf(pb::ThermostatFanMode m) {
  switch (m) {
    case pb::THERMOSTAT_FAN_MODE_LOW:
      return ThermostatFanModeLow;
    case pb::THERMOSTAT_FAN_MODE_AUTO_HIGH:
      return ThermostatFanModeAutoHi;
    case pb::THERMOSTAT_FAN_MODE_HIGH:
      return ThermostatFanModeHi;
    default:
      return ThermostatFanModeAutoLo;
  }
}

class ThermostatDriver : public driver::Thermostat, public ValueDriver {
 public:
  using ValueDriver::ValueDriver;
  Error ModeSet(const Ctx& ctx, pb::ThermostatMode mode) override {
    if (!n_) return NoNetwork();
    // Cast by number, as in ModeSupGet, so the two mode enums have to keep equal values.
    return n_->ThermostatSetMode(ctx, md_, static_cast<ThermostatMode>(mode));
  }
  Result<std::vector<pb::ThermostatMode>> ModeSupGet(const Ctx& ctx) override {
    if (!n_) return Fail(NoNetwork());
    auto modes = n_->ThermostatGetModes(ctx, md_);
    if (!modes) return Fail(modes.error());
    std::vector<pb::ThermostatMode> out;
    for (ThermostatMode m : *modes) {
      // Only modes from Off to Auto, both included, are cast. Others are left out without failing
      // the call, so the list can be empty.
      if (m >= ThermostatModeOff && m <= ThermostatModeAuto)
        out.push_back(static_cast<pb::ThermostatMode>(m));
    }
    return out;
  }
  Error SetpointSet(const Ctx& ctx, pb::ThermostatSetpointType type,
                    const pb::ThermostatSetpoint& sp) override {
    if (!n_) return NoNetwork();
    return n_->ThermostatSetSetpoint(
        ctx, md_, SetpointTypeOf(type),
        SetpointValue{sp.value(), SetpointUnitOf(sp.unit()), static_cast<int>(sp.precision())});
  }
  Error FanModeSet(const Ctx& ctx, pb::ThermostatFanMode mode) override {
    if (!n_) return NoNetwork();
    // Off has its own network call. It must be tested first: FanModeOf has no case for it and
    // would turn it into AutoLo.
    if (mode == pb::THERMOSTAT_FAN_MODE_OFF) return n_->ThermostatSetFanOff(ctx, md_);
    return n_->ThermostatSetFanMode(ctx, md_, FanModeOf(mode));
  }
};

class ThermostatHeadDriver final : public ThermostatDriver {
 public:
  using ThermostatDriver::ThermostatDriver;
  // Succeeds even without a network, as n_ is not looked at; the inherited calls still need one.
  Error ModeSet(const Ctx&, pb::ThermostatMode) override { return {}; }
};

// Adapts the network to ConfigParams and answers for a missing one, so ConfigurationDriver need
// not know about it.
class NetworkConfigParams final : public ConfigParams {
 public:
  explicit NetworkConfigParams(NodeCommandsPtr n) : n_(std::move(n)) {}
  Result<std::vector<uint8_t>> GetConfig(const Ctx& ctx, const core::Metadata& md,
                                         int number) override {
    if (!n_) return Fail(NoNetwork());
    return n_->GetConfig(ctx, md, number);
  }
  Error SetConfig(const Ctx& ctx, const core::Metadata& md, int number,
                  const std::vector<uint8_t>& value, bool use_default) override {
    if (!n_) return NoNetwork();
    return n_->SetConfig(ctx, md, number, value, use_default);
  }

 private:
  NodeCommandsPtr n_;
};

// Refuses a value before anything is sent, under the same outer "set config" context that a failed
// send gets.
Error RefusedValue() { return Wrap(Wrap(CodeError(zl::kZwErrValue), "config_set"), "set config"); }

// Values travel most significant byte first, and on reading the byte count alone decides the
// scalar type. p_ is called untested, so it must not be null.
class ConfigurationDriver final : public driver::Configuration {
 public:
  ConfigurationDriver(std::shared_ptr<ConfigParams> p, core::Metadata md)
      : p_(std::move(p)), md_(std::move(md)) {}
  Result<driver::Ptr<pb::ConfigurationValue>> Get(const Ctx& ctx, int32_t parameter) override {
    auto bytes = p_->GetConfig(ctx, md_, parameter);
    if (!bytes) return Fail(Wrap(bytes.error(), "get config"));
    const std::vector<uint8_t>& b = *bytes;
    auto out = std::make_shared<pb::ConfigurationValue>();
    auto* s = out->mutable_scalar();
    switch (b.size()) {
      case 1:
        s->set_uint8_value(b[0]);
        break;
      case 2:
        // The bytes are joined unsigned and only then read as signed: FF FE gives 0xFFFE, which is
        // -2.
        s->set_int16_value(static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1])));
        break;
      case 4:
        // Widened to 32 bits before the shift: a plain b[0] would become an int, and a first byte
        // of 0x80 or more would reach its sign bit.
        s->set_int32_value(static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 |
                                                uint32_t{b[2]} << 8 | b[3]));
        break;
      default:
        return Fail(Error("cannot decode config value"));
    }
    return out;
  }
  Result<std::vector<driver::Ptr<pb::ConfigurationOption>>> List(const Ctx&) override {
    return std::vector<driver::Ptr<pb::ConfigurationOption>>{};
  }
  Error Set(const Ctx& ctx, int32_t parameter, const pb::ConfigurationValue& value) override {
    // The value is checked and encoded in full before p_ is called, so a refused one sends
    // nothing.
    if (!value.has_scalar()) return Error("non-scalar value is not supported");
    const pb::ConfigurationValueScalar& s = value.scalar();
    std::vector<uint8_t> bytes;
    // A value that does not fit its bytes is refused, never cut (300 would go out as 0x2C).
    switch (s.value_case()) {
      case pb::ConfigurationValueScalar::kUint8Value:
        if (s.uint8_value() > 0xFF) return RefusedValue();
        bytes = {static_cast<uint8_t>(s.uint8_value())};
        break;
      case pb::ConfigurationValueScalar::kInt16Value: {
        // The range is tested before the narrowing cast. -2 becomes 0xFFFE and goes out as FF FE,
        // which Get reads back as -2.
        if (s.int16_value() < -32768 || s.int16_value() > 32767) return RefusedValue();
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(s.int16_value()));
        bytes = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        break;
      }
      case pb::ConfigurationValueScalar::kInt32Value: {
        // An int32 always fits four bytes, so no range test is needed: 258 goes out as 00 00 01
        // 02.
        const auto v = static_cast<uint32_t>(s.int32_value());
        bytes = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        break;
      }
      default:
        return Error("unsupported value type");
    }
    // The length of bytes carries the size chosen above; the parameter's default is not asked for.
    if (Error err = p_->SetConfig(ctx, md_, parameter, bytes, false))
      return Wrap(err, "set config");
    return {};
  }

 private:
  std::shared_ptr<ConfigParams> p_;
  core::Metadata md_;
};

}  // namespace

driver::Ptr<driver::Color> NewColorDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<ColorDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Battery> NewBatteryDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<BatteryDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Meter> NewMeterDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<MeterDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Temperature> NewTemperatureDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<TemperatureDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Thermostat> NewThermostatDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<ThermostatDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Thermostat> NewThermostatHeadDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<ThermostatHeadDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Configuration> NewConfigurationDriver(std::shared_ptr<ConfigParams> p,
                                                          core::Metadata md) {
  return std::make_shared<ConfigurationDriver>(std::move(p), std::move(md));
}
// A null network is accepted: the adapter is still made, and a call that reaches it fails with the
// no-network error.
driver::Ptr<driver::Configuration> NewConfigurationDriver(NodeCommandsPtr n, core::Metadata md) {
  return NewConfigurationDriver(std::make_shared<NetworkConfigParams>(std::move(n)), std::move(md));
}

}  // namespace hubwarden::zwave
