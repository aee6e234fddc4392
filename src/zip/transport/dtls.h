// DTLS link: carries the transport's datagrams inside DTLS with a pre-shared key.
//
// One connection per peer address and role: the client connection the library opens
// towards the peer's port 41230, and the server connection the gateway opens towards the
// library's host port (protected by a stateless cookie exchange).
//
// OpenSSL 3 notes: the cipher list "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA" needs no
// certificate and no ephemeral key exchange. OpenSSL 3.0 (Debian 12) negotiates it at
// its default security level (2, as set by the distribution's openssl.cnf) for DTLS 1.2
// and DTLS 1.0 alike, so the contexts keep the default level. The version-flexible
// DTLS_client_method sends its first ClientHello with record version 0xFEFF (DTLS 1.0)
// and then negotiates DTLS 1.2.
//
// Lock order: mtx (the connection table and every SSL object) before the transport's
// wr_req_mtx; mtx is released while the transport's receive callback runs and before a
// new connection is opened (a handshake can take up to 7 s).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "zip/transport/transport.h"

namespace hubwarden::zwave::lib {

constexpr int DTLS_SSL_TYPE_CLIENT = 0;
constexpr int DTLS_SSL_TYPE_SERVER = 1;
constexpr int kDtlsMaxConn = 2233;
constexpr uint8_t kDtlsStateClosed = 0;
constexpr uint8_t kDtlsStateEstablished = 2;
constexpr int kDtlsPskMax = 32;

struct _dtls_conn {
  int fd;
  SSL* ssl;
  uint8_t state;
  uint16_t expiry;
  int16_t ka_tmout;
  uint16_t ka_cnt;
  // Server role: SHA-1 of the ClientHello message (without its record header, whose
  // sequence number changes on every retransmission) that opened the connection. A
  // retransmission of it that reaches the listening socket later (sent before the
  // connection's own socket existed) is ignored instead of replacing the connection.
  uint8_t hello_digest[20];
};

struct _dtls_conn_ent {
  uint8_t ip_len;  // 4, 16, or 0 for a free entry
  uint8_t ip[16];
  _dtls_conn conn[2];  // indexed by DTLS_SSL_TYPE_*
};

struct _dtls_ctx {
  uint32_t sec_tick0;  // the timer service's tick at dtls_init, where the seconds count from
  uint16_t last_sec_tick;
  SSL_CTX* ssl_ctx_client;
  SSL_CTX* ssl_ctx_server;
  _tpt_layer_ctx* tpt_ctx;
  plt_mtx_t* mtx;
  int listen_fd;
  _dtls_conn_ent conn[kDtlsMaxConn] ABSL_GUARDED_BY(mtx);
  uint8_t cookie_secret[16];
};

int dtls_init(_tpt_layer_ctx* tpt);
void dtls_exit(_tpt_layer_ctx* tpt);
void dtls_rd_thrd(void* tpt);
void dtls_wr_thrd(void* tpt);
void dtls_close_conn(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len);
int dtls_sock_bind(_tpt_layer_ctx* tpt, uint16_t port, int ipv4, int reuse, int pktinfo,
                   const uint8_t* local, int* sock);
int dtls_pkt_send(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len, const uint8_t* data,
                  uint16_t len, int role);

// Stores the pre-shared key in the transport: -25 when it is longer than the 32-byte field
// (nothing is copied then), else 0. A length of 0 selects plain UDP.
int tpt_psk_set(_tpt_layer_ctx* tpt, const uint8_t* key, uint32_t len);

// State of one role's connection to a peer: 0 closed, 2 established, -1 no entry.
int dtls_conn_state_get(_tpt_layer_ctx* tpt, const uint8_t* ip, uint8_t ip_len, int role);

}  // namespace hubwarden::zwave::lib
