/*
 * Drives OpenSSL through the forwarding entry points: digests with known answers, PEM parsing, a
 * TLS session with the openssl program, and the results given when the library is unusable. In the
 * TLS test the engine never touches the socket. It reads and writes one end of a BIO pair, and
 * Pump carries bytes between the other end and the socket, so each SSL call that cannot finish is
 * followed by Pump::Step and then repeated. The failure cases run in child processes that answer
 * through their exit code.
 */
#include "lazy/ssl/lazyssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using hubwarden::testing::Proc;
using hubwarden::testing::TempDir;

// Writes two lowercase digits per byte, high half first: 0xba gives d[11] and d[10], so "ba".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Takes the oldest entry off OpenSSL's error queue, so a second call reports the next one.
std::string ErrorText() {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Digests, HMAC and random bytes against published vectors (FIPS 180-2, RFC 4231).
TEST(LazySsl, DigestsAndRandomBytes) {
  ASSERT_TRUE(lazyssl::Library().Load()) << lazyssl::Library().LoadError();
  EXPECT_EQ(lazyssl::Library().LoadError(), "");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Hex(md, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The same digest in two pieces through a context.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "bc", 2), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &n), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(Hex(md, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // SHA1 reports no length and leaves n alone, so the check below uses the fixed digest size.
  ASSERT_NE(SHA1(reinterpret_cast<const unsigned char*>("abc"), 3, md), nullptr);
  EXPECT_EQ(Hex(md, SHA_DIGEST_LENGTH), "a9993e364706816aba3e25717850c26c9cd0d89d");

  const std::string data = "what do ya want for nothing?";
  ASSERT_NE(HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), md, &n),
            nullptr);
  EXPECT_EQ(Hex(md, n), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // Both buffers start as zeros, so a RAND_bytes that reported success without writing would leave
  // them equal and fail the first comparison. CRYPTO_memcmp answers 0 for equal.
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(CRYPTO_memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(CRYPTO_memcmp(a, a, sizeof a), 0);
}

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed so that the server can bind that port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port, retrying while the peer starts; -1 after the bound.
int Dial(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, because one whose connect failed cannot be relied on for
    // another try. On success the caller owns the descriptor.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The TLS engine talks to a memory BIO pair, as Asio's SSL streams do; this moves its
// bytes to and from the socket.
class Pump {
 public:
  // Holds borrowed handles and releases none of them; the test frees the SSL object, the BIO and
  // the descriptor.
  Pump(SSL* ssl, BIO* network, int fd) : ssl_(ssl), network_(network), fd_(fd) {}

  // Sends what the engine wrote.
  bool Flush() {
    char buf[16384];
    while (BIO_ctrl_pending(network_) > 0) {
      int n = BIO_read(network_, buf, sizeof buf);
      if (n <= 0) return false;
      // send may take part of the buffer. If 1000 of 1500 bytes go out, off becomes 1000 and the
      // next pass sends the remaining 500.
      for (int off = 0; off < n;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        ssize_t w = send(fd_, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<int>(w);
      }
    }
    return true;
  }

  // After a call that answered `rc`: flushes, and when the engine wants input, reads it.
  bool Step(int rc) {
    // This has to come first: SSL_get_error also looks at the thread's error queue, which the BIO
    // calls in Flush could change.
    int err = SSL_get_error(ssl_, rc);
    // Output goes out before any wait for input. Otherwise the first handshake message would sit
    // in the BIO while both sides waited for each other.
    if (!Flush()) return false;
    // The flush has made room in the pair, so the caller can simply repeat its call.
    if (err == SSL_ERROR_WANT_WRITE) return true;
    if (err != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 30 seconds; a timeout (0) and an error (-1) both end the exchange.
    if (poll(&p, 1, 30000) != 1) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      int w = BIO_write(network_, buf + off, static_cast<int>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

 private:
  SSL* ssl_;
  BIO* network_;
  int fd_;
};

// A TLS 1.3 handshake and a round trip with `openssl s_server` (which sends each line back
// reversed), all through the forwarders; the same certificate and key, parsed from PEM,
// also load into a server context and match.
TEST(LazySsl, HandshakeWithOpensslServer) {
  HW_REQUIRE_PROGRAM("openssl");
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // -nodes leaves the key unencrypted, so it can be parsed below without a passphrase callback.
  Proc req({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj",
            "/CN=lazyssl", "-days", "1"});
  auto made = req.Wait();
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string cert_pem = TempDir::Read(cert), key_pem = TempDir::Read(key);
  // The BIO reads the string in place, so cert_pem has to outlive it. The parsed certificate does
  // not depend on either.
  BIO* in = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(x, nullptr) << ErrorText();
  in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(k, nullptr) << ErrorText();
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_X509(out, x), 1);
  char* written = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into a string before
  // BIO_free.
  long written_len = BIO_get_mem_data(out, &written);
  EXPECT_EQ(std::string(written, static_cast<size_t>(written_len)), cert_pem);
  BIO_free(out);
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(server_ctx, nullptr);
  // The context takes its own references to the certificate and key, so both are still freed
  // separately below.
  EXPECT_EQ(SSL_CTX_use_certificate(server_ctx, x), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx, k), 1);
  SSL_CTX_free(server_ctx);
  X509_free(x);
  EVP_PKEY_free(k);

  const int port = FreePort();
  Proc server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
               "-cert", cert, "-key", key, "-rev", "-naccept", "1"});
  // The server accepts one connection (-naccept 1), so the socket that proves it is listening must
  // also carry the session.
  int fd = Dial(port);
  ASSERT_GE(fd, 0) << "openssl s_server did not listen";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), 1);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  BIO* inside = nullptr;
  BIO* network = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&inside, 0, &network, 0), 1);
  // The same BIO serves reading and writing, and the SSL object now owns it; the network end stays
  // with the test.
  SSL_set_bio(ssl, inside, inside);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, "lazyssl"), 1);
  Pump pump(ssl, network, fd);
  int rc;
  while ((rc = SSL_connect(ssl)) != 1) ASSERT_TRUE(pump.Step(rc)) << "handshake: " << ErrorText();
  // The call that completes the handshake returns 1 and leaves the loop without a Step, so the
  // client's last message is still in the BIO.
  ASSERT_TRUE(pump.Flush());

  ASSERT_EQ(SSL_write(ssl, "forwarded\n", 10), 10);
  ASSERT_TRUE(pump.Flush());
  std::string reply;
  char buf[256];
  // The first records after a TLS 1.3 handshake may be session tickets, which give SSL_read no
  // data, and the line may come in pieces. So the loop feeds the engine until a newline appears.
  while (reply.find('\n') == std::string::npos) {
    rc = SSL_read(ssl, buf, sizeof buf);
    if (rc > 0) {
      reply.append(buf, static_cast<size_t>(rc));
    } else {
      ASSERT_TRUE(pump.Step(rc)) << "read: " << ErrorText();
    }
  }
  EXPECT_EQ(reply.substr(0, reply.find('\n')), "dedrawrof");
  // This puts the closing alert into the BIO pair; the flush after it sends the alert.
  SSL_shutdown(ssl);
  pump.Flush();
  SSL_free(ssl);
  BIO_free(network);
  SSL_CTX_free(ctx);
  close(fd);
}

// A library that cannot be opened, or lacks an entry point: the loader's reason, and every
// call fails as OpenSSL documents a failure. Each in a fresh process (the library is opened
// once per process).
TEST(LazySslDeathTest, UnusableLibraryFailsEveryCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* library;
    const char* reason;
  } cases[] = {
      {"libssl-absent.so.0", "libssl-absent.so.0: cannot open shared object file"},
      {"libz.so.1", "libz.so.1: no symbol BIO_ctrl"},
  };
  // The first name cannot be opened at all. The second opens but lacks BIO_ctrl, so loading has to
  // fail at the symbol lookup.
  for (const Case& c : cases) {
    // The BIO pointers and the text start with other values, so the checks prove that the failing
    // calls overwrote them. CRYPTO_memcmp must call even identical bytes different, so that a
    // missing library never passes for a match, and SSL_get_error must give a fatal code, so that
    // retry loops stop.
    EXPECT_EXIT(
        {
          lazyssl::Library().SetLibraryForTesting(c.library);
          unsigned char md[EVP_MAX_MD_SIZE];
          unsigned int n = 0;
          BIO* b1 = reinterpret_cast<BIO*>(&n);
          BIO* b2 = b1;
          char text[64] = "x";
          ERR_error_string_n(1, text, sizeof text);
          bool ok = !lazyssl::Library().Load() &&
                    lazyssl::Library().LoadError().find(c.reason) != std::string::npos &&
                    TLS_client_method() == nullptr && DTLS_server_method() == nullptr &&
                    SSL_CTX_new(nullptr) == nullptr && SSL_new(nullptr) == nullptr &&
                    SSL_connect(nullptr) == -1 && SSL_read(nullptr, md, 1) == -1 &&
                    SSL_get_error(nullptr, -1) == SSL_ERROR_SSL && EVP_sha256() == nullptr &&
                    EVP_MD_CTX_new() == nullptr &&
                    EVP_Digest("a", 1, md, &n, nullptr, nullptr) == 0 &&
                    HMAC(nullptr, "k", 1, md, 1, md, &n) == nullptr && RAND_bytes(md, 1) == 0 &&
                    CRYPTO_memcmp(md, md, 1) != 0 && BIO_new_bio_pair(&b1, 0, &b2, 0) == 0 &&
                    b1 == nullptr && b2 == nullptr && BIO_ctrl(nullptr, 0, 0, nullptr) == -1 &&
                    PEM_read_bio_X509(nullptr, nullptr, nullptr, nullptr) == nullptr &&
                    ERR_get_error() == 0 && std::string(text) == "OpenSSL could not be loaded";
          SSL_free(nullptr);
          SSL_CTX_free(nullptr);
          EVP_MD_CTX_free(nullptr);
          ERR_clear_error();
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.library;
  }
}

}  // namespace
