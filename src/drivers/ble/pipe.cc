/*
 * Hands the caller's bytes to a reader without storing them: Write publishes a view, each Read
 * copies from its front, and the one that empties it wakes the writer.
 */
#include "drivers/ble/pipe.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "base/mutex.h"

namespace hubwarden::ble {

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

Error Pipe::Write(std::string_view bytes) {
  // Held throughout, so a second writer cannot replace `pending_` while the first one waits.
  MutexLock one(write_mu_);
  MutexLock lock(mu_);
  if (read_closed_ || write_closed_) return ErrClosedPipe;
  if (bytes.empty()) return {};
  pending_ = bytes;
  cv_.notify_all();
  cv_.wait(lock.Native(), [&] {
    mu_.AssertHeld();
    return pending_.empty() || read_closed_ || write_closed_;
  });
  // Bytes fully read before a close still count as written. The view is then dropped, because the
  // caller's memory may go away after the return.
  bool taken = pending_.empty();
  pending_ = {};
  return taken ? Error() : ErrClosedPipe;
}

Result<size_t> Pipe::Read(std::span<char> buf) {
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [&] {
    mu_.AssertHeld();
    return !pending_.empty() || read_closed_ || write_closed_;
  });
  if (read_closed_) return Fail(ErrClosedPipe);
  if (pending_.empty()) return Fail(ErrEOF);
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void Pipe::CloseRead() {
  MutexLock lock(mu_);
  read_closed_ = true;
  cv_.notify_all();
}

void Pipe::CloseWrite() {
  MutexLock lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

}  // namespace hubwarden::ble
