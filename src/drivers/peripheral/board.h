// The board's numbered output pins. The status LED and the serial console's enable line
// hang off a PCA9557 I/O expander at address 0x18 on the I2C bus; a board without a bus
// (or without the chip) hands out pins that do nothing, so the daemon runs the same
// everywhere.
//
// The I2C bus is an interface of our own: the real one is the kernel's i2c-dev device
// (/dev/i2c-N) written with I2C_RDWR (I2C_SLAVE would fail with EBUSY while a kernel
// driver holds the chip); tests use a recording bus.
//
// The expander's register 3 gets 0x00 at every PinOut, register 1 the whole output image
// under a mutex; a pin index of 8 or more changes no bit, a negative one is refused. The real
// bus is the lowest i2c-N of the (settable) device directory; none gives pins that do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"

namespace hubwarden::peripheral {

class Pin {
 public:
  virtual ~Pin() = default;
  virtual Error SetHigh() = 0;
  virtual Error SetLow() = 0;
};

class Board {
 public:
  virtual ~Board() = default;
  virtual Error Close() = 0;
  virtual std::shared_ptr<Pin> PinOut(int index) = 0;
};

// A board whose pins do nothing and succeed.
class Noop final : public Board {
 public:
  Error Close() override { return {}; }
  std::shared_ptr<Pin> PinOut(int index) override;
};

// One I2C bus: a write of bytes to a device address.
class I2cBus {
 public:
  virtual ~I2cBus() = default;
  virtual Error Write(uint16_t address, const uint8_t* data, size_t len) = 0;
  virtual Error Close() = 0;
};

// Opens the default bus: the i2c-N with the lowest N in `dev_dir`; none is "no bus found".
Result<std::shared_ptr<I2cBus>> OpenDefaultBus(const std::string& dev_dir);

// The bus layer's "no bus found", wrapped: its text is the cause's and Is() finds the cause.
Error BusNotFoundError(Error cause);
bool IsBusNotFound(const Error& err);

// Opened hardware handles by name.
class Peripherals {
 public:
  using Handle = std::shared_ptr<I2cBus>;
  // Runs `opener` under the lock (it may Load and Store).
  Result<Handle> Open(const std::function<Result<Handle>(Peripherals&)>& opener)
      ABSL_LOCKS_EXCLUDED(mu_);
  // For the opener only, under Open's lock: the analysis cannot follow the lock into the
  // callback, so these two are not checked.
  Handle Load(const std::string& name) const ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void Store(const std::string& name, Handle handle) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Closes every stored handle; their errors are ignored.
  Error Close();

 private:
  Mutex mu_;
  std::map<std::string, Handle> handles_ ABSL_GUARDED_BY(mu_);
};

// Where the hardware is looked for: the device directory and the bus opener (tests give a
// recording bus).
struct HostOptions {
  std::string dev_dir = "/dev";
  std::function<Result<std::shared_ptr<I2cBus>>(const std::string& dev_dir)> open_bus =
      OpenDefaultBus;
};

// The I2C bus of the registry, opened once and stored as "i2c".
Result<std::shared_ptr<I2cBus>> OpenI2C(Peripherals& p, const HostOptions& host);

inline constexpr uint16_t kPCA9557Address = 0x18;

class PCA9557 : public std::enable_shared_from_this<PCA9557> {
 public:
  // Opens the bus ("open i2c: ..."); nothing is written yet.
  static Result<std::shared_ptr<PCA9557>> New(Peripherals& p, const HostOptions& host);
  explicit PCA9557(std::shared_ptr<I2cBus> bus) : bus_(std::move(bus)) {}

  // Makes every pin an output (configuration register 3 gets 0x00), then the pin.
  Result<std::shared_ptr<Pin>> PinOut(int index);
  // Sets or clears bit `index` of the output image and writes the image to register 1;
  // 8 or more changes no bit, a negative index is refused.
  Error SetHigh(int index);
  Error SetLow(int index);

 private:
  Error WriteRegister(uint8_t reg, uint8_t value);
  Error Update(int index, bool high);
  std::shared_ptr<I2cBus> bus_;
  Mutex mu_;
  uint8_t config_value_ ABSL_GUARDED_BY(mu_) = 0;
  uint8_t output_value_ ABSL_GUARDED_BY(mu_) = 0;
};

// The expander board (logger tagged component=board).
class Expander final : public Board {
 public:
  Expander(log::LoggerPtr logger, std::shared_ptr<Peripherals> peripherals,
           std::shared_ptr<PCA9557> chip)
      : logger_(std::move(logger)), peripherals_(std::move(peripherals)), chip_(std::move(chip)) {}
  Error Close() override { return peripherals_->Close(); }
  // The chip's pin; on failure "cannot access pin" is logged and a no-op pin returned.
  std::shared_ptr<Pin> PinOut(int index) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<Peripherals> peripherals_;
  std::shared_ptr<PCA9557> chip_;
};

// The board: the expander when its bus opens, else the no-op board (never an error for a
// missing bus or chip).
Result<std::shared_ptr<Board>> Init(const log::LoggerPtr& logger, const HostOptions& host = {});

}  // namespace hubwarden::peripheral
