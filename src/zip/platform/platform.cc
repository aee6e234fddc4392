// Platform layer: threads, mutexes, semaphores, condition waits, the software timer
// service and trace lines over pthreads (see platform.h).
#include "zip/platform/platform.h"

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "zip/platform/internal.h"
#include "zip/platform/list.h"

namespace hubwarden::zwave::lib {

struct plt_mtx_t {
  pthread_mutex_t m;
  // The thread that holds the mutex (0 when none) and its depth: written only by the
  // holder, so a thread reading `owner` learns exactly whether it holds the mutex itself.
  std::atomic<pthread_t> owner{0};
  int depth = 0;
  bool recursive = false;  // plt_mtx_init_recursive
};
// A counting semaphore whose timed wait runs on the monotonic clock: POSIX semaphores wait
// on the real-time clock only (sem_clockwait is glibc's alone; the board's musl lacks it).
struct plt_sem_t {
  pthread_mutex_t m;
  pthread_cond_t c;
  unsigned count = 0;
};
struct plt_cond_t {
  pthread_cond_t c;
};
struct plt_thrd_t {
  pthread_t tid;
  std::atomic<int> cancel{0};
  std::atomic<int> cancelled_seen{0};
  // The end of the thread's function, for a join with a deadline (plt_thrd_join_timed), and
  // a handle its owner let go (plt_thrd_release): the thread then frees it as it ends.
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ended_cv;
  bool ended = false;   // under m
  bool orphan = false;  // under m
};

namespace {

std::atomic<uint32_t> g_time_scale{1};

// One tick of the timer service at time scale 1.
constexpr int64_t kTickNs = 100000000;

// The timer clock (ns): the monotonic clock run faster by the test time scale. Until a scale
// is first set it is the monotonic clock itself, read without a lock (production never sets
// one); from then on it is its reading at the last change plus the time since, times the
// scale, so that a change neither moves the ticks counted so far nor stretches the next.
std::atomic<bool> g_clk_scaled{false};
pthread_mutex_t g_clk_mtx = PTHREAD_MUTEX_INITIALIZER;
int64_t g_clk_mono_at = 0;  // under g_clk_mtx: the monotonic clock at the last change
int64_t g_clk_at = 0;       // under g_clk_mtx: the timer clock then

// The contexts whose timer thread a change of the scale wakes (its sleep was reckoned at the
// old pace), linked by tmr_scale_next. Lock order: g_tmr_reg_mtx, then a context's tmr_mtx.
pthread_mutex_t g_tmr_reg_mtx = PTHREAD_MUTEX_INITIALIZER;
_plt_ctx* g_tmr_reg = nullptr;  // under g_tmr_reg_mtx

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One reading of the monotonic clock, the timer clock at that moment and the scale then.
struct ClockNow {
  int64_t mono;
  int64_t clk;
  uint32_t scale;
};

ClockNow ClockRead() {
  if (!g_clk_scaled.load(std::memory_order_acquire)) {
    const int64_t mono = MonoNs();
    return {mono, mono, 1};
  }
  pthread_mutex_lock(&g_clk_mtx);
  ClockNow n{MonoNs(), 0, g_time_scale.load()};
  n.clk = g_clk_at + (n.mono - g_clk_mono_at) * n.scale;
  pthread_mutex_unlock(&g_clk_mtx);
  return n;
}

// The context's tick at timer clock `clk`.
uint32_t TickAt(const _plt_ctx* ctx, int64_t clk) {
  const int64_t since = clk > ctx->tmr_clk0 ? clk - ctx->tmr_clk0 : 0;
  return ctx->tmr_tick0 + static_cast<uint32_t>(static_cast<uint64_t>(since / kTickNs));
}

uint32_t TickNow(const _plt_ctx* ctx) { return TickAt(ctx, ClockRead().clk); }

// The monotonic time (ns) at which the tick, read at `now`, has moved on by `ahead`.
int64_t MonoWhen(const _plt_ctx* ctx, const ClockNow& now, uint32_t ahead) {
  const int64_t since = now.clk > ctx->tmr_clk0 ? now.clk - ctx->tmr_clk0 : 0;
  const int64_t at = ctx->tmr_clk0 + (since / kTickNs + ahead) * kTickNs;
  const int64_t left = at > now.clk ? at - now.clk : 0;
  return now.mono + (left + now.scale - 1) / now.scale;
}

std::atomic<int> g_sink_on{1};
pthread_mutex_t g_sink_mtx = PTHREAD_MUTEX_INITIALIZER;
plt_sink_fn g_sink_fn = nullptr;
void* g_sink_usr = nullptr;

thread_local plt_thrd_t* t_cancel_handle = nullptr;
// Set on the thread of a one-shot timer callback.
thread_local bool t_in_oneshot = false;
// The id of the timer whose callback runs on this thread (a one-shot's thread or the timer
// thread during a periodic callback); 0 elsewhere.
thread_local uint16_t t_cb_id = 0;
// Library mutexes the thread holds (every depth counted): a stop that holds one does not wait
// for a callback, which may be waiting for that very mutex.
thread_local int t_mtx_held = 0;
// Set on the timer thread, which runs the periodic callbacks.
thread_local bool t_on_timer_thread = false;

// The wait releases the mutex (held once): its holder record follows.
template <typename W>
int CondWait(plt_mtx_t* mtx, W wait) {
  const int depth = mtx->depth;
  mtx->depth = 0;
  mtx->owner.store(pthread_t{}, std::memory_order_relaxed);
  t_mtx_held -= depth;
  const int rc = wait();
  t_mtx_held += depth;
  mtx->depth = depth;
  mtx->owner.store(pthread_self(), std::memory_order_relaxed);
  return rc;
}

struct Launch {
  plt_thrd_fn fn;
  void* arg;
  char name[16];
  plt_thrd_t* handle;
  bool cancellable;  // a thread of plt_cancel_thrd_create
};

void* ThreadEntry(void* p) {
  Launch* l = static_cast<Launch*>(p);
  if (l->name[0]) pthread_setname_np(pthread_self(), l->name);
  plt_thrd_t* h = l->handle;
  t_cancel_handle = l->cancellable ? h : nullptr;
  plt_thrd_fn fn = l->fn;
  void* arg = l->arg;
  free(l);
  detail::NoThrow([&] { fn(arg); });
  if (t_cancel_handle && t_cancel_handle->cancel.load()) t_cancel_handle->cancelled_seen = 1;
  pthread_mutex_lock(&h->m);
  h->ended = true;
  pthread_cond_broadcast(&h->ended_cv);
  const bool orphan = h->orphan;
  pthread_mutex_unlock(&h->m);
  if (orphan) {
    pthread_cond_destroy(&h->ended_cv);
    delete h;
  }
  return nullptr;
}

// Starts a thread with our stack size and every asynchronous signal blocked. The new
// thread inherits the signal mask of its creator, so the mask is set around the create.
int StartThread(const char* name, plt_thrd_fn fn, void* arg, bool cancellable, pthread_t* out,
                plt_thrd_t* handle) {
  Launch* l = static_cast<Launch*>(calloc(1, sizeof(Launch)));
  if (!l) return -1;
  l->fn = fn;
  l->arg = arg;
  l->handle = handle;
  l->cancellable = cancellable;
  if (name) snprintf(l->name, sizeof l->name, "%s", name);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    free(l);
    return -2;
  }
  pthread_attr_setstacksize(&attr, kPltStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  sigset_t all, old;
  sigfillset(&all);
  // Synchronous fault signals stay deliverable.
  sigdelset(&all, SIGSEGV);
  sigdelset(&all, SIGBUS);
  sigdelset(&all, SIGFPE);
  sigdelset(&all, SIGILL);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadEntry, l);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    free(l);
    return -2;
  }
  if (out) *out = tid;
  return 0;
}

timespec MonoDeadline(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

void SinkWrite(const char* line) {
  if (!g_sink_on.load()) return;
  pthread_mutex_lock(&g_sink_mtx);
  if (g_sink_fn) {
    g_sink_fn(line, g_sink_usr);
  } else {
    fputs(line, stdout);
    fflush(stdout);
  }
  pthread_mutex_unlock(&g_sink_mtx);
}

}  // namespace

// A one-shot timer callback on a thread of its own; joined after it has ended.
struct plt_oneshot {
  _plt_ctx* ctx;
  tmr_cb_fn cb;
  void* data;
  plt_thrd_t* thrd;
  plt_oneshot* next;  // in ctx->cb_live while the callback runs, then in ctx->cb_done
  uint16_t id;        // the timer's
};

namespace {

void OneShotThread(void* p) {
  plt_oneshot* o = static_cast<plt_oneshot*>(p);
  _plt_ctx* ctx = o->ctx;
  t_in_oneshot = true;
  t_cb_id = o->id;
  detail::NoThrow([&] { o->cb(o->data); });
  plt_mtx_lck(ctx->tmr_mtx);
  ctx->cb_running--;
  for (plt_oneshot** p = &ctx->cb_live; *p; p = &(*p)->next) {
    if (*p == o) {
      *p = o->next;
      break;
    }
  }
  o->next = ctx->cb_done;
  ctx->cb_done = o;
  plt_cond_broadcast(ctx->cb_cond);
  plt_mtx_ulck(ctx->tmr_mtx);
}

// Joins the one-shot threads that have ended (their last step was the push above).
void ReapOneShots(_plt_ctx* ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->tmr_mtx) {
  while (plt_oneshot* o = ctx->cb_done) {
    ctx->cb_done = o->next;
    (void)plt_thrd_join(o->thrd);
    free(o);
  }
}

// Whether expiry `a` comes before `b`. Both lie within a timeout's reach of one tick (at most
// 2^32 ms: 43 million ticks), far inside the half of the range a signed difference tells.
bool TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// An entry now expires at `exp`: the timer thread, asleep until a later expiry or none, wakes.
void WakeFor(_plt_ctx* ctx, uint32_t exp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->tmr_mtx) {
  if (!ctx->tmr_waiting || (ctx->tmr_wait_any && !TickBefore(exp, ctx->tmr_wait_exp))) return;
  ctx->tmr_wait_any = 1;
  ctx->tmr_wait_exp = exp;  // a second entry of this expiry or later need not wake it again
  plt_cond_signal(ctx->tmr_cond);
}

// One pass over the list: fires every entry due at the pass's tick, in list order, each once.
// A periodic callback runs here, unlocked; a one-shot on a thread of its own.
void FireDue(_plt_ctx* ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->tmr_mtx) {
  const uint32_t now = TickNow(ctx);
  _util_lst* prev = nullptr;
  _util_lst* e = ctx->tmr_lst_hd;
  while (e) {
    _plt_tmr_ent ent;
    memcpy(&ent, e->wr_buf, sizeof ent);
    if (!util_tmr_exp_chk32(now, ent.expiry)) {
      prev = e;
      e = e->next;
      continue;
    }
    if (ent.period) {
      // Re-armed a period after the tick it fires at, which is past the pass's tick: the
      // restarts below do not fire it again.
      ent.expiry = TickNow(ctx) + ent.period;
      memcpy(e->wr_buf, &ent, sizeof ent);
      // Runs unlocked: a stop meanwhile removes the entry and, with plt_periodic_stop,
      // waits for this callback's end before the data goes.
      ctx->per_cb_id = ent.id;
      t_cb_id = ent.id;
      detail::CallUnlocked(ctx->tmr_mtx, [&] { detail::NoThrow([&] { ent.cb(ent.data); }); });
      t_cb_id = 0;
      ctx->per_cb_id = 0;
      plt_cond_broadcast(ctx->cb_cond);
    } else {
      if (prev) {
        prev->next = e->next;
      } else {
        ctx->tmr_lst_hd = e->next;
      }
      free(e);
      ReapOneShots(ctx);
      plt_oneshot* o = static_cast<plt_oneshot*>(malloc(sizeof(plt_oneshot)));
      if (o) {
        *o = plt_oneshot{ctx, ent.cb, ent.data, nullptr, ctx->cb_live, ent.id};
        ctx->cb_live = o;
        ctx->cb_running++;
        // Under tmr_mtx: o->thrd is set before the thread can put itself on cb_done.
        if (plt_thrd_start("zw-tmr-cb", OneShotThread, o, &o->thrd) != 0) {
          ctx->cb_live = o->next;
          ctx->cb_running--;
          free(o);
        }
      }
    }
    // Restart the walk from the head: the callback may have changed the list.
    prev = nullptr;
    e = ctx->tmr_lst_hd;
  }
}

// Waits on `cond` until woken or until the monotonic time `mono_ns`.
void CondWaitUntil(plt_cond_t* cond, plt_mtx_t* mtx, int64_t mono_ns)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx) {
  timespec dl{static_cast<time_t>(mono_ns / 1000000000), static_cast<long>(mono_ns % 1000000000)};
  CondWait(mtx, [&] { return pthread_cond_timedwait(&cond->c, &mtx->m, &dl); });
}

// Timer thread: fires what is due, then sleeps until the earliest expiry (with no entry, until
// woken). Wakes early for an entry added or moved before that (WakeFor), a new test time scale
// or the exit.
void TimerThread(void* p) {
  _plt_ctx* ctx = static_cast<_plt_ctx*>(p);
  t_on_timer_thread = true;
  plt_mtx_lck(ctx->tmr_mtx);
  while (plt_flag_get(&ctx->tmr_chk_thrd_run)) {
    FireDue(ctx);
    // Checked under the hold the wait begins in: plt_exit clears the flag, then signals under
    // tmr_mtx, so the thread either sees it here or is waiting when the signal comes.
    if (!plt_flag_get(&ctx->tmr_chk_thrd_run)) break;
    const ClockNow now = ClockRead();
    const uint32_t tick = TickAt(ctx, now.clk);
    bool any = false, due = false;
    uint32_t ahead = 0;  // ticks to the earliest expiry
    for (_util_lst* e = ctx->tmr_lst_hd; e && !due; e = e->next) {
      _plt_tmr_ent ent;
      memcpy(&ent, e->wr_buf, sizeof ent);
      due = util_tmr_exp_chk32(tick, ent.expiry);
      const uint32_t a = ent.expiry - tick;  // not due: the tick reaches it after a ticks
      if (!any || a < ahead) ahead = a;
      any = true;
    }
    if (due) continue;  // came due during the pass (its callbacks took time)
    ctx->tmr_waiting = 1;
    ctx->tmr_wait_any = any ? 1 : 0;
    ctx->tmr_wait_exp = tick + ahead;
    if (any) {
      CondWaitUntil(ctx->tmr_cond, ctx->tmr_mtx, MonoWhen(ctx, now, ahead));
    } else {
      plt_cond_wait(ctx->tmr_cond, ctx->tmr_mtx);
    }
    ctx->tmr_waiting = 0;
  }
  plt_mtx_ulck(ctx->tmr_mtx);
  plt_flag_set(&ctx->tmr_chk_thrd_sts, 0);
}

uint16_t TimerAdd(_plt_ctx* ctx, uint32_t ms, tmr_cb_fn cb, void* data, bool periodic) {
  if (!ctx || !ctx->tmr_mtx || !cb) return 0;
  detail::MtxGuard g(ctx->tmr_mtx);
  _plt_tmr_ent ent{};
  uint32_t ticks = plt_ms_to_ticks(ms);
  ent.expiry = TickNow(ctx) + ticks;
  ent.cb = cb;
  ent.data = data;
  if (periodic) {
    ent.period = ticks ? ticks : 1;
    ctx->per_id_gen++;
    ent.id = static_cast<uint16_t>(0x8000 | (ctx->per_id_gen & 0x7FFF));
  } else {
    ctx->id_gen++;
    ent.id = ctx->id_gen & 0x7FFF;
    if (ent.id == 0) {
      ent.id = 1;
      ctx->id_gen++;
    }
  }
  if (util_list_add(nullptr, &ctx->tmr_lst_hd, &ent, sizeof ent) != 0) return 0;
  WakeFor(ctx, ent.expiry);
  return ent.id;
}

int TmrIdCmp(const void* entry, const void* key) {
  _plt_tmr_ent ent;
  memcpy(&ent, entry, sizeof ent);
  return ent.id == *static_cast<const uint16_t*>(key) ? 0 : 1;
}

}  // namespace

int plt_flag_get(const int* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }
void plt_flag_set(int* flag, int value) { __atomic_store_n(flag, value, __ATOMIC_SEQ_CST); }

void plt_test_time_scale_set(uint32_t factor) {
  pthread_mutex_lock(&g_clk_mtx);
  const int64_t mono = MonoNs();
  g_clk_at = g_clk_scaled.load() ? g_clk_at + (mono - g_clk_mono_at) * g_time_scale.load() : mono;
  g_clk_mono_at = mono;
  g_time_scale = factor ? factor : 1;
  g_clk_scaled.store(true, std::memory_order_release);
  pthread_mutex_unlock(&g_clk_mtx);
  // Each timer thread reckons its sleep again at the new pace.
  pthread_mutex_lock(&g_tmr_reg_mtx);
  for (_plt_ctx* c = g_tmr_reg; c; c = c->tmr_scale_next) {
    plt_mtx_lck(c->tmr_mtx);
    plt_cond_signal(c->tmr_cond);
    plt_mtx_ulck(c->tmr_mtx);
  }
  pthread_mutex_unlock(&g_tmr_reg_mtx);
}
uint32_t plt_test_time_scale_get(void) { return g_time_scale.load(); }
namespace {
std::atomic<uint32_t> g_tick_start{0};
}
void plt_test_tick_start_set(uint32_t tick) { g_tick_start = tick; }
uint32_t plt_test_tick_start_get(void) { return g_tick_start.load(); }

uint32_t plt_ms_to_ticks(uint32_t ms) { return ms / 100 + (ms % 100 ? 1 : 0); }

// ---- mutexes, semaphores, conditions ----

namespace {
int MtxInit(plt_mtx_t** mtx, bool recursive) {
  void* mem = malloc(sizeof(plt_mtx_t));
  if (!mem) return 0;
  plt_mtx_t* m = new (mem) plt_mtx_t;
  m->recursive = recursive;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // The error-checking kind refuses an unlock by a thread that does not hold it, as the
  // recursive kind does.
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&m->m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) {
    m->~plt_mtx_t();
    free(m);
    return 0;
  }
  *mtx = m;
  return 1;
}
void Taken(plt_mtx_t* m) {
  if (m->depth++ == 0) m->owner.store(pthread_self(), std::memory_order_relaxed);
  ++t_mtx_held;
}
// A thread takes a mutex of plt_mtx_init that it already holds: a fault of the caller's
// lock order. Builds with assertions stop there; the others count the take as the recursive
// kind would (no deadlock), plt_mtx_ulck undoing it.
bool TakenAgain(plt_mtx_t* m) {
  if (m->recursive || !plt_mtx_held(m)) return false;
#ifndef NDEBUG
  fprintf(stderr, "plt_mtx: a mutex of plt_mtx_init taken again by its holder\n");
  abort();
#endif
  Taken(m);
  return true;
}
}  // namespace
int plt_mtx_init(plt_mtx_t** mtx) { return MtxInit(mtx, false); }
int plt_mtx_init_recursive(plt_mtx_t** mtx) { return MtxInit(mtx, true); }
// The primitives below take and release what their annotations say (platform.h); the
// analysis cannot see through pthread_mutex_lock.
int plt_mtx_lck(plt_mtx_t* mtx) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (TakenAgain(mtx)) return 0;
  const int rc = pthread_mutex_lock(&mtx->m);
  if (rc == 0) Taken(mtx);
  return rc;
}
int plt_mtx_trylck(plt_mtx_t* mtx) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (TakenAgain(mtx)) return 0;
  const int rc = pthread_mutex_trylock(&mtx->m);
  if (rc == 0) Taken(mtx);
  return rc;
}
int plt_mtx_ulck(plt_mtx_t* mtx) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (plt_mtx_held(mtx)) {
    --t_mtx_held;
    if (!mtx->recursive && mtx->depth > 1) {  // a take TakenAgain counted
      --mtx->depth;
      return 0;
    }
    if (--mtx->depth == 0) mtx->owner.store(pthread_t{}, std::memory_order_relaxed);
  }
  return pthread_mutex_unlock(&mtx->m);
}
int plt_mtx_held(const plt_mtx_t* mtx) {
  return mtx && pthread_equal(mtx->owner.load(std::memory_order_relaxed), pthread_self()) ? 1 : 0;
}
void plt_mtx_destroy(plt_mtx_t* mtx) {
  if (!mtx) return;
  pthread_mutex_destroy(&mtx->m);
  mtx->~plt_mtx_t();
  free(mtx);
}

namespace {
// A condition variable whose timed waits run on the monotonic clock; 0 or an error number.
int InitMonotonicCond(pthread_cond_t* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
  return rc;
}
}  // namespace

int plt_sem_init(plt_sem_t** sem) {
  void* p = malloc(sizeof(plt_sem_t));
  if (!p) return 0;
  plt_sem_t* s = new (p) plt_sem_t;
  const int rc = InitMonotonicCond(&s->c);
  if (rc != 0 || pthread_mutex_init(&s->m, nullptr) != 0) {
    if (rc == 0) pthread_cond_destroy(&s->c);
    s->~plt_sem_t();
    free(s);
    return 0;
  }
  *sem = s;
  return 1;
}
int plt_sem_wait(plt_sem_t* sem) {
  pthread_mutex_lock(&sem->m);
  while (sem->count == 0) pthread_cond_wait(&sem->c, &sem->m);
  --sem->count;
  pthread_mutex_unlock(&sem->m);
  return 0;
}
int plt_sem_timedwait(plt_sem_t* sem, uint32_t ms) {
  timespec dl = MonoDeadline(ms);
  pthread_mutex_lock(&sem->m);
  int rc = 0;
  while (sem->count == 0 && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&sem->c, &sem->m, &dl);
  const bool taken = sem->count > 0;
  if (taken) --sem->count;
  pthread_mutex_unlock(&sem->m);
  return taken ? 0 : 1;
}
int plt_sem_post(plt_sem_t* sem) {
  pthread_mutex_lock(&sem->m);
  ++sem->count;
  pthread_cond_signal(&sem->c);
  pthread_mutex_unlock(&sem->m);
  return 0;
}
void plt_sem_destroy(plt_sem_t* sem) {
  if (!sem) return;
  pthread_cond_destroy(&sem->c);
  pthread_mutex_destroy(&sem->m);
  sem->~plt_sem_t();
  free(sem);
}

int plt_cond_init(plt_cond_t** cond) {
  plt_cond_t* c = static_cast<plt_cond_t*>(malloc(sizeof(plt_cond_t)));
  if (!c) return 0;
  if (InitMonotonicCond(&c->c) != 0) {
    free(c);
    return 0;
  }
  *cond = c;
  return 1;
}
int plt_cond_timedwait(plt_cond_t* cond, plt_mtx_t* mtx, uint32_t tmout_ms) {
  timespec dl = MonoDeadline(tmout_ms);
  int rc = CondWait(mtx, [&] { return pthread_cond_timedwait(&cond->c, &mtx->m, &dl); });
  if (rc == 0) return 0;
  return rc == ETIMEDOUT ? 1 : 2;
}
int plt_cond_wait(plt_cond_t* cond, plt_mtx_t* mtx) {
  return CondWait(mtx, [&] { return pthread_cond_wait(&cond->c, &mtx->m); });
}
int plt_cond_signal(plt_cond_t* cond) { return pthread_cond_signal(&cond->c); }
int plt_cond_broadcast(plt_cond_t* cond) { return pthread_cond_broadcast(&cond->c); }
void plt_cond_destroy(plt_cond_t* cond) {
  if (!cond) return;
  pthread_cond_destroy(&cond->c);
  free(cond);
}

// ---- threads ----

namespace {
void FreeHandle(plt_thrd_t* h) {
  pthread_cond_destroy(&h->ended_cv);
  delete h;
}

int StartJoinable(const char* name, plt_thrd_fn fn, void* arg, bool cancellable,
                  plt_thrd_t** handle) {
  plt_thrd_t* h = new (std::nothrow) plt_thrd_t;
  if (!h) return -1;
  if (InitMonotonicCond(&h->ended_cv) != 0) {
    delete h;
    return -1;
  }
  // The handle is out before the thread can end (and an owner reading it join it).
  *handle = h;
  int rc = StartThread(name, fn, arg, cancellable, &h->tid, h);
  if (rc != 0) {
    *handle = nullptr;
    FreeHandle(h);
    return rc;
  }
  return 0;
}
}  // namespace

int plt_thrd_start(const char* name, plt_thrd_fn fn, void* arg, plt_thrd_t** handle) {
  return StartJoinable(name, fn, arg, false, handle);
}

int plt_thrd_join(plt_thrd_t* handle) {
  if (!handle) return 0;
  if (pthread_equal(handle->tid, pthread_self())) return -1;
  if (pthread_join(handle->tid, nullptr) != 0) return -1;
  FreeHandle(handle);
  return 0;
}

int plt_thrd_join_timed(plt_thrd_t* handle, uint32_t ms) {
  if (!handle) return 0;
  if (pthread_equal(handle->tid, pthread_self())) return -1;
  timespec dl = MonoDeadline(ms);
  pthread_mutex_lock(&handle->m);
  int rc = 0;
  while (!handle->ended && rc != ETIMEDOUT)
    rc = pthread_cond_timedwait(&handle->ended_cv, &handle->m, &dl);
  const bool ended = handle->ended;
  pthread_mutex_unlock(&handle->m);
  if (!ended) return 1;
  return plt_thrd_join(handle);
}

void plt_thrd_release(plt_thrd_t* handle) {
  if (!handle) return;
  pthread_mutex_lock(&handle->m);
  if (handle->ended) {
    pthread_mutex_unlock(&handle->m);
    (void)plt_thrd_join(handle);
    return;
  }
  handle->orphan = true;
  pthread_detach(handle->tid);
  pthread_mutex_unlock(&handle->m);
}

int plt_cancel_thrd_create(plt_thrd_fn fn, void* arg, plt_thrd_t** handle) {
  return StartJoinable("zw-lib-j", fn, arg, true, handle);
}
int plt_cancel_thrd_exit(plt_thrd_t* handle) {
  if (!handle) return -1;
  handle->cancel = 1;
  return 0;
}
int plt_cancel_thrd_join(plt_thrd_t* handle) {
  if (!handle) return -1;
  if (pthread_join(handle->tid, nullptr) != 0) return -1;
  int r = handle->cancelled_seen.load() ? 1 : 0;
  FreeHandle(handle);
  return r;
}
int plt_cancel_thrd_requested(void) {
  return t_cancel_handle && t_cancel_handle->cancel.load() ? 1 : 0;
}

void plt_sleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- timer service ----

namespace {
void TimerRegister(_plt_ctx* ctx) {
  pthread_mutex_lock(&g_tmr_reg_mtx);
  ctx->tmr_scale_next = g_tmr_reg;
  g_tmr_reg = ctx;
  pthread_mutex_unlock(&g_tmr_reg_mtx);
}
void TimerUnregister(_plt_ctx* ctx) {
  pthread_mutex_lock(&g_tmr_reg_mtx);
  for (_plt_ctx** p = &g_tmr_reg; *p; p = &(*p)->tmr_scale_next) {
    if (*p == ctx) {
      *p = ctx->tmr_scale_next;
      break;
    }
  }
  ctx->tmr_scale_next = nullptr;
  pthread_mutex_unlock(&g_tmr_reg_mtx);
}
}  // namespace

int plt_init(_plt_ctx* ctx, print_fn print_txt) {
  if (!ctx) return -101;
  if (ctx->init_done > 0) {
    ctx->init_done++;
    return 0;
  }
  ctx->print_txt = print_txt;
  ctx->tmr_tick0 = plt_test_tick_start_get();
  ctx->tmr_clk0 = ClockRead().clk;
  if (!plt_mtx_init_recursive(&ctx->tmr_mtx)) return -101;
  {
    detail::MtxGuard g(ctx->tmr_mtx);
    ctx->tmr_lst_hd = nullptr;
    ctx->tmr_waiting = 0;
    ctx->cb_running = 0;
    ctx->cb_done = nullptr;
    ctx->cb_live = nullptr;
  }
  if (!plt_cond_init(&ctx->tmr_cond)) {
    plt_mtx_destroy(ctx->tmr_mtx);
    return -101;
  }
  if (!plt_cond_init(&ctx->cb_cond)) {
    plt_cond_destroy(ctx->tmr_cond);
    plt_mtx_destroy(ctx->tmr_mtx);
    return -101;
  }
  srand(static_cast<unsigned>(time(nullptr)));
  TimerRegister(ctx);
  // The thread's status flag is set before it starts and cleared by the thread as it ends.
  plt_flag_set(&ctx->tmr_chk_thrd_run, 1);
  plt_flag_set(&ctx->tmr_chk_thrd_sts, 1);
  if (plt_thrd_start("zw-timer", TimerThread, ctx, &ctx->tmr_chk_thrd) != 0) {
    plt_flag_set(&ctx->tmr_chk_thrd_run, 0);
    plt_flag_set(&ctx->tmr_chk_thrd_sts, 0);
    TimerUnregister(ctx);
    plt_cond_destroy(ctx->cb_cond);
    plt_cond_destroy(ctx->tmr_cond);
    plt_mtx_destroy(ctx->tmr_mtx);
    return -101;
  }
  ctx->init_done = 1;
  return 0;
}

void plt_tmr_cb_drain(_plt_ctx* ctx) {
  if (!ctx || !ctx->tmr_mtx) return;
  const int own = t_in_oneshot ? 1 : 0;
  detail::MtxGuard g(ctx->tmr_mtx);
  while (ctx->cb_running > own) plt_cond_wait(ctx->cb_cond, ctx->tmr_mtx);
  ReapOneShots(ctx);
}

int plt_tmr_cb_drain_for(_plt_ctx* ctx, uint32_t ms) {
  if (!ctx || !ctx->tmr_mtx) return 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  const int own = t_in_oneshot ? 1 : 0;
  detail::MtxGuard g(ctx->tmr_mtx);
  while (ctx->cb_running > own) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return 1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    (void)plt_cond_timedwait(ctx->cb_cond, ctx->tmr_mtx, static_cast<uint32_t>(left));
  }
  ReapOneShots(ctx);
  return 0;
}

void plt_exit(_plt_ctx* ctx) {
  if (!ctx || ctx->init_done <= 0) return;
  if (--ctx->init_done > 0) return;
  plt_flag_set(&ctx->tmr_chk_thrd_run, 0);
  plt_mtx_lck(ctx->tmr_mtx);
  plt_cond_signal(ctx->tmr_cond);
  plt_mtx_ulck(ctx->tmr_mtx);
  (void)plt_thrd_join(ctx->tmr_chk_thrd);
  ctx->tmr_chk_thrd = nullptr;
  TimerUnregister(ctx);
  // One-shot callbacks still running on their own threads must finish before the
  // context they refer to goes away.
  plt_mtx_lck(ctx->tmr_mtx);
  while (ctx->cb_running > 0) plt_cond_wait(ctx->cb_cond, ctx->tmr_mtx);
  ReapOneShots(ctx);
  util_list_flush(nullptr, &ctx->tmr_lst_hd);
  plt_mtx_ulck(ctx->tmr_mtx);
  plt_cond_destroy(ctx->cb_cond);
  plt_cond_destroy(ctx->tmr_cond);
  plt_mtx_destroy(ctx->tmr_mtx);
  memset(ctx, 0, sizeof *ctx);
}

uint16_t plt_tmr_start(_plt_ctx* ctx, uint32_t tmout_ms, tmr_cb_fn cb, void* data) {
  return TimerAdd(ctx, tmout_ms, cb, data, false);
}
uint16_t plt_periodic_start(_plt_ctx* ctx, uint32_t period_ms, tmr_cb_fn cb, void* data) {
  return TimerAdd(ctx, period_ms, cb, data, true);
}
namespace {
// True while the callback of timer `id` runs elsewhere and a stop by this thread may wait for
// it. The timer thread waits for none; a one-shot's thread not for other one-shots (which may
// be stopping its own timer), so that no two callbacks wait for each other.
bool CbRunning(const _plt_ctx* ctx, uint16_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx->tmr_mtx) {
  if (t_on_timer_thread || id == t_cb_id) return false;
  if (ctx->per_cb_id == id) return true;
  if (t_in_oneshot) return false;
  for (const plt_oneshot* o = ctx->cb_live; o; o = o->next)
    if (o->id == id) return true;
  return false;
}

int StopTimer(_plt_ctx* ctx, uint16_t id, bool wait) {
  if (!ctx || id == 0 || !ctx->tmr_mtx) return 0;
  detail::MtxGuard g(ctx->tmr_mtx);
  const int found = util_list_rm(nullptr, &ctx->tmr_lst_hd, TmrIdCmp, &id);
  if (wait)
    while (CbRunning(ctx, id)) plt_cond_wait(ctx->cb_cond, ctx->tmr_mtx);
  return found;
}
}  // namespace

int plt_tmr_stop(_plt_ctx* ctx, uint16_t id) { return StopTimer(ctx, id, t_mtx_held == 0); }
int plt_periodic_stop(_plt_ctx* ctx, uint16_t id) { return StopTimer(ctx, id, true); }
int plt_tmr_modify(_plt_ctx* ctx, uint16_t id, uint32_t tmout_ms) {
  if (!ctx || id == 0 || !ctx->tmr_mtx) return 0;
  detail::MtxGuard g(ctx->tmr_mtx);
  for (_util_lst* e = ctx->tmr_lst_hd; e; e = e->next) {
    _plt_tmr_ent ent;
    memcpy(&ent, e->wr_buf, sizeof ent);
    if (ent.id != id) continue;
    ent.expiry = TickNow(ctx) + plt_ms_to_ticks(tmout_ms);
    memcpy(e->wr_buf, &ent, sizeof ent);
    WakeFor(ctx, ent.expiry);
    return 1;
  }
  return 0;
}
uint32_t plt_tmr_tick_get(_plt_ctx* ctx) { return TickNow(ctx); }

// ---- trace lines ----

void plt_msg_show(_plt_ctx* ctx, const char* fmt, ...) {
  if (!ctx || !ctx->print_txt) return;
  char buf[256] = {};
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, 255, fmt, ap);  // at most 254 characters
  va_end(ap);
  size_t n = strlen(buf);
  buf[n] = '\n';
  detail::NoThrow([&] { ctx->print_txt(buf); });
}

void plt_msg_ts_show(_plt_ctx* ctx, const char* fmt, ...) {
  if (!ctx || !ctx->print_txt) return;
  char buf[256] = {};
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  int n = snprintf(buf, sizeof buf, "%02d:%02d:%02d -- ", lt.tm_hour, lt.tm_min, lt.tm_sec);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, static_cast<size_t>(253 - n), fmt, ap);  // prefix + text <= 252
  va_end(ap);
  size_t len = strlen(buf);
  buf[len] = '\n';
  detail::NoThrow([&] { ctx->print_txt(buf); });
}

void plt_bin_show(_plt_ctx* ctx, const void* buf, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    char line[64] = {};
    uint32_t n = len < 10 ? len : 10;
    for (uint32_t i = 0; i < n; i++) snprintf(line + 3 * i, 4, "%02X ", p[i]);
    plt_msg_show(ctx, "%s", line);
    p += n;
    len -= n;
  }
}

// ---- text helpers ----

int plt_utf8_chk(const uint8_t* buf, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    uint8_t b = buf[i];
    uint32_t extra;
    if (b < 0x80) {
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
    } else {
      break;
    }
    if (len - i - 1 < extra) break;
    bool ok = true;
    for (uint32_t k = 1; k <= extra; k++) {
      if ((buf[i + k] & 0xC0) != 0x80) ok = false;
    }
    if (!ok) break;
    i += 1 + extra;
  }
  return static_cast<int>(i);
}

int plt_utf16_to_8(const uint16_t* utf16, char* out, uint32_t out_sz, int big_endian) {
  if (!utf16 || utf16[0] == 0) return -1;
  if (!out || out_sz == 0) return -4;
  // Full-width counts: names of any length are converted, not only length mod 256.
  size_t n = 0;
  while (utf16[n]) n++;
  uint16_t* u = static_cast<uint16_t*>(malloc(n * sizeof(uint16_t)));
  if (!u) return -2;
  memcpy(u, utf16, n * sizeof(uint16_t));
  const uint16_t probe = 1;
  bool host_big = *reinterpret_cast<const uint8_t*>(&probe) == 0;
  if ((big_endian != 0) != host_big) {
    for (size_t i = 0; i < n; i++) u[i] = static_cast<uint16_t>(u[i] << 8 | u[i] >> 8);
  }
  for (size_t i = 0; i < n; i++) {
    uint16_t c = u[i];
    bool bad =
        c == 0xFFFE || c == 0xFFFF || (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xDC00 && c <= 0xDFFF);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) {
        bad = true;
      } else {
        i++;  // the pair's low half
      }
    }
    if (bad) {
      free(u);
      return -3;
    }
  }
  uint32_t o = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (u[i + 1] - 0xDC00);
      i++;
    }
    uint8_t enc[4];
    uint32_t len;
    if (cp < 0x80) {
      enc[0] = static_cast<uint8_t>(cp);
      len = 1;
    } else if (cp < 0x800) {
      enc[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
      enc[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      enc[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
      enc[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      enc[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      len = 3;
    } else if (cp <= 0x1FFFFF) {
      enc[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
      enc[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      enc[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      enc[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      len = 4;
    } else {
      continue;
    }
    if (o + len > out_sz - 1) break;  // the whole character must fit before the last byte
    memcpy(out + o, enc, len);
    o += len;
  }
  out[o] = '\0';
  free(u);
  return 0;
}

const uint8_t* plt_memmem(const uint8_t* hay, uint32_t hay_len, const uint8_t* needle,
                          uint32_t needle_len) {
  if (!hay || !needle || needle_len == 0) return nullptr;
  uint32_t pos = 0;
  while (hay_len - pos >= needle_len) {
    const void* f = memchr(hay + pos, needle[0], hay_len - pos);
    if (!f) return nullptr;
    pos = static_cast<uint32_t>(static_cast<const uint8_t*>(f) - hay);
    if (hay_len - pos < needle_len) return nullptr;
    if (memcmp(hay + pos, needle, needle_len) == 0) return hay + pos;
    pos++;
  }
  return nullptr;
}

int plt_rand_get(void) { return static_cast<int16_t>(rand() & 0xFFFF); }

// ---- standard-output sink ----

void plt_stdout_sink_enable(int on) { g_sink_on = on ? 1 : 0; }
void plt_stdout_sink_redirect(plt_sink_fn fn, void* usr) {
  pthread_mutex_lock(&g_sink_mtx);
  g_sink_fn = fn;
  g_sink_usr = usr;
  pthread_mutex_unlock(&g_sink_mtx);
}
void plt_stdout_print(void* msg) { SinkWrite(static_cast<const char*>(msg)); }
void plt_stdout_printf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  SinkWrite(buf);
}

}  // namespace hubwarden::zwave::lib
