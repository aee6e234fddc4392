/*
 * Turns the driver manager's class operations into commands for one Z-Wave address. The drivers
 * inherit the network pointer and the address from ClassDriver; their methods either pass a value
 * straight to Send or check the network and the value themselves before calling the network. They
 * hold no device state between calls. The factories at the end accept a null network, which shows
 * up as an error only when a command is due.
 */
#include "drivers/zwave/class_drivers.h"

#include <thread>

#include "drivers/zwave/error_code.h"
#include "drivers/zwave/port.h"
#include "drivers/zwave/visitor.h"

namespace hubwarden::zwave {

namespace {

const Error& NetworkNotInitialized() {
  static const Error e("network not initialized");
  return e;
}

// The API's gate states (GateState: GATE_OPENED 1, GATE_CLOSED 2, GATE_CYCLED 3).
constexpr int kGateOpened = 1;
constexpr int kGateClosed = 2;
constexpr int kGateCycled = 3;

// Holds the network pointer, which may be null, and the address. Subclasses that call n_ directly
// instead of through Send must test it first.
class ClassDriver {
 public:
  ClassDriver(NodeCommandsPtr n, core::Metadata md) : n_(std::move(n)), md_(std::move(md)) {}

 protected:
  // One command of the node's (a value or key) at this driver's address; without a network,
  // its error.
  Error Send(const Ctx& ctx, Error (NodeCommands::*command)(const Ctx&, const core::Metadata&, int),
             int value) {
    return n_ ? ((*n_).*command)(ctx, md_, value) : NetworkNotInitialized();
  }

  NodeCommandsPtr n_;
  core::Metadata md_;
};

class SwitchDriver final : public driver::Switch, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error On(const Ctx& ctx) override { return Send(ctx, &NodeCommands::SetSwitch, 1); }
  Error Off(const Ctx& ctx) override { return Send(ctx, &NodeCommands::SetSwitch, 0); }
};

// A Switch as well as a Level, so that NewSwitchList can put it in a list of switches. On and Off
// are just Set with 255 and 0.
class LevelDriver final : public driver::Level, public driver::Switch, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error On(const Ctx& ctx) override { return Set(ctx, 255); }
  Error Off(const Ctx& ctx) override { return Set(ctx, 0); }
  Error Set(const Ctx& ctx, int32_t level) override {
    return Send(ctx, &NodeCommands::SetLevel, level);
  }
  // This and the unsupported operations below fail without sending anything, so they give the same
  // answer with or without a network.
  Result<int32_t> Get(const Ctx&) override { return Fail(driver::ErrUnsupportedOperation); }
  Result<int32_t> GetStep(const Ctx&) override { return Fail(driver::ErrUnsupportedOperation); }
  Error Up(const Ctx&, driver::nanoseconds, driver::nanoseconds) override {
    return driver::ErrUnsupportedOperation;
  }
  Error Down(const Ctx&, driver::nanoseconds, driver::nanoseconds) override {
    return driver::ErrUnsupportedOperation;
  }
  Error Increase(const Ctx&, driver::nanoseconds, driver::nanoseconds) override {
    return driver::ErrUnsupportedOperation;
  }
  Error Decrease(const Ctx&, driver::nanoseconds, driver::nanoseconds) override {
    return driver::ErrUnsupportedOperation;
  }
};

class RollerShutterDriver final : public driver::RollerShutter, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error Open(const Ctx& ctx) override { return Send(ctx, &NodeCommands::SetSwitch, 255); }
  Error Close(const Ctx& ctx) override { return Send(ctx, &NodeCommands::SetSwitch, 0); }
  Error Set(const Ctx& ctx, int32_t position) override {
    if (!n_) return NetworkNotInitialized();
    // 0 closed .. 100 open; the class's top level is 99. Other positions are refused.
    if (position < 0 || position > 100) return Wrap(CodeError(zl::kZwErrValue), "level_set");
    // 100 becomes 99 and 99 stays 99, so both send the top level; 50 goes out as 50, and 101 was
    // refused above without a command.
    return n_->SetLevel(ctx, md_, position == 100 ? 99 : position);
  }
};

class LockDriver final : public driver::Lock, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error Set(const Ctx& ctx, ostrelpb::LockMode mode) override {
    if (!n_) return NetworkNotInitialized();
    const int m = static_cast<int>(mode);
    // An enum variable can hold numbers that have no name, so the mode is checked before the cast:
    // 254 passes, 2 is refused with nothing sent.
    if (!KnownLockMode(m)) return Wrap(CodeError(zl::kZwErrValue), "lock_set");
    return n_->SetLockMode(ctx, md_, static_cast<LockMode>(m));
  }
};

class RemoteDriver final : public driver::Remote, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error Up(const Ctx& ctx, int32_t key) override { return Send(ctx, &NodeCommands::KeyUp, key); }
  Error Down(const Ctx& ctx, int32_t key) override {
    return Send(ctx, &NodeCommands::KeyDown, key);
  }
};

class NudgleDriver final : public driver::Nudgle, public ClassDriver {
 public:
  using ClassDriver::ClassDriver;
  Error SetSensitivity(const Ctx& ctx, int32_t sensitivity) override {
    return Send(ctx, &NodeCommands::SetLevel, sensitivity);
  }
};

class GateDriver final : public driver::Gate, public ClassDriver {
 public:
  GateDriver(NodeCommandsPtr n, core::Metadata md, std::chrono::milliseconds pause)
      : ClassDriver(std::move(n), std::move(md)), pause_(pause) {}
  Error Open(const Ctx& ctx) override { return Pulse(ctx, kGateOpened); }
  Error Close(const Ctx& ctx) override { return Pulse(ctx, kGateClosed); }
  Error Cycle(const Ctx& ctx) override { return Pulse(ctx, kGateCycled); }

 private:
  // Open, Close and Cycle all send the same pulse and differ only in the state reported. An error
  // from either switch command ends the pulse without a report.
  Error Pulse(const Ctx& ctx, int state) {
    if (!n_) return NetworkNotInitialized();
    if (Error err = n_->SetSwitch(ctx, md_, 1)) return err;
    // The calling thread waits here, so with the default pause of one second a successful gate
    // call lasts at least that long.
    std::this_thread::sleep_for(pause_);
    if (Error err = n_->SetSwitch(ctx, md_, 0)) return err;
    // The report carries the state that was asked for, not one read back from the gate. The lambda
    // captures state by value, so it does not depend on this call's frame.
    n_->ReportMetadata(md_, std::chrono::system_clock::now(), [state](ReportDraft& r, Visitor& v) {
      v.VisitGateReport(r, static_cast<ostrelpb::GateState>(state));
    });
    return {};
  }
  std::chrono::milliseconds pause_;
};

}  // namespace

bool KnownLockMode(int mode) {
  // A list, not a range: the modes have gaps, so 0x02 and 0x12 must fail although larger values
  // pass.
  switch (mode) {
    case 0x00:
    case 0x01:
    case 0x10:
    case 0x11:
    case 0x20:
    case 0x21:
    case 0xFE:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

driver::Ptr<driver::Switch> NewSwitchDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<SwitchDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Level> NewLevelDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<LevelDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Switch> NewSwitchList(NodeCommandsPtr n, const core::Metadata& md) {
  // n and md are copied, not moved, because both drivers need them; a move into the first would
  // leave the second without a network.
  return std::make_shared<driver::SwitchSlice>(std::vector<driver::Ptr<driver::Switch>>{
      NewSwitchDriver(n, md), std::make_shared<LevelDriver>(n, md)});
}
driver::Ptr<driver::RollerShutter> NewRollerShutterDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<RollerShutterDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Lock> NewLockDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<LockDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Remote> NewRemoteDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<RemoteDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Nudgle> NewNudgleDriver(NodeCommandsPtr n, core::Metadata md) {
  return std::make_shared<NudgleDriver>(std::move(n), std::move(md));
}
driver::Ptr<driver::Gate> NewGateDriver(NodeCommandsPtr n, core::Metadata md,
                                        std::chrono::milliseconds pause) {
  return std::make_shared<GateDriver>(std::move(n), std::move(md), pause);
}

}  // namespace hubwarden::zwave
