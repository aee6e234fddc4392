// Shared fixture for frame and session layer tests: a platform context and a frame layer
// whose status, command and expected-frame callbacks are recorded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zip/platform/platform.h"
#include "zip/protocol/frame.h"
#include "zip/support/transport_fixture.h"

namespace hubwarden::zwave::lib::testing {

// Runs a platform context and a frame layer for one test and turns the layer's callbacks into
// lists that the test can wait on. Start fills the contexts, registers the harness and starts the
// layer. The static callbacks find the harness through current_, copy what they were given under
// mu_ and wake the waiters; the Wait methods block until a list is long enough, and the getters
// return copies. Only one harness is registered at a time, so a second Start would cut off the
// callbacks of the first.
struct FrmSts {
  int sts;
  uint8_t seq;
  std::string peer;  // empty when no sender
  std::vector<uint8_t> rpt;
};

struct FrmCmd {
  std::vector<uint8_t> cmd;
  std::string peer;
  frm_rx_info info;
  uint16_t flags;
  uint16_t encap;
};

// Sets the test time scale for a scope.
struct TimeScale {
  explicit TimeScale(uint32_t f) { plt_test_time_scale_set(f); }
  // Goes back to 1, not to the earlier value, so a nested scope would also end the scale of the
  // outer one.
  ~TimeScale() { plt_test_time_scale_set(1); }
};

class FrmHarness {
 public:
  FrmHarness() {
    memset(&plt_, 0, sizeof plt_);
    memset(&frm_, 0, sizeof frm_);
  }
  ~FrmHarness() { Stop(); }

  int Start(const std::string& gw, uint16_t host_port = 0) {
    if (plt_init(&plt_, nullptr) != 0) return -1;
    // Set before frm_init runs, so that Stop still releases the platform when the frame layer
    // fails to start.
    plt_started_ = true;
    auto& t = frm_.tpt_ctx;
    t.use_ipv4 = gw.find(':') == std::string::npos;
    inet_pton(t.use_ipv4 ? AF_INET : AF_INET6, gw.c_str(), t.zip_router);
    t.host_port = host_port;
    frm_.plt_ctx = &plt_;
    frm_.snd_frm_sts_cb = &FrmHarness::OnSts;
    frm_.rx_frm_cb = &FrmHarness::OnCmd;
    frm_.frame_expect_cb = &FrmHarness::OnExpect;
    // Registered before frm_init, so that a callback raised as soon as the layer runs finds its
    // harness.
    Register(this);
    int rc = frm_init(&frm_);
    frm_started_ = rc == 0;
    return rc;
  }
  void Stop() {
    // The frame layer goes first because it uses the platform context. The two flags make a second
    // Stop, such as the destructor's, skip both exits.
    if (frm_started_) frm_exit(&frm_);
    frm_started_ = false;
    if (plt_started_) plt_exit(&plt_);
    plt_started_ = false;
    Register(nullptr);
  }

  // Sends a frame request to ip:4123.
  int Send(const std::string& ip, _frm_snd_req r) {
    // The address is a local, so dst is good only until frm_send returns; r is a copy and the
    // caller's request keeps its own dst.
    sockaddr_in d = V4(ip, kZipPort);
    r.dst = reinterpret_cast<sockaddr*>(&d);
    return frm_send(&frm_, &r);
  }

  bool WaitSts(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    // n is the total since the harness was made, not the number of new entries, so entries
    // recorded before the call count too.
    return cv_.wait_for(l, limit, [&] { return sts_.size() >= n; });
  }
  bool WaitCmd(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return cmd_.size() >= n; });
  }
  bool WaitExpect(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return expect_.size() >= n; });
  }
  std::vector<FrmSts> Sts() {
    std::lock_guard l(mu_);
    return sts_;
  }
  std::vector<FrmCmd> Cmds() {
    std::lock_guard l(mu_);
    return cmd_;
  }
  std::vector<std::vector<uint8_t>> Expected() {
    std::lock_guard l(mu_);
    return expect_;
  }

  _frm_layer_ctx frm_;
  _plt_ctx plt_;

 private:
  static FrmHarness* Of(_frm_layer_ctx* ctx) {
    std::lock_guard l(reg_mu_);
    // A callback for a context other than the registered one gets null and is dropped.
    return current_ && &current_->frm_ == ctx ? current_ : nullptr;
  }
  static void Register(FrmHarness* h) {
    std::lock_guard l(reg_mu_);
    current_ = h;
  }
  static void OnSts(_frm_layer_ctx* ctx, int sts, uint8_t seq, sockaddr* src, uint16_t rpt_len,
                    uint8_t* rpt) {
    FrmHarness* h = Of(ctx);
    if (!h) return;
    FrmSts s{sts, seq, src ? IpText(src) : "", {}};
    if (rpt) s.rpt.assign(rpt, rpt + rpt_len);
    std::lock_guard l(h->mu_);
    h->sts_.push_back(std::move(s));
    h->cv_.notify_all();
  }
  static void OnCmd(_frm_layer_ctx* ctx, uint8_t* cmd, uint16_t len, sockaddr* src,
                    frm_rx_info* info, uint16_t flags, uint16_t encap) {
    FrmHarness* h = Of(ctx);
    if (!h) return;
    FrmCmd c{std::vector<uint8_t>(cmd, cmd + len), IpText(src), *info, flags, encap};
    std::lock_guard l(h->mu_);
    h->cmd_.push_back(std::move(c));
    h->cv_.notify_all();
  }
  static void OnExpect(_frm_layer_ctx* ctx, sockaddr*, uint8_t* pkt, uint16_t len, uint8_t*,
                       uint16_t) {
    FrmHarness* h = Of(ctx);
    if (!h) return;
    std::lock_guard l(h->mu_);
    h->expect_.emplace_back(pkt, pkt + len);
    h->cv_.notify_all();
  }

  static inline std::mutex reg_mu_;
  static inline FrmHarness* current_ = nullptr;
  bool plt_started_ = false, frm_started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FrmSts> sts_;
  std::vector<FrmCmd> cmd_;
  std::vector<std::vector<uint8_t>> expect_;
};

}  // namespace hubwarden::zwave::lib::testing
