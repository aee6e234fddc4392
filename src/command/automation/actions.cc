/*
 * Turns a device's metadata and a few parameters into an Action that drives the device later. Each
 * factory function pairs a resolver method of driver::Manager with a lambda that holds the
 * parameters, and Make wraps both in a DriverAction. Nothing is looked up at construction: the
 * driver is resolved anew on each Execute, so a missing driver shows up when the scene runs and
 * not when it is loaded.
 */
#include "command/automation/actions.h"

#include "ostrelpb/siren.pb.h"
#include "util/color/color.h"

namespace hubwarden::automation {

namespace {

using driver::ErrDriverNotFound;

// Resolve, then call; a resolver error unchanged, no driver ErrDriverNotFound.
template <typename D>
class DriverAction final : public Action {
 public:
  using Resolve = Result<std::shared_ptr<D>> (driver::Manager::*)(const driver::MetadataPtr&) const;
  using Call = std::function<Error(D&, const Ctx&)>;
  DriverAction(ManagerPtr m, MetadataPtr md, Resolve resolve, Call call)
      : m_(std::move(m)), md_(std::move(md)), resolve_(resolve), call_(std::move(call)) {}
  // The Result and the pointer in it are tested apart: a failed lookup passes on its own error,
  // while a successful lookup with a null driver becomes ErrDriverNotFound. The local d holds a
  // shared pointer, which keeps the driver alive until the call returns. Null metadata is not
  // checked here and reaches the resolver as it is.
  Error Execute(const Ctx& ctx) override {
    if (!m_) return ErrDriverNotFound;
    auto d = ((*m_).*resolve_)(md_);
    if (!d) return d.error();
    if (!*d) return ErrDriverNotFound;
    return call_(**d, ctx);
  }

 private:
  ManagerPtr m_;
  MetadataPtr md_;
  Resolve resolve_;
  Call call_;
};

// D has to be named by the caller, since it cannot be deduced from the nested Resolve and Call
// types. Those types in turn let a plain lambda convert to std::function.
template <typename D>
ActionPtr Make(ManagerPtr m, MetadataPtr md, typename DriverAction<D>::Resolve resolve,
               typename DriverAction<D>::Call call) {
  return std::make_shared<DriverAction<D>>(std::move(m), std::move(md), resolve, std::move(call));
}

}  // namespace

ActionPtr NewSwitchOnAction(ManagerPtr m, MetadataPtr md) {
  return Make<driver::Switch>(std::move(m), std::move(md), &driver::Manager::Switch,
                              [](driver::Switch& s, const Ctx& ctx) { return s.On(ctx); });
}

ActionPtr NewSwitchOffAction(ManagerPtr m, MetadataPtr md) {
  return Make<driver::Switch>(std::move(m), std::move(md), &driver::Manager::Switch,
                              [](driver::Switch& s, const Ctx& ctx) { return s.Off(ctx); });
}

// The level is copied into the action and sent as given, with no range check here.
ActionPtr NewLevelAction(ManagerPtr m, MetadataPtr md, int32_t level) {
  return Make<driver::Level>(
      std::move(m), std::move(md), &driver::Manager::Level,
      [level](driver::Level& l, const Ctx& ctx) { return l.Set(ctx, level); });
}

ActionPtr NewColorSetAction(ManagerPtr m, MetadataPtr md, core::Color c) {
  return Make<driver::Color>(
      std::move(m), std::move(md), &driver::Manager::Color, [c](driver::Color& d, const Ctx& ctx) {
        // Arguments alternate between a channel constant and its value, so a channel has to be
        // added or removed as a pair.
        color::Color value = color::New(color::kRed, c.R, color::kGreen, c.G, color::kBlue, c.B,
                                        color::kWarmWhite, c.W);
        return d.Set(ctx, value, std::chrono::nanoseconds(0));
      });
}

ActionPtr NewThermostatAction(ManagerPtr m, MetadataPtr md, std::string mode, double value,
                              ostrelpb::Unit unit) {
  return Make<driver::Thermostat>(
      std::move(m), std::move(md), &driver::Manager::Thermostat,
      [mode, value, unit](driver::Thermostat& t, const Ctx& ctx) -> Error {
        // Off returns before the set-point is built, so value and unit have no effect in this
        // mode.
        if (mode == "off") return t.ModeSet(ctx, ostrelpb::THERMOSTAT_MODE_OFF);
        // Any mode other than "off" and "heat" is treated as cooling, so a new mode needs a branch
        // of its own.
        const bool heat = mode == "heat";
        ostrelpb::ThermostatSetpoint setpoint;
        setpoint.set_value(value);
        setpoint.set_unit(unit);
        // For "heat" with 21.5 the driver gets a HEAT set-point of 21.5 and then the HEAT mode. If
        // the second call fails, the new set-point stays in the device, as nothing rolls it back.
        if (Error err = t.SetpointSet(ctx,
                                      heat ? ostrelpb::THERMOSTAT_SETPOINT_TYPE_HEAT
                                           : ostrelpb::THERMOSTAT_SETPOINT_TYPE_COOL,
                                      setpoint))
          return err;
        return t.ModeSet(ctx,
                         heat ? ostrelpb::THERMOSTAT_MODE_HEAT : ostrelpb::THERMOSTAT_MODE_COOL);
      });
}

ActionPtr NewRollerShutterAction(ManagerPtr m, MetadataPtr md, ShutterOp op, int32_t level) {
  return Make<driver::RollerShutter>(std::move(m), std::move(md), &driver::Manager::RollerShutter,
                                     [op, level](driver::RollerShutter& r, const Ctx& ctx) {
                                       switch (op) {
                                         case ShutterOp::kOpen:
                                           return r.Open(ctx);
                                         case ShutterOp::kClose:
                                           return r.Close(ctx);
                                         // Covers kSet, the one operation that reads level.
                                         default:
                                           return r.Set(ctx, level);
                                       }
                                     });
}

ActionPtr NewLockAction(ManagerPtr m, MetadataPtr md, ostrelpb::LockMode mode) {
  return Make<driver::Lock>(std::move(m), std::move(md), &driver::Manager::Lock,
                            [mode](driver::Lock& l, const Ctx& ctx) { return l.Set(ctx, mode); });
}

ActionPtr NewSirenAction(ManagerPtr m, MetadataPtr md, SirenOp op, int32_t value) {
  return Make<driver::Siren>(std::move(m), std::move(md), &driver::Manager::Siren,
                             [op, value](driver::Siren& s, const Ctx&) {
                               // The tone is filled for all operations, but kPlayTone and
                               // kSetDefaultTone alone send it. The default branch covers
                               // kSetVolume and passes the same number as a volume. The siren
                               // calls take no context, so the one given to Execute is left
                               // unnamed.
                               ostrelpb::SirenTone tone;
                               tone.set_index(value);
                               switch (op) {
                                 case SirenOp::kPlayTone:
                                   return s.PlayTone(tone);
                                 case SirenOp::kPlayDefaultTone:
                                   return s.PlayDefaultTone();
                                 case SirenOp::kSetDefaultTone:
                                   return s.SetDefaultTone(tone);
                                 default:
                                   return s.SetVolume(value);
                               }
                             });
}

}  // namespace hubwarden::automation
