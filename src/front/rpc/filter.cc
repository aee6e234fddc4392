#include "front/rpc/filter.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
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
constexpr size_t kFrameHead = 9;
constexpr uint8_t kFrameData = 0x0, kFrameHeaders = 0x1, kFrameRstStream = 0x3,
                  kFrameSettings = 0x4, kFramePing = 0x6, kFrameGoAway = 0x7,
                  kFrameContinuation = 0x9;
constexpr uint8_t kFlagEndStream = 0x1, kFlagAck = 0x1, kFlagEndHeaders = 0x4, kFlagPadded = 0x8;
constexpr uint32_t kProtocolError = 0x1, kRefusedStream = 0x7, kCancel = 0x8,
                   kEnhanceYourCalm = 0xb;
// The stream a refused stream's header block is read on: even, so never one a client opens;
// the library decodes the block (its header table stays in step) and opens nothing.
constexpr uint32_t kIgnoredStream = 2;
constexpr size_t kRstFrame = kFrameHead + 4;
// Frames of ours the client has not taken yet (RST_STREAM: 13 bytes each) beyond which it is
// disconnected: it opens streams that are refused and never reads the refusals.
constexpr size_t kMaxOwnUnsent = 1000 * kRstFrame;
// A refusal is logged at most this often (with the count since the last line).
constexpr std::chrono::seconds kReportEvery{10};

// A host text of the accept loop (PeerHost) on loopback: 127.0.0.0/8, ::1, ::ffff:127.x.
bool IsLoopbackHost(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void PutFrameHead(char* p, uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  p[0] = static_cast<char>(len >> 16);
  p[1] = static_cast<char>(len >> 8);
  p[2] = static_cast<char>(len);
  p[3] = static_cast<char>(type);
  p[4] = static_cast<char>(flags);
  p[5] = static_cast<char>((stream >> 24) & 0x7f);
  p[6] = static_cast<char>(stream >> 16);
  p[7] = static_cast<char>(stream >> 8);
  p[8] = static_cast<char>(stream);
}

// An RST_STREAM frame.
std::array<char, kRstFrame> RstStream(uint32_t stream, uint32_t code) {
  std::array<char, kRstFrame> f{};
  PutFrameHead(f.data(), 4, kFrameRstStream, 0, stream);
  for (int i = 0; i < 4; ++i) f[kFrameHead + i] = static_cast<char>(code >> (24 - 8 * i));
  return f;
}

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
  // Between two frames: bytes put in here cut none.
  bool AtBound() const { return skip_ == 0 && have_ == 0; }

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

// A read's buffers as one run of bytes (offsets across the buffers).
class ReadBuffer {
 public:
  explicit ReadBuffer(const msghdr* m) : iov_(m->msg_iov), count_(m->msg_iovlen) {
    for (size_t i = 0; i < count_; ++i) cap_ += iov_[i].iov_len;
  }
  size_t Cap() const { return cap_; }
  char& At(size_t at) {
    if (at < seg_start_) seg_ = seg_start_ = 0;
    while (at - seg_start_ >= iov_[seg_].iov_len) seg_start_ += iov_[seg_++].iov_len;
    return static_cast<char*>(iov_[seg_].iov_base)[at - seg_start_];
  }
  void Write(size_t at, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) At(at + i) = p[i];
  }
  std::string Read(size_t at, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = At(at + i);
    return out;
  }
  // Calls f(p, k) for the bytes [from, to), buffer by buffer.
  template <typename F>
  void Each(size_t from, size_t to, F&& f) {
    size_t start = 0;
    for (size_t i = 0; i < count_ && from < to; ++i) {
      const size_t len = iov_[i].iov_len, end = start + len;
      if (from < end) {
        const size_t k = std::min(to, end) - from;
        f(static_cast<const char*>(iov_[i].iov_base) + (from - start), k);
        from += k;
      }
      start = end;
    }
  }

 private:
  iovec* iov_;
  size_t count_;
  size_t cap_ = 0;
  size_t seg_ = 0, seg_start_ = 0;
};

// Bytes of ours, with room for anything put in.
class StringBuffer {
 public:
  explicit StringBuffer(std::string& s) : s_(s) {}
  size_t Cap() const { return std::numeric_limits<size_t>::max(); }
  char& At(size_t at) { return s_[at]; }
  void Write(size_t at, const char* p, size_t n) {
    if (at + n > s_.size()) s_.resize(at + n);
    std::memcpy(s_.data() + at, p, n);
  }
  std::string Read(size_t at, size_t n) const { return s_.substr(at, n); }
  template <typename F>
  void Each(size_t from, size_t to, F&& f) {
    if (from < to) f(s_.data() + from, to - from);
  }

 private:
  std::string& s_;
};

}  // namespace

struct FilteredConnection {
  FilteredConnection(int descriptor, std::shared_ptr<Connections> server, std::string from)
      : fd(descriptor),
        owner(std::move(server)),
        host(std::move(from)),
        loopback(IsLoopbackHost(host)),
        address_streams(owner->AddressStreams(host)),
        reset_at(std::chrono::steady_clock::now()) {}
  ~FilteredConnection() { owner->GiveStreams(*address_streams, open.size()); }
  const int fd;
  const std::shared_ptr<Connections> owner;
  const std::string host;
  const bool loopback;
  const std::shared_ptr<std::atomic<size_t>> address_streams;
  // Shut down by a rule (set under `mu`) or by the accept loop (under the registry's lock).
  std::atomic<bool> let_go{false};

  // A stream the library holds and the client has not ended by a reset, with where its
  // messages stand (their 5-byte length prefixes are read).
  struct Stream {
    uint32_t id;
    uint32_t left = 0;  // bytes of the current message still to come
    uint8_t prefix_have = 0;
    unsigned char prefix[5] = {};
  };

  Mutex mu;
  // The client's bytes: the preface still to come, then frame by frame.
  size_t preface_left ABSL_GUARDED_BY(mu) = kClientPreface;
  size_t frame_left ABSL_GUARDED_BY(mu) = 0;  // payload bytes of the current frame to come
  // The current frame is DATA of this open stream (0: not), its padding not yet read, and
  // its data bytes before the padding.
  uint32_t data_of ABSL_GUARDED_BY(mu) = 0;
  bool pad_pending ABSL_GUARDED_BY(mu) = false;
  size_t data_left ABSL_GUARDED_BY(mu) = 0;
  // The header block under way is a refused stream's (its CONTINUATIONs are renamed too).
  bool renaming ABSL_GUARDED_BY(mu) = false;
  // The client's bytes read from the socket and not yet given to the library: read through
  // (`ready`, what a read had no room for), then the start of a frame header (`partial`);
  // a frame to put in at the next frame's bound.
  std::string ready ABSL_GUARDED_BY(mu);
  std::string partial ABSL_GUARDED_BY(mu);
  std::optional<std::array<char, kRstFrame>> insert ABSL_GUARDED_BY(mu);
  FrameScan down ABSL_GUARDED_BY(mu){0};
  // Frames of ours for the client, sent whole between the library's.
  std::string own ABSL_GUARDED_BY(mu);

  std::vector<Stream> open ABSL_GUARDED_BY(mu);  // the client's streams not yet ended
  size_t most_open ABSL_GUARDED_BY(mu) = 0;      // the most of them at once
  uint32_t last_stream ABSL_GUARDED_BY(mu) = 0;  // the highest a HEADERS opened or had refused
  uint32_t passed ABSL_GUARDED_BY(mu) = 0;       // the highest the library opened
  bool acked ABSL_GUARDED_BY(mu) = false;        // the client has taken our SETTINGS
  // Since when no stream is open (none: one is).
  std::optional<std::chrono::steady_clock::time_point> idle_since ABSL_GUARDED_BY(mu);
  // Since when the socket has taken nothing the library had for it (none: it took all).
  std::optional<std::chrono::steady_clock::time_point> blocked_since ABSL_GUARDED_BY(mu);
  size_t owed ABSL_GUARDED_BY(mu) = 0;  // the client's PING and SETTINGS not yet answered
  size_t uploaded ABSL_GUARDED_BY(mu) = 0;
  // This connection's reset budget (kResetBurst, then kResetsPerSecond).
  double reset_tokens ABSL_GUARDED_BY(mu) = kResetBurst;
  std::chrono::steady_clock::time_point reset_at ABSL_GUARDED_BY(mu);

  Stream* Find(uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = std::find_if(open.begin(), open.end(), [id](const Stream& s) { return s.id == id; });
    return it == open.end() ? nullptr : &*it;
  }
  void Ended(uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Stream* s = Find(id);
    if (s == nullptr) return;
    if (data_of == id) data_of = 0;
    *s = open.back();
    open.pop_back();
    owner->GiveStreams(*address_streams, 1);
  }
  void NoteIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!open.empty()) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = std::chrono::steady_clock::now();
    }
  }
  // False when the budget is spent.
  bool Resets(int n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - reset_at).count();
    reset_at = now;
    reset_tokens = std::min<double>(kResetBurst, reset_tokens + elapsed * kResetsPerSecond);
    reset_tokens -= n;
    if (reset_tokens >= 0) return true;
    reset_tokens = 0;
    return false;
  }
  void Own(const char* p, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { own.append(p, n); }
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

// Sends what waits of our own frames, when the library's bytes are at a frame's bound; true
// when nothing of ours waits (the library's bytes may go).
bool FlushOwn(FilteredConnection& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  if (c.own.empty()) return true;
  if (!c.down.AtBound()) return true;  // the library's frame ends first; ours go after it
  iovec iov{c.own.data(), c.own.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  const int saved = errno;
  ssize_t n = NextSendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  errno = saved;
  if (n > 0) c.own.erase(0, static_cast<size_t>(n));
  return c.own.empty();
}

// The message bytes of DATA on `s` (its messages' length prefixes are read); false when a
// message announces more than the library takes.
bool MessageBytes(FilteredConnection::Stream& s, const char* p, size_t n) {
  while (n > 0) {
    if (s.left > 0) {
      size_t k = std::min<size_t>(s.left, n);
      s.left -= static_cast<uint32_t>(k);
      p += k;
      n -= k;
      continue;
    }
    s.prefix[s.prefix_have++] = static_cast<unsigned char>(*p++);
    --n;
    if (s.prefix_have < sizeof s.prefix) continue;
    s.prefix_have = 0;
    s.left = Be32(s.prefix + 1);
    if (s.left > kMaxMessageBytes) return false;
  }
  return true;
}

// The DATA bytes [at, end) of the frame under way, of the open stream c.data_of (its pad
// length first, when the frame is padded): its messages measured, and a message beyond the
// bound refused, counted in `resets`.
template <typename Buffer>
void MeasureData(FilteredConnection& c, Buffer& buf, size_t at, size_t end, int& resets)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  FilteredConnection::Stream* s = c.Find(c.data_of);
  if (c.pad_pending && at < end) {
    const size_t pad = static_cast<unsigned char>(buf.At(at++));
    c.pad_pending = false;
    c.data_left = c.frame_left - 1 > pad ? c.frame_left - 1 - pad : 0;
  }
  bool large = false;
  const size_t data_end = at + std::min(c.data_left, end - at);
  c.data_left -= data_end - at;
  buf.Each(at, data_end, [&](const char* p, size_t m) {
    if (s != nullptr && !large && !MessageBytes(*s, p, m)) large = true;
  });
  if (!large) return;
  // The library would buffer the whole message before it refuses it: the client hears
  // RESOURCE_EXHAUSTED (ENHANCE_YOUR_CALM) now, the library's stream is reset after this
  // frame, and what more comes for it the library drops unread.
  const uint32_t id = c.data_of;
  auto rst = RstStream(id, kEnhanceYourCalm);
  c.Own(rst.data(), rst.size());
  c.insert = RstStream(id, kCancel);
  c.Ended(id);
  ++resets;
  c.owner->Report("rpc stream refused", c.host, "message beyond the bound");
}

// Puts the reset waiting for a frame's bound (c.insert) into the bytes at `i`, that bound,
// when `buf` has room for it; true when it did, and `n` counts it.
template <typename Buffer>
bool PutInsert(FilteredConnection& c, Buffer& buf, size_t& n, size_t i)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  if (n + kRstFrame > buf.Cap()) return false;
  std::string tail = buf.Read(i, n - i);
  buf.Write(i + kRstFrame, tail.data(), tail.size());
  buf.Write(i, c.insert->data(), kRstFrame);
  c.insert.reset();
  n += kRstFrame;
  return true;
}

// The stream a client's HEADERS names, not one it may not open: trailers of an open one, a
// new one opened, or refused over the bound of open streams, or a refused one's; true when
// the library is to ignore the frame (the stream renamed).
bool HeadersRefused(FilteredConnection& c, uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  bool rename = false;
  if (c.Find(id) != nullptr) {
    // Trailers of an open stream.
  } else if (id > c.last_stream) {
    c.last_stream = id;
    const size_t bound = c.acked ? static_cast<size_t>(c.owner->MaxStreams())
                                 : std::max<size_t>(kStreamsBeforeAck, c.owner->MaxStreams());
    if (c.open.size() >= bound || !c.owner->TakeStream(*c.address_streams, c.loopback)) {
      rename = true;
      auto rst = RstStream(id, kRefusedStream);
      c.Own(rst.data(), rst.size());
    } else {
      c.open.push_back({id});
      c.most_open = std::max(c.most_open, c.open.size());
      c.passed = id;
    }
  } else if (id > c.passed) {
    rename = true;  // a refused stream's: the library never opened it
  }
  return rename;
}

// The frame header at `i` (whole in `buf`): the streams it opens, ends or carries DATA of,
// the SETTINGS and PINGs it acknowledges or owes an answer, its stream renamed where the
// library is to ignore it; why the connection is let go when it broke a rule
// (`protocol_error` when a GOAWAY tells so), else null.
template <typename Buffer>
const char* FrameHeader(FilteredConnection& c, Buffer& buf, size_t i, int& resets,
                        bool& protocol_error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  unsigned char head[kFrameHead];
  for (size_t k = 0; k < kFrameHead; ++k) head[k] = static_cast<unsigned char>(buf.At(i + k));
  const size_t len = size_t{head[0]} << 16 | size_t{head[1]} << 8 | head[2];
  const uint8_t type = head[3], flags = head[4];
  const uint32_t id = Be32(head + 5) & 0x7fffffffu;
  const char* why = nullptr;
  bool rename = false;
  if (type == kFrameHeaders) {
    if (id == 0 || id % 2 == 0) {
      protocol_error = true;
      return "a stream id a client may not open";
    }
    rename = HeadersRefused(c, id);
    c.renaming = rename && !(flags & kFlagEndHeaders);
  } else if (type == kFrameContinuation) {
    rename = c.renaming;
    if (flags & kFlagEndHeaders) c.renaming = false;
  } else if (type == kFrameData) {
    if (c.Find(id) != nullptr) {
      c.data_of = id;
      c.pad_pending = (flags & kFlagPadded) != 0;
      c.data_left = len;
    }
  } else if (type == kFrameRstStream) {
    c.Ended(id);
    ++resets;
  } else if (type == kFrameSettings && (flags & kFlagAck)) {
    c.acked = true;
  } else if ((type == kFramePing || type == kFrameSettings) && !(flags & kFlagAck)) {
    if (++c.owed > kMaxUnanswered) why = "too many unanswered pings";
  }
  if (rename) {
    char ignored[4] = {0, 0, 0, static_cast<char>(kIgnoredStream)};
    buf.Write(i + 5, ignored, 4);
  }
  c.frame_left = len;
  if (len == 0) c.data_of = 0;
  return why;
}

// Why the connection is let go for how it reads, after what it sent: answers or refusals
// left unread while it sends on (`unread` set), or its resets over the budget; else null.
const char* ReadingRefused(FilteredConnection& c, int resets, bool& unread)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  // Its answers have waited unsent for the grace, and it sends on: it floods what it
  // never reads.
  unread = true;
  if (c.blocked_since && std::chrono::steady_clock::now() - *c.blocked_since >= kUnreadGrace) {
    return "answers left unread";
  }
  if (c.own.size() > kMaxOwnUnsent) return "refusals left unread";
  unread = false;
  if (resets > 0 && !c.Resets(resets)) return "too many streams reset";
  return nullptr;
}

// Sends a GOAWAY of PROTOCOL_ERROR after the last stream the library opened.
void GoAwayProtocolError(FilteredConnection& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  char goaway[kFrameHead + 8];
  PutFrameHead(goaway, 8, kFrameGoAway, 0, 0);
  for (int k = 0; k < 4; ++k) goaway[kFrameHead + k] = static_cast<char>(c.passed >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k)
    goaway[kFrameHead + 4 + k] = static_cast<char>(kProtocolError >> (24 - 8 * k));
  c.Own(goaway, sizeof goaway);
  (void)FlushOwn(c);
}

// What the client sent, `n` bytes in `buf` (the first of them kept back from the last
// read): the byte count for the library, or null after logging why when it broke a rule.
// A frame header cut by the end of the bytes goes to `partial`; a frame put in adds its
// bytes, and where `buf` has no room for it, the bytes from there on go to `spill`.
template <typename Buffer>
std::optional<size_t> Received(FilteredConnection& c, Buffer& buf, size_t n, std::string& spill)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  const char* why = nullptr;
  int resets = 0;
  bool protocol_error = false;
  const size_t received = n;
  size_t i = 0;
  while (!why) {
    if (c.preface_left > 0) {
      size_t k = std::min(c.preface_left, n - i);
      c.preface_left -= k;
      i += k;
      if (c.preface_left > 0) break;
      continue;
    }
    if (c.frame_left > 0) {
      size_t k = std::min(c.frame_left, n - i);
      if (c.data_of != 0) MeasureData(c, buf, i, i + k, resets);
      c.frame_left -= k;
      i += k;
      if (c.frame_left > 0) break;
      c.data_of = 0;
      continue;
    }
    // At a frame's bound.
    if (c.insert) {
      if (PutInsert(c, buf, n, i)) {
        i += kRstFrame;
        continue;
      }
      // No room: the rest is read through where there is (and waits for the next read).
      spill = buf.Read(i, n - i);
      n = i;
      break;
    }
    if (n - i < kFrameHead) {
      c.partial = buf.Read(i, n - i);  // the start of a header (or nothing)
      n = i;
      break;
    }
    why = FrameHeader(c, buf, i, resets, protocol_error);
    i += kFrameHead;
  }
  c.uploaded += received;
  c.NoteIdle();
  // A rule broken by what it leaves unread (the pings' answers among them).
  bool unread = why != nullptr && !protocol_error;
  if (!why) why = ReadingRefused(c, resets, unread);
  if (why) {
    if (protocol_error) GoAwayProtocolError(c);
    // A client that reads nothing is reset, not closed: its socket may wait behind a shut
    // receive window that a closed socket of ours never opens again, and what was framed
    // for it is of no use.
    if (unread) {
      const linger reset{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    c.let_go = true;
    c.owner->Report("rpc connection closed", c.host, why);
    return std::nullopt;
  }
  c.owner->Uploaded(received);
  (void)FlushOwn(c);
  return n;
}

// What the library sent of what it had (`sent` of `total` bytes; -1 with `err`).
void Sent(FilteredConnection& c, const msghdr* m, ssize_t sent, size_t total, int err)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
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

// Says in the read's TCP_INQ count (where the library asked for one) that at least
// `waiting` bytes wait, so that the library reads again without waiting for the client: the
// system's count raised, or (`fresh`: the system was not asked) a count of ours.
void SayWaiting(msghdr* msg, size_t waiting, bool fresh) {
  if (msg->msg_control == nullptr) return;
  const int count = static_cast<int>(std::min<size_t>(waiting, 1 << 30));
  if (fresh) {
    if (msg->msg_controllen < CMSG_SPACE(sizeof(int))) return;
    auto* cm = static_cast<cmsghdr*>(msg->msg_control);
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    cm->cmsg_level = SOL_TCP;
    cm->cmsg_type = TCP_CM_INQ;
    std::memcpy(CMSG_DATA(cm), &count, sizeof count);
    msg->msg_controllen = CMSG_SPACE(sizeof(int));
    return;
  }
  for (cmsghdr* cm = CMSG_FIRSTHDR(msg); cm != nullptr; cm = CMSG_NXTHDR(msg, cm)) {
    if (cm->cmsg_level != SOL_TCP || cm->cmsg_type != TCP_CM_INQ) continue;
    int inq;
    std::memcpy(&inq, CMSG_DATA(cm), sizeof inq);
    inq = std::max(inq, count);
    std::memcpy(CMSG_DATA(cm), &inq, sizeof inq);
  }
}

// Reads what the client sent through the rules into `bytes` (with room for anything put in);
// false when it broke one.
bool ReadThrough(FilteredConnection& c, std::string& bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) {
  StringBuffer b(bytes);
  std::string none;
  auto out = Received(c, b, bytes.size(), none);
  if (!out) return false;
  bytes.resize(*out);
  return true;
}

// Below this room a read goes through a buffer of ours (a frame header must fit).
constexpr size_t kLeastRoom = 64;

ssize_t FilteredRecvmsg(int fd, msghdr* msg, int flags) {
  FilteredConnection* c = Lookup(fd);
  if (c == nullptr || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) {
    return NextRecvmsg(fd, msg, flags);
  }
  // All of it under the connection's lock: the close that frees it takes the lock first
  // (the library never closes a socket while it reads it, but only the lock shows that to
  // a race detector), and a frame of ours never goes out inside one of the library's.
  MutexLock l(c->mu);
  ReadBuffer buf(msg);
  if (buf.Cap() == 0) return NextRecvmsg(fd, msg, flags);
  auto broken = [&] {
    ::shutdown(fd, SHUT_RDWR);
    errno = ECONNRESET;
    return -1;
  };
  // Never "nothing waits" while the system holds bytes: the library then waits for the next
  // edge of the socket, which may never come.
  for (;;) {
    if (!c->ready.empty()) {
      const size_t k = std::min(buf.Cap(), c->ready.size());
      buf.Write(0, c->ready.data(), k);
      c->ready.erase(0, k);
      msg->msg_flags = 0;
      SayWaiting(msg, std::max<size_t>(c->ready.size(), 1), true);
      return static_cast<ssize_t>(k);
    }
    const size_t p = c->partial.size();
    if (buf.Cap() < kLeastRoom) {
      // A small read: through a buffer of ours, given out from `ready`.
      std::string bytes = std::move(c->partial);
      c->partial.clear();
      bytes.resize(p + 4096);
      iovec iov{bytes.data() + p, 4096};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      ssize_t got = NextRecvmsg(fd, &m, flags);
      if (got <= 0) {
        const int err = errno;
        bytes.resize(p);
        c->partial = std::move(bytes);
        errno = err;
        return got;
      }
      bytes.resize(p + static_cast<size_t>(got));
      if (!ReadThrough(*c, bytes)) return broken();
      c->ready = std::move(bytes);
      continue;
    }
    // The start of a header kept back, then the system's bytes in the rest of the buffers.
    buf.Write(0, c->partial.data(), p);
    std::vector<iovec> tail;
    size_t skip = p;
    for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); ++i) {
      iovec v = msg->msg_iov[i];
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      v.iov_base = static_cast<char*>(v.iov_base) + skip;
      v.iov_len -= skip;
      skip = 0;
      tail.push_back(v);
    }
    msghdr m = *msg;
    m.msg_iov = tail.data();
    m.msg_iovlen = tail.size();
    ssize_t got = NextRecvmsg(fd, &m, flags);
    if (got <= 0) return got;  // nothing (the start kept stays), the end, or a failure
    const int err = errno;
    msg->msg_controllen = m.msg_controllen;
    msg->msg_flags = m.msg_flags;
    c->partial.clear();
    std::string spill;
    auto out = Received(*c, buf, p + static_cast<size_t>(got), spill);
    if (!out) return broken();
    if (!spill.empty()) {
      if (!ReadThrough(*c, spill)) return broken();
      c->ready = std::move(spill);
    }
    if (*out == 0) continue;  // all kept back: the system may hold more
    if (!c->ready.empty()) SayWaiting(msg, c->ready.size(), false);
    errno = err;
    return static_cast<ssize_t>(*out);
  }
}

ssize_t FilteredSendmsg(int fd, const msghdr* msg, int flags) {
  FilteredConnection* c = Lookup(fd);
  if (c == nullptr) return NextSendmsg(fd, msg, flags);
  MutexLock l(c->mu);
  size_t total = 0;
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); ++i)
    total += msg->msg_iov[i].iov_len;
  // Our frames first, at a frame's bound; while they wait, the library's wait too (it hears
  // EAGAIN and sends again when the socket takes more).
  if (!FlushOwn(*c)) {
    Sent(*c, msg, -1, total, EAGAIN);
    errno = EAGAIN;
    return -1;
  }
  ssize_t n = NextSendmsg(fd, msg, flags);
  const int saved = errno;
  Sent(*c, msg, n, total, saved);
  (void)FlushOwn(*c);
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
      large = c->uploaded >= kTrimAfter / 4 || c->most_open >= kTrimStreams;
    }
    // What the library held for a connection that sent much (the answers of a PING flood
    // among it) or held many calls is freed once it has closed it.
    if (large) c->owner->LargeClosed();
  }
  return NextClose(fd);
}

}  // namespace

Connections::Connections(log::LoggerPtr logger, int max_streams_per_connection,
                         StreamBounds streams)
    : logger_(std::move(logger)),
      max_streams_(max_streams_per_connection),
      stream_bounds_(streams),
      pid_(::getpid()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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

std::shared_ptr<std::atomic<size_t>> Connections::AddressStreams(const std::string& host) {
  MutexLock l(mu_);
  auto& weak = address_streams_[host];
  auto shared = weak.lock();
  if (!shared) {
    std::erase_if(address_streams_, [](const auto& e) { return e.second.expired(); });
    shared = std::make_shared<std::atomic<size_t>>(0);
    address_streams_[host] = shared;
  }
  return shared;
}

bool Connections::TakeStream(std::atomic<size_t>& address, bool loopback) {
  const size_t all =
      loopback ? stream_bounds_.All
               : stream_bounds_.All - std::min(stream_bounds_.All, stream_bounds_.LoopbackReserve);
  if (streams_.fetch_add(1, std::memory_order_relaxed) >= all) {
    streams_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (address.fetch_add(1, std::memory_order_relaxed) >= stream_bounds_.PerAddress) {
    address.fetch_sub(1, std::memory_order_relaxed);
    streams_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Connections::GiveStreams(std::atomic<size_t>& address, size_t n) {
  if (n == 0) return;
  address.fetch_sub(n, std::memory_order_relaxed);
  streams_.fetch_sub(n, std::memory_order_relaxed);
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

void Connections::Report(const char* msg, const std::string& peer, const char* why) {
  if (!log::Enabled(log::Level::kWarn)) return;  // a line not written counts nothing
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
  logger_->LogAt(log::Level::kWarn,
                 {{"msg", msg}, {"remote-ip", peer}, {"why", why}, {"count", count}});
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
