// Transport layer: moves datagrams between the Z/IP frame layer and the network over
// plain UDP, or over DTLS with a pre-shared key (transport/dtls.h) when a key is configured.
//
// Threads: any library thread queues write requests (under wr_req_mtx); the write thread
// is the only sender; the read thread is the only receiver and calls tpt_rd_cb on its own
// thread without holding any transport lock.
// Lock order: the caller's locks, then wr_req_mtx (held only around list operations). In
// DTLS mode the DTLS table lock (dtls_ctx->mtx) is taken by the read and write threads and
// released around tpt_rd_cb; wr_req_mtx may be taken while it is held, never the reverse.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "zip/platform/platform.h"

namespace hubwarden::zwave::lib {

struct _tpt_layer_ctx;
struct _dtls_ctx;

// Receive callback: (transport, data, length, peer address, local destination address
// (null in DTLS mode), via-host flag).
typedef void (*tpt_rd_fn)(_tpt_layer_ctx* ctx, uint8_t* data, uint16_t len, struct sockaddr* peer,
                          uint8_t* dst_addr, int via_host);

constexpr uint16_t kZipPort = 4123;
constexpr uint16_t kZipDtlsPort = 41230;
constexpr int kMaxDatagram = 1280;

// Write flags.
constexpr uint16_t kTptFlagNewConn = 1;  // DTLS: open a new connection
constexpr uint16_t kTptFlagHost = 2;     // send through the host socket / gateway's connection
constexpr uint16_t kTptFlagSrcAddr = 4;  // send from the given source address

struct _tpt_layer_ctx {
  tpt_rd_fn tpt_rd_cb;
  void* frm_layer_ctx;
  uint8_t zip_router[16];  // IPv6, or IPv4 in IPv4-mapped form after tpt_init
  uint16_t host_port;
  uint16_t host_cfg_port;
  int use_ipv4;
  int sock_fd;
  int app_sck_fd;
  plt_mtx_t* wr_req_mtx;
  plt_cond_t* thrd_sts_cv;  // with wr_req_mtx: a thread reports running (tpt_thrd_running)
  plt_sem_t* wr_q_sem;
  struct _util_lst* wr_req_hd ABSL_GUARDED_BY(wr_req_mtx);
  _plt_ctx* plt_ctx;
  int rd_thrd_run, rd_thrd_sts;
  plt_thrd_t* rd_thrd;  // joined by tpt_exit, as is wr_thrd
  plt_thrd_t* wr_thrd;
  void* wr_thrd_ctx;
  _dtls_ctx* dtls_ctx;
  uint8_t listen_addr[16];
  uint8_t dtls_psk[32];
  uint8_t dtls_psk_len;
  int wr_thrd_run, wr_thrd_sts;
  int wr_started;  // the first send was queued
  // Wakes the read thread's poll when the transport stops (read end, write end).
  int wake_fd[2];
};

// A queued write request (data follows the header).
struct tpt_wr_req {
  uint8_t dest[28];  // sockaddr_in6 or sockaddr_in
  uint8_t src[16];
  uint16_t flags;
  uint16_t len;
  uint8_t data[];
};

int tpt_init(_tpt_layer_ctx* ctx);
void tpt_exit(_tpt_layer_ctx* ctx);
// The read threads' start: waits until the first send is queued or the transport stops, 1 s
// at most, in steps of 100 ms (the pace the DTLS handshake of the first send has had).
void tpt_wr_started_wait(_tpt_layer_ctx* ctx);
// A read or write thread's first step: sets its status flag and wakes tpt_init.
void tpt_thrd_running(_tpt_layer_ctx* ctx, int* sts);
int tpt_snd_req_create(_tpt_layer_ctx* ctx, const struct sockaddr* dest, const uint8_t* src,
                       const uint8_t* data, uint16_t len, uint16_t flags);
int tpt_create_udp_sck(uint16_t port, int* sock, uint16_t* bound_port, int ipv4);

// Fills a socket address for an address of 4 (IPv4) or 16 bytes and a port; returns its
// length.
socklen_t tpt_sockaddr_make(struct sockaddr_storage* ss, const uint8_t* ip, int ipv4,
                            uint16_t port);

}  // namespace hubwarden::zwave::lib
