// Z/IP frame layer: builds Z/IP packets (header, header extensions), holds the last frame
// that asked for an acknowledgement and retransmits it, answers acknowledgement requests
// and keep-alives, matches answers with the held frame and hands commands and statuses up
// to the session layer (ssn.h).
//
// Threads: frm_send runs on application and callback threads, the retransmission timer on
// a timer thread, frm_rx (the transport's receive callback) on the transport's read
// thread. Lock order: the session's wr_mtx, then this layer's wr_mtx, then the transport's
// locks. No callback (status, command, expected-frame) is called with wr_mtx held.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "zip/platform/platform.h"
#include "zip/transport/transport.h"

namespace hubwarden::zwave::lib {

struct _frm_layer_ctx;
struct _ssn_layer_ctx;

// Frame flags (shared by the frame, session and application layers).
constexpr uint16_t kFrmSecure = 0x0001;      // secure origin
constexpr uint16_t kFrmAckReq = 0x0002;      // ask for an acknowledgement; held and resent
constexpr uint16_t kFrmAckRes = 0x0004;      // acknowledgement response
constexpr uint16_t kFrmNackOptErr = 0x0008;  // NACK with option error
constexpr uint16_t kFrmRawExt = 0x0010;      // payload is a complete header extension
constexpr uint16_t kFrmEncap = 0x0020;       // encapsulation format option
constexpr uint16_t kFrmMoreInfo = 0x0040;    // more information
constexpr uint16_t kFrmImaGet = 0x0080;      // installation and maintenance get option
constexpr uint16_t kFrmMcastRx = 0x0100;     // received: a multicast option was present
constexpr uint16_t kFrmHost = 0x0200;        // host socket / server connection
constexpr uint16_t kFrmMcast = 0x0400;       // multicast addressing option
constexpr uint16_t kFrmExtLen = 0x0800;      // extended header extension (set by the layer)
constexpr uint16_t kFrmMoreResend = 0x1000;  // up to 5 retransmissions
constexpr uint16_t kFrmOwnSeq = 0x2000;      // the caller supplies the sequence number
constexpr uint16_t kFrmNoHold = 0x4000;      // do not hold although an ACK is requested

// Statuses reported to snd_frm_sts_cb.
constexpr int kFrmStsAck = 1;
constexpr int kFrmStsNoAnswer = 2;
constexpr int kFrmStsNack = 3;
constexpr int kFrmStsNackWait = 4;
constexpr int kFrmStsSleeping = 5;
constexpr int kFrmStsResendFail = 6;

// Result codes of the layer stack.
constexpr int kFrmErrNoMem = -100;
constexpr int kFrmErrHeld = -103;
constexpr int kFrmErrNodeId = -117;
constexpr int kFrmErrTooLong = -119;
constexpr int kFrmErrNotRunning = -124;

constexpr uint32_t kFrmResendMs = 2500;

struct frm_rx_info {
  uint8_t src_ep;
  uint8_t dst_ep;
  uint8_t bit_addr;
};

typedef void (*frame_expect_cb_t)(_frm_layer_ctx* ctx, struct sockaddr* src, uint8_t* pkt,
                                  uint16_t len, uint8_t* rpt, uint16_t rpt_len);
typedef void (*snd_frm_sts_fn)(_frm_layer_ctx* ctx, int sts, uint8_t seq, struct sockaddr* src,
                               uint16_t rpt_len, uint8_t* rpt);
typedef void (*rx_frm_fn)(_frm_layer_ctx* ctx, uint8_t* cmd, uint16_t len, struct sockaddr* src,
                          frm_rx_info* info, uint16_t flags, uint16_t encap);

struct _frm_layer_ctx {
  frame_expect_cb_t frame_expect_cb;
  snd_frm_sts_fn snd_frm_sts_cb;
  rx_frm_fn rx_frm_cb;
  int run;
  plt_mtx_t* wr_mtx ABSL_ACQUIRED_BEFORE(tpt_ctx.wr_req_mtx);
  uint16_t snd_tmr_ctx ABSL_GUARDED_BY(wr_mtx);
  uint8_t* resnd_frm_buf ABSL_GUARDED_BY(wr_mtx);
  uint16_t resnd_frm_len ABSL_GUARDED_BY(wr_mtx);
  uint8_t resnd_frm_wkup_poll;
  uint8_t resend_cnt;
  uint8_t wkup_node;
  uint8_t frm_rcvd;
  uint8_t resnd_host_port;
  uint16_t flag;
  alignas(8) uint8_t resnd_dst[28];
  uint32_t resnd_tmout;
  _tpt_layer_ctx tpt_ctx;
  _plt_ctx* plt_ctx;
  _ssn_layer_ctx* ssn_layer_ctx;
  // Tick at which the running retransmission timer is due: a timer callback that fires
  // earlier belongs to a timer stopped meanwhile and does nothing.
  uint32_t resnd_due_tick;
};

struct _frm_snd_req {
  const struct sockaddr* dst;
  const uint8_t* src;  // 16 or 4 bytes, or null
  const uint8_t* payload;
  uint16_t len;
  uint16_t flag;
  uint16_t encap;
  uint8_t seq_num;
  uint8_t wkup_poll;
  uint8_t src_ep;
  uint8_t dst_ep;
  uint8_t bit_addr;
  uint8_t wkup_node;
  uint8_t mcast_cnt;
  const uint8_t* mcast;  // mcast_cnt entries of 8 bytes
};

int frm_init(_frm_layer_ctx* ctx);
void frm_exit(_frm_layer_ctx* ctx);
int frm_send(_frm_layer_ctx* ctx, const _frm_snd_req* req);
int frm_node_id_get(_frm_layer_ctx* ctx, const struct sockaddr* dst, const uint8_t* ipv6,
                    int new_conn);
int frm_node_ipv6_get(_frm_layer_ctx* ctx, const struct sockaddr* dst, uint16_t node_id);
int frm_gw_send(_frm_layer_ctx* ctx, uint8_t cls, uint8_t cmd, const uint8_t* data, uint16_t len);

// The transport's receive callback (installed by frm_init); also the fuzzing entry.
void frm_rx(_tpt_layer_ctx* tpt, uint8_t* data, uint16_t len, struct sockaddr* peer,
            uint8_t* dst_addr, int via_host);

// Result of parsing a received header extension.
struct frm_ext_info {
  uint16_t ext_len;  // bytes of the extension, including its length byte(s)
  uint16_t flags;    // kFrmEncap, kFrmMcastRx
  uint16_t encap;
  const uint8_t* ima_rpt;  // installation and maintenance report data, or null
  uint16_t ima_len;
  const uint8_t* bad_opt;  // first critical option of an unknown type (from its type byte)
  uint16_t bad_opt_len;
};
// Parses the header extension at ext (avail bytes up to the end of the datagram).
// 0 on success, -1 when the extension is malformed (nothing beyond avail is read).
int frm_ext_parse(const uint8_t* ext, uint16_t avail, frm_ext_info* out);

}  // namespace hubwarden::zwave::lib
