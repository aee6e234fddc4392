#include "front/rpc/filter.h"

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "front/rpc/acceptor.h"

#ifdef HW_FD_WRAP
// The C library's, where the linker sends the program's calls to ours (-Wl,--wrap).
extern "C" {
ssize_t __real_recvmsg(int fd, msghdr* msg, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* msg, int flags);
int __real_close(int fd);
}
#endif

namespace hubwarden::rpc {

namespace {

constexpr size_t kClientPreface = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr uint8_t kFrameData = 0x0, kFrameHeaders = 0x1, kFrameRstStream = 0x3,
                  kFrameSettings = 0x4, kFramePing = 0x6;
constexpr uint8_t kFlagEndStream = 0x1, kFlagAck = 0x1;
// A refusal is logged at most this often (with the count since the last line).
constexpr std::chrono::seconds kReportEvery{10};

}  // namespace

// The frame headers of one direction of an HTTP/2 connection, read as its bytes pass.
class FrameScan {
 public:
  explicit FrameScan(size_t skip) : skip_(skip) {}
  // Calls on(type, flags, stream) for every frame header completed by these bytes.
  template <typename On>
  void Feed(const char* p, size_t n, On&& on) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t k = std::min(skip_, n);
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      size_t k = std::min(sizeof head_ - have_, n);
      std::memcpy(head_ + have_, p, k);
      have_ += k;
      p += k;
      n -= k;
      if (have_ < sizeof head_) return;
      have_ = 0;
      skip_ = size_t{head_[0]} << 16 | size_t{head_[1]} << 8 | head_[2];
      uint32_t stream = uint32_t{head_[5] & 0x7fu} << 24 | uint32_t{head_[6]} << 16 |
                        uint32_t{head_[7]} << 8 | head_[8];
      on(head_[3], head_[4], stream);
    }
  }

 private:
  size_t skip_;
  unsigned char head_[9] = {};
  size_t have_ = 0;
};

namespace {

// The first `n` bytes of a message's buffers, buffer by buffer.
template <typename F>
void EachChunk(const msghdr* m, size_t n, F&& f) {
  for (size_t i = 0; i < static_cast<size_t>(m->msg_iovlen) && n > 0; ++i) {
    size_t k = std::min(n, static_cast<size_t>(m->msg_iov[i].iov_len));
    if (k > 0) f(static_cast<const char*>(m->msg_iov[i].iov_base), k);
    n -= k;
  }
}

}  // namespace

struct FilteredConnection {
  FilteredConnection(int descriptor, std::shared_ptr<Connections> server, std::string from)
      : fd(descriptor), owner(std::move(server)), host(std::move(from)) {}
  const int fd;
  const std::shared_ptr<Connections> owner;
  const std::string host;
  // Shut down by a rule (set under `mu`) or by the accept loop (under the registry's lock).
  std::atomic<bool> let_go{false};

  Mutex mu;
  FrameScan up ABSL_GUARDED_BY(mu){kClientPreface};
  FrameScan down ABSL_GUARDED_BY(mu){0};
  std::vector<uint32_t> open ABSL_GUARDED_BY(mu);  // the client's streams not yet ended
  uint32_t last_stream ABSL_GUARDED_BY(mu) = 0;
  // Since when no stream is open (none: one is).
  std::optional<std::chrono::steady_clock::time_point> idle_since ABSL_GUARDED_BY(mu);
  // Since when the socket has taken nothing the library had for it (none: it took all).
  std::optional<std::chrono::steady_clock::time_point> blocked_since ABSL_GUARDED_BY(mu);
  size_t owed ABSL_GUARDED_BY(mu) = 0;  // the client's PING and SETTINGS not yet answered
  size_t uploaded ABSL_GUARDED_BY(mu) = 0;

  void Ended(uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = std::find(open.begin(), open.end(), id);
    if (it == open.end()) return;
    *it = open.back();
    open.pop_back();
  }
  void NoteIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!open.empty()) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = std::chrono::steady_clock::now();
    }
  }
};

constinit Mutex filter_registry_mu;

namespace {

// By descriptor: the registered connection, or null. Written under filter_registry_mu, read
// without.
std::atomic<FilteredConnection*> registered[kMaxFilteredFd];

FilteredConnection* Lookup(int fd) {
  if (fd < 0 || fd >= kMaxFilteredFd) return nullptr;
  return registered[fd].load(std::memory_order_acquire);
}

// What the client sent: false, after logging why, when it broke a rule.
bool Received(FilteredConnection& c, const msghdr* m, size_t n) {
  const char* why = nullptr;
  int resets = 0;
  // All of it under the connection's lock: the close that frees it takes the lock first
  // (the library never closes a socket while it reads it, but only the lock shows that to
  // a race detector).
  MutexLock l(c.mu);
  const size_t bound = 2 * static_cast<size_t>(c.owner->MaxStreams());
  EachChunk(m, n, [&](const char* p, size_t k) {
    c.mu.AssertHeld();
    c.up.Feed(p, k, [&](uint8_t type, uint8_t flags, uint32_t id) {
      c.mu.AssertHeld();
      if (type == kFrameHeaders && id > c.last_stream) {
        c.last_stream = id;
        c.open.push_back(id);
        if (c.open.size() > bound) why = "too many open streams";
      } else if (type == kFrameRstStream) {
        c.Ended(id);
        ++resets;
      } else if ((type == kFramePing || type == kFrameSettings) && !(flags & kFlagAck)) {
        if (++c.owed > kMaxUnanswered) why = "too many unanswered pings";
      }
    });
  });
  c.uploaded += n;
  c.NoteIdle();
  // Its answers have waited unsent for the grace, and it sends on: it floods what it
  // never reads.
  if (!why && c.blocked_since &&
      std::chrono::steady_clock::now() - *c.blocked_since >= kUnreadGrace) {
    why = "answers left unread";
  }
  if (!why && resets > 0 && !c.owner->Resets(resets)) why = "too many streams reset";
  if (why) {
    c.let_go = true;
    c.owner->Report("rpc connection closed", c.host, why);
    return false;
  }
  c.owner->Uploaded(n);
  return true;
}

// What the library sent of what it had (`sent` of `total` bytes; -1 with `err`).
void Sent(FilteredConnection& c, const msghdr* m, ssize_t sent, size_t total, int err) {
  MutexLock l(c.mu);
  if (sent > 0) {
    EachChunk(m, static_cast<size_t>(sent), [&](const char* p, size_t k) {
      c.mu.AssertHeld();
      c.down.Feed(p, k, [&](uint8_t type, uint8_t flags, uint32_t id) {
        c.mu.AssertHeld();
        if (type == kFrameRstStream ||
            ((type == kFrameHeaders || type == kFrameData) && (flags & kFlagEndStream))) {
          c.Ended(id);
        }
        if ((type == kFramePing || type == kFrameSettings) && (flags & kFlagAck) && c.owed > 0) {
          --c.owed;
        }
      });
    });
    c.NoteIdle();
  }
  if (sent >= 0 && static_cast<size_t>(sent) == total) {
    c.blocked_since.reset();
  } else if (sent > 0) {
    c.blocked_since = std::chrono::steady_clock::now();  // it took some: the wait starts anew
  } else if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !c.blocked_since) {
    c.blocked_since = std::chrono::steady_clock::now();
  }
}

// Unregisters `fd`; the connection, if it was registered (to be freed after the lock).
std::unique_ptr<FilteredConnection> Unregister(int fd) {
  FilteredConnection* c = Lookup(fd);
  if (c == nullptr) return nullptr;
  MutexLock l(filter_registry_mu);
  if (registered[fd].load(std::memory_order_relaxed) != c) return nullptr;
  registered[fd].store(nullptr, std::memory_order_release);
  std::erase(c->owner->Registered, c);
  return std::unique_ptr<FilteredConnection>(c);
}

#ifdef HW_FD_WRAP
ssize_t NextRecvmsg(int fd, msghdr* msg, int flags) { return __real_recvmsg(fd, msg, flags); }
ssize_t NextSendmsg(int fd, const msghdr* msg, int flags) { return __real_sendmsg(fd, msg, flags); }
int NextClose(int fd) { return __real_close(fd); }
#else
// The definition after ours: the C library's, or a sanitizer's in front of it.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
ssize_t NextRecvmsg(int fd, msghdr* msg, int flags) {
  static const auto next = Next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  return next(fd, msg, flags);
}
ssize_t NextSendmsg(int fd, const msghdr* msg, int flags) {
  static const auto next = Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  return next(fd, msg, flags);
}
int NextClose(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  return next(fd);
}
#endif

ssize_t FilteredRecvmsg(int fd, msghdr* msg, int flags) {
  ssize_t n = NextRecvmsg(fd, msg, flags);
  if (n <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return n;
  FilteredConnection* c = Lookup(fd);
  if (c == nullptr) return n;
  const int saved = errno;
  if (!Received(*c, msg, static_cast<size_t>(n))) {
    ::shutdown(fd, SHUT_RDWR);
    errno = ECONNRESET;
    return -1;
  }
  errno = saved;
  return n;
}

ssize_t FilteredSendmsg(int fd, const msghdr* msg, int flags) {
  ssize_t n = NextSendmsg(fd, msg, flags);
  FilteredConnection* c = Lookup(fd);
  if (c == nullptr) return n;
  const int saved = errno;
  size_t total = 0;
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); ++i)
    total += msg->msg_iov[i].iov_len;
  Sent(*c, msg, n, total, saved);
  errno = saved;
  return n;
}

int FilteredClose(int fd) {
  // A child between its fork and exec (util/exec closes every descriptor there) shares none
  // of this: it takes no lock another thread may have held at the fork.
  if (FilteredConnection* c = Lookup(fd); c == nullptr || c->owner->Pid() != ::getpid()) {
    return NextClose(fd);
  }
  if (auto c = Unregister(fd)) {
    bool large;
    {
      MutexLock l(c->mu);
      large = c->uploaded >= kTrimAfter / 4;
    }
    // What the library held for a connection that sent much (the answers of a PING flood
    // among it) is freed once it has closed it.
    if (large) c->owner->LargeClosed();
  }
  return NextClose(fd);
}

}  // namespace

Connections::Connections(log::LoggerPtr logger, int max_streams_per_connection)
    : logger_(std::move(logger)),
      max_streams_(max_streams_per_connection),
      pid_(::getpid()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reset_tokens_(kResetBurst),
      reset_at_(std::chrono::steady_clock::now()) {}

Connections::~Connections() = default;

bool Connections::Register(int fd, const std::string& host) {
  if (fd < 0 || fd >= kMaxFilteredFd) return false;
  auto c = std::make_unique<FilteredConnection>(fd, shared_from_this(), host);
  {
    MutexLock l(c->mu);
    c->NoteIdle();
  }
  MutexLock l(filter_registry_mu);
  Registered.push_back(c.get());
  registered[fd].store(c.release(), std::memory_order_release);
  return true;
}

Connections::Count Connections::Open(const std::string& host) const {
  Count n;
  MutexLock l(filter_registry_mu);
  for (const FilteredConnection* c : Registered) {
    if (c->let_go) continue;
    ++n.Total;
    if (c->host == host) ++n.FromHost;
  }
  return n;
}

bool Connections::GiveIdleSlot(const std::string& host, std::chrono::milliseconds idle_slot) {
  const auto now = std::chrono::steady_clock::now();
  std::string from;
  {
    MutexLock l(filter_registry_mu);
    FilteredConnection* oldest = nullptr;
    std::chrono::steady_clock::time_point oldest_since;
    for (FilteredConnection* c : Registered) {
      if (c->let_go || (!host.empty() && c->host != host)) continue;
      MutexLock cl(c->mu);
      if (!c->idle_since || now - *c->idle_since < idle_slot) continue;
      if (oldest == nullptr || *c->idle_since < oldest_since) {
        oldest = c;
        oldest_since = *c->idle_since;
      }
    }
    if (oldest == nullptr) return false;
    // Still registered, so still open: its number is not yet anyone else's.
    oldest->let_go = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
    from = oldest->host;
  }
  Report("rpc connection closed", from, "idle, its slot given to a new client");
  return true;
}

void Connections::ShutAll() {
  MutexLock l(filter_registry_mu);
  for (FilteredConnection* c : Registered) {
    c->let_go = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Connections::Wake() {
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void Connections::Uploaded(size_t n) {
  const size_t before = uploaded_.fetch_add(n, std::memory_order_relaxed);
  if (before < kTrimAfter && before + n >= kTrimAfter) Wake();
}

void Connections::LargeClosed() {
  large_closed_ = true;
  Wake();
}

bool Connections::Resets(int n) {
  MutexLock l(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - reset_at_).count();
  reset_at_ = now;
  reset_tokens_ = std::min<double>(kResetBurst, reset_tokens_ + elapsed * kResetsPerSecond);
  reset_tokens_ -= n;
  if (reset_tokens_ >= 0) return true;
  reset_tokens_ = 0;
  return false;
}

void Connections::Report(const char* msg, const std::string& peer, const char* why) {
  uint64_t count;
  {
    MutexLock l(mu_);
    ++refused_;
    auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_report_ < kReportEvery) return;
    reported_ = true;
    last_report_ = now;
    count = refused_;
    refused_ = 0;
  }
  logger_->Log(
      {{"level", "warn"}, {"msg", msg}, {"remote-ip", peer}, {"why", why}, {"count", count}});
}

}  // namespace hubwarden::rpc

// The program's own socket calls (see filter.h).
#ifdef HW_FD_WRAP
extern "C" {
ssize_t __wrap_recvmsg(int fd, msghdr* msg, int flags) {
  return hubwarden::rpc::FilteredRecvmsg(fd, msg, flags);
}
ssize_t __wrap_sendmsg(int fd, const msghdr* msg, int flags) {
  return hubwarden::rpc::FilteredSendmsg(fd, msg, flags);
}
int __wrap_close(int fd) { return hubwarden::rpc::FilteredClose(fd); }
}
#else
extern "C" {
ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  return hubwarden::rpc::FilteredRecvmsg(fd, msg, flags);
}
ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  return hubwarden::rpc::FilteredSendmsg(fd, msg, flags);
}
int close(int fd) { return hubwarden::rpc::FilteredClose(fd); }
}
#endif
