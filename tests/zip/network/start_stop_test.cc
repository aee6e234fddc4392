// Start and shutdown of a whole network against the simulator's gateway, and the
// dispatcher's behaviour on a started network. The facility entry points are replaced
// here by recording versions (the library's own are weak).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/network/callback_dispatch.h"
#include "zip/network/callback_gate.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/platform/internal.h"
#include "zip/support/op_slot.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave::lib {
namespace {

// What the recording facilities saw.
struct FacilityLog {
  std::mutex mu;
  std::vector<std::string> calls;
  int fail_evtg = 0;  // zwevtg_init answers this when non-zero
  int fail_init_sm = 0;
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Copy() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
  }
};
FacilityLog g_fac;

}  // namespace

// Strong definitions: these win over the library's own (stubs, or objects of their own) in
// this test program.
int zwevtg_init(_evtg_ctx* ctx) {
  g_fac.Add("evtg_init");
  if (g_fac.fail_evtg) return g_fac.fail_evtg;
  plt_flag_set(&ctx->run, 1);
  return 0;
}
void zwevtg_shutdown(_evtg_ctx* ctx) {
  g_fac.Add("evtg_shutdown");
  plt_flag_set(&ctx->run, 0);
}
int zwnet_init_sm(zwnet_p net, int evt, void* data) {
  auto* prm = static_cast<zwnet_init_sm_prm_t*>(data);
  g_fac.Add("init_sm " + std::to_string(evt) + " op " + std::to_string(prm->op) + " load " +
            std::to_string(prm->enable_file_load) + " curr_op " + std::to_string(CurrOp(net)));
  return g_fac.fail_init_sm;
}
void zwsave_save(_zwsave_ctx*) { g_fac.Add("save"); }
void zwsave_exit(_zwsave_ctx* ctx) {
  g_fac.Add("save_exit");
  if (ctx->loop) util_msg_loop_exit(ctx->loop);  // the facility's own loop goes with it
  ctx->loop = nullptr;
}
void zwdpoll_add_all(_dpoll_ctx*) { g_fac.Add("dpoll_add_all"); }
void sdev_add_all(_sdev_ctx*) { g_fac.Add("sdev_add_all"); }

namespace {

using zipsim::Simulator;

// Records the application's callbacks.
struct App {
  _zwnet* net = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  struct Got {
    uint8_t op;
    uint32_t sts;
    std::thread::id thread;
    bool mtx_free;
  };
  std::vector<Got> got;
  std::vector<int> modes;
  std::atomic<int> block_ms{0};
  // The notification of this operation ends the network from the callback (0: none).
  std::atomic<int> exit_on_op{0};
  // Closed by a test that raises notifications under the network mutex.
  CallbackGate gate;

  bool MtxFree() {
    bool free_ = false;
    std::thread probe([&] {
      if (plt_mtx_trylck(net->mtx) == 0) {
        free_ = true;
        plt_mtx_ulck(net->mtx);
      }
    });
    probe.join();
    return free_;
  }
  static void OnNotify(void* user, uint8_t op, uint32_t sts, zwnet_notify_info*) {
    auto* a = static_cast<App*>(user);
    a->gate.Wait();
    Got g{op, sts, std::this_thread::get_id(), a->MtxFree()};
    g_fac.Add("notify " + std::to_string(op));
    if (int ms = a->block_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (a->exit_on_op.load() == op) zwnet_exit(a->net);
    std::lock_guard<std::mutex> l(a->mu);
    a->got.push_back(g);
    a->cv.notify_all();
  }
  static void OnNode(void* user, zwnoded_p, int mode) {
    auto* a = static_cast<App*>(user);
    std::lock_guard<std::mutex> l(a->mu);
    a->modes.push_back(mode);
    a->cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

// Each test has its own gateway address (tests of this program run in parallel).
std::string Gw() {
  static const char* const kTests[] = {
      "RefusedRecords", "StartsAndStopsManyTimes", "LateFailuresUndoTheStart",
      "NotificationsInOrderThenFollowUps", "ExitDuringSlowCallback"};
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (int i = 0; i < 5; i++) {
    if (name == kTests[i]) return zipsim::TestAddr("127.0." + std::to_string(150 + i) + ".1");
  }
  return zipsim::TestAddr("127.0.159.1");
}

zwnet_init_prm Record(App* app) {
  const std::string gw = Gw();
  zwnet_init_prm p{};
  p.user = app;
  p.use_ipv4 = 1;
  in_addr a{};
  inet_pton(AF_INET, gw.c_str(), &a);
  memcpy(p.zip_router, &a, 4);
  p.notify = &App::OnNotify;
  p.node = &App::OnNode;
  p.dev_cfg_file = "";
  return p;
}

class NetInit : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fac.Clear();
    g_fac.fail_evtg = 0;
    g_fac.fail_init_sm = 0;
    sim_ = std::make_unique<Simulator>(zipsim::Config{.addresses = {Gw()}});
    ASSERT_EQ(sim_->Start(), "");
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
  }
  std::unique_ptr<Simulator> sim_;
};

// Records the start refuses before it builds anything; *net stays untouched.
TEST_F(NetInit, RefusedRecords) {
  App app;
  zwnet_dev_cfg_usr half{};
  half.dev_cfg_ctx = &app;  // no lookup function
  struct Case {
    const char* name;
    void (*edit)(zwnet_init_prm&, zwnet_dev_cfg_usr*);
    int want;
  } cases[] = {
      {"psk of 33 bytes", [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) { p.dtls_psk_len = 33; },
       kZwErrValue},
      {"psk of 255 bytes", [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) { p.dtls_psk_len = 255; },
       kZwErrValue},
      {"psk of 15 bytes", [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) { p.dtls_psk_len = 15; },
       kZwErrPskTooShort},
      {"psk with host port 4123",
       [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) {
         p.dtls_psk_len = 16;
         p.host_port = 4123;
       },
       kZwErrDisallowed},
      {"no device database at all",
       [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) { p.dev_cfg_file = nullptr; }, kZwErrValue},
      {"application database without lookup",
       [](zwnet_init_prm& p, zwnet_dev_cfg_usr* u) {
         p.dev_cfg_file = nullptr;
         p.dev_cfg_usr = u;
       },
       kZwErrValue},
      {"missing command-class names file",
       [](zwnet_init_prm& p, zwnet_dev_cfg_usr*) { p.cmd_cls_cfg_file = "/nonexistent/cls.txt"; },
       kZwErrFileOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zwnet_init_prm p = Record(&app);
    c.edit(p, &half);
    auto* sentinel = reinterpret_cast<zwnet_p>(0x1);
    zwnet_p net = sentinel;
    EXPECT_EQ(zwnet_init(&p, &net), c.want);
    EXPECT_EQ(net, sentinel);
  }
}

// Start and stop many times in a row: every round builds the whole network (threads,
// facilities, the initialisation machine) and takes it down again.
TEST_F(NetInit, StartsAndStopsManyTimes) {
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    App app;
    zwnet_init_prm p = Record(&app);
    zwnet_p net = nullptr;
    ASSERT_EQ(zwnet_init(&p, &net), 0);
    ASSERT_NE(net, nullptr);
    app.net = net;
    EXPECT_TRUE(plt_flag_get(&net->init_done));
    EXPECT_TRUE(plt_flag_get(&net->cb_thrd_sts));
    EXPECT_TRUE(plt_flag_get(&net->cmd_q_thrd_sts));
    EXPECT_TRUE(plt_flag_get(&net->wait_q_thrd_sts));
    EXPECT_TRUE(plt_flag_get(&net->nw_exec_thrd_sts));
    EXPECT_TRUE(net->poll_enable);
    EXPECT_EQ(zwnet_get_user(net), &app);
    // The gateway's address as the transport holds it (IPv4-mapped).
    const auto gw4 = zipsim::TestAddrBytes(Gw());
    const uint8_t mapped[16] = {0, 0, 0,    0,    0,      0,      0,      0,
                                0, 0, 0xFF, 0xFF, gw4[0], gw4[1], gw4[2], gw4[3]};
    {
      detail::MtxGuard lock(net->mtx);
      EXPECT_EQ(memcmp(net->zip_router_addr, mapped, 16), 0);
      EXPECT_EQ(CurrOp(net), OP_INITIALIZE);
      EXPECT_EQ(net->sup_cmd_cls_cnt, 4);
      ASSERT_EQ(net->agi_grp_cnt, 1);
      EXPECT_STREQ(net->agi_grp->name, "Lifeline");
    }
    zwnet_exit(net);
  }
  auto calls = g_fac.Copy();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "evtg_init");
  EXPECT_EQ(calls[1], "init_sm 1 op 1 load 1 curr_op 1");
}

// A facility that fails to start ends the start with its code and takes everything down
// (the sanitizers check that nothing is left); so does a refusing initialisation machine.
TEST_F(NetInit, LateFailuresUndoTheStart) {
  struct Case {
    int evtg, init_sm, want;
  } cases[] = {{kZwErrNoRes, 0, kZwErrNoRes}, {0, 3, kZwErrFailed}};
  for (const auto& c : cases) {
    App app;
    g_fac.fail_evtg = c.evtg;
    g_fac.fail_init_sm = c.init_sm;
    zwnet_init_prm p = Record(&app);
    zwnet_p net = nullptr;
    EXPECT_EQ(zwnet_init(&p, &net), c.want);
    EXPECT_EQ(net, nullptr);
  }
  // And the next start works.
  g_fac.fail_evtg = g_fac.fail_init_sm = 0;
  App app;
  zwnet_init_prm p = Record(&app);
  zwnet_p net = nullptr;
  ASSERT_EQ(zwnet_init(&p, &net), 0);
  zwnet_exit(net);
}

// Notifications of a started network arrive in order on the callback thread with the
// network mutex free; the save and re-registration follow the application's callback.
TEST_F(NetInit, NotificationsInOrderThenFollowUps) {
  App app;
  zwnet_init_prm p = Record(&app);
  zwnet_p net = nullptr;
  ASSERT_EQ(zwnet_init(&p, &net), 0);
  app.net = net;
  g_fac.Clear();
  app.gate.Close();
  {
    // Raised under the network mutex, as the state machines do; the callbacks wait until
    // the test has let it go.
    detail::MtxGuard lock(net->mtx);
    zwnet_notify(net, OP_UPDATE, 1, nullptr);
    zwnet_notify(net, OP_UPDATE, 0, nullptr);
    zwnet_notify(net, OP_INITIALIZE, (3u << 16) | 3u, nullptr);
    zwnet_notify(net, OP_SEND_NIF, 0, nullptr);
  }
  app.gate.Open();
  ASSERT_TRUE(app.WaitCount(4));
  zwnet_exit(net);
  ASSERT_EQ(app.got.size(), 4u);
  std::vector<uint32_t> sts;
  for (auto& g : app.got) {
    sts.push_back(g.sts);
    EXPECT_NE(g.thread, std::this_thread::get_id());
    EXPECT_EQ(g.thread, app.got[0].thread);
    EXPECT_TRUE(g.mtx_free);
  }
  EXPECT_EQ(sts, (std::vector<uint32_t>{1, 0, (3u << 16) | 3u, 0}));
  EXPECT_EQ(g_fac.Copy(), (std::vector<std::string>{"notify 7", "notify 7", "save", "dpoll_add_all",
                                                    "sdev_add_all", "notify 1", "save", "notify 14",
                                                    "evtg_shutdown", "save_exit"}));
}

// An exit that gives up waiting for a slow callback leaves the context to the callback
// thread, which frees it when the callback returns (the sanitizers would see a use after
// free or a leak).
TEST_F(NetInit, ExitDuringSlowCallback) {
  App app;
  zwnet_init_prm p = Record(&app);
  zwnet_p net = nullptr;
  ASSERT_EQ(zwnet_init(&p, &net), 0);
  app.net = net;
  app.block_ms = 7000;
  g_fac.Clear();
  zwnet_notify(net, OP_UPDATE, 0, nullptr);
  for (int i = 0; i < 3000 && g_fac.Copy().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zwnet_exit(net);
  ASSERT_TRUE(app.WaitCount(1));
  // The callback thread frees the context once the callback has returned.
  bool freed = false;
  for (int i = 0; i < 3000 && !freed; i++) {
    for (auto& s : g_fac.Copy()) freed = freed || s == "save_exit";
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed);
}

// An exit made from a callback, on the callback thread itself, leaves the context to that
// thread as a slow callback does: the thread frees it once the callback has returned (the
// sanitizers would see a use after free of its queue, or a leak).
TEST_F(NetInit, ExitFromACallback) {
  App app;
  zwnet_init_prm p = Record(&app);
  zwnet_p net = nullptr;
  ASSERT_EQ(zwnet_init(&p, &net), 0);
  app.net = net;
  app.exit_on_op = OP_UPDATE;
  g_fac.Clear();
  zwnet_notify(net, OP_UPDATE, 0, nullptr);
  ASSERT_TRUE(app.WaitCount(1));
  bool freed = false;
  for (int i = 0; i < 3000 && !freed; i++) {
    for (auto& s : g_fac.Copy()) freed = freed || s == "save_exit";
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
