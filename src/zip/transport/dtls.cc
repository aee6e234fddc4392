// DTLS link with a pre-shared key over the transport's socket (see dtls.h).
#include "zip/transport/dtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"
#include "zip/platform/list.h"

// The read and write threads call OpenSSL at once (and so may the program around us): an
// OpenSSL configured without threads has no locks, plain reference counts and one error
// queue for the whole process, and corrupts its heap (seen under qemu as a crash in free).
#if !defined(OPENSSL_THREADS)
#error "the Z/IP library needs an OpenSSL built with threads"
#endif

namespace hubwarden::zwave::lib {

namespace {

constexpr const char* kCipherList = "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA";
constexpr uint16_t kClientAge = 50;
constexpr uint16_t kServerAge = 60;
const uint8_t kKeepAlive[3] = {0x23, 0x03, 0x80};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Owns a socket descriptor until released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

_tpt_layer_ctx* TptOf(SSL* ssl) { return static_cast<_tpt_layer_ctx*>(SSL_get_ex_data(ssl, 0)); }

unsigned int PskClientCb(SSL* ssl, const char*, char* identity, unsigned int max_identity_len,
                         unsigned char* psk, unsigned int max_psk_len) {
  _tpt_layer_ctx* tpt = TptOf(ssl);
  if (!tpt || max_identity_len < 1) return 0;
  identity[0] = '\0';  // empty identity
  if (tpt->dtls_psk_len > max_psk_len || tpt->dtls_psk_len > kDtlsPskMax) return 0;
  memcpy(psk, tpt->dtls_psk, tpt->dtls_psk_len);
  return tpt->dtls_psk_len;
}

unsigned int PskServerCb(SSL* ssl, const char*, unsigned char* psk, unsigned int max_psk_len) {
  _tpt_layer_ctx* tpt = TptOf(ssl);
  if (!tpt || tpt->dtls_psk_len > max_psk_len || tpt->dtls_psk_len > kDtlsPskMax) return 0;
  memcpy(psk, tpt->dtls_psk, tpt->dtls_psk_len);
  return tpt->dtls_psk_len;
}

// HMAC-SHA1 over the peer's port and address, keyed with the random cookie secret.
bool CookieCompute(SSL* ssl, unsigned char* out, unsigned int* out_len) {
  _tpt_layer_ctx* tpt = TptOf(ssl);
  if (!tpt || !tpt->dtls_ctx) return false;
  int fd = SSL_get_wfd(ssl);
  sockaddr_storage peer{};
  socklen_t pl = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  uint8_t msg[18];
  size_t n;
  if (peer.ss_family == AF_INET && tpt->use_ipv4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&peer);
    memcpy(msg, &s->sin_port, 2);
    memcpy(msg + 2, &s->sin_addr, 4);
    n = 6;
  } else if (peer.ss_family == AF_INET6 && !tpt->use_ipv4) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&peer);
    memcpy(msg, &s->sin6_port, 2);
    memcpy(msg + 2, &s->sin6_addr, 16);
    n = 18;
  } else {
    return false;
  }
  return HMAC(EVP_sha1(), tpt->dtls_ctx->cookie_secret, sizeof tpt->dtls_ctx->cookie_secret, msg, n,
              out, out_len) != nullptr;
}

int CookieGenerateCb(SSL* ssl, unsigned char* cookie, unsigned int* cookie_len) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!CookieCompute(ssl, buf, &len) || len > DTLS1_COOKIE_LENGTH) return 0;
  memcpy(cookie, buf, len);
  *cookie_len = len;
  return 1;
}

int CookieVerifyCb(SSL* ssl, const unsigned char* cookie, unsigned int cookie_len) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!CookieCompute(ssl, buf, &len)) return 0;
  return len == cookie_len && CRYPTO_memcmp(buf, cookie, len) == 0 ? 1 : 0;
}

// Seconds since dtls_init (on the test time scale), 16 bits wide: read from the timer service's
// tick, which nothing needs to wake for.
uint16_t SecNow(_dtls_ctx* d) {
  return static_cast<uint16_t>((plt_tmr_tick_get(d->tpt_ctx->plt_ctx) - d->sec_tick0) / 10);
}

// Waits until fd is readable (or shows an error); 1 event, 0 time-out, -1 failure.
int WaitReadable(int fd, int ms) {
  for (;;) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
}

// Runs SSL_connect or SSL_accept on a non-blocking socket with growing waits.
int Handshake(_tpt_layer_ctx* tpt, SSL* ssl, bool client) {
  int max_wait = client ? 4000 : 2000;
  int rc = client ? SSL_connect(ssl) : SSL_accept(ssl);
  int err = SSL_get_error(ssl, rc);
  int fd = SSL_get_wfd(ssl);
  int wait = 1000;
  while (rc != 1 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
         wait <= max_wait && plt_flag_get(&tpt->wr_thrd_run)) {
    int w = WaitReadable(fd, wait);
    if (w < 0) break;
    if (w == 0) {
      wait *= 2;
      DTLSv1_handle_timeout(ssl);  // retransmits a lost flight
      continue;
    }
    rc = client ? SSL_connect(ssl) : SSL_accept(ssl);
    err = SSL_get_error(ssl, rc);
  }
  return rc;
}

// Attaches a datagram BIO for a connected socket (read and write) to the SSL object.
bool AttachDgram(SSL* ssl, int fd, const sockaddr* peer) {
  BIO* b = BIO_new_dgram(fd, BIO_NOCLOSE);
  if (!b) return false;
  BIO_ctrl(b, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr*>(peer));
  SSL_set_bio(ssl, b, b);
  return true;
}

_dtls_conn_ent* FindEnt(_dtls_ctx* d, const uint8_t* ip, uint8_t ip_len) {
  for (auto& e : d->conn) {
    if (e.ip_len == ip_len && memcmp(e.ip, ip, ip_len) == 0) return &e;
  }
  return nullptr;
}

void ResetConn(_dtls_conn& c) {
  c.fd = -1;
  c.ssl = nullptr;
  c.state = kDtlsStateClosed;
  c.expiry = 0;
  c.ka_tmout = -1;
  c.ka_cnt = 0;
  memset(c.hello_digest, 0, sizeof c.hello_digest);
}

// Closes one role of one entry (caller holds mtx).
void CloseConn(_dtls_conn_ent& e, int role) {
  _dtls_conn& c = e.conn[role];
  if (c.ssl) {
    int rc = SSL_shutdown(c.ssl);
    if (rc == 0) rc = SSL_shutdown(c.ssl);
    for (int round = 0; rc != 1 && round < 2; round++) {
      int err = SSL_get_error(c.ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      if (WaitReadable(c.fd, 1000) <= 0) break;
      if (SSL_get_shutdown(c.ssl) & SSL_RECEIVED_SHUTDOWN) break;
      rc = SSL_shutdown(c.ssl);
      if (rc < 0) SSL_set_shutdown(c.ssl, SSL_get_shutdown(c.ssl) & ~SSL_SENT_SHUTDOWN);
    }
    SSL_free(c.ssl);
  }
  if (c.fd >= 0) close(c.fd);
  ResetConn(c);
  if (!e.conn[0].ssl && !e.conn[1].ssl) e.ip_len = 0;
}

// Files a connection in the table (caller holds mtx); false when the table is full.
bool EnterConn(_dtls_ctx* d, const uint8_t* ip, uint8_t ip_len, int role, int fd, SSL* ssl,
               const uint8_t* hello_digest = nullptr) {
  _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
  if (e) {
    _dtls_conn& old = e->conn[role];
    if (old.ssl) SSL_free(old.ssl);  // replaced without a shutdown
    if (old.fd >= 0) close(old.fd);
    ResetConn(old);
  } else {
    for (auto& cand : d->conn) {
      if (cand.ip_len == 0) {
        e = &cand;
        ResetConn(e->conn[0]);
        ResetConn(e->conn[1]);
        break;
      }
    }
    if (!e) return false;
  }
  _dtls_conn& c = e->conn[role];
  c.fd = fd;
  c.ssl = ssl;
  c.state = kDtlsStateEstablished;
  c.ka_tmout = -1;
  c.ka_cnt = 0;
  c.expiry =
      static_cast<uint16_t>(SecNow(d) + (role == DTLS_SSL_TYPE_CLIENT ? kClientAge : kServerAge));
  if (hello_digest) memcpy(c.hello_digest, hello_digest, sizeof c.hello_digest);
  e->ip_len = ip_len;
  memcpy(e->ip, ip, ip_len);
  return true;
}

void IpOf(const sockaddr* sa, uint8_t* ip, uint8_t& len) {
  if (sa->sa_family == AF_INET) {
    memcpy(ip, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    len = 4;
  } else {
    memcpy(ip, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    len = 16;
  }
}

// Opens a client-method connection to the peer's port 41230 and sends the datagram.
void OpenConn(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len, const uint8_t* data,
              uint16_t len, int role, bool from_host_port) {
  _dtls_ctx* d = tpt->dtls_ctx;
  int ipv4 = ip_len == 4;
  int raw = -1;
  const uint8_t* local = ipv4 ? nullptr : tpt->listen_addr;
  if (!dtls_sock_bind(tpt, from_host_port ? tpt->host_port : 0, ipv4, from_host_port ? 1 : 0, 0,
                      local, &raw)) {
    return;
  }
  Fd fd(raw);
  SslPtr ssl(SSL_new(d->ssl_ctx_client));
  if (!ssl) {
    plt_msg_show(tpt->plt_ctx, "Failed to create SSL object");
    plt_msg_show(tpt->plt_ctx, "Create SSL failed. Err: %d",
                 static_cast<int>(ERR_get_error() & 0x7FFFFFFF));
    return;
  }
  SSL_set_ex_data(ssl.get(), 0, tpt);
  sockaddr_storage peer;
  socklen_t pl = tpt_sockaddr_make(&peer, ip, ipv4, kZipDtlsPort);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), pl) != 0 ||
      !AttachDgram(ssl.get(), fd.get(), reinterpret_cast<sockaddr*>(&peer))) {
    plt_msg_show(tpt->plt_ctx, "SSL connect failed. Err: %d", errno);
    return;
  }
  int rc = Handshake(tpt, ssl.get(), true);
  if (rc != 1) {
    plt_msg_show(tpt->plt_ctx, "SSL connect failed. Err: %d", SSL_get_error(ssl.get(), rc));
    return;
  }
  {
    detail::MtxGuard g(d->mtx);
    if (!EnterConn(d, ip, ip_len, role, fd.get(), ssl.get())) {
      plt_msg_show(tpt->plt_ctx, "Error: \"IP address - ssl\" table is full!");
      return;
    }
    fd.release();
    ssl.release();
  }
  // The read thread waits on the connections it knew: it looks again for this one now.
  (void)!write(tpt->wake_fd[1], "x", 1);
  dtls_pkt_send(tpt, ip, ip_len, data, len, role);
}

bool IsClientHello(const uint8_t* b, ssize_t n) {
  // The record header is 13 bytes and the handshake type follows: shorter datagrams are
  // not looked into past their end.
  return n >= 14 && b[0] == 0x16 && b[1] == 0xFE && b[2] == 0xFF && b[13] == 0x01;
}

// Reads datagrams on listen_fd until a new ClientHello (not a repeat of an established
// connection's): its length, into buf with its peer, header (mh) and digest; 0 or less when
// there is none (caller holds mtx).
ssize_t RecvHello(_tpt_layer_ctx* tpt, uint8_t (&buf)[kMaxDatagram], uint8_t (&ctl)[256],
                  sockaddr_storage& peer, msghdr& mh, uint8_t (&digest)[SHA_DIGEST_LENGTH]) {
  _dtls_ctx* d = tpt->dtls_ctx;
  ssize_t n;
  for (;;) {
    iovec iov{buf, sizeof buf};
    mh = msghdr{};
    mh.msg_name = &peer;
    mh.msg_namelen = sizeof peer;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    n = recvmsg(d->listen_fd, &mh, 0);
    if (n == 0) return n;
    if (n < 0) {
      if (errno == EBADF || errno == ENOTSOCK) {
        plt_msg_show(tpt->plt_ctx, "DTLS: new connection rcv error");
        close(d->listen_fd);
        d->listen_fd = -1;
        int fd = -1;
        if (dtls_sock_bind(tpt, tpt->host_port, tpt->use_ipv4, 1, 1, nullptr, &fd))
          d->listen_fd = fd;
      }
      return n;
    }
    if (!IsClientHello(buf, n)) {
      plt_msg_show(tpt->plt_ctx, "Warning: received non client hello msg:");
      plt_bin_show(tpt->plt_ctx, buf, static_cast<uint32_t>(n));
      continue;
    }
    SHA1(buf + 13, static_cast<size_t>(n) - 13, digest);  // the handshake message only
    uint8_t pip[16];
    uint8_t pip_len;
    IpOf(reinterpret_cast<sockaddr*>(&peer), pip, pip_len);
    _dtls_conn_ent* known = FindEnt(d, pip, pip_len);
    if (known && known->conn[DTLS_SSL_TYPE_SERVER].state == kDtlsStateEstablished &&
        memcmp(known->conn[DTLS_SSL_TYPE_SERVER].hello_digest, digest, sizeof digest) == 0) {
      plt_msg_show(tpt->plt_ctx, "DTLS: repeated client hello ignored");
      continue;
    }
    return n;
  }
}

// The new connection's socket: bound to the address the ClientHello came to and connected to
// its peer; -1 when that fails.
int ConnSocket(_tpt_layer_ctx* tpt, const msghdr& mh, sockaddr_storage& peer) {
  uint8_t local[16] = {};
  if (!util_rx_pkt_dest_addr_get(&mh, local, tpt->use_ipv4)) {
    plt_msg_show(tpt->plt_ctx, "Err: no received packet header destination address");
    return -1;
  }
  int raw = -1;
  if (!dtls_sock_bind(tpt, tpt->host_port, tpt->use_ipv4, 1, 0, local, &raw)) {
    plt_msg_show(tpt->plt_ctx, "New DTLS connect failed");
    return -1;
  }
  Fd fd(raw);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), mh.msg_namelen) != 0) {
    plt_msg_show(tpt->plt_ctx, "New DTLS connect failed");
    return -1;
  }
  return fd.release();
}

// The server side's SSL object on the connection's socket, the ClientHello (n bytes of buf)
// fed to it first, after the handshake; null when that fails.
SslPtr ServerSsl(_tpt_layer_ctx* tpt, int fd, sockaddr_storage& peer, const uint8_t* buf,
                 ssize_t n) {
  _dtls_ctx* d = tpt->dtls_ctx;
  SslPtr ssl(SSL_new(d->ssl_ctx_server));
  if (!ssl) {
    plt_msg_show(tpt->plt_ctx, "Failed to create server SSL object");
    return nullptr;
  }
  SSL_set_ex_data(ssl.get(), 0, tpt);
  // The first ClientHello has already been read from the listening socket: OpenSSL gets it
  // whole (up to 1280 bytes) from a memory BIO, then the connection's own socket takes over.
  BIO* sock_bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  BIO* first = BIO_new(BIO_s_mem());
  if (!sock_bio || !first) {
    BIO_free(sock_bio);
    BIO_free(first);
    plt_msg_show(tpt->plt_ctx, "SSL_set_fd_rcv_msg failed");
    return nullptr;
  }
  BIO_ctrl(sock_bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
  BIO_set_mem_eof_return(first, -1);
  BIO_write(first, buf, static_cast<int>(n));
  SSL_set_bio(ssl.get(), first, sock_bio);
  SSL_set_options(ssl.get(), SSL_OP_COOKIE_EXCHANGE);
  int rc = SSL_accept(ssl.get());
  int err = SSL_get_error(ssl.get(), rc);
  if (rc != 1 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
    BIO_up_ref(sock_bio);
    SSL_set0_rbio(ssl.get(), sock_bio);  // frees the memory BIO
    rc = Handshake(tpt, ssl.get(), false);
  }
  if (rc != 1) {
    plt_msg_show(tpt->plt_ctx, "ssl_accept failed. Err: %d", SSL_get_error(ssl.get(), rc));
    syslog(LOG_INFO, "SSL accept failed");
    return nullptr;
  }
  return ssl;
}

// Accepts one server connection from a datagram on listen_fd (caller holds mtx).
void Accept(_tpt_layer_ctx* tpt) {
  _dtls_ctx* d = tpt->dtls_ctx;
  uint8_t buf[kMaxDatagram];
  alignas(cmsghdr) uint8_t ctl[256];
  sockaddr_storage peer{};
  msghdr mh{};
  uint8_t digest[SHA_DIGEST_LENGTH];
  const ssize_t n = RecvHello(tpt, buf, ctl, peer, mh, digest);
  if (n <= 0) return;
  Fd fd(ConnSocket(tpt, mh, peer));
  if (fd.get() < 0) return;
  SslPtr ssl = ServerSsl(tpt, fd.get(), peer, buf, n);
  if (!ssl) return;
  syslog(LOG_INFO, "SSL accept OK");
  uint8_t ip[16];
  uint8_t ip_len;
  IpOf(reinterpret_cast<sockaddr*>(&peer), ip, ip_len);
  if (!EnterConn(d, ip, ip_len, DTLS_SSL_TYPE_SERVER, fd.get(), ssl.get(), digest)) {
    plt_msg_show(tpt->plt_ctx, "Error: \"IP address - ssl\" table is full!");
    return;
  }
  fd.release();
  ssl.release();
}

// Reads what is waiting on one connection (caller holds mtx; released around callbacks).
void ReadConn(_tpt_layer_ctx* tpt, _dtls_conn_ent* e, int role) {
  _dtls_ctx* d = tpt->dtls_ctx;
  plt_mtx_assert_held(d->mtx);
  for (;;) {
    _dtls_conn& c = e->conn[role];
    if (!c.ssl || c.state != kDtlsStateEstablished) return;
    SSL* ssl = c.ssl;
    uint8_t buf[kMaxDatagram] = {};
    int n = SSL_read(ssl, buf, kMaxDatagram - 1);
    if (n > 0) {
      if (role == DTLS_SSL_TYPE_SERVER) c.expiry = static_cast<uint16_t>(SecNow(d) + kServerAge);
      if (n >= 3 && buf[0] == 0x23 && buf[1] == 0x03 && (buf[2] & 0x40)) {
        c.ka_tmout = -1;
        continue;
      }
      uint8_t ip[16];
      uint8_t ip_len = e->ip_len;
      memcpy(ip, e->ip, ip_len);
      sockaddr_storage peer;
      tpt_sockaddr_make(&peer, ip, ip_len == 4, 0);
      detail::CallUnlocked(d->mtx, [&] {
        detail::NoThrow([&] {
          tpt->tpt_rd_cb(tpt, buf, static_cast<uint16_t>(n), reinterpret_cast<sockaddr*>(&peer),
                         nullptr, role == DTLS_SSL_TYPE_SERVER ? 1 : 0);
        });
      });
      // The connection may have been replaced or closed meanwhile.
      if (e->ip_len != ip_len || memcmp(e->ip, ip, ip_len) != 0 || e->conn[role].ssl != ssl) return;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (n == 0 && err == SSL_ERROR_ZERO_RETURN) {
      CloseConn(*e, role);
      return;
    }
    if (err == SSL_ERROR_WANT_READ) return;
    plt_msg_show(tpt->plt_ctx, "SSL_read failed: %d\n", err);
    if (n == 0 || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      CloseConn(*e, role);
    } else {
      uint8_t junk[kMaxDatagram];
      (void)!recv(c.fd, junk, sizeof junk, MSG_DONTWAIT);
    }
    ERR_clear_error();
    return;
  }
}

bool WriteKeepAlive(_dtls_conn& c) { return SSL_write(c.ssl, kKeepAlive, sizeof kKeepAlive) == 3; }

// Ages every established connection by `elapsed` seconds (caller holds mtx).
void Age(_tpt_layer_ctx* tpt, uint16_t elapsed) {
  _dtls_ctx* d = tpt->dtls_ctx;
  uint16_t now = SecNow(d);
  for (auto& e : d->conn) {
    if (e.ip_len == 0) continue;
    for (int role = 0; role < 2; role++) {
      _dtls_conn& c = e.conn[role];
      if (!c.ssl || c.state != kDtlsStateEstablished) continue;
      if (c.ka_tmout > static_cast<int>(elapsed)) {
        c.ka_tmout = static_cast<int16_t>(c.ka_tmout - elapsed);
      } else if (c.ka_tmout >= 0) {
        if (c.ka_cnt < 2 && WriteKeepAlive(c)) {
          c.ka_tmout = 2;
          c.ka_cnt++;
        } else {
          CloseConn(e, role);
          continue;
        }
      }
      if (util_tmr_exp_chk(now, c.expiry)) {
        if (role == DTLS_SSL_TYPE_SERVER) {
          CloseConn(e, role);
          continue;
        }
        c.expiry = static_cast<uint16_t>(now + kClientAge);
        int w = SSL_write(c.ssl, kKeepAlive, sizeof kKeepAlive);
        if (w == 3) {
          c.ka_tmout = 2;
          c.ka_cnt = 0;
        } else {
          plt_msg_show(tpt->plt_ctx, "Send keep alive failed. Err: %d", w);
        }
      }
    }
  }
}

int ScaledMs(int ms) {
  uint32_t s = plt_test_time_scale_get();
  int v = ms / static_cast<int>(s ? s : 1);
  return v < 5 ? 5 : v;
}

}  // namespace

int tpt_psk_set(_tpt_layer_ctx* tpt, const uint8_t* key, uint32_t len) {
  if (len > kDtlsPskMax) return -25;
  if (len) memcpy(tpt->dtls_psk, key, len);
  tpt->dtls_psk_len = static_cast<uint8_t>(len);
  return 0;
}

int dtls_sock_bind(_tpt_layer_ctx* tpt, uint16_t port, int ipv4, int reuse, int pktinfo,
                   const uint8_t* local, int* sock) {
  _plt_ctx* plt = tpt->plt_ctx;
  int fd = socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) {
    plt_msg_show(plt, "Create udp socket failed");
    plt_msg_show(plt, "dtls_sock_bind failed");
    return 0;
  }
  int on = 1;
  const char* fail = nullptr;
  if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fail = "setsockopt SO_REUSEADDR failed";
  } else if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    fail = "setsockopt IP_PKTINFO failed";
  } else if (!ipv4 && pktinfo &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    fail = "setsockopt IPV6_RECVPKTINFO failed";
  } else if (!ipv4 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    fail = "setsockopt IPV6_V6ONLY failed";
  } else if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    fail = "set FD_CLOEXEC failed";
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    fail = "set O_NONBLOCK failed";
  } else {
    static const uint8_t kAny[16] = {};
    sockaddr_storage ss;
    socklen_t len = tpt_sockaddr_make(&ss, local ? local : kAny, ipv4, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      fail = "Binding to ip address failed.";
  }
  if (fail) {
    plt_msg_show(plt, "%s", fail);
    plt_msg_show(plt, "dtls_sock_bind failed");
    close(fd);
    return 0;
  }
  *sock = fd;
  return 1;
}

int dtls_init(_tpt_layer_ctx* tpt) {
  if (tpt->dtls_psk_len > kDtlsPskMax) return -25;
  auto* d = static_cast<_dtls_ctx*>(calloc(1, sizeof(_dtls_ctx)));
  if (!d) return -1;
  d->tpt_ctx = tpt;
  d->listen_fd = -1;
  for (auto& e : d->conn) {
    ResetConn(e.conn[0]);
    ResetConn(e.conn[1]);
  }
  if (!plt_mtx_init(&d->mtx)) {
    free(d);
    return -2;
  }
  auto fail = [&](int rc) {
    if (d->listen_fd >= 0) close(d->listen_fd);
    SSL_CTX_free(d->ssl_ctx_client);
    SSL_CTX_free(d->ssl_ctx_server);
    plt_mtx_destroy(d->mtx);
    free(d);
    tpt->dtls_ctx = nullptr;
    return rc;
  };
  tpt->dtls_ctx = d;
  d->sec_tick0 = plt_tmr_tick_get(tpt->plt_ctx);
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (RAND_bytes(d->cookie_secret, sizeof d->cookie_secret) != 1) return fail(-4);

  SslCtxPtr client(SSL_CTX_new(DTLS_client_method()));
  if (!client) return fail(-5);
  if (SSL_CTX_set_cipher_list(client.get(), kCipherList) != 1) return fail(-5);
  SSL_CTX_set_psk_client_callback(client.get(), PskClientCb);

  SslCtxPtr server(SSL_CTX_new(DTLS_server_method()));
  if (!server) return fail(-6);
  if (SSL_CTX_set_cipher_list(server.get(), kCipherList) != 1) return fail(-6);
  SSL_CTX_set_psk_server_callback(server.get(), PskServerCb);
  SSL_CTX_use_psk_identity_hint(server.get(), nullptr);
  SSL_CTX_set_cookie_generate_cb(server.get(), CookieGenerateCb);
  SSL_CTX_set_cookie_verify_cb(server.get(), CookieVerifyCb);
  d->ssl_ctx_client = client.release();
  d->ssl_ctx_server = server.release();

  int fd = -1;
  if (!dtls_sock_bind(tpt, tpt->host_port, tpt->use_ipv4, 1, 1, nullptr, &fd)) return fail(-6);
  d->listen_fd = fd;
  return 0;
}

void dtls_exit(_tpt_layer_ctx* tpt) {
  _dtls_ctx* d = tpt->dtls_ctx;
  if (!d) return;
  {
    detail::MtxGuard g(d->mtx);
    for (auto& e : d->conn) {
      if (e.ip_len == 0 && !e.conn[0].ssl && !e.conn[1].ssl) continue;
      CloseConn(e, DTLS_SSL_TYPE_SERVER);
      CloseConn(e, DTLS_SSL_TYPE_CLIENT);
    }
    if (d->listen_fd >= 0) close(d->listen_fd);
    d->listen_fd = -1;
  }
  SSL_CTX_free(d->ssl_ctx_client);
  SSL_CTX_free(d->ssl_ctx_server);
  plt_mtx_destroy(d->mtx);
  free(d);
  tpt->dtls_ctx = nullptr;
}

int dtls_pkt_send(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len, const uint8_t* data,
                  uint16_t len, int role) {
  _dtls_ctx* d = tpt->dtls_ctx;
  detail::MtxGuard g(d->mtx);
  _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
  if (!e || !e->conn[role].ssl || e->conn[role].state != kDtlsStateEstablished) return 0;
  _dtls_conn& c = e->conn[role];
  int n = SSL_write(c.ssl, data, len);
  if (n != len) {
    plt_msg_show(tpt->plt_ctx, "Send udp failed. Err: %d", n);
    ERR_clear_error();
    return 0;
  }
  if (role == DTLS_SSL_TYPE_CLIENT) {
    c.expiry = static_cast<uint16_t>(SecNow(d) + kClientAge);
    c.ka_tmout = -1;
  }
  return 1;
}

void dtls_close_conn(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len) {
  _dtls_ctx* d = tpt->dtls_ctx;
  if (!d) return;
  {
    detail::MtxGuard g(d->mtx);
    _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
    if (e && e->conn[DTLS_SSL_TYPE_SERVER].state == kDtlsStateEstablished)
      CloseConn(*e, DTLS_SSL_TYPE_SERVER);
    // Without a client session nothing follows: no pace (a reset clears every node's
    // address this way, under the network's lock).
    if (!e || e->conn[DTLS_SSL_TYPE_CLIENT].state != kDtlsStateEstablished) return;
  }
  // A pace on the wire, not a wait: the server role's close has had its answer (CloseConn
  // waits for the peer's close_notify), and the client role's close_notify follows 100 ms
  // later, so that the gateway sees the two sessions end one after the other, as it always
  // has. The connection table is not locked meanwhile.
  plt_sleep(100);
  detail::MtxGuard g(d->mtx);
  _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
  if (e && e->conn[DTLS_SSL_TYPE_CLIENT].state == kDtlsStateEstablished)
    CloseConn(*e, DTLS_SSL_TYPE_CLIENT);
}

int dtls_conn_state_get(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len, int role) {
  _dtls_ctx* d = tpt->dtls_ctx;
  if (!d) return -1;
  detail::MtxGuard g(d->mtx);
  _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
  if (!e) return -1;
  return e->conn[role].state;
}

void dtls_wr_thrd(void* p) {
  auto* tpt = static_cast<_tpt_layer_ctx*>(p);
  _dtls_ctx* d = tpt->dtls_ctx;
  tpt_thrd_running(tpt, &tpt->wr_thrd_sts);
  for (;;) {
    plt_sem_wait(tpt->wr_q_sem);
    if (!plt_flag_get(&tpt->wr_thrd_run)) break;
    _util_lst* item = util_list_get(tpt->wr_req_mtx, &tpt->wr_req_hd);
    if (!item) continue;
    detail::NoThrow([&] {
      auto* req = reinterpret_cast<tpt_wr_req*>(item->wr_buf);
      uint8_t ip[16];
      uint8_t ip_len;
      IpOf(reinterpret_cast<const sockaddr*>(req->dest), ip, ip_len);
      detail::MtxGuard g(d->mtx);
      _dtls_conn_ent* e = FindEnt(d, ip, ip_len);
      if (req->flags & kTptFlagNewConn) {
        int role = (req->flags & kTptFlagHost) ? DTLS_SSL_TYPE_SERVER : DTLS_SSL_TYPE_CLIENT;
        if (e && e->conn[role].ssl) CloseConn(*e, role);
        g.Unlock();
        OpenConn(tpt, ip, ip_len, req->data, req->len, role, role == DTLS_SSL_TYPE_SERVER);
        return;
      }
      int role = (req->flags & kTptFlagHost) ? DTLS_SSL_TYPE_SERVER : DTLS_SSL_TYPE_CLIENT;
      if (e && e->conn[role].ssl) {
        _dtls_conn& c = e->conn[role];
        if (c.state == kDtlsStateEstablished) {
          if (role == DTLS_SSL_TYPE_SERVER) {
            g.Unlock();
            if (!dtls_pkt_send(tpt, ip, ip_len, req->data, req->len, role)) {
              plt_msg_show(tpt->plt_ctx, "dtls_pkt_send using DTLS_SSL_TYPE_SERVER failed!");
            }
            return;
          }
          int n = SSL_write(c.ssl, req->data, req->len);
          if (n == req->len) {
            c.expiry = static_cast<uint16_t>(SecNow(d) + kClientAge);
            c.ka_tmout = -1;
          } else {
            plt_msg_show(tpt->plt_ctx, "Send udp failed. Err: %d", n);
            ERR_clear_error();
          }
          return;
        }
        CloseConn(*e, role);
      }
      g.Unlock();
      OpenConn(tpt, ip, ip_len, req->data, req->len, role, role == DTLS_SSL_TYPE_SERVER);
    });
    free(item);
  }
  plt_flag_set(&tpt->wr_thrd_sts, 0);
}

void dtls_rd_thrd(void* p) {
  auto* tpt = static_cast<_tpt_layer_ctx*>(p);
  _dtls_ctx* d = tpt->dtls_ctx;
  tpt_thrd_running(tpt, &tpt->rd_thrd_sts);
  tpt_wr_started_wait(tpt);
  d->last_sec_tick = SecNow(d);
  std::vector<pollfd> fds;
  std::vector<std::pair<_dtls_conn_ent*, int>> owners;
  while (plt_flag_get(&tpt->rd_thrd_run)) {
    detail::NoThrow([&] {
      fds.clear();
      owners.clear();
      {
        detail::MtxGuard g(d->mtx);
        fds.push_back({tpt->wake_fd[0], POLLIN, 0});
        fds.push_back({d->listen_fd, POLLIN, 0});
        for (auto& e : d->conn) {
          if (e.ip_len == 0) continue;
          for (int role = 0; role < 2; role++) {
            if (e.conn[role].ssl && e.conn[role].state == kDtlsStateEstablished) {
              fds.push_back({e.conn[role].fd, POLLIN, 0});
              owners.emplace_back(&e, role);
            }
          }
        }
      }
      // A second at most: the keep-alives and expiries count in seconds; a connection the
      // write thread opens wakes the wait itself.
      int n = poll(fds.data(), fds.size(), ScaledMs(1000));
      if (n < 0 && errno == EINTR) return;
      if (!plt_flag_get(&tpt->rd_thrd_run)) return;
      if (n < 0) {
        perror("select failed");
        detail::MtxGuard g(d->mtx);
        for (auto& e : d->conn) {
          for (int role = 0; role < 2; role++) {
            if (e.ip_len && e.conn[role].state == kDtlsStateEstablished) ReadConn(tpt, &e, role);
          }
        }
        Accept(tpt);
        return;
      }
      if (n > 0) {
        detail::MtxGuard g(d->mtx);
        for (size_t i = 0; i < owners.size(); i++) {
          if (!(fds[i + 2].revents & (POLLIN | POLLERR | POLLHUP))) continue;
          auto [e, role] = owners[i];
          // The descriptor must still belong to the same connection.
          if (e->ip_len && e->conn[role].fd == fds[i + 2].fd) ReadConn(tpt, e, role);
        }
        if (fds[1].revents & POLLIN) Accept(tpt);
        if (fds[0].revents & POLLIN) {
          char junk[16];
          (void)!read(tpt->wake_fd[0], junk, sizeof junk);
        }
      }
      // The seconds are counted after every wait, not only after an idle one: datagrams
      // that keep coming (a stream of reports on one connection) must not stop the
      // keep-alives and the expiry of the others.
      uint16_t now = SecNow(d);
      uint16_t elapsed = util_time_diff(now, d->last_sec_tick);
      if (elapsed) {
        detail::MtxGuard g(d->mtx);
        Age(tpt, elapsed);
        d->last_sec_tick = static_cast<uint16_t>(d->last_sec_tick + elapsed);
      }
    });
  }
  plt_flag_set(&tpt->rd_thrd_sts, 0);
}

}  // namespace hubwarden::zwave::lib
