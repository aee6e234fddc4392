// The connection rules of acceptor.h applied inside the library's own socket calls. The
// accept loop hands each client's socket itself to the library and registers it here; the
// program's recvmsg, sendmsg and close (what the library's TCP transport reads, writes and
// closes a connection with) read the HTTP/2 frame headers of a registered socket as its
// bytes pass, with no thread or socket between the client and the library:
//   - a program linked with the C library's shared object: this file defines recvmsg,
//     sendmsg and close for the whole program and calls the next definition (the C
//     library's, or a sanitizer's, which keeps its own account of descriptors);
//   - a static program (HW_FD_WRAP, the board): the linker sends every call of the three to
//     __wrap_recvmsg, __wrap_sendmsg, __wrap_close (-Wl,--wrap, src/front/rpc/CMakeLists.txt),
//     which call the C library's (__real_*).
// A socket never registered costs one load from a table indexed by descriptor; a registered
// one's state is under a small mutex of its own (the library may read and write one socket
// on two threads), held across the system call so that frames of ours go out between the
// library's, never inside one. A rule broken in a read is logged, the socket is shut down
// both ways and the read fails with ECONNRESET: the library drops the transport and closes
// the descriptor.
// What the client sent may be changed on its way, always at a frame's bounds and so that
// the library's header table stays in step:
//   - a refused stream's HEADERS (and CONTINUATION) frames reach the library on an even
//     stream id, which it decodes and opens nothing for;
//   - a stream whose message announces more than kMaxMessageBytes gets an RST_STREAM
//     (CANCEL) put in after the frame that announced it, so the library drops the stream
//     before it has buffered the message.
// A frame header cut by the end of a read is kept back for the next one (the client sends
// its rest); bytes that wait for room go to the library's next read, whose TCP_INQ count
// says so. The client's answers (RST_STREAM, a GOAWAY) wait in the connection until the
// library's bytes reach a frame's end.
// A close unregisters under the registry's lock before the descriptor goes, so that a shut
// down of the accept loop (under the same lock) never meets a number the system has reused;
// in a child between fork and exec a close only closes (no lock there).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "util/log/logger.h"

namespace hubwarden::rpc {

// Registers no descriptor at or beyond this (the accept loop refuses such a client).
inline constexpr int kMaxFilteredFd = 1 << 16;

struct FilteredConnection;
// Guards the registry: which descriptors are registered and each server's list of them.
extern Mutex filter_registry_mu;

// The streams open on all connections of a server together and from one address (the last
// LoopbackReserve of All only for callers on loopback).
struct StreamBounds {
  size_t All = std::numeric_limits<size_t>::max(), PerAddress = All, LoopbackReserve = 0;
};

// The connections of one server, shared by its accept loop and the socket calls (a
// connection the library still holds keeps it after the accept loop has gone).
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  Connections(log::LoggerPtr logger, int max_streams_per_connection, StreamBounds streams = {});
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Registers `fd` (a client of `host`) before it goes to the library; false when its
  // number is beyond kMaxFilteredFd.
  bool Register(int fd, const std::string& host);
  struct Count {
    size_t Total = 0, FromHost = 0;
  };
  // The connections open and not yet let go, in all and from `host`.
  Count Open(const std::string& host) const;
  // Shuts down the connection without a stream for longest (at least `idle_slot`), of
  // `host` unless it is empty; false when there is none.
  bool GiveIdleSlot(const std::string& host, std::chrono::milliseconds idle_slot);
  // Shuts down every connection still registered.
  void ShutAll();
  // The client bytes read since the last call; whether a connection that had sent much or
  // held many streams closed since the last call.
  size_t TakeUploaded() { return uploaded_.exchange(0); }
  bool TakeLargeClosed() { return large_closed_.exchange(false); }
  // Readable when the accept loop has something to look at (Wake; the upload count has
  // passed its mark; a connection that sent much or held many streams closed).
  int WakeFd() const { return wake_.get(); }
  void Wake();
  // Logs a refused or closed connection as a warning, at most once per kReportEvery (with
  // the count); nothing when warnings are not written.
  void Report(const char* msg, const std::string& peer, const char* why);

  // For the socket calls.
  void Uploaded(size_t n);
  void LargeClosed();
  int MaxStreams() const { return max_streams_; }
  // The open streams of an address, shared by its connections.
  std::shared_ptr<std::atomic<size_t>> AddressStreams(const std::string& host);
  // Counts a new stream in all and in `address`'s; false (nothing counted) beyond a bound.
  bool TakeStream(std::atomic<size_t>& address, bool loopback);
  void GiveStreams(std::atomic<size_t>& address, size_t n);
  size_t OpenStreams() const { return streams_.load(std::memory_order_relaxed); }
  // The process whose connections these are (not a child of it).
  pid_t Pid() const { return pid_; }
  // The registry's own (filter.cc): this server's registered connections.
  std::vector<FilteredConnection*> Registered ABSL_GUARDED_BY(filter_registry_mu);

 private:
  log::LoggerPtr logger_;
  const int max_streams_;
  const StreamBounds stream_bounds_;
  std::atomic<size_t> streams_{0};
  const pid_t pid_;
  UniqueFd wake_;
  std::atomic<size_t> uploaded_{0};
  std::atomic<bool> large_closed_{false};
  Mutex mu_;
  std::map<std::string, std::weak_ptr<std::atomic<size_t>>> address_streams_ ABSL_GUARDED_BY(mu_);
  uint64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  bool reported_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_report_ ABSL_GUARDED_BY(mu_);
};

// After this many bytes from a server's clients, its accept loop hands the heap back to the
// system a little later (glibc keeps freed memory in its arenas; musl gives large blocks
// back by itself); and again after a connection closes that sent a quarter of it or once
// held kTrimStreams streams open together (the library's calls, about 15 KB each).
inline constexpr size_t kTrimAfter = 4 << 20;
inline constexpr size_t kTrimStreams = 64;

// The largest message the library takes (its receive bound, set by SetLibraryOptions); a
// stream whose message announces more is refused before the message is read.
inline constexpr size_t kMaxMessageBytes = 4 << 20;

}  // namespace hubwarden::rpc
