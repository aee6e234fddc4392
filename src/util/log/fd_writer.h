// Log lines to a descriptor in few writes: the standard error writer of the process.
//
// A line waits at most `delay` (20 ms by default; the writer's thread then writes all that
// gathered meanwhile in one write) or until `limit` bytes have gathered. While lines keep
// coming, the writer's thread looks again every `delay` on its own, so that a line wakes it
// only after a quiet spell. An error record (a
// line with the pair level=error) and the lines beyond the limit go out at once: written
// by the caller before its call returns as far as the destination takes them without
// waiting (a file; a pipe with room), the rest by the writer thread without delay. No record
// ever makes its caller wait on the destination (a slow or stuck reader, a full disk):
// while 1 MiB waits, further records are dropped and counted, and a record "log records
// dropped" with their count follows once the destination took the rest. Flush and the
// destructor write everything waiting before they return. Lines never interleave. A
// failed write is the error of the calling thread that wrote, or of the next call after
// the writer thread's.
//
// The program's end (EndProcess) calls FlushStderr, so that nothing logged is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"
#include "util/log/logger.h"

namespace hubwarden::log {

class FdWriter : public Writer {
 public:
  static constexpr std::chrono::milliseconds kDelay{20};
  static constexpr size_t kLimit = 64 << 10;
  explicit FdWriter(int fd, std::chrono::milliseconds delay = kDelay, size_t limit = kLimit);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Error Write(std::string_view line) override;
  // Everything written so far is out when it returns.
  Error Flush();
  // Whether the line is an error record (its pair level=error).
  static bool IsError(std::string_view line);
  // How often a line has started or woken the writer's thread (tests).
  uint64_t Wakes();

 private:
  static constexpr size_t kMaxPending = 1 << 20;
  enum class Due { kLater, kNow, kFlush };
  Error Append(std::string_view line, Due due);
  static bool IsFile(int fd);
  void Schedule(std::chrono::steady_clock::time_point at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Error WriteSome() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Error WriteOut() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop(std::stop_token stop);

  const int fd_;
  const std::chrono::milliseconds delay_;
  const size_t limit_;
  Mutex mu_;
  // The pending lines were taken or a write ended (room, and the writer thread's turn),
  // or a first line is pending (the writer thread's deadline).
  CondVar cv_;
  std::string pending_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  size_t dropped_ ABSL_GUARDED_BY(mu_) = 0;  // records beyond kMaxPending, not told yet
  // When the writer thread writes the pending lines (max: nothing pending for it).
  std::chrono::steady_clock::time_point due_ ABSL_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::max();
  Error thread_err_ ABSL_GUARDED_BY(mu_);     // the writer thread's failed write, not told yet
  uint64_t wakes_ ABSL_GUARDED_BY(mu_) = 0;
  std::jthread thread_ ABSL_GUARDED_BY(mu_);  // started by the first line that waits
};

// Writes out what the standard error writer holds (StderrWriter's).
Error FlushStderr();

}  // namespace hubwarden::log
