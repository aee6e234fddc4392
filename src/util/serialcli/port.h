// The serial console of the system on chip, behind which the BLE co-processor's shell
// answers: the port (raw 8N1, no flow control, reads that block for one byte), the shell
// probe ("foo" until "foo: command not found"), command lines, the copy of everything the
// console prints to a receiver, and hex-dump logs of both directions (a new dump, from
// offset 0, for every read and every write).
//
// A blocked read is woken through poll and an eventfd when the port closes; the device is
// closed only once no read or write uses it any more.
//
// Without a receiver the service discards the console's output; log files are created 0600.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "util/supervisor/service.h"

namespace hubwarden::serialcli {

// Where bytes go: the BLE worker, a log file.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Writes `text`, then "\r\n"; the first error.
Error WriteString(ByteWriter& w, std::string_view text);

class Device;

class Port : public ByteWriter {
 public:
  Port(std::string name, int baud) : name_(std::move(name)), baud_(baud) {}
  ~Port() override;

  // Opens the device ("opened port" when open), then runs the shell probe (a failed probe
  // leaves the port open).
  Error Open();
  // "port not opened" before Open.
  Error WriteString(std::string_view text);
  // Copies everything read into `w` until a read or write fails ("invalid" before Open).
  Error Copy(ByteWriter* w);
  // Closes the device (nothing when closed) and returns to the closed state.
  Error Close();
  // Take effect at the next Open.
  void SetWriteLog(std::shared_ptr<ByteWriter> w);
  void SetReadLog(std::shared_ptr<ByteWriter> w);

  // A command chunk written as is (the port as a writer).
  Error Write(std::string_view bytes) override;

 private:
  std::shared_ptr<Device> Current();

  std::string name_;
  int baud_;
  SharedMutex mu_;
  std::shared_ptr<Device> device_ ABSL_GUARDED_BY(mu_);  // null: closed
  std::shared_ptr<ByteWriter> write_log_ ABSL_GUARDED_BY(mu_), read_log_ ABSL_GUARDED_BY(mu_);
};

// The task "serial": opens the port ("open: ..."), notifies "opened", then copies the
// console into `writer` (without one, the output is read and discarded).
class Service final : public supervisor::NotifyingService {
 public:
  Service(std::shared_ptr<Port> port, std::shared_ptr<ByteWriter> writer)
      : port_(std::move(port)), writer_(std::move(writer)) {}
  Error RunNotify(const supervisor::Notify& notify) override;
  void Stop() override;

 private:
  std::shared_ptr<Port> port_;
  std::shared_ptr<ByteWriter> writer_;
};

// A log file; writes after Close are dropped.
class LogFile : public ByteWriter {
 public:
  virtual void Close() = 0;
};

// A log file created (or truncated) with mode 0600: the logs carry the phone's Wi-Fi
// passphrase.
Result<std::shared_ptr<LogFile>> CreateLog(const std::string& path);

}  // namespace hubwarden::serialcli
