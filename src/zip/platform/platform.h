// Platform layer of the Z/IP client library: threads, mutexes, semaphores,
// monotonic condition waits, the software timer service (100 ms ticks) and trace lines.
//
// Every other file of the library reaches the operating system's thread, lock and clock
// facilities only through these calls. The interface is C-style: plain records, function
// pointers with a void* user pointer, integer results. No C++ type or exception crosses it.
//
// Threads started here
//   - are joined by their owner's stop (plt_thrd_join; the waits for a thread's end are joins
//     or, with a deadline, condition waits), none is started detached,
//   - have an explicit stack size (kPltStackSize; musl's default of 128 KiB is too small),
//   - have every asynchronous signal blocked (the process's signal handling stays with the
//     application's own threads),
//   - carry a name (visible in /proc and debuggers),
//   - catch every exception at their entry point,
//   - are never cancelled asynchronously: the "cancellable" threads of plt_cancel_thrd_*
//     end when their function sees plt_cancel_thrd_requested().
//
// Lock order inside the platform layer: tmr_mtx is never held while a timer callback runs. It is
// recursive: a holder may start and stop timers under one hold. Beside it only the timer clock's
// lock (taken last, around a reading under a test time scale) and the list of timer services a
// new test time scale wakes (taken before tmr_mtx, by plt_test_time_scale_set alone).
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstddef>
#include <cstdint>

namespace hubwarden::zwave::lib {

struct ABSL_LOCKABLE plt_mtx_t;
struct plt_sem_t;
struct plt_cond_t;
struct plt_thrd_t;
struct plt_oneshot;
struct _util_lst;

// Receives one finished, zero-terminated trace line.
typedef void (*print_fn)(void* msg);
// Timer callback.
typedef void (*tmr_cb_fn)(void* data);
// Thread function.
typedef void (*plt_thrd_fn)(void* arg);

constexpr size_t kPltStackSize = 256 * 1024;

// Platform context, one per network object.
//
// The timer service has one thread (zw-timer). Its tick, 100 ms divided by the test time scale,
// is read from the monotonic clock (plt_tmr_tick_get), so nothing wakes to count it: the thread
// sleeps until the earliest entry's expiry and is woken early only by an entry added or moved to
// expire before that, a change of the test time scale, or plt_exit; with no entry it sleeps
// until woken.
struct _plt_ctx {
  uint32_t tmr_tick0;  // the tick at plt_init (plt_test_tick_start_get())
  int64_t tmr_clk0;    // the timer clock at plt_init (ns, test time scale applied)
  uint16_t id_gen ABSL_GUARDED_BY(tmr_mtx);      // one-shot timer id generator
  uint16_t per_id_gen ABSL_GUARDED_BY(tmr_mtx);  // periodic timer id generator
  int init_done;                                 // plt_init calls not yet matched by plt_exit
  plt_mtx_t* tmr_mtx;
  plt_cond_t* tmr_cond;                            // wakes the timer thread (with tmr_mtx)
  _util_lst* tmr_lst_hd ABSL_GUARDED_BY(tmr_mtx);  // timer list (entries are _plt_tmr_ent)
  // While the timer thread waits: whether it waits for an expiry and which (a tick), so that an
  // entry due before it wakes the thread and a later one does not.
  int tmr_waiting ABSL_GUARDED_BY(tmr_mtx);
  int tmr_wait_any ABSL_GUARDED_BY(tmr_mtx);
  uint32_t tmr_wait_exp ABSL_GUARDED_BY(tmr_mtx);
  int tmr_chk_thrd_run, tmr_chk_thrd_sts;
  plt_thrd_t* tmr_chk_thrd;  // the timer thread, joined by plt_exit
  _plt_ctx* tmr_scale_next;  // the contexts whose timer thread a new test time scale wakes
  print_fn print_txt;        // may be null
  // One-shot timer callbacks still running on their own threads; plt_exit waits for 0.
  int cb_running ABSL_GUARDED_BY(tmr_mtx);
  plt_cond_t* cb_cond;  // signalled (with tmr_mtx) when cb_running drops
  // One-shot callback threads that have ended, to be joined (at the next one-shot, a drain or
  // plt_exit).
  plt_oneshot* cb_done ABSL_GUARDED_BY(tmr_mtx);
  // The periodic timer whose callback the timer thread runs now (0: none), and the one-shot
  // callbacks running on their threads: cb_cond is signalled when one ends.
  uint16_t per_cb_id ABSL_GUARDED_BY(tmr_mtx);
  plt_oneshot* cb_live ABSL_GUARDED_BY(tmr_mtx);
};

// Timer entry, stored by value in the timer list.
struct _plt_tmr_ent {
  uint32_t expiry;
  uint32_t period;  // ticks; 0 for a one-shot timer
  tmr_cb_fn cb;
  void* data;
  uint16_t id;
};

int plt_init(_plt_ctx* ctx, print_fn print_txt);
void plt_exit(_plt_ctx* ctx);

// A mutex (1, or 0 when none could be made) that its holder does not take again: a second
// take on the holding thread stops a build with assertions (the tests) and, without them,
// counts as the recursive kind's would.
int plt_mtx_init(plt_mtx_t** mtx);
// A recursive mutex (1 or 0): for a lock whose holder's calls reach code that takes it too.
int plt_mtx_init_recursive(plt_mtx_t** mtx);
int plt_mtx_lck(plt_mtx_t* mtx) ABSL_EXCLUSIVE_LOCK_FUNCTION(mtx);
int plt_mtx_trylck(plt_mtx_t* mtx) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(0, mtx);  // 0 when taken
int plt_mtx_ulck(plt_mtx_t* mtx) ABSL_UNLOCK_FUNCTION(mtx);
// 1 when the calling thread holds the mutex (at any depth), else 0 (also for null).
int plt_mtx_held(const plt_mtx_t* mtx);
void plt_mtx_destroy(plt_mtx_t* mtx);
// Tells clang's analysis that the calling thread holds `mtx` where it cannot see the locking:
// an entry that its callers call with the mutex held (the machines under the network mutex).
// Checks nothing at run time, like Mutex::AssertHeld.
inline void plt_mtx_assert_held(const plt_mtx_t* mtx) ABSL_ASSERT_EXCLUSIVE_LOCK(mtx) { (void)mtx; }

int plt_sem_init(plt_sem_t** sem);  // 1 or 0
int plt_sem_wait(plt_sem_t* sem);   // waits until posted
// Waits at most ms milliseconds (monotonic); 0 when taken, 1 on time-out.
int plt_sem_timedwait(plt_sem_t* sem, uint32_t ms);
int plt_sem_post(plt_sem_t* sem);
void plt_sem_destroy(plt_sem_t* sem);

int plt_cond_init(plt_cond_t** cond);  // 1 or 0
// 0 signalled, 1 timed out, 2 other error. The deadline is on the monotonic clock, so a
// stepped wall clock neither shortens nor stretches the wait.
int plt_cond_timedwait(plt_cond_t* cond, plt_mtx_t* mtx, uint32_t tmout_ms)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx);
int plt_cond_wait(plt_cond_t* cond, plt_mtx_t* mtx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx);
int plt_cond_signal(plt_cond_t* cond);
int plt_cond_broadcast(plt_cond_t* cond);
void plt_cond_destroy(plt_cond_t* cond);

// A thread its owner joins at its stop (nothing of the library is detached): 0 with *handle
// set before the thread runs, -1 (memory), -2 (not started; *handle null).
int plt_thrd_start(const char* name, plt_thrd_fn fn, void* arg, plt_thrd_t** handle);
// Waits for the thread's end and frees the handle (null: nothing to wait for): 0, or -1 when
// the wait failed (the caller is that thread: the handle is kept).
int plt_thrd_join(plt_thrd_t* handle);
// The same within `ms` milliseconds (monotonic): 0 joined, 1 still running (the handle is
// kept), -1 as plt_thrd_join.
int plt_thrd_join_timed(plt_thrd_t* handle, uint32_t ms);
// Gives the rest of a running thread's life to the thread itself: it frees the handle as it
// ends. Only for a thread that owns what it uses once its owner stops waiting (the callback
// thread that outlives a network's exit, callback_dispatch.cc).
void plt_thrd_release(plt_thrd_t* handle);
// Joinable thread that ends cooperatively: plt_cancel_thrd_exit raises a request the
// function polls with plt_cancel_thrd_requested(). 0, -1 (memory), -2 (nothing stored).
int plt_cancel_thrd_create(plt_thrd_fn fn, void* arg, plt_thrd_t** handle);
int plt_cancel_thrd_exit(plt_thrd_t* handle);  // 0
// Waits for the thread and frees the handle: 1 when it ended after a cancel request,
// 0 when it returned without one, -1 when the wait failed.
int plt_cancel_thrd_join(plt_thrd_t* handle);
// True on a thread of plt_cancel_thrd_create whose cancellation was requested.
int plt_cancel_thrd_requested(void);

void plt_sleep(uint32_t ms);

uint16_t plt_tmr_start(_plt_ctx* ctx, uint32_t tmout_ms, tmr_cb_fn cb, void* data);
uint16_t plt_periodic_start(_plt_ctx* ctx, uint32_t period_ms, tmr_cb_fn cb, void* data);
// Stops a timer of either kind: 1 when it was still waiting to fire, else 0. When its callback
// runs at that moment on another thread, waits for the end of it, so that the callback's data
// may go after the stop, unless
//   - the caller holds a library mutex (the callback may be waiting for it; a callback under
//     that mutex finds its timer id cleared and returns),
//   - it is the callback itself, or a callback thread that may not wait (the timer thread; a
//     one-shot's thread for another one-shot).
int plt_tmr_stop(_plt_ctx* ctx, uint16_t id);
// The same, waiting for a running callback whatever the caller holds: for a caller that
// holds nothing the callback takes.
int plt_periodic_stop(_plt_ctx* ctx, uint16_t id);
int plt_tmr_modify(_plt_ctx* ctx, uint16_t id, uint32_t tmout_ms);
// The timer service's tick: 100 ms ticks (divided by the test time scale) since plt_init,
// counted from plt_test_tick_start_get()'s value then; it wraps at 32 bits.
uint32_t plt_tmr_tick_get(_plt_ctx* ctx);
// Waits until no one-shot timer callback of the context runs any more (other than the
// caller's own, when called from one). A layer calls it after stopping its timers and
// before it frees what their callbacks use.
void plt_tmr_cb_drain(_plt_ctx* ctx);
// The same for at most `ms` milliseconds (monotonic): 0 when none runs any more, 1 when one
// still ran at the deadline.
int plt_tmr_cb_drain_for(_plt_ctx* ctx, uint32_t ms);
// Milliseconds to timer ticks, rounded up.
uint32_t plt_ms_to_ticks(uint32_t ms);

void plt_msg_show(_plt_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void plt_msg_ts_show(_plt_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void plt_bin_show(_plt_ctx* ctx, const void* buf, uint32_t len);

int plt_utf8_chk(const uint8_t* buf, uint32_t len);
int plt_utf16_to_8(const uint16_t* utf16, char* out, uint32_t out_sz, int big_endian);
const uint8_t* plt_memmem(const uint8_t* hay, uint32_t hay_len, const uint8_t* needle,
                          uint32_t needle_len);
int plt_rand_get(void);

// Run and status flags shared between a worker thread and its owner are plain ints read
// and written through these (atomic, so the hand-over is well defined).
int plt_flag_get(const int* flag);
void plt_flag_set(int* flag, int value);

// ---- Standard-output sink ------------------------------------------------------------
// The library's own lines that do not go through a platform context (gateway discovery,
// address listing) and the default print callback end up here. The sink writes to
// standard output unless switched off or redirected.
typedef void (*plt_sink_fn)(const char* line, void* usr);
void plt_stdout_sink_enable(int on);
// Redirects the sink (null restores standard output).
void plt_stdout_sink_redirect(plt_sink_fn fn, void* usr);
// A print_fn that writes to the sink.
void plt_stdout_print(void* msg);
// printf into the sink.
void plt_stdout_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Test-only time scale -----------------------------------------------------------
// Divides the timer service's 100 ms tick (and the library's other protocol clocks that
// are driven by it) by `factor`, so that tests can run minutes of protocol time in
// seconds. 1 (the default) is real time. Production code never sets it. A change takes
// effect at once: the ticks counted so far stay, the next ones come at the new pace.
void plt_test_time_scale_set(uint32_t factor);
uint32_t plt_test_time_scale_get(void);
// The value the timer service (at plt_init) and the upkeep facilities (polling, device poll,
// sleeping-device refresh) start their tick counters at; 0 (the default) in production. Tests
// start them just below the 32-bit wrap.
void plt_test_tick_start_set(uint32_t tick);
uint32_t plt_test_tick_start_get(void);

}  // namespace hubwarden::zwave::lib
