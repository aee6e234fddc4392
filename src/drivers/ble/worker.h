// The BLE co-processor behind the serial console: the worker sends command lines
// ("ble_advertise on", "ble_set_wifi_networks Home", ...) one at a time and waits for each
// response; it reads the console's output (Write, from the serial task's copy loop) as
// JSON lines and handles the phone's requests (the visible networks, a login to one of
// them) through the Wi-Fi driver. It is also the driver manager's BLE driver.
//
// The tasks: "ble" (Service: one run of the reader and the request handler per pipe) and
// "ble-autostart" (AutoStart: advertising on, and off again after a while).
//
// Locks: `mu_` holds one whole command (write, then wait for its response); `pipe_mu_` is
// never held while a pipe write or read waits. Closing the pipe fails a write that waits in it, so
// neither Shutdown nor the end of a run ever waits for the serial task.
//
// A Write waiting at Shutdown fails "ble stopped"; one that comes before the first Init or
// while shut down waits for the next Init, at most 5 s, then fails so (the serial task can
// always end). A network name the co-processor's shell would split or interpret, or with a
// control character, is not offered and is logged escaped; a passphrase is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "drivers/ble/message.h"
#include "drivers/ble/pipe.h"
#include "services/driver/driver.h"
#include "util/log/logger.h"
#include "util/serialcli/port.h"
#include "util/supervisor/service.h"

namespace hubwarden::ble {

// "ble stopped": a console write after the worker was shut down.
extern const Error ErrStopped;

// Where command lines go (the serial port adds the line end).
class StringWriter {
 public:
  virtual ~StringWriter() = default;
  virtual Error WriteString(std::string_view text) = 0;
};

// The serial console port as the worker's writer.
class PortWriter final : public StringWriter {
 public:
  explicit PortWriter(std::shared_ptr<serialcli::Port> port) : port_(std::move(port)) {}
  Error WriteString(std::string_view text) override { return port_->WriteString(text); }

 private:
  std::shared_ptr<serialcli::Port> port_;
};

// What the worker uses of the Wi-Fi driver: the names a scan saw, in the scan's order,
// and a connection to one network; both end when the request's context ends.
class WiFi {
 public:
  virtual ~WiFi() = default;
  virtual Result<std::vector<std::string>> Scan(const Ctx& ctx) = 0;
  virtual Error Connect(const Ctx& ctx, std::string_view ssid, std::string_view key,
                        driver::WiFiEncryption encryption) = 0;
};

class Worker final : public driver::BLE, public serialcli::ByteWriter {
 public:
  // `timeout`: how long a command waits for its response ("ble-timeout").
  Worker(log::LoggerPtr logger, std::shared_ptr<WiFi> wifi, std::chrono::nanoseconds timeout);
  ~Worker() override;

  void SetWriter(std::shared_ptr<StringWriter> writer);

  // The console's output: waits for a pipe, then until the reader took every byte. A write
  // waiting when the worker shuts down fails with "ble stopped"; one that comes before the
  // first Init or while the worker is shut down waits for the next Init, at most the
  // stopped wait (5 s), then fails so.
  Error Write(std::string_view bytes) override;
  void SetStoppedWait(std::chrono::nanoseconds d);
  // A new pipe; the shut-down mark cleared.
  void Init();
  // Closes and forgets the pipe, sets the shut-down mark.
  void Shutdown();
  // Reads messages and handles requests until a line is not a message, the pipe closes or
  // `ctx` ends; the first error. Its end closes the pipe's read end.
  Error Run(const Ctx& ctx);

  Error EnableAdvertising(const Ctx& ctx) override;
  Error DisableAdvertising(const Ctx& ctx) override;

  // One command line of `words`, then its response (at most the time-out, no longer than
  // `ctx`): "ble: not initialized" without a writer, the write's error, the context's
  // error, or the response's.
  Error ExecuteCommand(const Ctx& ctx, const std::vector<std::string>& words);

 private:
  Error HandleRequest(const Ctx& ctx, const Message& m);
  Error HandleNetworks(const Ctx& ctx, const Message& m);
  Error HandleLogin(const Ctx& ctx, const Message& m);

  log::LoggerPtr logger_;
  std::shared_ptr<WiFi> wifi_;
  std::chrono::nanoseconds timeout_;
  Chan<Message> responses_{1};  // kept across runs: a late response answers the next command

  Mutex mu_;  // held for one whole command
  std::shared_ptr<StringWriter> writer_ ABSL_GUARDED_BY(mu_);

  Mutex pipe_mu_;  // never held while a pipe write or read waits
  CondVar pipe_cv_;
  std::shared_ptr<Pipe> pipe_ ABSL_GUARDED_BY(pipe_mu_);
  bool shutdown_ ABSL_GUARDED_BY(pipe_mu_) = false;
  std::chrono::nanoseconds stopped_wait_ ABSL_GUARDED_BY(pipe_mu_) = std::chrono::seconds(5);
};

// The task "ble": one run of the worker per start, on a fresh pipe.
class Service final : public supervisor::Service {
 public:
  Service(log::LoggerPtr logger, std::shared_ptr<Worker> worker)
      : logger_(std::move(logger)), worker_(std::move(worker)) {}
  Error Run() override;
  void Stop() override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<Worker> worker_;
  Mutex mu_;
  std::optional<Canceller> cancel_ ABSL_GUARDED_BY(mu_);  // the current run's
};

// The task "ble-autostart": advertising on, then off after `duration` (none: stays on).
// A Stop cancels its context for good; WithContext gives it a new one.
class AutoStart final : public supervisor::Service {
 public:
  AutoStart(log::LoggerPtr logger, std::shared_ptr<driver::BLE> worker,
            std::chrono::nanoseconds duration)
      : logger_(std::move(logger)), worker_(std::move(worker)), duration_(duration) {}
  Error Run() override;
  void Stop() override;
  // Replaces the context by a cancellable child of `parent`.
  void WithContext(const Ctx& parent);
  // The context, or the background context when none is set.
  Ctx Context();

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<driver::BLE> worker_;
  std::chrono::nanoseconds duration_;
  Mutex mu_;
  std::optional<std::pair<Ctx, Canceller>> ctx_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::ble
