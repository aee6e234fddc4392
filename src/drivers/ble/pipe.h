// An in-memory pipe without a buffer: a write returns once the reader has taken every
// byte. Closing either end fails the other side's waiting and later calls
// (ErrClosedPipe); a reader whose write end was closed reads the end of the data (ErrEOF).
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::ble {

// "io: read/write on closed pipe".
extern const Error ErrClosedPipe;

class Pipe {
 public:
  Error Write(std::string_view bytes);
  // Up to buf.size() bytes of the write in progress, waiting for one.
  Result<size_t> Read(std::span<char> buf);
  void CloseRead();
  void CloseWrite();

 private:
  Mutex write_mu_;  // one write at a time
  Mutex mu_;
  CondVar cv_;
  std::string_view pending_ ABSL_GUARDED_BY(mu_);  // what the current write still offers
  bool read_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool write_closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace hubwarden::ble
