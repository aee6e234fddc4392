// The polling facility driven pass by pass on the test's own thread: injected ticks that
// start just below the 32-bit wrap, recorded sends, injected transmit results and reports;
// completions are called at once (no callback loop).
#include "zip/facility/poll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zip/network/context.h"
#include "zip/platform/internal.h"

namespace hubwarden::zwave::lib {
namespace {

using Bytes = std::vector<uint8_t>;

struct PollSent {
  uint32_t at;  // ticks since the start
  uint16_t node;
  Bytes cmd;
  int opt;
};

class PollNet {
 public:
  static constexpr uint32_t kStart = 0xFFFFFFF0u;  // wraps 16 ticks in

  PollNet() {
    net_ = zwnet_ctx_alloc(nullptr);
    {
      detail::MtxGuard lock(net_->mtx);
      net_->ctl.nodeid = 1;
      for (uint16_t id : {5, 6}) {
        _zwnode* n = zwnode_add(net_, id);
        for (uint16_t cls : {0x25, 0x26, 0x80}) zwif_add(&n->ep, zwif_create(cls, 1, 0));
      }
    }
    ctx_ = static_cast<_poll_ctx*>(calloc(1, sizeof(_poll_ctx)));
    ctx_->net = net_;
    plt_mtx_init(&ctx_->poll_mtx);
    ctx_->tmr_tick = kStart;
    ctx_->next_poll_tm = kStart + kPollRptWait;
    ctx_->chk_tm = kStart + kPollChkStep;
    ctx_->poll_seq_num = 1;
    ctx_->run = 1;
    ctx_->send = Send;
    net_->poll_ctx = ctx_;
    net_->poll_enable = 1;
    current_ = this;
  }
  ~PollNet() {
    current_ = nullptr;
    zwnet_ctx_free(net_);  // frees the context and its entries
  }

  uint32_t Now() const { return ctx_->tmr_tick - kStart; }
  // n ticks, one thread pass each.
  void Tick(uint32_t n = 1) {
    for (uint32_t i = 0; i < n; i++) {
      ctx_->tmr_tick++;
      zwpoll_chk(ctx_);
    }
  }
  void TickUntilSent(size_t count, uint32_t limit = 400) {
    for (uint32_t i = 0; i < limit && sent.size() < count; i++) Tick();
  }
  // Adds a poll of `cls` get (0x02) on node `node`: interval in seconds, poll count.
  uint16_t Add(uint16_t node, uint16_t cls, uint32_t interval_s, uint16_t cnt, uint64_t token = 7,
               uint8_t get = 0x02) {
    auto* e = static_cast<_poll_q_ent*>(calloc(1, sizeof(_poll_q_ent) + 2));
    e->dat_buf[0] = static_cast<uint8_t>(cls);
    e->dat_buf[1] = get;
    e->dat_len = 2;
    e->interval = interval_s ? 2 * interval_s : 20;
    e->poll_cnt = cnt;
    e->usr_token = token;
    e->cmplt_cb = Done;
    e->node_id = node;
    EXPECT_EQ(zwnet_get_if_by_id(net_, node, 0, cls, &e->ifd), 0);
    uint16_t h = 0;
    const int rc = zwpoll_add(net_, e, &h);
    if (rc != 0) {
      free(e);
      return 0;
    }
    return h;
  }
  void Report(uint16_t node, uint16_t cls, uint8_t rpt) {
    zwpoll_rpt_msg m{1, node, rpt, cls};
    zwpoll_rpt_hdlr(ctx_, &m);
  }
  void TxDone(int8_t sts) { zwpoll_tx_done(ctx_, sts); }
  _poll_q_ent* Entry(uint16_t handle) {
    detail::MtxGuard lock(ctx_->poll_mtx);
    for (_poll_q_ent* e = ctx_->poll_lst_hd; e; e = e->next)
      if (e->handle == handle) return e;
    return nullptr;
  }
  // The thread's polls (the add's immediate ones carry only the poll option).
  std::vector<PollSent> ThreadPolls() const {
    std::vector<PollSent> r;
    for (auto& s : sent)
      if (s.opt == kPollOptThrd) r.push_back(s);
    return r;
  }

  std::vector<PollSent> sent;
  std::vector<std::pair<uint32_t, uint16_t>> done;  // (tick, handle)
  _zwnet* net_;
  _poll_ctx* ctx_;

 private:
  static int Send(_poll_ctx*, const _zwifd* ifd, const uint8_t* cmd, uint8_t len, int opt) {
    current_->sent.push_back({current_->Now(), ifd->nodeid, Bytes(cmd, cmd + len), opt});
    return 0;
  }
  static void Done(zwnet_p, uint16_t handle, uint64_t token, void*) {
    EXPECT_EQ(token, 7u);
    current_->done.push_back({current_->Now(), handle});
  }
  static PollNet* current_;
};
PollNet* PollNet::current_ = nullptr;

// A tick moves the counter on and wakes the poll thread only while an entry is held: a pass
// over the empty list has nothing to do.
TEST(Poll, ATickWakesThePassOnlyWithAnEntry) {
  PollNet p;
  ASSERT_EQ(plt_sem_init(&p.ctx_->tmr_sem), 1);  // freed with the context
  auto woken = [&] { return plt_sem_timedwait(p.ctx_->tmr_sem, 0) == 0; };  // takes a wake
  zwpoll_tick(p.ctx_);
  EXPECT_EQ(p.Now(), 1u);
  EXPECT_FALSE(woken());
  p.Add(5, 0x25, 10, 0);
  zwpoll_tick(p.ctx_);
  EXPECT_EQ(p.Now(), 2u);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST(Poll, OnePollOutstandingAndTheReportingNodeGoesBackToBack) {
  PollNet p;
  const uint16_t a = p.Add(5, 0x25, 1, 0);
  const uint16_t b = p.Add(6, 0x25, 1, 0);
  const uint16_t c = p.Add(5, 0x26, 1, 0);
  ASSERT_EQ(p.sent.size(), 3u);
  for (auto& s : p.sent) EXPECT_EQ(s.opt, kPollOptAdd);
  EXPECT_EQ((std::vector<uint16_t>{a, b, c}), (std::vector<uint16_t>{1, 2, 3}));

  // The first thread poll only at the 10 s pacing of the adds: the head (node 5, 0x25).
  p.TickUntilSent(4);
  auto polls = p.ThreadPolls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].at, kPollRptWait);
  EXPECT_EQ(polls[0].node, 5);
  EXPECT_EQ(polls[0].cmd, (Bytes{0x25, 0x02}));
  // The transmission takes 3 ticks: the next poll waits 10 s plus that time.
  p.Tick(3);
  p.TxDone(0);
  EXPECT_EQ(p.ctx_->cur_cmd_tm, 3u);
  // A report of another node or of another report changes nothing.
  p.Report(6, 0x25, 0x03);
  p.Report(5, 0x25, 0x02);
  EXPECT_EQ(p.Entry(a)->wait_rpt, 1);
  EXPECT_EQ(p.ThreadPolls().size(), 1u);
  // Node 5 reports: its other due entry (0x26) goes out at once, node 6 waits.
  p.Tick(2);
  p.Report(5, 0x25, 0x03);
  EXPECT_EQ(p.Entry(a)->wait_rpt, 0);
  polls = p.ThreadPolls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].at, polls[0].at + 5);
  EXPECT_EQ(polls[1].cmd, (Bytes{0x26, 0x02}));
  // The back-to-back poll's report: node 5 has nothing else due (0x25 was polled in this
  // sequence), so node 6 waits the full pacing from the report.
  p.Tick(1);
  p.TxDone(0);  // one tick
  p.Report(5, 0x26, 0x03);
  const uint32_t rpt_at = p.Now();
  EXPECT_EQ(p.ThreadPolls().size(), 2u);
  p.TickUntilSent(6);
  polls = p.ThreadPolls();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[2].node, 6);
  EXPECT_EQ(polls[2].at, rpt_at + 1 + kPollRptWait);
  EXPECT_TRUE(p.done.empty());
}

TEST(Poll, SeriesEndsAndCompletes) {
  struct Case {
    const char* name;
    uint32_t interval_s;
    uint16_t cnt;
    uint16_t want_cnt;    // after the add
    bool answer;          // the node answers the thread's polls
    size_t thread_polls;  // polls the thread sends before the series ends
    uint32_t done_at;     // tick of the completion (0: none)
  };
  // An interval of 1 s and 3 polls gets 6; the first thread poll (after the 10 s pacing)
  // already counts 10 intervals, so the series ends there: completed by its report, or 10 s
  // after that poll. One poll is never awaited: it completes 10 s after the add.
  const Case cases[] = {
      {"short interval, answered", 1, 3, 6, true, 1, 20},
      {"short interval, silent", 1, 3, 6, false, 1, 40},
      {"3 s interval", 3, 2, 3, false, 1, 40},
      {"one poll", 30, 1, 1, false, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollNet p;
    const uint16_t h = p.Add(5, 0x25, c.interval_s, c.cnt);
    ASSERT_NE(p.Entry(h), nullptr);
    EXPECT_EQ(p.Entry(h)->poll_cnt, c.want_cnt);
    for (uint32_t i = 0; i < 200 && p.done.empty(); i++) {
      const size_t before = p.ThreadPolls().size();
      p.Tick();
      if (p.ThreadPolls().size() > before) {
        p.TxDone(0);
        if (c.answer) p.Report(5, 0x25, 0x03);
      }
    }
    EXPECT_EQ(p.ThreadPolls().size(), c.thread_polls);
    ASSERT_EQ(p.done.size(), 1u);
    EXPECT_EQ(p.done[0].second, h);
    // Completion by its report comes at the report; by the time-out on the check step.
    EXPECT_GE(p.done[0].first, c.done_at);
    EXPECT_LE(p.done[0].first, c.done_at + kPollChkStep);
    EXPECT_EQ(p.Entry(h), nullptr);
  }
}

TEST(Poll, RemovalsNeverComplete) {
  PollNet p;
  const uint16_t a = p.Add(5, 0x25, 30, 1);
  const uint16_t b = p.Add(5, 0x26, 30, 0, 9);
  const uint16_t c = p.Add(6, 0x25, 30, 0, 9);
  const uint16_t d = p.Add(6, 0x80, 30, 1);
  EXPECT_EQ(p.Add(5, 0x25, 30, 0, 7, 0x01), 0) << "a set has no report to poll for";
  EXPECT_EQ(zwnet_poll_rm(p.net_, a), 0);
  EXPECT_EQ(zwnet_poll_rm(p.net_, a), -1);
  EXPECT_EQ(zwnet_poll_rm_mul(p.net_, 9), 0);
  EXPECT_EQ(p.Entry(b), nullptr);
  EXPECT_EQ(p.Entry(c), nullptr);
  EXPECT_EQ(zwpoll_node_rm(p.net_, 6), 0);
  EXPECT_EQ(p.Entry(d), nullptr);
  EXPECT_EQ(zwpoll_node_rm(p.net_, 6), -1) << "empty list";
  p.Tick(100);
  EXPECT_TRUE(p.done.empty());
  p.net_->poll_enable = 0;
  EXPECT_EQ(zwnet_poll_rm(p.net_, 1), kZwErrUnsupported);
  EXPECT_EQ(zwnet_poll_rm_mul(p.net_, 1), kZwErrUnsupported);
  EXPECT_EQ(zwpoll_node_rm(p.net_, 5), kZwErrUnsupported);
}

TEST(Poll, FailedTransmissionKeepsPacingWithoutItsTime) {
  PollNet p;
  p.Add(5, 0x25, 1, 0);
  p.TickUntilSent(2);
  const uint32_t first = p.ThreadPolls().at(0).at;
  p.Tick(4);
  p.TxDone(1);  // not delivered: no transmission time, no retry
  p.TickUntilSent(3);
  ASSERT_EQ(p.ThreadPolls().size(), 2u);
  EXPECT_EQ(p.ThreadPolls()[1].at, first + 4 + kPollRptWait);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
