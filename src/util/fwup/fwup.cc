#include "util/fwup/fwup.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errno_error.h"
#include "base/fd_reserve.h"
#include "base/hex.h"
#include "base/text.h"
#include "util/exec/exec.h"

namespace hubwarden::fwup {

namespace {

constexpr uint32_t kMaxField = 64 * 1024;
const Error kErrReadTimeout = Error::Sentinel("i/o timeout");  // a bounded read ran out of time

Error WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Reads exactly n bytes; with a bound, within its deadline and until its stop descriptor
// becomes readable.
Error ReadAll(int fd, char* buf, size_t n, const ReadBound& bound) {
  size_t off = 0;
  while (off < n) {
    if (bound.stop_fd >= 0 || bound.deadline != ReadBound::Clock::time_point::max()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {bound.stop_fd, POLLIN, 0}};
      int ms = -1;
      if (bound.deadline != ReadBound::Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound.deadline -
                                                                          ReadBound::Clock::now());
        ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
      }
      int p = ::poll(fds, 2, ms);
      if (p < 0 && errno == EINTR) continue;
      if (p < 0) return ErrnoError("poll", errno);
      if (fds[1].revents) return Error("read: server stopping");
      if (p == 0) {
        if (ReadBound::Clock::now() >= bound.deadline) return Wrap(kErrReadTimeout, "read");
        continue;
      }
    }
    ssize_t r = ::recv(fd, buf + off, n - off, 0);
    if (r == 0) return Error("EOF");
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    off += static_cast<size_t>(r);
  }
  return {};
}

void PutField(std::string& out, std::string_view v) {
  uint32_t n = static_cast<uint32_t>(v.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
  out.append(v);
}

Result<std::string> GetField(int fd, const ReadBound& bound) {
  unsigned char len[4];
  if (Error e = ReadAll(fd, reinterpret_cast<char*>(len), 4, bound)) return Fail(e);
  uint32_t n =
      (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n > kMaxField) return Fail(Errorf("field of {} bytes is too long", n));
  std::string v(n, '\0');
  if (Error e = ReadAll(fd, v.data(), n, bound)) return Fail(e);
  return v;
}

Error ExpectTag(int fd, char want, const ReadBound& bound) {
  char tag;
  if (Error e = ReadAll(fd, &tag, 1, bound)) return e;
  if (tag != want)
    return Errorf("unexpected value of type {:#04x}", static_cast<unsigned char>(tag));
  return {};
}

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : c_(c) {}
  Error Close() override {
    c_.Close();
    return {};
  }

 private:
  Conn& c_;
};

void WriteError(const log::LoggerPtr& logger, Conn& conn, const Error& err) {
  if (Error e = conn.WriteText(err.Message())) logger->Errorf("cannot encode error: {}", e);
}

}  // namespace

// ---- wire ----

Conn::~Conn() { Close(); }

int Conn::fd() const {
  MutexLock lock(mu_);
  return fd_;
}

void Conn::Close() {
  MutexLock lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::WriteRequest(const Request& r) {
  std::string out = "R";
  PutField(out, r.Filename);
  PutField(out, r.Hash);
  return WriteAll(fd(), out);
}

Result<Request> Conn::ReadRequest(const ReadBound& bound) {
  if (Error e = ExpectTag(fd(), 'R', bound)) return Fail(e);
  Request r;
  auto name = GetField(fd(), bound);
  if (!name) return Fail(name.error());
  auto hash = GetField(fd(), bound);
  if (!hash) return Fail(hash.error());
  r.Filename = std::move(*name);
  r.Hash = std::move(*hash);
  return r;
}

Error Conn::WriteText(const std::string& text) {
  const int fd = this->fd();
  if (fd < 0) return Error("write: use of closed network connection");
  std::string out = "S";
  PutField(out, text);
  return WriteAll(fd, out);
}

Result<std::string> Conn::ReadText(const ReadBound& bound) {
  if (Error e = ExpectTag(fd(), 'S', bound)) return Fail(e);
  return GetField(fd(), bound);
}

// ---- client ----

Result<std::unique_ptr<Client>> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Wrap(Error("socket path too long"), "cannot dial fwup"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(ErrnoError("socket", errno), "cannot dial fwup"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = ErrnoError(fmt::format("dial unix {}", path), errno);
    ::close(fd);
    return Fail(Wrap(e, "cannot dial fwup"));
  }
  return std::unique_ptr<Client>(new Client(fd));
}

Error Client::Update(const std::string& filename, const std::string& hash) {
  logger_->Debugf("firmware, encode filename={}", filename);
  if (Error e = conn_->WriteRequest({filename, hash})) return Wrap(e, "cannot encode filename");
  logger_->Debug("decode reply");
  auto reply = conn_->ReadText({ReadBound::Clock::now() + reply_timeout, -1});
  if (!reply && Is(reply.error(), kErrReadTimeout)) return Wrap(reply.error(), "decode reply");
  if (!reply) {
    // The server closes the connection without a reply once it has accepted the file.
    logger_->Debugf("cannot decode reply: {}", reply.error());
    return {};
  }
  if (reply->empty()) return {};
  return Error(*reply);
}

void Client::Close() {
  if (conn_) conn_->Close();
}

// ---- digest ----

Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot open file {}: {}", path, std::strerror(errno)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    EVP_MD_CTX_free(md);
    return Fail(Error("cannot copy file: read error"));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(out), n);
}

// ---- handler ----

Error OpenWrtHandler::StopService(int64_t pid) {
  if (Error e = exec::Run(Ctx::Background(), init_file_, {"stop"})) return Wrap(e, "stop service");
  logger_->Printf("wait for process, pid={}", pid);
  for (;;) {
    logger_->Printf("kill process, pid={}", pid);
    if (exec::Run(Ctx::Background(), "kill", {"-0", fmt::format("{}", pid)})) return {};
    std::this_thread::sleep_for(probe_interval);
  }
}

std::pair<FollowUp, Error> OpenWrtHandler::Handle(ResponseWriter& w, const Request& r) {
  // Without a checksum the image cannot be trusted: refused before anything is touched.
  if (r.Hash.empty()) return {nullptr, Wrap(Error("missing sha256"), "verify firmware file")};

  logger_->Printf("read pid, pidfile={}", pid_file_);
  std::ifstream in(pid_file_);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in) {
    return {nullptr, Wrap(Errorf("open {}: {}", pid_file_, std::strerror(errno)), "read pid")};
  }
  std::string text = ss.str();
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(ws) - b + 1);
  auto pid = ParseInt(text, 10, 64);
  if (!pid) return {nullptr, Wrap(pid.error(), "read pid")};

  auto reboot = [logger = logger_] {
    logger->Print("reboot");
    if (Error e = exec::Run(Ctx::Background(), "reboot", {}))
      logger->Errorf("cannot reboot: {}", e);
  };

  logger_->Print("verify firmware file");
  logger_->Printf("verify, open file: {}", r.Filename);
  logger_->Print("verify, calculate hash");
  auto digest = FileSHA256(r.Filename);
  if (!digest) return {reboot, Wrap(digest.error(), "verify firmware file")};
  logger_->Print("verify, compare hash");
  if (*digest != r.Hash) {
    return {reboot, Wrap(Errorf("sha256 mismatch (want: {}, got: {})", EncodeHex(r.Hash),
                                EncodeHex(*digest)),
                         "verify firmware file")};
  }
  logger_->Print("verify, done");

  logger_->Print("close conn");
  if (Error e = w.Close()) logger_->Errorf("cannot close conn: {}", e);

  logger_->Printf("stop service: {}", init_file_);
  if (Error e = StopService(*pid)) return {reboot, Wrap(e, "stop service")};

  logger_->Printf("sysupgrade, filename={}", r.Filename);
  if (Error e = exec::Run(Ctx::Background(), "sysupgrade", {"-v", r.Filename})) {
    return {reboot, Wrap(Wrap(e, "sysupgrade"), "upgrade firmware")};
  }
  return {nullptr, {}};
}

// ---- server ----

void Server::ReapFinished() {
  auto finished = [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();  // only the close of its connection is left: the join returns at once
    return true;
  };
  std::erase_if(threads_, finished);
}

void Server::JoinAll() {
  std::vector<Worker> threads;
  {
    MutexLock lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
}

Server::~Server() {
  JoinAll();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

Error Server::Listen(const std::string& path) {
  logger_->Printf("listen: {}", path);
  // The socket is bound and listening under a temporary name first and only then linked
  // to its path: a client that finds the path can connect at once, and the file is private
  // from the moment it appears. The link fails when a file is already there (a stale
  // socket), as a bind to the path itself would.
  const std::string tmp = path + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (tmp.size() >= sizeof addr.sun_path) return Wrapf(Error("path too long"), "listen {}", path);
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrapf(ErrnoError("socket", errno), "listen {}", path);
  ::unlink(tmp.c_str());  // left by a server that did not end
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = ErrnoError(fmt::format("bind {}", tmp), errno);
    ::close(fd);
    return Wrapf(e, "listen {}", path);
  }
  // Only the owner (root on the board) may talk to the server; SO_PEERCRED checks too.
  if (::chmod(tmp.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    Error e = ErrnoError("listen", errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrapf(e, "listen {}", path);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno == EEXIST ? EADDRINUSE : errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrapf(ErrnoError(fmt::format("bind {}", path), err), "listen {}", path);
  }
  ::unlink(tmp.c_str());
  fd_ = fd;
  path_ = path;
  return {};
}

Error Server::Serve(const Ctx& ctx) {
  if (fd_ < 0) return Error("accept: not listening");
  // Readable once ctx ends: connections still reading their request give up.
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return Wrap(ErrnoError("eventfd", errno), "accept");
  // Closer: when ctx ends, wake the accept and the request reads.
  auto closer = ctx.OnDone([fd = fd_, stop] {
    ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
  });
  Error result;
  FdReserve reserve;
  for (;;) {
    logger_->Print("accept");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (ctx.Done()) {
      if (c >= 0) ::close(c);
      result = ctx.Err();
      break;
    }
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the waiting client is refused on the spare one, and the
      // socket goes on serving.
      if (OutOfDescriptors(errno) && reserve.RefuseOne(fd_)) continue;
      result = Wrap(ErrnoError("accept", errno), "accept");
      break;
    }
    // A long-lived server must not keep a thread per connection it ever had: the
    // finished ones are joined before the next starts.
    MutexLock lock(threads_mu_);
    ReapFinished();
    if (threads_.size() >= kMaxConnections) {
      logger_->Errorf("refused connection: {} open", threads_.size());
      ::close(c);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    ReadBound bound{ReadBound::Clock::now() + request_timeout, stop};
    std::thread t([this, c, done, bound] {
      Conn conn(c);
      // Marked before the connection closes: a client that saw its connection end and
      // dials again finds the slot free.
      struct MarkDone {
        std::atomic<bool>& done;
        ~MarkDone() { done.store(true); }
      } mark{*done};
      Handle(conn, bound);
    });
    threads_.push_back({std::move(t), std::move(done)});
  }
  closer = {};
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  JoinAll();
  ::close(stop);
  return result;
}

void Server::Handle(Conn& conn, const ReadBound& bound) {
  int fd = conn.fd();
  ucred cred{};
  socklen_t len = sizeof cred;
  // A refused client still gets its request read (bounded) first, so that it sees the
  // refusal rather than a broken connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    logger_->Errorf("refused peer uid={}", cred.uid);
    (void)conn.ReadRequest(bound);
    WriteError(logger_, conn, Error("permission denied"));
    return;
  }
  // The request is read before the update is claimed: a client that connects and sends
  // nothing holds no update slot, and gives up its connection at the deadline.
  logger_->Print("read request");
  auto req = conn.ReadRequest(bound);
  if (!req) {
    logger_->Errorf("cannot read request: {}", req.error());
    WriteError(logger_, conn, req.error());
    return;
  }
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    WriteError(logger_, conn, Error("update in progress"));
    return;
  }
  struct Release {
    std::atomic<bool>& b;
    ~Release() { b.store(false); }
  } release{busy_};

  ConnWriter writer(conn);
  auto [follow_up, err] = handler_->Handle(writer, *req);
  if (err) {
    logger_->Errorf("cannot handle request: {}", err);
    WriteError(logger_, conn, err);
  }
  if (Error e = conn.WriteText("")) {
    logger_->Debugf("cannot encode empty response: {}", e);
  }
  conn.Close();
  if (follow_up) follow_up();
}

}  // namespace hubwarden::fwup
