// The ending of the run: test_exit, the exit hooks, the signals that end the
// run, and the watchdog of the time limit. Whichever comes first claims the
// ending; it runs the hooks, lets the output settle, writes the final line
// and ends the process.
//
// The final line is the last line of the run. Once the ending is claimed, a
// record of any other thread either is written before the final line or not
// at all: a thread that sends one after the claim never returns from the
// send (it waits for the process to end, as a second test_exit does). Two
// counts make that exact without a lock, so that a signal handler can end
// the run too: g_writers counts the records being written now (raised
// before the claim is read, seq_cst on both sides, so that either the
// writer sees the claim or the ending thread sees the writer), and the
// ending thread waits for it to drain before its final line.
//
// A report of several lines (a header "CPU 3 reports:" and then its
// message) is not cut between its lines: a record whose text ends with ':'
// announces the next record of the same thread, and that one record is
// still written during the ending; g_open_groups counts the announcements
// not yet followed, and the ending thread waits for them too. The waits are
// bounded (kSettleNs): a thread that announced a line and never sends it,
// or a write stuck on an output nobody reads, delays the final line by at
// most that much; then the output is sealed and nothing but the ending
// thread writes. When the ending thread is itself the one that announced a
// line (a signal handled between a header and its message), that line does
// not come.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "harness/zel_catalogue.h"
#include "harness/zel_internal.h"
#include "zeltest.h"

namespace {

// The ending of the run: the kernel thread id of the thread that ends it,
// claimed once (compare-exchange) by test_exit, the time limit or a signal.
std::atomic<int> g_ending_tid{0};
std::atomic<bool> g_signal_during_end{false};
// What the exit hooks may ask about the ending they run in.
std::atomic<int> g_ending_exit_status{-1};
std::atomic<bool> g_ending_by_signal{false};

// The output during the ending (above).
std::atomic<int> g_writers{0};
std::atomic<int> g_open_groups{0};
std::atomic<bool> g_sealed{false};
// This thread's part in those counts: read by a signal handler that ends
// the run on this thread, whose interrupted write never finishes.
thread_local int t_writing = 0;
thread_local int t_in_group = 0;
constexpr long long kSettleNs = 1000000000LL;   // announced lines and writes under way
constexpr long long kSealedNs = 500000000LL;    // writes under way at the seal

// Exit hooks, appended lock-free and run in reverse order at the end.
constexpr int kMaxHooks = 64;
std::atomic<zel_exit_hook> g_hooks[kMaxHooks];
std::atomic<int> g_nhooks{0};

// A run that stops between its steps on a first SIGINT (zel_defer_sigint).
std::atomic<bool> g_defer_sigint{false};
std::atomic<bool> g_sigint_requested{false};

// What the time-limit report adds about the run (zel_set_time_limit_detail).
std::atomic<void (*)()> g_time_limit_detail{nullptr};

// The status line (zel_status_line): whether one was ever shown (records
// then take the lock), the lock that keeps it and a record apart, and
// whether it is on the screen now.
std::atomic<bool> g_status_active{false};
std::atomic<int> g_status_lock{0};
std::atomic<bool> g_status_shown{false};
constexpr char kStatusClear[] = "\r\033[K";

// Takes the status lock within max_ns; false when it stayed taken (the
// holder was interrupted by the signal that ends the run on it).
// Async-signal-safe.
bool status_take(long long max_ns) {
  const long long deadline = zel_monotonic_ns() + max_ns;
  const timespec step{0, 50000};
  for (;;) {
    int expected = 0;
    if (g_status_lock.compare_exchange_strong(expected, 1)) return true;
    if (zel_monotonic_ns() >= deadline) return false;
    nanosleep(&step, nullptr);
  }
}
void status_release() { g_status_lock.store(0); }

// Clears a status line on the screen before a line of the ending.
void status_clear_for_ending() {
  if (!g_status_active.load()) return;
  bool held = status_take(100000000LL);
  if (g_status_shown.exchange(false)) zel_write_out(kStatusClear, sizeof kStatusClear - 1);
  if (held) status_release();
}

// Time limit in seconds (0: none), and whether the watchdog runs.
std::atomic<double> g_limit_seconds{0.0};
std::atomic<bool> g_watchdog_started{false};

// The exit status for a status: the low byte, as the shell sees it, except
// that a failure never shows as 0 and no ending but the time limit shows 124.
int exit_code_for(int status, bool time_limit) {
  int e = status & 0xff;
  if (status != 0 && e == 0) e = 1;
  if (!time_limit && e == 124) e = 1;
  return e;
}

// Runs every exit hook once, newest first.
void run_exit_hooks() {
  int n = g_nhooks.load(std::memory_order_acquire);
  if (n > kMaxHooks) n = kMaxHooks;
  for (int i = n - 1; i >= 0; --i) {
    zel_exit_hook h = g_hooks[i].exchange(nullptr, std::memory_order_acq_rel);
    if (h != nullptr) h();
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

// Waits until the records of other threads under way are written (and,
// before the seal, until announced lines have come), or until the deadline.
void wait_for_writers(bool groups, long long deadline) {
  const timespec step{0, 200000};  // 0.2 ms
  for (;;) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bool busy = g_writers.load() - t_writing > 0;
    if (groups) busy = busy || g_open_groups.load() - t_in_group > 0;
    if (!busy || zel_monotonic_ns() >= deadline) return;
    nanosleep(&step, nullptr);
  }
}

// The ending thread, after the hooks and before the final line: lets the
// other threads' records under way and their announced lines come out,
// then seals the output. Async-signal-safe (atomics, clock_gettime,
// nanosleep).
void settle_output() {
  wait_for_writers(true, zel_monotonic_ns() + kSettleNs);
  g_sealed.store(true);
  wait_for_writers(false, zel_monotonic_ns() + kSealedNs);
}

std::atomic<int> g_raised_status{0};  // a hook's status for a run that passed

[[noreturn]] void finish(int status, int exit_code) {
  g_ending_exit_status.store(exit_code);
  run_exit_hooks();
  if (exit_code == 0 && g_raised_status.load() != 0) {
    status = g_raised_status.load();
    exit_code = exit_code_for(status, false);
    g_ending_exit_status.store(exit_code);
  }
  settle_output();
  // Anything a hook left in stdio goes before the final line, not after.
  fflush(stdout);
  fflush(stderr);
  status_clear_for_ending();
  zel_write_final_line(status, exit_code);
  _exit(exit_code);
}

// SIGINT, SIGTERM, SIGHUP: run the hooks and end with 128 + sig after a
// final "failed" line. Built only from async-signal-safe calls (write,
// clock_gettime, getpid, _exit) and the hooks, which must be as well.
void on_signal(int sig) {
  int code = 128 + sig;
  if (static_cast<int>(getpid()) != zel_state.main_pid.load(std::memory_order_relaxed)) _exit(code);
  if (sig == SIGINT && g_defer_sigint.load() && g_ending_tid.load() == 0 &&
      !g_sigint_requested.exchange(true)) {
    // The first interrupt of a run that stops between its steps: say so
    // and let the run come to its next step.
    char rec[512];
    const zel_catalogue_entry* e = zel_catalogue_find(8227);
    size_t n = zel_build_record(rec, sizeof(rec), 0, ZEL_NOTICE, test_name, 8227,
                                e != nullptr ? e->text : "Interrupt");
    status_clear_for_ending();
    zel_write_out(rec, n);
    return;
  }
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, zel_current_tid())) {
    // An ending is under way: let it finish, unless this is the second
    // signal during it (a hook that hangs).
    if (g_signal_during_end.exchange(true)) _exit(code);
    return;
  }
  g_ending_by_signal.store(true);
  char text[64];
  zel_recbuf t(text, sizeof(text));
  t.puts("Signal ");
  t.put_int(sig);
  t.puts(" received: ending the run");
  char rec[512];
  size_t n = zel_build_record(rec, sizeof(rec), code, ZEL_ERROR, test_name, 9005, t.c_str());
  status_clear_for_ending();
  zel_write_out(rec, n);
  g_ending_exit_status.store(code);
  g_ending_by_signal.store(true);
  run_exit_hooks();
  settle_output();
  status_clear_for_ending();
  zel_write_final_line(code, code);
  _exit(code);
}

// ---------------------------------------------------------------------------
// Time limit.
void* watchdog(void*) {
  // The watchdog takes no part in the test: keep the signals for the others.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  double limit = g_limit_seconds.load();
  long long deadline = zel_state.start_ns.load() + static_cast<long long>(limit * 1e9);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, zel_current_tid())) return nullptr;

  double elapsed = static_cast<double>(zel_monotonic_ns() - zel_state.start_ns.load()) / 1e9;
  zel_emit(124, ZEL_ERROR, test_name, 9001, limit, elapsed);
  if (void (*detail)() = g_time_limit_detail.load()) detail();
  for (const zel_live_thread& t : zel_live_threads()) {
    const char* where = t.where != nullptr ? t.where : "(no function name set)";
    zel_emit(124, ZEL_ERROR, test_name, 9002, t.seq, t.tid, where);
  }
  finish(124, 124);
}

}  // namespace

void zel_ending_signals(sigset_t* set) {
  sigemptyset(set);
  // The ones the harness ends the run on (on_signal) ...
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(set, sig);
  // ... and the catchable ones whose default action ends the process.
  for (int sig : {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
    sigaddset(set, sig);
}

void zel_install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A closed output pipe (kaltor | head) must not kill the run before its
  // cleanups: writes fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

void zel_start_watchdog(double limit_seconds) {
  g_limit_seconds.store(limit_seconds);
  if (g_watchdog_started.exchange(true)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int r = pthread_create(&id, &attr, watchdog, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    zel_emit(2, ZEL_ERROR, test_name, 8105, "pthread_create (time limit)", strerror(r));
    test_exit(2);
  }
}

// ---------------------------------------------------------------------------
// Records during the ending.
void zel_write_record_out(const char* rec, size_t n, bool announces) {
  g_writers.fetch_add(1);
  t_writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int ender = g_ending_tid.load();
  if (ender != 0 && ender != zel_current_tid() &&
      static_cast<int>(getpid()) == zel_state.main_pid.load(std::memory_order_relaxed)) {
    // The run is ending in another thread. Only the line this thread
    // announced may still come, and only until the seal.
    if (t_in_group == 0 || g_sealed.load()) {
      t_writing = 0;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      g_writers.fetch_sub(1);
      sleep_forever();
    }
  }
  // A status line on the screen is cleared first, under its lock so that
  // it is not rewritten between the clearing and the record.
  const bool status = g_status_active.load() && status_take(100000000LL);
  if (status && g_status_shown.exchange(false)) zel_write_out(kStatusClear, sizeof kStatusClear - 1);
  zel_write_out(rec, n);
  if (status) status_release();
  if (announces && t_in_group == 0) {
    g_open_groups.fetch_add(1);
    t_in_group = 1;
  } else if (!announces && t_in_group != 0) {
    t_in_group = 0;
    g_open_groups.fetch_sub(1);
  }
  t_writing = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_writers.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Entry points of the ending.
void test_end() {}

void test_exit(int status) {
  int code = exit_code_for(status, false);
  if (static_cast<int>(getpid()) != zel_state.main_pid.load(std::memory_order_relaxed)) {
    // A worker process: the hooks and the final line belong to the original.
    _exit(code);
  }
  int me = zel_current_tid();
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, me)) {
    if (expected == me) _exit(code);  // a hook ended the run again
    sleep_forever();                  // another thread is ending the run
  }
  finish(status, code);
}

int zel_ending_exit_status() { return g_ending_exit_status.load(); }
void zel_ending_raise_status(int status) {
  int expected = 0;
  if (status != 0) g_raised_status.compare_exchange_strong(expected, status);
}

int zel_ending_raised_status() { return g_raised_status.load(); }

void zel_exit_plain(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(exit_code_for(status, false));
}
bool zel_ending_by_signal() { return g_ending_by_signal.load(); }
void zel_defer_sigint(bool on) { g_defer_sigint.store(on); }
bool zel_sigint_requested() { return g_sigint_requested.load(); }

void zel_set_time_limit_detail(void (*detail)()) { g_time_limit_detail.store(detail); }

void zel_status_line(const char* text) {
  if (g_ending_tid.load() != 0) return;
  g_status_active.store(true);
  if (!status_take(10000000LL)) return;  // a record is being written: the next tick shows it
  if (g_ending_tid.load() == 0) {
    char line[512];
    zel_recbuf b(line, sizeof line);
    b.puts("\r");
    b.part(sizeof kStatusClear);
    if (text != nullptr) b.puts(text);
    b.part(0);
    b.puts(kStatusClear + 1);  // clears what a longer line left, without a carriage return
    const bool shown = text != nullptr && text[0] != 0;
    if (shown || g_status_shown.load()) zel_write_out(line, b.n);
    g_status_shown.store(shown);
  }
  status_release();
}

void zel_add_exit_hook(zel_exit_hook hook) {
  if (hook == nullptr) return;
  int n = g_nhooks.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxHooks; ++i) {
    if (g_hooks[i].load(std::memory_order_acquire) == hook) return;
  }
  int slot = g_nhooks.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHooks) return;
  g_hooks[slot].store(hook, std::memory_order_release);
}

void zel_reset_for_test() {
  zel_state.main_pid.store(static_cast<int>(getpid()));
  zel_state.start_ns.store(zel_monotonic_ns());
  g_ending_tid.store(0);
  g_signal_during_end.store(false);
  g_ending_exit_status.store(-1);
  g_raised_status.store(0);
  g_ending_by_signal.store(false);
  // A forked child has only this thread: counts of the parent's others go.
  g_writers.store(0);
  g_open_groups.store(0);
  g_sealed.store(false);
  t_writing = 0;
  t_in_group = 0;
  for (auto& h : g_hooks) h.store(nullptr);
  g_nhooks.store(0);
  g_limit_seconds.store(0.0);
  g_watchdog_started.store(false);
  g_defer_sigint.store(false);
  g_sigint_requested.store(false);
  g_time_limit_detail.store(nullptr);
  g_status_active.store(false);
  g_status_lock.store(0);
  g_status_shown.store(false);
}
